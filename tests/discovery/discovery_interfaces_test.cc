// The interfaces discovery uses and what it takes from a process heard on
// several of them: the choice from a list of adapters, the endpoint text
// each interface carries, which interface a datagram came in on, and the
// one path through which each remote process is listened to. No sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "DiscoveryInterfaces.hh"
#include "DiscoveryPrivate.hh"
#include "common/datagram_images.hh"
#include "ostrand/transport/Packet.hh"

using ostrand::transport::ArrivalInterface;
using ostrand::transport::ChooseInterfaces;
using ostrand::transport::DiscoveryInterface;
using ostrand::transport::DiscoveryPrivate;
using ostrand::transport::EndpointWithHost;
using ostrand::transport::LocalizeEndpoint;
using ostrand::transport::Scope;
using ostrand::transport::platform::InterfaceAddress;
namespace images = ostrand::testing;

namespace
{
  /// \brief An adapter entry: name, index, address, mask and flags.
  InterfaceAddress If(const char *_name, unsigned int _index,
    const char *_addr, bool _up = true, bool _loopback = false,
    bool _multicast = true, const char *_mask = "255.255.255.0")
  {
    InterfaceAddress a;
    a.name = _name;
    a.index = _index;
    a.address = _addr;
    a.netmask = _mask;
    a.up = _up;
    a.loopback = _loopback;
    a.multicast = _multicast;
    return a;
  }

  InterfaceAddress Lo()
  {
    return If("lo", 1, "127.0.0.1", true, true, false, "255.0.0.0");
  }

  /// \brief "name address" of each chosen interface.
  std::vector<std::string> Shown(const std::vector<DiscoveryInterface> &_in)
  {
    std::vector<std::string> out;
    for (const auto &i : _in)
      out.push_back(i.name + " " + i.address);
    return out;
  }

  struct ChoiceCase
  {
    const char *name;
    std::vector<InterfaceAddress> system;
    std::string ostIp;
    std::vector<std::string> chosen;
  };

  class Choice : public ::testing::TestWithParam<ChoiceCase> {};
}

//////////////////////////////////////////////////
TEST_P(Choice, PicksTheInterfacesThatCarryMulticast)
{
  const ChoiceCase &c = GetParam();
  EXPECT_EQ(Shown(ChooseInterfaces(c.system, c.ostIp)), c.chosen);
}

INSTANTIATE_TEST_SUITE_P(Adapters, Choice, ::testing::Values(
  ChoiceCase{"LoopbackOnly", {Lo()}, "", {"lo 127.0.0.1"}},
  ChoiceCase{"LoopbackAndOne", {Lo(), If("eth0", 2, "198.18.0.2")}, "",
    {"eth0 198.18.0.2"}},
  // The rule this replaces took the last address of the walk: eth1 alone.
  ChoiceCase{"TwoNetworks", {Lo(), If("eth0", 2, "198.18.0.2"),
    If("eth1", 3, "198.19.0.2")}, "", {"eth0 198.18.0.2", "eth1 198.19.0.2"}},
  ChoiceCase{"DownLeftOut", {Lo(), If("eth0", 2, "198.18.0.2", false),
    If("eth1", 3, "198.19.0.2")}, "", {"eth1 198.19.0.2"}},
  ChoiceCase{"AllDownLoopbackStays", {Lo(),
    If("eth0", 2, "198.18.0.2", false)}, "", {"lo 127.0.0.1"}},
  ChoiceCase{"LinkLocalLeftOut", {Lo(), If("eth0", 2, "169.254.3.3"),
    If("wlan0", 4, "192.168.1.20")}, "", {"wlan0 192.168.1.20"}},
  ChoiceCase{"OnlyLinkLocal", {Lo(), If("eth0", 2, "169.254.3.3")}, "",
    {"lo 127.0.0.1"}},
  ChoiceCase{"WithoutMulticastLeftOut", {Lo(),
    If("tun0", 5, "10.8.0.2", true, false, false),
    If("eth0", 2, "198.18.0.2")}, "", {"eth0 198.18.0.2"}},
  ChoiceCase{"SecondAddressOfOneInterface", {If("eth0", 2, "198.18.0.2"),
    If("eth0", 2, "198.18.0.9")}, "", {"eth0 198.18.0.2"}},
  ChoiceCase{"PlatformOrderKept", {If("wlan0", 4, "192.168.1.20"), Lo(),
    If("eth0", 2, "10.0.0.5")}, "", {"wlan0 192.168.1.20", "eth0 10.0.0.5"}},
  ChoiceCase{"NothingAtAll", {}, "", {" 127.0.0.1"}},
  ChoiceCase{"OstIpOneOfThem", {Lo(), If("eth0", 2, "198.18.0.2"),
    If("eth1", 3, "198.19.0.2")}, "198.19.0.2", {"eth1 198.19.0.2"}},
  // OST_IP is taken as given, even on an interface that would not be
  // chosen, or that no interface holds.
  ChoiceCase{"OstIpLoopback", {Lo(), If("eth0", 2, "198.18.0.2")},
    "127.0.0.1", {"lo 127.0.0.1"}},
  ChoiceCase{"OstIpNotOfThisHost", {Lo(), If("eth0", 2, "198.18.0.2")},
    "198.51.100.7", {" 198.51.100.7"}}),
  [](const ::testing::TestParamInfo<ChoiceCase> &_i) { return _i.param.name; });

