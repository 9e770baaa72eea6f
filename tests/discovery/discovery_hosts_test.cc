// Host scope between hosts: `ost discovery` processes in two network
// namespaces joined by a bridge (scripts/netns-hosts), at 198.18.0.1 and
// 198.18.0.2. The program starts itself again inside such a network when it
// is not in one yet.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery_test_utils.hh"

using namespace ostrand::testing;

namespace
{
  bool StartsWith(const std::string &_s, const std::string &_p)
  {
    return _s.compare(0, _p.size(), _p) == 0;
  }

  std::vector<std::string> OnHost(int _k)
  {
    return {"netns-exec", std::to_string(_k)};
  }

  size_t CountPrefix(const OstProcess &_p, const std::string &_prefix)
  {
    size_t n = 0;
    for (const auto &l : _p.Lines())
      n += StartsWith(l, _prefix) ? 1 : 0;
    return n;
  }

  /// Wait for a line that begins with _prefix (a connection line) or with
  /// its known twin. True if none came before the deadline.
  bool NeverSaw(OstProcess &_p, const std::string &_prefix)
  {
    const std::string twin = KnownTwin(_prefix);
    return _p.WaitLine([&](const std::string &_l)
      { return StartsWith(_l, _prefix) || StartsWith(_l, twin); }).empty();
  }

  /// Names whose endpoints _p reported, through a connection callback or
  /// as known at its start, each in its known form ("known /q").
  std::vector<std::string> Connected(const OstProcess &_p)
  {
    std::vector<std::string> out;
    for (const auto &l : _p.Lines())
    {
      const std::string t = KnownTwin(l);
      if (StartsWith(t, "known ") || StartsWith(t, "srv-known "))
        out.push_back(t.substr(0, t.find(' ', t.find(' ') + 1)));
    }
    return out;
  }
}

TEST(Hosts, HostScopeStaysOnItsHostWhileTheSenderCountsAsAlive)
{
  // Host 1 watches; host 2 has one process that offers only Host-scope
  // endpoints and one that offers the same kinds with scope All.
  OstProcess watcher({"--heartbeat", "50", "--silence", "600000",
    "--print-state"}, OnHost(1));
  ASSERT_TRUE(watcher.WaitReady());
  EXPECT_EQ(watcher.host, "198.18.0.1");

  OstProcess hostOnly({"--advertise", "/h:host", "--advertise-srv",
    "/hs:host", "--heartbeat", "50"}, OnHost(2));
  ASSERT_TRUE(hostOnly.WaitReady());
  EXPECT_EQ(hostOnly.host, "198.18.0.2");
  OstProcess neighbour({"--advertise", "/q:host", "--advertise", "/zq",
    "--heartbeat", "50"}, OnHost(1));
  ASSERT_TRUE(neighbour.WaitReady());
  OstProcess open({"--advertise", "/z", "--advertise-srv", "/zs",
    "--heartbeat", "50"}, OnHost(2));
  ASSERT_TRUE(open.WaitReady());

  // Host 1 hears host 2's All endpoints, and its neighbour's Host ones.
  ASSERT_FALSE(NeverSaw(watcher, "srv-connection /zs "));
  ASSERT_FALSE(NeverSaw(watcher, "connection /q "));
  // Host 2's own processes accept each other's Host endpoints, from a
  // heartbeat turn that also carries the neighbour's /q before its /zq.
  ASSERT_FALSE(NeverSaw(open, "connection /h "));
  ASSERT_FALSE(NeverSaw(open, "srv-connection /hs "));
  ASSERT_FALSE(NeverSaw(open, "connection /zq "));

  watcher.Signal(SIGTERM);
  ASSERT_TRUE(WIFEXITED(watcher.Wait()));
  ASSERT_FALSE(watcher.WaitPrefix("stopped ").empty());

  std::vector<std::string> seen = Connected(watcher);
  std::sort(seen.begin(), seen.end());
  const std::vector<std::string> expected = {"known /q", "known /z",
    "known /zq", "srv-known /zs"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(CountPrefix(open, "connection /q "), 0u);
  EXPECT_EQ(CountPrefix(open, "known /q "), 0u);

  // The Host-only process was heard all the same: it is in the activity
  // table, with none of its endpoints.
  const std::vector<std::string> lines = watcher.Lines();
  std::string state;
  for (const auto &l : lines)
    state += l + "\n";
  std::vector<std::string> alive = ActivityOf(state);
  std::sort(alive.begin(), alive.end());
  std::vector<std::string> others = {hostOnly.pUuid, neighbour.pUuid,
    open.pUuid};
  std::sort(others.begin(), others.end());
  EXPECT_EQ(alive, others) << state;
  EXPECT_EQ(state.find("[/h]"), std::string::npos) << state;
  EXPECT_EQ(state.find("[/hs]"), std::string::npos) << state;
  EXPECT_EQ(watcher.Stderr(), "");
}

int main(int argc, char **argv)
{
  // Not inside a private network of hosts yet: start again inside one.
  if (!std::getenv("OST_NETNS_HOSTS"))
  {
    std::vector<char *> args;
    std::string tool = OST_SCRIPTS_DIR "/netns-hosts";
    std::string two = "2";
    args.push_back(&tool[0]);
    args.push_back(&two[0]);
    for (int i = 0; i < argc; ++i)
      args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::perror("netns-hosts");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
