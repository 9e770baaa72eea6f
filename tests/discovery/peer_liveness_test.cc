// The memory of silent processes and the detection of this process having
// been stopped: no sockets, only the bookkeeping both discovery and the
// shared node rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "PeerLiveness.hh"

using namespace ostrand::transport;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace
{
  /// A fixed start, far from the epoch (which StopDetector reads as "no
  /// cycle yet").
  const Clock::time_point T0 = Clock::time_point() + std::chrono::hours(1);
}

//////////////////////////////////////////////////
// The silent are found in the order they fell silent, a process heard again
// moves behind the others, and one erased (its "BYE") is found no more; the
// table itself is listed by UUID.
TEST(ProcessActivity, SilentInOrderOfLastHeard)
{
  ProcessActivity activity;
  activity.Heard("c", T0);
  activity.Heard("a", T0 + milliseconds(10));
  activity.Heard("b", T0 + milliseconds(20));
  activity.Heard("c", T0 + milliseconds(30));
  auto before = [](Clock::time_point _t)
  { return [_t](Clock::time_point _last) { return _last < _t; }; };

  EXPECT_EQ((std::vector<std::string>{}), activity.Silent(before(T0)));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}),
    activity.Silent(before(T0 + milliseconds(25))));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}),
    activity.Silent(before(T0 + milliseconds(31))));

  Clock::time_point last;
  ASSERT_TRUE(activity.LastHeard("c", last));
  EXPECT_EQ(T0 + milliseconds(30), last);
  EXPECT_TRUE(activity.Erase("a"));
  EXPECT_FALSE(activity.Erase("a"));
  EXPECT_FALSE(activity.Contains("a"));
  EXPECT_FALSE(activity.LastHeard("a", last));
  EXPECT_EQ((std::vector<std::string>{"b", "c"}),
    activity.Silent(before(T0 + milliseconds(31))));

  std::vector<std::string> listed;
  activity.ForEach([&](const std::string &_p, Clock::time_point)
    { listed.push_back(_p); });
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), listed);
  EXPECT_EQ(2u, activity.Size());
}

//////////////////////////////////////////////////
// "Heard again" holds once per giving up, and only for a process given up.
TEST(SilentPeers, HeardAgainOnlyOnceAfterBeingGivenUp)
{
  SilentPeers peers;
  EXPECT_FALSE(peers.HeardFrom("p"));
  peers.GiveUp("p", T0);
  EXPECT_TRUE(peers.Contains("p"));
  EXPECT_FALSE(peers.HeardFrom("q"));
  EXPECT_TRUE(peers.HeardFrom("p"));
  EXPECT_FALSE(peers.HeardFrom("p"));
  EXPECT_FALSE(peers.Contains("p"));
  EXPECT_EQ(0u, peers.Size());
}

//////////////////////////////////////////////////
// A bounded memory forgets the process given up longest ago; giving one up
// again makes it the newest.
TEST(SilentPeers, BoundForgetsTheOldest)
{
  SilentPeers peers(2);
  std::vector<std::string> forgotten;
  peers.GiveUp("a", T0, &forgotten);
  peers.GiveUp("b", T0 + milliseconds(1), &forgotten);
  peers.GiveUp("a", T0 + milliseconds(2), &forgotten);
  EXPECT_TRUE(forgotten.empty());
  peers.GiveUp("c", T0 + milliseconds(3), &forgotten);
  // Its owner is told, to let it go.
  EXPECT_EQ(std::vector<std::string>{"b"}, forgotten);
  EXPECT_EQ(2u, peers.Size());
  EXPECT_FALSE(peers.Contains("b"));
  EXPECT_TRUE(peers.HeardFrom("a"));
  EXPECT_TRUE(peers.HeardFrom("c"));
}