//////////////////////////////////////////////////
TEST(EndpointText, EachInterfaceCarriesItsOwnAddress)
{
  struct Row { const char *endpoint, *from, *to, *expected; };
  for (const Row &r : std::vector<Row>{
         {"tcp://198.18.0.2:4711", "198.18.0.2", "198.19.0.2",
          "tcp://198.19.0.2:4711"},
         {"tcp://198.18.0.2:4711", "198.18.0.2", "198.18.0.2",
          "tcp://198.18.0.2:4711"},
         // Another host's endpoint, and text that only begins alike.
         {"tcp://198.18.0.7:4711", "198.18.0.2", "198.19.0.2",
          "tcp://198.18.0.7:4711"},
         {"tcp://198.18.0.21:4711", "198.18.0.2", "198.19.0.2",
          "tcp://198.18.0.21:4711"},
         // A service's control text is an identity, not an endpoint.
         {"3f1c0f4e-8a55-4a2e-9e51-0c3b9d1c5a77", "198.18.0.2", "198.19.0.2",
          "3f1c0f4e-8a55-4a2e-9e51-0c3b9d1c5a77"},
         {"", "198.18.0.2", "198.19.0.2", ""}})
  {
    SCOPED_TRACE(std::string(r.endpoint) + " to " + r.to);
    EXPECT_EQ(LocalizeEndpoint(r.endpoint, r.from, r.to), r.expected);
  }
}

//////////////////////////////////////////////////
TEST(EndpointText, BoundOnEveryAddressWrittenWithTheHostAddress)
{
  struct Row { const char *bound, *expected; };
  for (const Row &r : std::vector<Row>{
         {"tcp://0.0.0.0:39411", "tcp://198.18.0.2:39411"},
         {"tcp://198.18.0.2:39411", "tcp://198.18.0.2:39411"},
         {"inproc://x", "inproc://x"},
         {"tcp://", "tcp://"}})
  {
    SCOPED_TRACE(r.bound);
    EXPECT_EQ(EndpointWithHost(r.bound, "198.18.0.2"), r.expected);
  }
}

