// A discovery service with OST_RELAY set, against a stand-in relay (a
// plain socket on loopback): what it sends the relay, and what it takes
// from the relay socket. Runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RelayLink.hh"
#include "common/datagram_images.hh"
#include "discovery_test_utils.hh"
#include "foundation/env.hh"
#include "ostrand/transport/Discovery.hh"
#include "ostrand/transport/NetUtils.hh"
#include "ostrand/transport/Packet.hh"
#include "ostrand/transport/Uuid.hh"
#include "platform/udp_socket.hh"

namespace
{
  using namespace ostrand::transport;
  using namespace ostrand::testing;
  using Clock = std::chrono::steady_clock;

  /// One datagram as the stand-in relay got it.
  struct Got
  {
    std::string bytes;
    std::string from;
    uint16_t port = 0;
  };

  /// A socket on 127.0.0.1 that plays the relay.
  class StandIn
  {
    public: StandIn()
    {
      ok = this->sock.Open() && this->sock.Bind("127.0.0.1", 0) &&
        this->sock.LocalEndpoint(this->addr, this->port);
    }

    public: bool Next(Got &_g, std::chrono::milliseconds _wait = Soon)
    {
      if (this->sock.WaitReadable(static_cast<int>(_wait.count())) != 1)
        return false;
      std::string buf(65536, '\0');
      const long n = this->sock.RecvFrom(&buf[0], buf.size(), _g.from,
        _g.port);
      if (n < 0)
        return false;
      buf.resize(static_cast<size_t>(n));
      _g.bytes = buf;
      return true;
    }

    public: void SendTo(const std::string &_bytes, uint16_t _port)
    {
      this->sock.SendTo(_bytes.data(), _bytes.size(),
        platform::MakeDestination("127.0.0.1", _port));
    }

    public: bool ok = false;
    public: std::string addr;
    public: uint16_t port = 0;
    public: platform::UdpSocket sock;
  };

  class RelayLinkTest : public ::testing::Test
  {
    protected: void SetUp() override
    {
      ASSERT_TRUE(relay.ok);
      ASSERT_TRUE(group.ok);
      this->relays = "127.0.0.1:" + std::to_string(relay.port);
      this->env.reset(new ScopedEnv(RelayVariable, this->relays.c_str()));
      this->disc.reset(new Discovery(this->pUuid));
      this->disc->SetHeartbeatInterval(100);
      this->recorder.Attach(*this->disc);
    }

    protected: void TearDown() override
    {
      this->disc.reset();
      this->env.reset();
    }

    /// Read what the relay gets until _pred holds; every datagram on the
    /// way into _seen.
    protected: bool RelayGets(const std::function<bool(const Got &)> &_pred,
      std::vector<Got> &_seen, std::chrono::milliseconds _wait = Soon)
    {
      const auto deadline = Clock::now() + _wait;
      while (Clock::now() < deadline)
      {
        Got g;
        if (!relay.Next(g, std::chrono::duration_cast<
              std::chrono::milliseconds>(deadline - Clock::now())))
          continue;
        _seen.push_back(g);
        if (_pred(g))
          return true;
      }
      return false;
    }

    protected: StandIn relay;
    protected: RawListener group;
    protected: std::string relays;
    protected: std::unique_ptr<ScopedEnv> env;
    protected: const std::string pUuid = Uuid().Text();
    protected: const std::string nUuid = Uuid().Text();
    protected: std::unique_ptr<Discovery> disc;
    protected: Recorder recorder;
  };

  TEST_F(RelayLinkTest, TheRelayGetsTheBytesTheGroupGetsButNothingOfHostScope)
  {
    disc->Advertise(TopicKind, "@@/all", "tcp://127.0.0.1:1", "", nUuid,
      Scope::All);
    disc->Advertise(TopicKind, "@@/host", "tcp://127.0.0.1:2", "", nUuid,
      Scope::Host);
    disc->Advertise(ServiceKind, "@@/proc", "tcp://127.0.0.1:3", "", nUuid,
      Scope::Process);

    // Several heartbeat turns, each of which announces all three again.
    std::vector<Got> seen;
    int allSeen = 0;
    RelayGets([&](const Got &_g)
      {
        const Datagram d = Decode(_g.bytes);
        if (d.ok && d.type == AdvType && d.topic == "@@/all")
          ++allSeen;
        return allSeen >= 3;
      }, seen);
    ASSERT_GE(allSeen, 3);
    uint16_t from = 0;
    for (const auto &g : seen)
    {
      const Datagram d = Decode(g.bytes);
      SCOPED_TRACE(d.topic);
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.pUuid, pUuid);
      EXPECT_NE(d.topic, "@@/host");
      EXPECT_NE(d.topic, "@@/proc");
      // One socket on one port: the relay keeps one registration.
      if (from == 0)
        from = g.port;
      EXPECT_EQ(g.port, from);
      EXPECT_NE(g.port, DiscoveryPort);
    }

