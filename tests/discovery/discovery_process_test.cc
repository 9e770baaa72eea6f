// Discovery between real processes: each side is an `ost discovery` child
// whose callback lines are read from its standard output. Runs in a network
// namespace of its own (ost_test NETNS).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "discovery_test_utils.hh"

using namespace ostrand::testing;
using ostrand::transport::ServiceKind;
using ostrand::transport::TopicKind;

namespace
{
  bool StartsWith(const std::string &_s, const std::string &_p)
  {
    return _s.compare(0, _p.size(), _p) == 0;
  }

  /// Lines of _p that mention _uuid.
  std::vector<std::string> LinesAbout(const OstProcess &_p,
    const std::string &_uuid)
  {
    std::vector<std::string> out;
    for (const auto &l : _p.Lines())
    {
      if (l.find(_uuid) != std::string::npos && !StartsWith(l, "advertised"))
        out.push_back(l);
    }
    return out;
  }

  /// The "advertised..." line of _p for _name.
  std::string Advertised(const OstProcess &_p, const std::string &_kind,
    const std::string &_name)
  {
    for (const auto &l : _p.Lines())
    {
      if (StartsWith(l, _kind + " " + _name + " "))
        return l;
    }
    return "";
  }

  uint64_t U64At(const std::string &_w, size_t _at)
  {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(_w[_at + i])) << (8 * i);
    return v;
  }

  /// Offsets of the length fields of a whole datagram built by the helpers.
  std::vector<size_t> LengthOffsets(const std::string &_w)
  {
    std::vector<size_t> at;
    size_t pos = 2;
    auto str = [&]
    {
      at.push_back(pos);
      pos += 8 + U64At(_w, pos);
    };
    str();
    const uint8_t type = static_cast<uint8_t>(_w[pos]);
    pos += 3;
    if (type == 1 || type == 3 || type == 6 || type == 8)
    {
      str();
      str();
      str();
      str();
      pos += 1;
      str();
    }
    else if (type == 2 || type == 7)
    {
      str();
    }
    return at;
  }

  std::string Gone(const std::string &_kind, const std::string &_pUuid)
  {
    return ToolLine(_kind, "", "", "", _pUuid, "", "All");
  }

  /// Stop a child with SIGTERM and check that it ended cleanly.
  void StopCleanly(OstProcess &_p)
  {
    _p.Signal(SIGTERM);
    const int status = _p.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

//////////////////////////////////////////////////
// The endpoints learnt from heartbeats: the line the other side prints is
// the advertised one, once, however many heartbeats repeat it.
TEST(Processes, LearnEndpointsThroughHeartbeatsOnce)
{
  OstProcess a({"--advertise", "/t", "--advertise", "/h:host",
    "--advertise-srv", "/s", "--heartbeat", "30"});
  ASSERT_TRUE(a.WaitReady());
  OstProcess b({"--advertise", "/b", "--heartbeat", "30"});
  ASSERT_TRUE(b.WaitReady());

  for (const auto &item : {std::make_pair("advertised", "/t"),
         std::make_pair("advertised", "/h"),
         std::make_pair("advertised-srv", "/s")})
  {
    SCOPED_TRACE(item.second);
    const std::string adv = Advertised(a, item.first, item.second);
    ASSERT_FALSE(adv.empty());
    const std::string expected = Retag(adv,
      std::string(item.first) == "advertised" ? "connection" :
      "srv-connection");
    EXPECT_FALSE(WaitEndpoint(b, expected).empty()) << expected;
  }
  const std::string bAdv = Retag(Advertised(b, "advertised", "/b"),
    "connection");
  EXPECT_EQ(a.WaitLine([&](const std::string &_l) { return _l == bAdv; }),
    bAdv);

  // A process started now learns from a heartbeat turn of A that B hears
  // as well: by then B has heard the announcements again.
  OstProcess c({"--heartbeat", "30"});
  ASSERT_TRUE(c.WaitReady());
  // Heard before its callbacks were set, the endpoint is listed as known.
  ASSERT_FALSE(c.WaitLine([](const std::string &_l)
    {
      return StartsWith(_l, "srv-connection /s ") ||
        StartsWith(_l, "srv-known /s ");
    }).empty());
  StopCleanly(b);
  EXPECT_EQ(LinesAbout(b, a.pUuid).size(), 3u);
  for (const auto &l : LinesAbout(b, a.pUuid))
  {
    EXPECT_TRUE(StartsWith(l, "connection ") ||
      StartsWith(l, "srv-connection ") || StartsWith(l, "known ") ||
      StartsWith(l, "srv-known ")) << l;
  }
  EXPECT_EQ(b.Stderr(), "");
}

//////////////////////////////////////////////////
// The endpoints learnt from the answers to asks, with no heartbeat to help.
TEST(Processes, LearnEndpointsThroughAsks)
{
  RawListener listener;
  ASSERT_TRUE(listener.ok);
  OstProcess a({"--advertise", "/t", "--advertise-srv", "/s",
    "--heartbeat", "600000"});
  ASSERT_TRUE(a.WaitReady());
  // Its first pause may still be the default one; let that turn pass so the
  // next heartbeat is minutes away.
  std::vector<Datagram> seen;
  int heartbeats = 0;
  ASSERT_TRUE(listener.ReadUntil([&](const Datagram &_d)
    { return _d.pUuid == a.pUuid && _d.type == 4 && ++heartbeats == 1; },
    seen));
  listener.ReadUntil([&](const Datagram &_d)
    { return _d.pUuid == a.pUuid && _d.type == 4; }, seen,
    std::chrono::milliseconds(1500));

  OstProcess b({"--discover", "/t", "--discover-srv", "/s",
    "--heartbeat", "600000"});
  ASSERT_TRUE(b.WaitReady());
  const std::string t = Retag(Advertised(a, "advertised", "/t"),
    "connection");
  const std::string s = Retag(Advertised(a, "advertised-srv", "/s"),
    "srv-connection");
  EXPECT_EQ(b.WaitLine([&](const std::string &_l) { return _l == t; }), t);
  EXPECT_EQ(b.WaitLine([&](const std::string &_l) { return _l == s; }), s);

  // An ask for a name nobody offers is simply not answered.
  OstProcess c({"--discover", "/nobody", "--heartbeat", "600000"});
  ASSERT_TRUE(c.WaitReady());
  StopCleanly(c);
  EXPECT_EQ(LinesAbout(c, a.pUuid), std::vector<std::string>{});
}

//////////////////////////////////////////////////
// A killed process is dropped after the silence interval, once, through
// the topic disconnection callback only.
TEST(Processes, KilledProcessIsDroppedAfterSilence)
{
  OstProcess observer({"--silence", "300", "--activity", "20",
    "--heartbeat", "50"});
  ASSERT_TRUE(observer.WaitReady());
  OstProcess v1({"--advertise", "/t", "--advertise-srv", "/s",
    "--heartbeat", "50"});
  OstProcess v2({"--advertise", "/u", "--heartbeat", "50"});
  ASSERT_TRUE(v1.WaitReady());
  ASSERT_TRUE(v2.WaitReady());
  ASSERT_FALSE(observer.WaitPrefix("srv-connection /s ").empty());
  ASSERT_FALSE(observer.WaitPrefix("connection /u ").empty());

  v1.Signal(SIGKILL);
  v1.Wait();
  const std::string gone1 = Gone("disconnection", v1.pUuid);
  EXPECT_EQ(observer.WaitLine([&](const std::string &_l)
    { return _l == gone1; }), gone1);
  // A second drop comes from a later silence check than the first.
  v2.Signal(SIGKILL);
  v2.Wait();
  const std::string gone2 = Gone("disconnection", v2.pUuid);
  EXPECT_EQ(observer.WaitLine([&](const std::string &_l)
    { return _l == gone2; }), gone2);

  EXPECT_EQ(observer.CountLine(gone1), 1u);
  EXPECT_EQ(observer.CountLine(Gone("srv-disconnection", v1.pUuid)), 0u);
  EXPECT_EQ(LinesAbout(observer, v1.pUuid).size(), 3u);
  EXPECT_TRUE(observer.Running());
}

//////////////////////////////////////////////////
// A process that ends normally says "BYE": both disconnection callbacks
// at once, long before any silence interval.
TEST(Processes, EndingProcessIsReportedThroughBothCallbacks)
{
  OstProcess observer({"--silence", "600000"});
  ASSERT_TRUE(observer.WaitReady());
  OstProcess v({"--advertise", "/t", "--advertise-srv", "/s"});
  ASSERT_TRUE(v.WaitReady());
  ASSERT_FALSE(observer.WaitPrefix("srv-connection /s ").empty());

  StopCleanly(v);
  EXPECT_EQ(v.Lines().back(), "stopped " + v.pUuid);
  EXPECT_EQ(v.Stderr(), "");
  const std::string srvGone = Gone("srv-disconnection", v.pUuid);
  ASSERT_EQ(observer.WaitLine([&](const std::string &_l)
    { return _l == srvGone; }), srvGone);
  const std::vector<std::string> expected = {
    Retag(Advertised(v, "advertised", "/t"), "connection"),
    Retag(Advertised(v, "advertised-srv", "/s"), "srv-connection"),
    Gone("disconnection", v.pUuid), srvGone};
  EXPECT_EQ(LinesAbout(observer, v.pUuid), expected);
}

//////////////////////////////////////////////////
// A few hundred unusable datagrams at a live process: it keeps running,
// reports nothing for them (but the one message for type 9), and still
// discovers.
TEST(Processes, MalformedFloodChangesNothing)
{
  OstProcess live({"--advertise", "/live", "--heartbeat", "50"});
  ASSERT_TRUE(live.WaitReady());
  RawSender sender;
  ASSERT_TRUE(sender.ok);

  const std::string f = FakeUuid(7);
  const std::string n = "0000000f-0000-4000-8000-000000000000";
  std::vector<std::string> whole = {
    AdvertiseImage(f, 1, "/t", "tcp://f:1", "c", n, Scope::All),
    AdvertiseImage(f, 3, "/t", "tcp://f:1", "c", n, Scope::All),
    AdvertiseImage(f, 6, "/s", "tcp://f:1", "c", n, Scope::All),
    AdvertiseImage(f, 8, "/s", "tcp://f:1", "c", n, Scope::All),
    SubscribeImage(f, 2, "/live"),
    SubscribeImage(f, 7, "/live")};
  std::vector<std::string> bad;
  for (const auto &w : whole)
  {
    // Every cut short of the whole datagram.
    for (size_t len = 0; len < w.size(); ++len)
      bad.push_back(w.substr(0, len));
    // Every length field made to run just past the end, or far past it.
    for (size_t at : LengthOffsets(w))
    {
      for (uint64_t past : {uint64_t{w.size()}, ~uint64_t{0}})
      {
        std::string broken = w;
        for (int i = 0; i < 8; ++i)
          broken[at + i] = static_cast<char>((past >> (8 * i)) & 0xff);
        bad.push_back(broken);
      }
    }
  }
  bad.push_back(HeaderImage(f, 9));
  ASSERT_GT(bad.size(), 300u);

  // In batches, each ended by a datagram that is always reported, so the
  // receiver's queue never overflows.
  int batch = 0;
  for (size_t i = 0; i < bad.size(); i += 40)
  {
    for (size_t j = i; j < bad.size() && j < i + 40; ++j)
      ASSERT_TRUE(sender.Send(bad[j]));
    const std::string topic = "/sync/" + std::to_string(++batch);
    ASSERT_TRUE(sender.Send(AdvertiseImage(FakeUuid(99), 3, topic,
      "tcp://s:1", "", n, Scope::All)));
    ASSERT_FALSE(live.WaitPrefix("disconnection " + topic + " ").empty());
  }
  EXPECT_TRUE(live.Running());
  EXPECT_EQ(LinesAbout(live, f), std::vector<std::string>{});

  // It still discovers and is discovered.
  OstProcess other({"--advertise", "/other", "--discover", "/live",
    "--heartbeat", "50"});
  ASSERT_TRUE(other.WaitReady());
  const std::string seesLive = Retag(Advertised(live, "advertised", "/live"),
    "connection");
  const std::string seesOther = Retag(Advertised(other, "advertised",
    "/other"), "connection");
  EXPECT_FALSE(WaitEndpoint(other, seesLive).empty()) << seesLive;
  EXPECT_EQ(live.WaitLine([&](const std::string &_l)
    { return _l == seesOther; }), seesOther);
  // The same sender, now whole, is heard like anyone else.
  ASSERT_TRUE(sender.Send(whole[0]));
  const std::string fake = ToolLine("connection", "/t", "tcp://f:1", "c", f,
    n, "All");
  EXPECT_EQ(live.WaitLine([&](const std::string &_l) { return _l == fake; }),
    fake);
  StopCleanly(live);
  // Complete once it has ended: the one message is the type 9 one.
  EXPECT_EQ(live.Stderr(), "Unknown message type [\t]\n");
}

//////////////////////////////////////////////////
TEST(Processes, ToolRefusesBadArguments)
{
  struct Row { std::vector<std::string> args; std::string firstError; };
  const std::vector<Row> rows = {
    {{"--heartbeat", "abc"}, "ost discovery: bad value for --heartbeat: abc (a whole number of "
     "milliseconds from 0 to 4294967295)"},
    {{"--silence", "-5"}, "ost discovery: bad value for --silence: -5 (a whole number of "
     "milliseconds from 0 to 4294967295)"},
    {{"--advertise"}, "ost discovery: option --advertise needs a value"},
    {{"--for", "x"}, "ost discovery: bad value for --for: x (a whole number from 100 to "
     "86400000)"},
    // Milliseconds, as every duration of ost: a count of seconds (the unit
    // of earlier versions) is below the range and refused.
    {{"--for", "5"}, "ost discovery: bad value for --for: 5 (a whole number "
     "from 100 to 86400000)"},
    {{"--bogus"}, "ost discovery: unknown option [--bogus]"}};
  for (const Row &r : rows)
  {
    SCOPED_TRACE(r.args[0]);
    OstProcess p(r.args);
    const int status = p.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(p.Stderr().substr(0, p.Stderr().find('\n')), r.firstError);
    EXPECT_EQ(p.Lines(), std::vector<std::string>{});
  }
}

//////////////////////////////////////////////////
// Discover in this process on a name that two other processes and this
// one offer: every endpoint, own included, in process UUID order, on the
// calling thread.
TEST(Processes, DiscoverReportsEveryKnownEndpointInProcessOrder)
{
  using ostrand::transport::Discovery;
  const std::string own = "80000000-0000-4000-8000-000000000000";
  const std::string node = "0000000e-0000-4000-8000-000000000000";
  Recorder rec;
  Discovery d(own);
  rec.Attach(d);
  d.Advertise(TopicKind, "/t", "tcp://own:1", "", node, Scope::All);
  OstProcess a({"--advertise", "/t", "--heartbeat", "50"});
  OstProcess b({"--advertise", "/t", "--heartbeat", "50"});
  ASSERT_TRUE(a.WaitReady());
  ASSERT_TRUE(b.WaitReady());
  ASSERT_TRUE(rec.WaitFor([&](const Event &_e) { return _e.pUuid == a.pUuid; }));
  ASSERT_TRUE(rec.WaitFor([&](const Event &_e) { return _e.pUuid == b.pUuid; }));

  d.Discover("/t", false);
  std::vector<std::string> order;
  for (const Event &e : rec.Events())
  {
    if (e.thread == std::this_thread::get_id())
    {
      EXPECT_EQ(e.kind, "connection");
      EXPECT_EQ(e.topic, "/t");
      order.push_back(e.pUuid);
    }
  }
  std::vector<std::string> expected = {own, a.pUuid, b.pUuid};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(order, expected);
}