//////////////////////////////////////////////////
TEST(Arrival, IndexFirstThenTheSendersNetworkThenTheFirst)
{
  const std::vector<DiscoveryInterface> paths = ChooseInterfaces(
    {If("eth0", 2, "198.18.0.2"), If("eth1", 3, "198.19.0.2")}, "");
  struct Row { unsigned int index; const char *sender; size_t expected; };
  for (const Row &r : std::vector<Row>{
         {3, "198.18.0.1", 1},
         {2, "198.19.0.1", 0},
         {0, "198.19.0.1", 1},
         {0, "198.18.0.1", 0},
         // Not one of ours (a process of this host on another interface).
         {1, "127.0.0.1", 0},
         {0, "203.0.113.5", 0},
         {0, "not an address", 0}})
  {
    SCOPED_TRACE(std::to_string(r.index) + " " + r.sender);
    EXPECT_EQ(ArrivalInterface(paths, r.index, r.sender), r.expected);
  }
}

namespace
{
  const std::string Own = "00000000-0000-4000-8000-000000000001";
  const std::string Peer = "00000000-0000-4000-8000-000000000002";
  const std::string PeerNode = "00000000-0000-4000-8000-000000000003";
  const std::string Service = "@@/zarvo/corvel/Update";
  const unsigned int Eth0 = 2;
  const unsigned int Eth1 = 3;

  /// \brief A discovery service on two networks, 198.18.0.0/24 (eth0) and
  /// 198.19.0.0/24 (eth1), without sockets: datagrams are handed to it as
  /// if they had come in on one interface or the other.
  class TwoNetworks : public ::testing::Test
  {
    protected: void SetUp() override
    {
      this->d.hostAddr = "198.18.0.2";
      const std::vector<DiscoveryInterface> chosen = ChooseInterfaces(
        {If("eth0", Eth0, "198.18.0.2"), If("eth1", Eth1, "198.19.0.2")}, "");
      for (const auto &i : chosen)
      {
        DiscoveryPrivate::Path p;
        p.iface = i;
        this->d.paths.push_back(std::move(p));
      }
      this->d.pathInterfaces = chosen;
      auto record = [this](const char *_what)
      {
        return [this, _what](const std::string &, const std::string &_addr,
          const std::string &, const std::string &_pUuid,
          const std::string &, const Scope &)
        {
          this->events.push_back(std::string(_what) + " " +
            (_addr.empty() ? _pUuid : _addr));
        };
      };
      this->d.connectionCb = record("connection");
      this->d.disconnectionCb = record("disconnection");
      this->d.srvConnectionCb = record("srv connection");
      this->d.srvDisconnectionCb = record("srv disconnection");
    }

    /// \brief The peer's service announcement with _addr, in on _index
    /// from _from.
    protected: void Announce(unsigned int _index, const std::string &_from,
      const std::string &_addr, Scope _scope = Scope::All)
    {
      const std::string bytes = images::AdvertiseImage(Peer,
        ostrand::transport::AdvSrvType, Service, _addr, "id", PeerNode,
        _scope);
      this->d.DispatchUpdate(_from, bytes.data(), bytes.size(), _index);
    }

    /// \brief The service addresses known of the peer.
    protected: std::vector<std::string> Known() const
    {
      std::vector<std::string> out;
      ostrand::transport::ProcessAddresses all;
      if (this->d.serviceInfo.AddressesOfTopic(Service, all))
      {
        for (const auto &a : all[Peer])
          out.push_back(a.addr);
      }
      return out;
    }

    protected: DiscoveryPrivate d{Own, false};
    protected: std::vector<std::string> events;
  };
}

//////////////////////////////////////////////////
TEST_F(TwoNetworks, AProcessOnBothIsTakenFromTheFirstItIsHeardOn)
{
  this->Announce(Eth0, "198.18.0.1", "tcp://198.18.0.1:5000");
  this->Announce(Eth1, "198.19.0.1", "tcp://198.19.0.1:5000");
  // Its every later announcement on both.
  this->Announce(Eth1, "198.19.0.1", "tcp://198.19.0.1:5000");
  this->Announce(Eth0, "198.18.0.1", "tcp://198.18.0.1:5000");
  EXPECT_EQ(this->Known(), std::vector<std::string>{"tcp://198.18.0.1:5000"});
  EXPECT_EQ(this->events,
    std::vector<std::string>{"srv connection tcp://198.18.0.1:5000"});
  EXPECT_EQ(this->d.activity.At(Peer).path, Eth0);
}