    // Byte for byte what the group gets.
    std::vector<Datagram> onGroup;
    ASSERT_TRUE(group.ReadUntil([&](const Datagram &_d)
      { return _d.pUuid == pUuid && _d.topic == "@@/all"; }, onGroup));
    const Datagram &mc = onGroup.back();
    bool same = false;
    for (const auto &g : seen)
    {
      const Datagram d = Decode(g.bytes);
      if (d.topic == "@@/all" && d.size == mc.size && d.addr == mc.addr &&
          d.nUuid == mc.nUuid && d.scope == mc.scope &&
          d.msgType == mc.msgType)
        same = true;
    }
    EXPECT_TRUE(same);
  }

  TEST_F(RelayLinkTest, WhatTheRelaySendsIsHandledAsHeardAndStrangersAreNot)
  {
    // Learn the service's relay port from its first datagram.
    Got first;
    ASSERT_TRUE(relay.Next(first));
    const uint16_t linkPort = first.port;

    // A stranger on another socket writes to the relay port: dropped.
    platform::UdpSocket stranger;
    ASSERT_TRUE(stranger.Open() && stranger.Bind("127.0.0.1", 0));
    const std::string fake = AdvertiseImage(FakeUuid(7), AdvType, "@@/fake",
      "tcp://127.0.0.1:7", "", "n7", Scope::All);
    stranger.SendTo(fake.data(), fake.size(),
      platform::MakeDestination("127.0.0.1", linkPort));

    const std::string real = AdvertiseImage(FakeUuid(8), AdvType, "@@/real",
      "tcp://127.0.0.1:8", "", "n8", Scope::All);
    relay.SendTo(real, linkPort);
    // Host scope from a relay is another host's: never taken.
    const std::string host = AdvertiseImage(FakeUuid(8), AdvType, "@@/h",
      "tcp://127.0.0.1:9", "", "n8", Scope::Host);
    relay.SendTo(host, linkPort);

    ASSERT_TRUE(recorder.WaitFor([](const Event &_e)
      { return _e.topic == "@@/real"; }));
    EXPECT_EQ(recorder.Count([](const Event &_e)
      { return _e.topic == "@@/h"; }), 0u);
    EXPECT_TRUE(disc->Knows(FakeUuid(8)));
    // The stranger's went to a socket that listens to the relays only.
    ProcessAddresses addrs;
    EXPECT_FALSE(disc->TopicAddresses("@@/fake", addrs));
    EXPECT_FALSE(disc->Knows(FakeUuid(7)));
  }

  TEST_F(RelayLinkTest, ByeGoesToTheRelayToo)
  {
    disc->Leave();
    std::vector<Got> seen;
    EXPECT_TRUE(RelayGets([&](const Got &_g)
      { return Decode(_g.bytes).type == ByeType; }, seen));
  }

  struct ParseCase
  {
    const char *text;
    std::vector<std::string> relays;
    size_t errors;
  };

  class ParseRelaysTest : public ::testing::TestWithParam<ParseCase>
  {
  };

  TEST_P(ParseRelaysTest, Parses)
  {
    const ParseCase &c = GetParam();
    std::vector<std::string> errors;
    std::vector<std::string> got;
    for (const auto &r : ParseRelays(c.text, errors))
      got.push_back(r.Text());
    EXPECT_EQ(got, c.relays);
    EXPECT_EQ(errors.size(), c.errors);
  }

  INSTANTIATE_TEST_SUITE_P(Specs, ParseRelaysTest, ::testing::Values(
    ParseCase{"", {}, 0},
    ParseCase{"198.18.0.1", {"198.18.0.1:11320"}, 0},
    ParseCase{"198.18.0.1:9000", {"198.18.0.1:9000"}, 0},
    ParseCase{" 198.18.0.1:1 , 198.18.0.3 ,", {"198.18.0.1:1",
      "198.18.0.3:11320"}, 0},
    ParseCase{"localhost:5", {"127.0.0.1:5"}, 0},
    ParseCase{"198.18.0.1:0,198.18.0.2:65536,198.18.0.3:x,:7,198.18.0.4",
      {"198.18.0.4:11320"}, 4},
    ParseCase{"no-such-host.invalid", {}, 1}));

  TEST(HostAddressForTest, TheInterfaceTowardTheRelayUnlessOstIpOrLoopback)
  {
    ScopedEnv ip("OST_IP", "198.18.7.7");
    EXPECT_EQ(HostAddressFor({{"127.0.0.1", 11320}}), "198.18.7.7");
    ScopedEnv unset("OST_IP", nullptr);
    // A relay on this host (loopback): the host's own rule decides,
    // which in a namespace with loopback alone gives 127.0.0.1.
    EXPECT_EQ(HostAddressFor({{"127.0.0.1", 11320}}), determineIP());
  }
}