//////////////////////////////////////////////////
// Expiry takes out exactly those given up at least _keep ago, oldest first,
// counting a renewed giving up from its new time.
TEST(SilentPeers, TakeExpiredByKeepTime)
{
  struct Row
  {
    const char *name;
    int keepMs;
    std::vector<std::string> expired;
  };
  // Given up: a at 0 (renewed at 20), b at 10, c at 15; now is 30.
  const Row rows[] = {
    {"none yet", 21, {}},
    {"at the boundary", 20, {"b"}},
    {"one", 17, {"b"}},
    {"two", 15, {"b", "c"}},
    {"all", 0, {"b", "c", "a"}},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    SilentPeers peers;
    peers.GiveUp("a", T0);
    peers.GiveUp("b", T0 + milliseconds(10));
    peers.GiveUp("c", T0 + milliseconds(15));
    peers.GiveUp("a", T0 + milliseconds(20));
    const auto expired = peers.TakeExpired(T0 + milliseconds(30),
      milliseconds(row.keepMs));
    EXPECT_EQ(row.expired, expired);
    EXPECT_EQ(3u - row.expired.size(), peers.Size());
    for (const auto &pUuid : row.expired)
      EXPECT_FALSE(peers.Contains(pUuid)) << pUuid;
  }
}

//////////////////////////////////////////////////
// Stopped only when the last cycle ended longer than the poll time-out plus
// the limit ago; never before the first cycle.
TEST(StopDetector, StoppedOnlyWellPastThePollTimeOut)
{
  struct Row
  {
    const char *name;
    bool cycled;
    milliseconds gap;
    bool stopped;
  };
  const int timeout = 250;
  const Row rows[] = {
    {"no cycle yet", false, milliseconds(0), false},
    {"on time", true, milliseconds(timeout), false},
    {"at the limit", true, milliseconds(timeout + StoppedLimitMs), false},
    {"past the limit", true, milliseconds(timeout + StoppedLimitMs + 1),
      true},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    StopDetector stop;
    if (row.cycled)
      stop.CycleEnded(T0);
    EXPECT_EQ(row.stopped, stop.Stopped(T0 + row.gap, timeout));
  }
}

//////////////////////////////////////////////////
// Subscriptions of processes discovery has not heard: those whose process
// is heard move out, those that waited UnheardKeep go, a withdrawal takes
// one out, and at most MaxUnheardSubscriptions wait, the oldest going
// first.
TEST(UnheardSubscriptions, WaitBoundedForTheirProcess)
{
  UnheardSubscriptions unheard;
  unheard.Add("/t", "p1", "n1", T0);
  unheard.Add("/t", "p2", "n2", T0);
  unheard.Add("/u", "p2", "n2", T0);
  unheard.Add("/t", "p3", "n3", T0);
  unheard.Remove("/t", "p3", "n3");
  EXPECT_EQ(2u, unheard.ProcessesOf("/t"));
  EXPECT_TRUE(unheard.Has("/u"));
  EXPECT_FALSE(unheard.Has("/v"));

  std::vector<UnheardSubscriptions::Entry> heard;
  unheard.Sort(T0 + milliseconds(10),
    [](const std::string &_p) { return _p == "p2"; }, heard);
  ASSERT_EQ(2u, heard.size());
  EXPECT_EQ("/t", heard[0].topic);
  EXPECT_EQ("/u", heard[1].topic);
  EXPECT_EQ(1u, unheard.ProcessesOf("/t"));

  heard.clear();
  unheard.Sort(T0 + UnheardKeep, [](const std::string &) { return false; },
    heard);
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(unheard.Empty());

  for (size_t i = 0; i <= MaxUnheardSubscriptions; ++i)
    unheard.Add("/t", "s" + std::to_string(i), "n", T0);
  EXPECT_EQ(MaxUnheardSubscriptions, unheard.ProcessesOf("/t"));
  unheard.Sort(T0, [](const std::string &_p) { return _p == "s0"; }, heard);
  EXPECT_TRUE(heard.empty()) << "the oldest went to keep the bound";
}