//////////////////////////////////////////////////
TEST_F(TwoNetworks, WithoutTheIndexTheSendersNetworkTells)
{
  this->Announce(0, "198.19.0.1", "tcp://198.19.0.1:5000");
  this->Announce(0, "198.18.0.1", "tcp://198.18.0.1:5000");
  EXPECT_EQ(this->Known(), std::vector<std::string>{"tcp://198.19.0.1:5000"});
  EXPECT_EQ(this->d.activity.At(Peer).path, Eth1);
}

//////////////////////////////////////////////////
TEST_F(TwoNetworks, InterfacesThatAreNotPathsAreToldApartToo)
{
  // A process of this host whose datagrams come in on two interfaces
  // discovery does not use (OST_IP holds another process to one of them).
  this->Announce(7, "198.18.0.2", "tcp://10.1.0.2:5000");
  this->Announce(8, "198.18.0.2", "tcp://10.2.0.2:5000");
  EXPECT_EQ(this->Known(), std::vector<std::string>{"tcp://10.1.0.2:5000"});
  EXPECT_EQ(this->d.activity.At(Peer).path, 7u);
}

//////////////////////////////////////////////////
TEST_F(TwoNetworks, APathSilentForLongerThanAProcessMayBeIsLeft)
{
  this->Announce(Eth0, "198.18.0.1", "tcp://198.18.0.1:5000");
  // Silent on eth0 for less than the silence interval: it still stands.
  const auto now = DiscoveryPrivate::Clock::now();
  this->d.activity.At(Peer).lastOnPath = now -
    std::chrono::milliseconds(this->d.silenceInterval - 50);
  this->Announce(Eth1, "198.19.0.1", "tcp://198.19.0.1:5000");
  EXPECT_EQ(this->Known(), std::vector<std::string>{"tcp://198.18.0.1:5000"});

  this->d.activity.At(Peer).lastOnPath = now -
    std::chrono::milliseconds(this->d.silenceInterval + 50);
  this->Announce(Eth1, "198.19.0.1", "tcp://198.19.0.1:5000");
  EXPECT_EQ(this->Known(), std::vector<std::string>{"tcp://198.19.0.1:5000"});
  EXPECT_EQ(this->events, (std::vector<std::string>{
    "srv connection tcp://198.18.0.1:5000",
    "disconnection " + Peer, "srv disconnection " + Peer,
    "srv connection tcp://198.19.0.1:5000"}));
  EXPECT_EQ(this->d.activity.At(Peer).path, Eth1);
}

//////////////////////////////////////////////////
TEST_F(TwoNetworks, AFarewellCountsFromEitherNetwork)
{
  this->Announce(Eth0, "198.18.0.1", "tcp://198.18.0.1:5000");
  const std::string bye = images::HeaderImage(Peer,
    ostrand::transport::ByeType);
  this->d.DispatchUpdate("198.19.0.1", bye.data(), bye.size(), Eth1);
  EXPECT_TRUE(this->Known().empty());
  EXPECT_EQ(this->d.activity.Contains(Peer), false);
}

//////////////////////////////////////////////////
TEST_F(TwoNetworks, HostScopeFromEveryAddressOfThisHost)
{
  // A process of this host heard through the second interface's address.
  this->Announce(Eth1, "198.19.0.2", "tcp://198.19.0.2:5000", Scope::Host);
  EXPECT_EQ(this->Known(), std::vector<std::string>{"tcp://198.19.0.2:5000"});
  EXPECT_TRUE(this->d.ScopeAllows(Scope::Host, "198.18.0.2"));
  EXPECT_TRUE(this->d.ScopeAllows(Scope::Host, "198.19.0.2"));
  EXPECT_FALSE(this->d.ScopeAllows(Scope::Host, "198.19.0.1"));
}
