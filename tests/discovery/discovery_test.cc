// Discovery inside one process: one or two instances, datagrams injected and
// observed with raw multicast sockets. Runs in a network namespace of its
// own (ost_test NETNS).
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#ifndef _WIN32
#include <net/if.h>
#endif
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryPrivate.hh"
#include "discovery_test_utils.hh"
#include "foundation/env.hh"
#include "ostrand/transport/Discovery.hh"
#ifdef _WIN32
#include "platform/platform.hh"
#endif

using namespace ostrand::testing;
using ostrand::transport::Discovery;
using ostrand::transport::ProcessAddresses;
using ostrand::transport::Scope;
using ostrand::transport::ServiceKind;
using ostrand::transport::TopicKind;

namespace
{
  const std::string UuidA = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string UuidB = "bbbbbbbb-0000-4000-8000-000000000002";
  const std::string NodeA = "a0000000-0000-4000-8000-00000000000a";
  const std::string NodeB = "b0000000-0000-4000-8000-00000000000b";

  /// A second address on lo, so a raw sender can speak as another host.
  const std::string OtherHost = "198.18.0.2";

#ifdef _WIN32
  /// \brief The adapter addresses wine reports: those of its wineserver's
  /// namespace.
  std::vector<std::string> AdapterAddresses()
  {
    std::vector<std::string> addresses;
    long error = 0;
    if (!ostrand::transport::platform::AdapterIPv4Addresses(addresses, error))
      addresses.clear();
    return addresses;
  }

  /// True when the namespace has only loopback (the Windows tree's runner
  /// may have put OtherHost on it) and OST_IP is 127.0.0.1.
  bool InPrivateNamespace()
  {
    const std::vector<std::string> addresses = AdapterAddresses();
    bool onlyLo = !addresses.empty();
    for (const std::string &a : addresses)
    {
      if (a != "127.0.0.1" && a != OtherHost)
        onlyLo = false;
    }
    const char *ip = std::getenv("OST_IP");
    return onlyLo && ip && std::string(ip) == "127.0.0.1";
  }

  /// A Windows program cannot add the address itself: the Windows tree's
  /// runner adds it before the program starts; here it is looked for.
  bool AddOtherHostAddress()
  {
    const std::vector<std::string> addresses = AdapterAddresses();
    return InPrivateNamespace() && std::find(addresses.begin(),
      addresses.end(), OtherHost) != addresses.end();
  }

  /// Why a datagram "from another host" cannot be made under wine.
  const char *const kNoOtherSource = "wine sends a datagram socket's "
    "traffic from the interface's first address (it binds such sockets to "
    "the interface, not to the address asked for), so nothing can come "
    "from the second address of lo";

  /// \brief Whether a socket bound to OtherHost sends from it: a probe
  /// datagram over loopback, its source address looked at.
  bool OtherHostSendsAsItself()
  {
    ostrand::transport::platform::UdpSocket rx, tx;
    if (!rx.Open() || !rx.Bind("127.0.0.1", 0) || !tx.Open() ||
        !tx.Bind(OtherHost, 0))
    {
      return false;
    }
    sockaddr_in local{};
    int len = sizeof(local);
    ::getsockname(static_cast<SOCKET>(rx.Native()),
      reinterpret_cast<sockaddr *>(&local), &len);
    ostrand::transport::platform::UdpDestination to;
    to.addr = local.sin_addr.s_addr;
    to.port = local.sin_port;
    if (tx.SendTo("?", 1, to) != 1 || rx.WaitReadable(5000) != 1)
      return false;
    char buf[4];
    std::string from;
    uint16_t port = 0;
    return rx.RecvFrom(buf, sizeof(buf), from, port) == 1 &&
      from == OtherHost;
  }
#else
  /// True when this process sits in a namespace that has nothing but
  /// loopback, as scripts/netns-run makes it. Tests that change addresses
  /// refuse to run anywhere else.
  bool InPrivateNamespace()
  {
    struct if_nameindex *names = if_nameindex();
    if (!names)
      return false;
    bool onlyLo = true;
    for (struct if_nameindex *i = names; i->if_index != 0; ++i)
    {
      if (std::string(i->if_name) != "lo")
        onlyLo = false;
    }
    if_freenameindex(names);
    const char *ip = std::getenv("OST_IP");
    return onlyLo && ip && std::string(ip) == "127.0.0.1";
  }

  bool AddOtherHostAddress()
  {
    if (!InPrivateNamespace())
      return false;
    const std::string cmd = "ip addr add " + OtherHost +
      "/32 dev lo 2>/dev/null; ip addr show dev lo | grep -q " + OtherHost;
    return std::system(cmd.c_str()) == 0;
  }
#endif

  /// Everything sent before a Sync has been handled once it returns: the
  /// UNADVERTISE it sends is handled in order and always reaches the
  /// disconnection callback, without touching any table.
  class Syncer
  {
    public: Syncer(RawSender &_sender, Recorder &_rec)
      : sender(_sender), rec(_rec) {}

    public: bool Sync()
    {
      const std::string topic = "/sync/" + std::to_string(++this->n);
      if (!this->sender.Send(AdvertiseImage(SyncUuid(), 3, topic,
            "tcp://s:1", "", NodeB, Scope::All)))
        return false;
      return this->rec.WaitFor([&](const Event &_e)
        { return _e.kind == "disconnection" && _e.topic == topic; });
    }

    public: static std::string SyncUuid() { return FakeUuid(999999); }

    private: RawSender &sender;
    private: Recorder &rec;
    private: int n = 0;
  };

  std::vector<std::string> Topics(const Discovery &_d)
  {
    std::vector<std::string> t;
    _d.TopicList(t);
    return t;
  }

  std::vector<std::string> Services(const Discovery &_d)
  {
    std::vector<std::string> s;
    _d.ServiceList(s);
    return s;
  }

  /// Activity entries other than the Syncer's.
  std::vector<std::string> OtherActivity(const Discovery &_d)
  {
    std::vector<std::string> out;
    for (const auto &u : ActivityOf(StateOf(_d)))
    {
      if (u != Syncer::SyncUuid())
        out.push_back(u);
    }
    return out;
  }
}

//////////////////////////////////////////////////
TEST(DiscoveryState, NewInstancePrintsDefaultsAndEmptyTables)
{
  Discovery d(UuidA);
  EXPECT_EQ(d.HostAddress(), "127.0.0.1");
  EXPECT_EQ(StateOf(d),
    "---------------\n"
    "Discovery state\n"
    "\tUUID: " + UuidA + "\n"
    "Settings\n"
    "\tActivity: 100 ms.\n"
    "\tHeartbeat: 1000ms.\n"
    "\tRetrans.: 1000 ms.\n"
    "\tSilence: 3000 ms.\n"
    "Known msgs\n"
    "---\n"
    "Known services\n"
    "---\n"
    "Activity\n"
    "\t<empty>\n"
    "---------------\n");
}

//////////////////////////////////////////////////
TEST(DiscoveryState, IntervalsAreKeptApartAndPrinted)
{
  Discovery d(UuidA);
  d.SetActivityInterval(11);
  d.SetHeartbeatInterval(22);
  d.SetRetransInterval(33);
  d.SetSilenceInterval(0);
  EXPECT_EQ(d.ActivityInterval(), 11u);
  EXPECT_EQ(d.HeartbeatInterval(), 22u);
  EXPECT_EQ(d.RetransInterval(), 33u);
  EXPECT_EQ(d.SilenceInterval(), 0u);
  const std::string state = StateOf(d);
  EXPECT_NE(state.find("\tActivity: 11 ms.\n\tHeartbeat: 22ms.\n"
    "\tRetrans.: 33 ms.\n\tSilence: 0 ms.\n"), std::string::npos) << state;
}

//////////////////////////////////////////////////
TEST(DiscoveryState, ActivityLinesShowSenderAndAge)
{
  Recorder rec;
  Discovery d(UuidA);
  rec.Attach(d);
  RawSender sender;
  ASSERT_TRUE(sender.ok);
  Syncer sync(sender, rec);
  ASSERT_TRUE(sender.Send(HeaderImage(FakeUuid(1), 4)));
  ASSERT_TRUE(sync.Sync());
  const std::string state = StateOf(d);
  // Each entry: the UUID, then its age in whole milliseconds.
  const size_t at = state.find("\nActivity\n");
  ASSERT_NE(at, std::string::npos) << state;
  std::istringstream tail(state.substr(at + 10));
  std::vector<std::string> lines;
  for (std::string l; std::getline(tail, l);)
    lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << state;
  EXPECT_EQ(lines[0], "\t" + FakeUuid(1));
  EXPECT_EQ(lines[2], "\t" + Syncer::SyncUuid());
  EXPECT_EQ(lines[4], "---------------");
  for (const std::string &since : {lines[1], lines[3]})
  {
    const std::string head = "\t\tSince: ";
    const std::string end = " ms. ago. ";
    ASSERT_GT(since.size(), head.size() + end.size()) << since;
    EXPECT_EQ(since.substr(0, head.size()), head);
    EXPECT_EQ(since.substr(since.size() - end.size()), end);
    const std::string digits = since.substr(head.size(),
      since.size() - head.size() - end.size());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos)
      << since;
  }
}

//////////////////////////////////////////////////
// A failed socket step leaves an instance that still records, reports its
// sends as failed, and is destroyed without blocking.
struct InertCase
{
  const char *name;
  const char *ostIp;
  bool occupyPort;
  const char *message;
};

class DiscoveryInert : public ::testing::TestWithParam<InertCase> {};

TEST_P(DiscoveryInert, StaysUsable)
{
  const InertCase &c = GetParam();
  ASSERT_TRUE(InPrivateNamespace());
  // A socket bound to the port without address reuse keeps every other
  // socket from binding it.
  ostrand::transport::platform::UdpSocket blocker;
  if (c.occupyPort)
  {
    ASSERT_TRUE(blocker.Open());
    ASSERT_TRUE(blocker.BindAny(ostrand::transport::DiscoveryPort));
  }
  ostrand::testing::SetEnv("OST_IP", c.ostIp);

  FdCapture err(2);
  {
    std::unique_ptr<Discovery> d(new Discovery(UuidA));
    ostrand::testing::SetEnv("OST_IP", "127.0.0.1");
    d->Advertise(TopicKind, "/t", "tcp://x:1", "tcp://x:2", NodeA, Scope::All);
    d->Advertise(ServiceKind, "/s", "tcp://x:3", "id", NodeA, Scope::Process);
    d->Discover("/t", false);
    EXPECT_EQ(Topics(*d), std::vector<std::string>{"/t"});
    EXPECT_EQ(Services(*d), std::vector<std::string>{"/s"});
    const auto start = Clock::now();
    d.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
  err.Stop();
  // Construction message, then one failed send each for the topic
  // announcement, the ask and the farewell.
  EXPECT_EQ(err.Text(), std::string(c.message) + "\n" +
    "Exception sending a message\n"
    "Exception sending a message\n"
    "Exception sending a message\n");
}

INSTANTIATE_TEST_SUITE_P(Steps, DiscoveryInert, ::testing::Values(
  InertCase{"NotAnAddress", "not-an-address", false,
    "Error setting socket option (IP_MULTICAST_IF)."},
  InertCase{"AddressOfNoInterface", "198.18.200.200", false,
    "Error setting socket option (IP_MULTICAST_IF)."},
  InertCase{"PortTaken", "127.0.0.1", true,
    "Binding to a local port failed."}),
  [](const ::testing::TestParamInfo<InertCase> &_i) { return _i.param.name; });

//////////////////////////////////////////////////
// Two instances in one process share the port and learn each other's
// endpoints from the heartbeat alone.
class TwoInstances : public ::testing::TestWithParam<int> {};

TEST_P(TwoInstances, LearnEachOtherThroughHeartbeats)
{
  const int kind = GetParam();
  const std::string conn = kind == 0 ? "connection" : "srv-connection";
  Recorder recA, recB;
  Discovery a(UuidA);
  Discovery b(UuidB);
  a.SetHeartbeatInterval(20);
  b.SetHeartbeatInterval(20);
  recA.Attach(a);
  recB.Attach(b);
  // Advertised before the other side listens for callbacks does not matter:
  // every heartbeat announces it again, and the callback fires once.
  a.Advertise(kind, "/ta", "tcp://a:1", "ctrlA", NodeA, Scope::All);
  b.Advertise(kind, "/tb", "tcp://b:1", "ctrlB", NodeB, Scope::Host);

  const Event fromA{conn, "/ta", "tcp://a:1", "ctrlA", UuidA, NodeA,
    Scope::All, {}};
  const Event fromB{conn, "/tb", "tcp://b:1", "ctrlB", UuidB, NodeB,
    Scope::Host, {}};
  ASSERT_TRUE(recB.WaitFor([&](const Event &_e) { return _e == fromA; }));
  ASSERT_TRUE(recA.WaitFor([&](const Event &_e) { return _e == fromB; }));

  ProcessAddresses addrs;
  ASSERT_TRUE(kind == 0 ? b.TopicAddresses("/ta", addrs) :
    b.ServiceAddresses("/ta", addrs));
  ASSERT_EQ(addrs.size(), 1u);
  ASSERT_EQ(addrs[UuidA].size(), 1u);
  EXPECT_EQ(addrs[UuidA][0].ctrl, "ctrlA");
  EXPECT_EQ(addrs[UuidA][0].nUuid, NodeA);

  // Wait for several more heartbeats of A: still one callback.
  RawListener listener;
  ASSERT_TRUE(listener.ok);
  std::vector<Datagram> seen;
  int heartbeats = 0;
  ASSERT_TRUE(listener.ReadUntil([&](const Datagram &_d)
    { return _d.pUuid == UuidA && _d.type == 4 && ++heartbeats == 3; },
    seen));
  // Turn 2 of those was handled by B once a later datagram was.
  RawSender sender;
  ASSERT_TRUE(sender.ok);
  Syncer sync(sender, recB);
  ASSERT_TRUE(sync.Sync());
  EXPECT_EQ(recB.Count([&](const Event &_e) { return _e == fromA; }), 1u);
  EXPECT_EQ(recA.Count([&](const Event &_e) { return _e == fromB; }), 1u);
  // Neither learns its own endpoints through the callbacks.
  EXPECT_EQ(recA.Count([&](const Event &_e) { return _e.pUuid == UuidA; }),
    0u);
}

INSTANTIATE_TEST_SUITE_P(Families, TwoInstances, ::testing::Values(0, 1),
  [](const ::testing::TestParamInfo<int> &_i)
  { return _i.param == 0 ? "Topics" : "Services"; });

//////////////////////////////////////////////////
// One instance under test, a raw sender that speaks as other processes and
// a listener that hears everything on the group.
class Injected : public ::testing::Test
{
  protected: void SetUp() override
  {
    ASSERT_TRUE(this->listener.ok);
    ASSERT_TRUE(this->sender.ok);
    this->rec.Attach(this->d);
  }

  /// \brief Send, then wait until it was handled.
  protected: void SendSynced(const std::string &_bytes)
  {
    ASSERT_TRUE(this->sender.Send(_bytes));
    ASSERT_TRUE(this->sync.Sync());
  }

  /// \brief Callback events other than the Syncer's.
  protected: std::vector<Event> Events() const
  {
    std::vector<Event> out;
    for (const Event &e : this->rec.Events())
    {
      if (e.pUuid != Syncer::SyncUuid())
        out.push_back(e);
    }
    return out;
  }

  protected: RawListener listener;
  protected: Recorder rec;
  protected: Discovery d{UuidA};
  protected: RawSender sender;
  protected: Syncer sync{sender, rec};
};

//////////////////////////////////////////////////
class Announcements : public Injected,
  public ::testing::WithParamInterface<uint8_t> {};

TEST_P(Announcements, OnlyANewEndpointCallsBack)
{
  const uint8_t type = GetParam();
  const std::string conn = type == 1 ? "connection" : "srv-connection";
  const std::string f1 = FakeUuid(1);
  auto known = [&](ProcessAddresses &_out)
  {
    return type == 1 ? this->d.TopicAddresses("/t", _out) :
      this->d.ServiceAddresses("/t", _out);
  };

  SendSynced(AdvertiseImage(f1, type, "/t", "tcp://f:1", "c1", NodeB,
    Scope::All));
  SendSynced(AdvertiseImage(f1, type, "/t", "tcp://f:1", "c1", NodeB,
    Scope::All));
  // Same data address and node, other control address and scope: known.
  SendSynced(AdvertiseImage(f1, type, "/t", "tcp://f:1", "c2", NodeB,
    Scope::Host));
  // Same data address, another node: new.
  SendSynced(AdvertiseImage(f1, type, "/t", "tcp://f:1", "c3", NodeA,
    Scope::All));

  const std::vector<Event> expected = {
    {conn, "/t", "tcp://f:1", "c1", f1, NodeB, Scope::All, {}},
    {conn, "/t", "tcp://f:1", "c3", f1, NodeA, Scope::All, {}}};
  EXPECT_EQ(Events(), expected);

  ProcessAddresses addrs;
  ASSERT_TRUE(known(addrs));
  ASSERT_EQ(addrs[f1].size(), 2u);
  EXPECT_EQ(addrs[f1][0].ctrl, "c1");
  EXPECT_EQ(addrs[f1][0].scope, Scope::All);
  EXPECT_EQ(addrs[f1][1].nUuid, NodeA);
  // The other family's table is untouched.
  EXPECT_EQ(type == 1 ? Services(this->d) : Topics(this->d),
    std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Families, Announcements,
  ::testing::Values(uint8_t{1}, uint8_t{6}),
  [](const ::testing::TestParamInfo<uint8_t> &_i)
  { return _i.param == 1 ? "Advertise" : "AdvSrv"; });

//////////////////////////////////////////////////
TEST_F(Injected, OwnDatagramsChangeNothing)
{
  this->d.Advertise(TopicKind, "/mine", "tcp://a:1", "", NodeA, Scope::All);
  const std::vector<std::string> own = {
    HeaderImage(UuidA, 4),
    AdvertiseImage(UuidA, 1, "/t", "tcp://x:1", "", NodeB, Scope::All),
    AdvertiseImage(UuidA, 6, "/s", "tcp://x:1", "", NodeB, Scope::All),
    AdvertiseImage(UuidA, 3, "/mine", "tcp://a:1", "", NodeA, Scope::All),
    HeaderImage(UuidA, 5),
    HeaderImage(UuidA, 9)};
  FdCapture err(2);
  for (const auto &bytes : own)
    ASSERT_TRUE(this->sender.Send(bytes));
  ASSERT_TRUE(this->sync.Sync());
  err.Stop();
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(Events(), std::vector<Event>{});
  EXPECT_EQ(Topics(this->d), std::vector<std::string>{"/mine"});
  EXPECT_EQ(Services(this->d), std::vector<std::string>{});
  EXPECT_EQ(OtherActivity(this->d), std::vector<std::string>{});
}

//////////////////////////////////////////////////
// Datagrams that do not parse: nothing changes but, when the header itself
// was whole, the sender's activity time; nothing is read past the end.
struct MalformedCase
{
  const char *name;
  std::string bytes;
  bool refreshesActivity;
  std::string stderrText;
};

std::string Cut(const std::string &_s, size_t _n) { return _s.substr(0, _n); }

std::string WithU64At(std::string _s, size_t _at, uint64_t _v)
{
  for (int i = 0; i < 8; ++i)
    _s[_at + i] = static_cast<char>((_v >> (8 * i)) & 0xff);
  return _s;
}

std::vector<MalformedCase> MalformedCases()
{
  const std::string f = FakeUuid(7);
  const std::string adv = AdvertiseImage(f, 1, "/t", "tcp://f:1", "c", NodeB,
    Scope::All);
  const std::string unadv = AdvertiseImage(f, 3, "/t", "tcp://f:1", "c",
    NodeB, Scope::All);
  const std::string sub = SubscribeImage(f, 7, "/t");
  const size_t h = HeaderImage(f, 1).size();
  return {
    {"Empty", "", false, ""},
    {"VersionOnly", "\x01", false, ""},
    {"LengthCut", Cut(adv, 6), false, ""},
    {"UuidCut", Cut(adv, 30), false, ""},
    {"FlagsCut", Cut(adv, h - 1), false, ""},
    {"UuidLengthPastEnd", WithU64At(adv, 2, 1000), false, ""},
    {"UuidLengthHuge", WithU64At(adv, 2, ~uint64_t{0}), false, ""},
    {"AdvertiseNoBody", Cut(adv, h), true, ""},
    {"TopicLengthPastEnd", WithU64At(adv, h, 4096), true, ""},
    {"AddrLengthHuge", WithU64At(adv, h + 10, ~uint64_t{0} - 3), true, ""},
    {"NoScopeByte", Cut(adv, adv.size() - 17), true, ""},
    {"NoTypeName", Cut(adv, adv.size() - 16), true, ""},
    {"TypeNameCut", Cut(adv, adv.size() - 1), true, ""},
    {"UnadvertiseCut", Cut(unadv, unadv.size() - 3), true, ""},
    {"SubSrvCut", Cut(sub, sub.size() - 1), true, ""},
    {"AdvSrvCut", Cut(AdvertiseImage(f, 6, "/s", "tcp://f:1", "c", NodeB,
      Scope::All), h + 20), true, ""},
    {"Type0", HeaderImage(f, 0), true, std::string("Unknown message type [") +
      '\0' + "]\n"},
    {"Type9", HeaderImage(f, 9), true, "Unknown message type [\t]\n"},
    {"Type10WithBody", AdvertiseImage(f, 10, "/t", "a", "c", NodeB,
      Scope::All), true, "Unknown message type [\n]\n"},
    {"Type65", HeaderImage(f, 65), true, "Unknown message type [A]\n"},
  };
}

class Malformed : public Injected,
  public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(Malformed, ChangesOnlyTheSendersActivity)
{
  const MalformedCase &c = GetParam();
  FdCapture err(2);
  SendSynced(c.bytes);
  err.Stop();
  EXPECT_EQ(err.Text(), c.stderrText);
  EXPECT_EQ(Events(), std::vector<Event>{});
  EXPECT_EQ(Topics(this->d), std::vector<std::string>{});
  EXPECT_EQ(Services(this->d), std::vector<std::string>{});
  EXPECT_EQ(OtherActivity(this->d), c.refreshesActivity ?
    std::vector<std::string>{FakeUuid(7)} : std::vector<std::string>{});

  // And the service still works.
  SendSynced(AdvertiseImage(FakeUuid(8), 1, "/ok", "tcp://f:9", "", NodeB,
    Scope::All));
  EXPECT_EQ(Topics(this->d), std::vector<std::string>{"/ok"});
}

INSTANTIATE_TEST_SUITE_P(Datagrams, Malformed,
  ::testing::ValuesIn(MalformedCases()),
  [](const ::testing::TestParamInfo<MalformedCase> &_i)
  { return _i.param.name; });

//////////////////////////////////////////////////
// Scope on receipt, with a second address on lo standing for another host.
struct ReceiptCase
{
  const char *name;
  bool fromOtherHost;
  uint8_t type;
  uint8_t scope;
  const char *expectedKind;
};

class ScopeOnReceipt : public Injected,
  public ::testing::WithParamInterface<ReceiptCase> {};

TEST_P(ScopeOnReceipt, FilterKeepsSenderAlive)
{
  const ReceiptCase &c = GetParam();
  ASSERT_TRUE(AddOtherHostAddress());
#ifdef _WIN32
  if (c.fromOtherHost && !OtherHostSendsAsItself())
    GTEST_SKIP() << kNoOtherSource;
#endif
  RawSender from(c.fromOtherHost ? OtherHost : "127.0.0.1");
  ASSERT_TRUE(from.ok);
  const std::string f = FakeUuid(3);
  ASSERT_TRUE(from.Send(AdvertiseImage(f, c.type, "/t", "tcp://f:1", "c",
    NodeB, static_cast<Scope>(c.scope))));
  ASSERT_TRUE(this->sync.Sync());

  std::vector<Event> expected;
  if (*c.expectedKind)
  {
    expected.push_back({c.expectedKind, "/t", "tcp://f:1", "c", f, NodeB,
      static_cast<Scope>(c.scope), {}});
  }
  EXPECT_EQ(Events(), expected);
  const bool stored = (c.type == 1 || c.type == 6) && *c.expectedKind;
  const auto names = c.type == 6 ? Services(this->d) : Topics(this->d);
  EXPECT_EQ(names, stored ? std::vector<std::string>{"/t"} :
    std::vector<std::string>{});
  EXPECT_EQ(OtherActivity(this->d), std::vector<std::string>{f});
}

INSTANTIATE_TEST_SUITE_P(Rows, ScopeOnReceipt, ::testing::Values(
  ReceiptCase{"HostFromThisHost", false, 1, 1, "connection"},
  ReceiptCase{"HostFromOtherHost", true, 1, 1, ""},
  ReceiptCase{"AllFromOtherHost", true, 1, 2, "connection"},
  ReceiptCase{"ProcessFromThisHost", false, 1, 0, ""},
  ReceiptCase{"UnknownScopeCountsAsAll", true, 1, 7, "connection"},
  ReceiptCase{"SrvHostFromOtherHost", true, 6, 1, ""},
  ReceiptCase{"SrvHostFromThisHost", false, 6, 1, "srv-connection"},
  ReceiptCase{"WithdrawHostFromOtherHost", true, 3, 1, ""},
  ReceiptCase{"WithdrawProcess", false, 8, 0, ""},
  ReceiptCase{"WithdrawAllFromOtherHost", true, 8, 2, "srv-disconnection"}),
  [](const ::testing::TestParamInfo<ReceiptCase> &_i)
  { return _i.param.name; });

//////////////////////////////////////////////////
// Answers to asks: one announcement per own address that the asker may
// see, nothing for Process scope, Host only to this host, nothing for a
// name known only from others.
struct AskCase
{
  const char *name;
  bool fromOtherHost;
  uint8_t ask;
  /// Names answered, in order, as "topic/node".
  std::vector<std::string> answers;
};

class Answers : public Injected,
  public ::testing::WithParamInterface<AskCase> {};

TEST_P(Answers, FollowScope)
{
  const AskCase &c = GetParam();
  ASSERT_TRUE(AddOtherHostAddress());
#ifdef _WIN32
  if (c.fromOtherHost && !OtherHostSendsAsItself())
    GTEST_SKIP() << kNoOtherSource;
#endif
  const int kind = c.ask == 2 ? 0 : 1;
  const uint8_t answerType = c.ask == 2 ? 1 : 6;
  this->d.Advertise(kind, "/proc", "tcp://a:1", "c1", NodeA, Scope::Process);
  this->d.Advertise(kind, "/host", "tcp://a:2", "c2", NodeA, Scope::Host);
  this->d.Advertise(kind, "/all", "tcp://a:3", "c3", NodeA, Scope::All);
  this->d.Advertise(kind, "/all", "tcp://a:4", "c4", NodeB, Scope::All);
  // Known only from another process.
  SendSynced(AdvertiseImage(FakeUuid(4), answerType, "/theirs", "tcp://t:1",
    "", NodeB, Scope::All));

  RawSender asker(c.fromOtherHost ? OtherHost : "127.0.0.1");
  ASSERT_TRUE(asker.ok);
  // A heartbeat turn announces everything; a round in which one may have
  // gone out (its HEARTBEAT seen since the previous round) is repeated.
  bool conclusive = false;
  for (int round = 0; round < 6 && !conclusive; ++round)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string marker = "/marker/" + std::to_string(round);
    ASSERT_TRUE(asker.Send(SubscribeImage(FakeUuid(5), 2, marker)));
    std::vector<Datagram> seen;
    ASSERT_TRUE(this->listener.ReadUntil([&](const Datagram &_d)
      { return _d.topic == marker; }, seen));

    for (const char *t : {"/proc", "/theirs", "/nothing", "/host", "/all"})
      ASSERT_TRUE(asker.Send(SubscribeImage(FakeUuid(5), c.ask, t)));
    // The last answer that can come is the second one for "/all".
    const size_t windowStart = seen.size();
    int allAnswers = 0;
    ASSERT_TRUE(this->listener.ReadUntil([&](const Datagram &_d)
      { return _d.pUuid == UuidA && _d.topic == "/all" && ++allAnswers == 2; },
      seen));
    bool heartbeat = false;
    std::vector<std::string> got;
    for (size_t i = 0; i < seen.size(); ++i)
    {
      const Datagram &dg = seen[i];
      if (dg.pUuid != UuidA)
        continue;
      heartbeat = heartbeat || dg.type == 4;
      if (i < windowStart)
        continue;
      ASSERT_TRUE(dg.ok);
      got.push_back(dg.topic + "/" + (dg.nUuid == NodeA ? "A" : "B"));
      EXPECT_EQ(dg.type, answerType);
      EXPECT_EQ(dg.msgType, "not used");
    }
    if (heartbeat)
      continue;
    conclusive = true;
    EXPECT_EQ(got, c.answers);
  }
  EXPECT_TRUE(conclusive);
  // No answer ever calls a local callback.
  EXPECT_EQ(Events().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, Answers, ::testing::Values(
  AskCase{"TopicsFromThisHost", false, 2, {"/host/A", "/all/A", "/all/B"}},
  AskCase{"TopicsFromOtherHost", true, 2, {"/all/A", "/all/B"}},
  AskCase{"ServicesFromThisHost", false, 7, {"/host/A", "/all/A", "/all/B"}},
  AskCase{"ServicesFromOtherHost", true, 7, {"/all/A", "/all/B"}}),
  [](const ::testing::TestParamInfo<AskCase> &_i) { return _i.param.name; });

//////////////////////////////////////////////////
class OwnWithdrawal : public Injected,
  public ::testing::WithParamInterface<int> {};

TEST_P(OwnWithdrawal, SendsOnlyForKnownVisibleEndpoints)
{
  const int kind = GetParam();
  const uint8_t withdraw = kind == 0 ? 3 : 8;
  this->d.Advertise(kind, "/t", "tcp://a:1", "c1", NodeA, Scope::Host);
  this->d.Advertise(kind, "/t", "tcp://a:2", "c2", NodeA, Scope::All);
  this->d.Advertise(kind, "/t", "tcp://a:3", "c3", NodeB, Scope::All);
  this->d.Advertise(kind, "/p", "tcp://a:4", "c4", NodeA, Scope::Process);

  this->d.Unadvertise(kind, "/t", FakeUuid(1));
  this->d.Unadvertise(kind, "/nothing", NodeA);
  this->d.Unadvertise(kind, "/p", NodeA);
  this->d.Unadvertise(kind, "/t", NodeA);
  this->d.Unadvertise(kind == 0 ? 1 : 0, "/t", NodeB);
  ASSERT_TRUE(this->sender.Send(HeaderImage(FakeUuid(2), 4)));

  std::vector<Datagram> seen;
  ASSERT_TRUE(this->listener.ReadUntil([&](const Datagram &_d)
    { return _d.pUuid == FakeUuid(2); }, seen));
  std::vector<Datagram> withdrawals;
  for (const Datagram &dg : seen)
  {
    if (dg.pUuid == UuidA && (dg.type == 3 || dg.type == 8))
      withdrawals.push_back(dg);
  }
  // The first address found for the node tells what is sent; all of the
  // node's addresses under the name go.
  ASSERT_EQ(withdrawals.size(), 1u);
  EXPECT_EQ(withdrawals[0].type, withdraw);
  EXPECT_EQ(withdrawals[0].topic, "/t");
  EXPECT_EQ(withdrawals[0].addr, "tcp://a:1");
  EXPECT_EQ(withdrawals[0].ctrl, "c1");
  EXPECT_EQ(withdrawals[0].nUuid, NodeA);
  EXPECT_EQ(withdrawals[0].scope, Scope::Host);

  ProcessAddresses addrs;
  ASSERT_TRUE(kind == 0 ? this->d.TopicAddresses("/t", addrs) :
    this->d.ServiceAddresses("/t", addrs));
  ASSERT_EQ(addrs[UuidA].size(), 1u);
  EXPECT_EQ(addrs[UuidA][0].nUuid, NodeB);
  EXPECT_EQ(kind == 0 ? Topics(this->d) : Services(this->d),
    std::vector<std::string>{"/t"});
  // Withdrawals call no local callback.
  EXPECT_EQ(Events(), std::vector<Event>{});
}

INSTANTIATE_TEST_SUITE_P(Families, OwnWithdrawal, ::testing::Values(0, 1),
  [](const ::testing::TestParamInfo<int> &_i)
  { return _i.param == 0 ? "Topics" : "Services"; });

//////////////////////////////////////////////////
class RemoteWithdrawal : public Injected,
  public ::testing::WithParamInterface<uint8_t> {};

TEST_P(RemoteWithdrawal, ReportsReceivedValuesKnownOrNot)
{
  const uint8_t withdraw = GetParam();
  const uint8_t announce = withdraw == 3 ? 1 : 6;
  const std::string conn = withdraw == 3 ? "connection" : "srv-connection";
  const std::string disc = withdraw == 3 ? "disconnection" :
    "srv-disconnection";
  const std::string f = FakeUuid(1);
  SendSynced(AdvertiseImage(f, announce, "/t", "tcp://f:1", "c", NodeB,
    Scope::All));
  SendSynced(AdvertiseImage(f, withdraw, "/t", "tcp://other:1", "x", NodeB,
    Scope::Host));
  SendSynced(AdvertiseImage(f, withdraw, "/never", "tcp://f:2", "", NodeA,
    Scope::All));
  const std::vector<Event> expected = {
    {conn, "/t", "tcp://f:1", "c", f, NodeB, Scope::All, {}},
    {disc, "/t", "tcp://other:1", "x", f, NodeB, Scope::Host, {}},
    {disc, "/never", "tcp://f:2", "", f, NodeA, Scope::All, {}}};
  EXPECT_EQ(Events(), expected);
  EXPECT_EQ(Topics(this->d), std::vector<std::string>{});
  EXPECT_EQ(Services(this->d), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Families, RemoteWithdrawal,
  ::testing::Values(uint8_t{3}, uint8_t{8}),
  [](const ::testing::TestParamInfo<uint8_t> &_i)
  { return _i.param == 3 ? "Unadvertise" : "UnadvertiseSrv"; });

//////////////////////////////////////////////////
TEST_F(Injected, ByeDropsTheProcessAndCallsBothDisconnections)
{
  const std::string f = FakeUuid(1);
  const std::string g = FakeUuid(2);
  SendSynced(AdvertiseImage(f, 1, "/t", "tcp://f:1", "", NodeB, Scope::All));
  SendSynced(AdvertiseImage(f, 6, "/s", "tcp://f:2", "", NodeB, Scope::All));
  SendSynced(AdvertiseImage(g, 1, "/t", "tcp://g:1", "", NodeB, Scope::All));
  SendSynced(HeaderImage(f, 5));
  // A farewell from a process never heard before still reports it.
  SendSynced(HeaderImage(FakeUuid(3), 5));

  const std::vector<Event> all = Events();
  ASSERT_EQ(all.size(), 7u);
  const std::vector<Event> tail(all.begin() + 3, all.end());
  const std::vector<Event> expected = {
    {"disconnection", "", "", "", f, "", Scope::All, {}},
    {"srv-disconnection", "", "", "", f, "", Scope::All, {}},
    {"disconnection", "", "", "", FakeUuid(3), "", Scope::All, {}},
    {"srv-disconnection", "", "", "", FakeUuid(3), "", Scope::All, {}}};
  EXPECT_EQ(tail, expected);
  ProcessAddresses addrs;
  ASSERT_TRUE(this->d.TopicAddresses("/t", addrs));
  EXPECT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs.count(g), 1u);
  EXPECT_EQ(Services(this->d), std::vector<std::string>{});
  EXPECT_EQ(OtherActivity(this->d), std::vector<std::string>{g});
}

//////////////////////////////////////////////////
TEST_F(Injected, SilentProcessIsDroppedOnceThroughTopicCallbackOnly)
{
  this->d.SetSilenceInterval(150);
  this->d.SetActivityInterval(10);
  const std::string f = FakeUuid(1);
  ASSERT_TRUE(this->sender.Send(AdvertiseImage(f, 1, "/t", "tcp://f:1", "",
    NodeB, Scope::All)));
  ASSERT_TRUE(this->sender.Send(AdvertiseImage(f, 6, "/s", "tcp://f:2", "",
    NodeB, Scope::All)));
  const Event goneF{"disconnection", "", "", "", f, "", Scope::All, {}};
  ASSERT_TRUE(this->rec.WaitFor([&](const Event &_e) { return _e == goneF; }));
  EXPECT_EQ(Topics(this->d), std::vector<std::string>{});
  EXPECT_EQ(Services(this->d), std::vector<std::string>{});

  // A second process dropped later: every check in between has run.
  const std::string g = FakeUuid(2);
  ASSERT_TRUE(this->sender.Send(HeaderImage(g, 4)));
  const Event goneG{"disconnection", "", "", "", g, "", Scope::All, {}};
  ASSERT_TRUE(this->rec.WaitFor([&](const Event &_e) { return _e == goneG; }));
  EXPECT_EQ(this->rec.Count([&](const Event &_e) { return _e == goneF; }), 1u);
  EXPECT_EQ(this->rec.Count([&](const Event &_e)
    { return _e.kind == "srv-disconnection"; }), 0u);
  EXPECT_EQ(OtherActivity(this->d), std::vector<std::string>{});
}

//////////////////////////////////////////////////
// The silence callback: a process dropped as silent is reported just before
// its disconnection, and once heard from again, before anything its
// datagram brings; a process that says "BYE" is neither.
TEST_F(Injected, SilentProcessHeardAgainIsReportedFirst)
{
  const auto silent = this->rec.Cb("silent");
  const auto back = this->rec.Cb("back");
  this->d.SetSilenceCallback([=](const std::string &_pUuid, bool _silent)
    { (_silent ? silent : back)("", "", "", _pUuid, "", Scope::All); });
  this->d.SetSilenceInterval(150);
  this->d.SetActivityInterval(10);
  const std::string f = FakeUuid(1);
  const std::string adv = AdvertiseImage(f, 1, "/t", "tcp://f:1", "", NodeB,
    Scope::All);
  ASSERT_TRUE(this->sender.Send(adv));
  const Event goneF{"disconnection", "", "", "", f, "", Scope::All, {}};
  ASSERT_TRUE(this->rec.WaitFor([&](const Event &_e) { return _e == goneF; }));
  // Back within one silence interval, and then quiet for good.
  this->d.SetSilenceInterval(60000);
  SendSynced(adv);
  SendSynced(adv);
  SendSynced(HeaderImage(FakeUuid(2), 4));
  SendSynced(HeaderImage(FakeUuid(2), 5));

  const std::vector<Event> expected = {
    {"connection", "/t", "tcp://f:1", "", f, NodeB, Scope::All, {}},
    {"silent", "", "", "", f, "", Scope::All, {}},
    goneF,
    {"back", "", "", "", f, "", Scope::All, {}},
    {"connection", "/t", "tcp://f:1", "", f, NodeB, Scope::All, {}},
    {"disconnection", "", "", "", FakeUuid(2), "", Scope::All, {}},
    {"srv-disconnection", "", "", "", FakeUuid(2), "", Scope::All, {}}};
  EXPECT_EQ(Events(), expected);
}

//////////////////////////////////////////////////
// Ten thousand publishers, one topic each, fall silent together. Dropping
// them must not hold up what a caller asks of discovery meanwhile (a
// service call looks up its responders, or asks for them, under the shared
// node's mutex; a node advertises and withdraws under it): no call waits
// anywhere near the time it takes to drop them all.
TEST_F(Injected, ManySilentProcessesDoNotHoldUpLookups)
{
  const int processes = 10000;
  const auto bound = std::chrono::milliseconds(250);
  // Nobody expires while they are injected; afterwards all go at once.
  this->d.SetSilenceInterval(600000);
  this->d.SetActivityInterval(5);
  SendSynced(AdvertiseImage(FakeUuid(0), 6, "/s", "tcp://srv:1", "", NodeB,
    Scope::All));
  for (int i = 1; i <= processes; ++i)
  {
    ASSERT_TRUE(this->sender.Send(AdvertiseImage(FakeUuid(i), 1,
      "/pub/" + std::to_string(i), "tcp://p:" + std::to_string(i), "",
      NodeB, Scope::All)));
    // Keep the socket's receive queue short: nothing may be lost.
    if (i % 100 == 0)
    {
      ASSERT_TRUE(this->sync.Sync());
    }
  }
  ASSERT_TRUE(this->sync.Sync());
  ASSERT_EQ(Topics(this->d).size(), static_cast<size_t>(processes));

  std::atomic<bool> done{false};
  std::atomic<int64_t> longestUs{0};
  std::atomic<int> lookups{0};
  std::thread caller([&]
  {
    while (!done)
    {
      const auto t0 = Clock::now();
      switch (lookups % 4)
      {
        case 0:
        {
          ProcessAddresses addrs;
          this->d.ServiceAddresses("/s", addrs);
          break;
        }
        case 1:
          this->d.Discover("/s", true);
          break;
        case 2:
          this->d.Advertise(ServiceKind, "/own", "tcp://own:1", "", NodeA,
            Scope::All);
          break;
        default:
          this->d.Unadvertise(ServiceKind, "/own", NodeA);
          break;
      }
      const int64_t us = std::chrono::duration_cast<
        std::chrono::microseconds>(Clock::now() - t0).count();
      if (us > longestUs)
        longestUs = us;
      ++lookups;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  this->d.SetSilenceInterval(100);
  // Every fake publisher, the service's process and the Syncer's go.
  const bool allGone = WaitUntil([&]
  {
    return this->rec.Count([](const Event &_e)
      { return _e.kind == "disconnection" && _e.topic.empty(); }) >=
      static_cast<size_t>(processes + 2);
  }, std::chrono::seconds(120));
  done = true;
  caller.join();
  this->d.Unadvertise(ServiceKind, "/own", NodeA);

  ASSERT_TRUE(allGone);
  EXPECT_EQ(Topics(this->d), std::vector<std::string>{});
  EXPECT_EQ(Services(this->d), std::vector<std::string>{});
  EXPECT_GT(lookups.load(), 0);
  EXPECT_LT(longestUs.load(), std::chrono::duration_cast<
    std::chrono::microseconds>(bound).count())
    << "a call waited this long (us) while the processes were dropped";
}

//////////////////////////////////////////////////
TEST_F(Injected, HeartbeatsAloneKeepAProcess)
{
  this->d.SetSilenceInterval(500);
  this->d.SetActivityInterval(5);
  const std::string f = FakeUuid(1);
  SendSynced(AdvertiseImage(f, 1, "/t", "tcp://f:1", "", NodeB, Scope::All));
  // Keep speaking for several silence intervals, with a check between
  // any two heartbeats; the process must stay.
  for (int i = 0; i < 60; ++i)
  {
    ASSERT_TRUE(this->sender.Send(HeaderImage(f, 4)));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(this->rec.Count([&](const Event &_e) { return _e.pUuid == f &&
    _e.kind == "disconnection"; }), 0u);
  EXPECT_EQ(Topics(this->d), std::vector<std::string>{"/t"});
}

//////////////////////////////////////////////////
// Discover on a known name reports every endpoint, own included, on the
// calling thread, in ascending process UUID order; on an unknown name it
// only asks.
class DiscoverKnown : public ::testing::TestWithParam<bool> {};

TEST_P(DiscoverKnown, ReportsEveryEndpointInProcessOrder)
{
  const bool ownFirst = GetParam();
  const std::string own = ownFirst ? UuidA : UuidB;
  const std::string other = ownFirst ? UuidB : UuidA;
  Recorder rec;
  Discovery me(own);
  Discovery them(other);
  them.SetHeartbeatInterval(20);
  rec.Attach(me);
  me.Advertise(TopicKind, "/t", "tcp://me:1", "cm", NodeA, Scope::Process);
  them.Advertise(TopicKind, "/t", "tcp://them:1", "ct", NodeB, Scope::All);
  them.Advertise(TopicKind, "/t", "tcp://them:2", "ct2", NodeB, Scope::Host);
  ASSERT_TRUE(rec.WaitFor([&](const Event &_e)
    { return _e.addr == "tcp://them:2"; }));

  me.Discover("/t", false);
  std::vector<Event> mine;
  for (const Event &e : rec.Events())
  {
    if (e.thread == std::this_thread::get_id())
      mine.push_back(e);
  }
  const Event eOwn{"connection", "/t", "tcp://me:1", "cm", own, NodeA,
    Scope::Process, {}};
  const Event eOther1{"connection", "/t", "tcp://them:1", "ct", other, NodeB,
    Scope::All, {}};
  const Event eOther2{"connection", "/t", "tcp://them:2", "ct2", other, NodeB,
    Scope::Host, {}};
  const std::vector<Event> expected = ownFirst ?
    std::vector<Event>{eOwn, eOther1, eOther2} :
    std::vector<Event>{eOther1, eOther2, eOwn};
  EXPECT_EQ(mine, expected);
}

INSTANTIATE_TEST_SUITE_P(Order, DiscoverKnown, ::testing::Bool(),
  [](const ::testing::TestParamInfo<bool> &_i)
  { return _i.param ? "OwnUuidLower" : "OwnUuidHigher"; });

class DiscoverUnknown : public Injected,
  public ::testing::WithParamInterface<bool> {};

TEST_P(DiscoverUnknown, SendsOneAskAndCallsNothing)
{
  const bool isSrv = GetParam();
  // Known in the other family only: still unknown here.
  this->d.Advertise(isSrv ? 0 : 1, "/x", "tcp://a:1", "", NodeA, Scope::All);
  this->d.Discover("/x", isSrv);
  ASSERT_TRUE(this->sender.Send(HeaderImage(FakeUuid(2), 4)));
  std::vector<Datagram> seen;
  ASSERT_TRUE(this->listener.ReadUntil([&](const Datagram &_d)
    { return _d.pUuid == FakeUuid(2); }, seen));
  int asks = 0;
  for (const Datagram &dg : seen)
  {
    if (dg.pUuid == UuidA && (dg.type == 2 || dg.type == 7))
    {
      ++asks;
      EXPECT_TRUE(dg.ok);
      EXPECT_EQ(dg.type, isSrv ? 7 : 2);
      EXPECT_EQ(dg.topic, "/x");
      EXPECT_EQ(dg.size, 49u + 8 + 2);
    }
  }
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(Events(), std::vector<Event>{});
}

INSTANTIATE_TEST_SUITE_P(Families, DiscoverUnknown, ::testing::Bool(),
  [](const ::testing::TestParamInfo<bool> &_i)
  { return _i.param ? "Service" : "Topic"; });

//////////////////////////////////////////////////
TEST(ProcessScope, IsAnnouncedByHeartbeatAndIgnoredByEveryone)
{
  RawListener listener;
  ASSERT_TRUE(listener.ok);
  Recorder rec, recA;
  Discovery a(UuidA);
  Discovery b(UuidB);
  a.SetHeartbeatInterval(20);
  rec.Attach(b);
  a.Advertise(TopicKind, "/p", "tcp://a:1", "", NodeA, Scope::Process);
  a.Advertise(ServiceKind, "/p", "tcp://a:2", "", NodeA, Scope::Process);
  std::vector<Datagram> seen;
  // The heartbeat re-announces it...
  ASSERT_TRUE(listener.ReadUntil([&](const Datagram &_d)
    { return _d.pUuid == UuidA && _d.type == 6 && _d.topic == "/p"; }, seen));
  // ...and nothing but the heartbeat does.
  for (const Datagram &dg : seen)
  {
    if (dg.pUuid == UuidA && dg.type == 1)
    {
      EXPECT_EQ(dg.scope, Scope::Process);
    }
  }
  // A later announcement is handled after the ones above.
  a.Advertise(TopicKind, "/z", "tcp://a:3", "", NodeA, Scope::All);
  ASSERT_TRUE(rec.WaitFor([](const Event &_e) { return _e.topic == "/z"; }));
  EXPECT_EQ(Topics(b), std::vector<std::string>{"/z"});
  EXPECT_EQ(Services(b), std::vector<std::string>{});
  EXPECT_EQ(rec.Count([](const Event &_e) { return _e.topic == "/p"; }), 0u);
  // The owner itself still knows and reports it.
  recA.Attach(a);
  a.Discover("/p", true);
  EXPECT_EQ(recA.Count([](const Event &_e)
    { return _e.kind == "srv-connection" && _e.topic == "/p"; }), 1u);
}

//////////////////////////////////////////////////
// Destruction: one "BYE", nothing after it, and no wait for a whole
// heartbeat pause.
class Destruction : public ::testing::TestWithParam<unsigned int> {};

TEST_P(Destruction, SendsOneByeLastAndReturnsQuickly)
{
  const unsigned int heartbeat = GetParam();
  RawListener listener;
  ASSERT_TRUE(listener.ok);
  RawSender sender;
  ASSERT_TRUE(sender.ok);
  std::unique_ptr<Discovery> d(new Discovery(UuidA));
  d->SetHeartbeatInterval(heartbeat);
  d->SetActivityInterval(heartbeat);
  d->Advertise(TopicKind, "/t", "tcp://a:1", "", NodeA, Scope::All);
  d->Advertise(ServiceKind, "/s", "tcp://a:2", "", NodeA, Scope::All);

  // Make sure the long pause is the one in force: the first turn may have
  // read the default before the setter ran, in which case a second turn
  // follows within the default interval.
  std::vector<Datagram> seen;
  int heartbeats = 0;
  ASSERT_TRUE(listener.ReadUntil([&](const Datagram &_d)
    { return _d.pUuid == UuidA && _d.type == 4 && ++heartbeats == 1; },
    seen));
  if (heartbeat > 1000)
  {
    listener.ReadUntil([&](const Datagram &_d)
      { return _d.pUuid == UuidA && _d.type == 4; }, seen,
      std::chrono::milliseconds(1500));
  }

  // Read on a thread of its own while it stops, so a fast heartbeat cannot
  // overrun the socket's queue.
  std::vector<Datagram> after;
  std::thread reader([&]
  {
    listener.ReadUntil([&](const Datagram &_d)
      { return _d.pUuid == FakeUuid(2); }, after);
  });
  // Asks keep coming while it stops; none may be answered after "BYE".
  std::atomic<bool> asking{true};
  std::thread asker([&]
  {
    while (asking)
    {
      sender.Send(SubscribeImage(FakeUuid(1), 2, "/t"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = Clock::now();
  d.reset();
  const auto took = Clock::now() - start;
  asking = false;
  asker.join();
  ASSERT_TRUE(sender.Send(HeaderImage(FakeUuid(2), 4)));
  reader.join();
  ASSERT_FALSE(after.empty());
  ASSERT_EQ(after.back().pUuid, FakeUuid(2));
  seen = after;

  int byes = 0;
  int afterBye = 0;
  for (const Datagram &dg : seen)
  {
    if (dg.pUuid != UuidA)
      continue;
    if (byes > 0)
      ++afterBye;
    if (dg.type == 5)
    {
      ++byes;
      EXPECT_EQ(dg.size, 49u);
      EXPECT_TRUE(dg.ok);
    }
  }
  EXPECT_EQ(byes, 1);
  EXPECT_EQ(afterBye, 0);
  if (heartbeat > 1000)
  {
    EXPECT_LT(took, std::chrono::milliseconds(heartbeat / 2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(Heartbeats, Destruction,
  ::testing::Values(10000u, 1u),
  [](const ::testing::TestParamInfo<unsigned int> &_i)
  { return "Every" + std::to_string(_i.param) + "ms"; });

//////////////////////////////////////////////////
// Callbacks run without the internal lock: they may call back in.
TEST(Callbacks, MayCallBackIntoDiscovery)
{
  std::atomic<int> lookups{0};
  Discovery a(UuidA);
  Discovery b(UuidB);
  a.SetHeartbeatInterval(20);
  b.SetSrvConnectionCallback([&](const std::string &_topic,
    const std::string &, const std::string &, const std::string &,
    const std::string &, const Scope &)
  {
    ProcessAddresses addrs;
    if (b.ServiceAddresses(_topic, addrs))
      ++lookups;
    b.SetHeartbeatInterval(b.HeartbeatInterval());
    b.Discover(_topic, false);
  });
  a.Advertise(ServiceKind, "/s", "tcp://a:1", "id", NodeA, Scope::All);
  EXPECT_TRUE(WaitUntil([&] { return lookups > 0; }));
}

//////////////////////////////////////////////////
// Public operations from several threads while datagrams come and go; run
// under ThreadSanitizer this shows any unguarded field.
TEST(Concurrency, PublicOperationsFromManyThreads)
{
  std::atomic<int> calls{0};
  Discovery a(UuidA);
  Discovery b(UuidB);
  a.SetHeartbeatInterval(1);
  b.SetHeartbeatInterval(1);
  a.SetActivityInterval(1);
  b.SetSilenceInterval(50);
  auto count = [&](const std::string &, const std::string &,
    const std::string &, const std::string &, const std::string &,
    const Scope &) { ++calls; };
  b.SetConnectionCallback(count);
  b.SetDisconnectionCallback(count);
  b.SetSrvConnectionCallback(count);
  b.SetSrvDisconnectionCallback(count);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
  {
    threads.emplace_back([&, t]
    {
      Discovery &d = t % 2 ? a : b;
      for (int i = 0; i < 200; ++i)
      {
        const std::string name = "/c/" + std::to_string(i % 7);
        const std::string node = FakeUuid(t);
        d.Advertise(i % 2, name, "tcp://c:" + std::to_string(i), "", node,
          static_cast<Scope>(i % 3));
        std::vector<std::string> names;
        d.TopicList(names);
        d.ServiceList(names);
        ProcessAddresses addrs;
        d.TopicAddresses(name, addrs);
        d.ServiceAddresses(name, addrs);
        if (i % 5 == 0)
          d.Discover(name, i % 2);
        if (i % 3 == 0)
          d.Unadvertise(i % 2, name, node);
        d.SetSilenceInterval(d.SilenceInterval());
      }
    });
  }
  for (auto &th : threads)
    th.join();
  EXPECT_TRUE(WaitUntil([&] { return calls > 0; }));
}

//////////////////////////////////////////////////
// SendMsg on its own, on a bare private object: refused types and packets
// are reported once and nothing is sent; a send that fails says so.
/// \brief Give _d one way out, through the loopback, as construction
/// gives it one per interface.
void AddLoopbackPath(ostrand::transport::DiscoveryPrivate &_d)
{
  ostrand::transport::DiscoveryPrivate::Path path;
  path.iface.name = "lo";
  path.iface.address = "127.0.0.1";
  ASSERT_TRUE(path.out.Open());
  ASSERT_TRUE(path.out.SetMulticastInterface("127.0.0.1"));
  _d.paths.push_back(std::move(path));
}

struct SendCase
{
  const char *name;
  uint8_t type;
  const char *topic;
  std::string stderrStart;
  bool wholeMessage;
};

class SendMsg : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendMsg, ReportsWhatItCannotSend)
{
  const SendCase &c = GetParam();
  ostrand::transport::DiscoveryPrivate d(UuidA, false);
  RawListener listener;
  ASSERT_TRUE(listener.ok);
  AddLoopbackPath(d);
  // The destination stays unset for the row that must fail to send.
  if (c.type >= 1 && c.type <= 8 && std::string(c.name) != "Unsent")
  {
    d.multicastAddr = ostrand::transport::platform::MakeDestination(
      "224.0.0.7", ostrand::transport::DiscoveryPort);
  }
  FdCapture err(2);
  d.SendMsg(c.type, c.topic, "tcp://a:1", "", NodeA, Scope::All);
  err.Stop();
  if (c.wholeMessage)
    EXPECT_EQ(err.Text(), c.stderrStart);
  else
    EXPECT_EQ(err.Text().substr(0, c.stderrStart.size()), c.stderrStart);
  // A refused packet is not reported a second time as a failed send.
  if (std::string(c.name) != "Unsent")
  {
    EXPECT_EQ(err.Text().find("Exception sending a message"),
      std::string::npos);
  }

  // Nothing of this row went out: the next datagram heard is a marker.
  RawSender sender;
  ASSERT_TRUE(sender.ok);
  ASSERT_TRUE(sender.Send(HeaderImage(FakeUuid(1), 4)));
  const Datagram next = listener.Next();
  EXPECT_EQ(next.pUuid, FakeUuid(1));
}

INSTANTIATE_TEST_SUITE_P(Rows, SendMsg, ::testing::Values(
  SendCase{"Type0", 0, "/t", std::string("Discovery::SendMsg() error: "
    "Unrecognized message type [") + '\0' + "]\n", true},
  SendCase{"Type9", 9, "/t", "Discovery::SendMsg() error: Unrecognized "
    "message type [\t]\n", true},
  SendCase{"Type11", 11, "/t", "Discovery::SendMsg() error: Unrecognized "
    "message type [\v]\n", true},
  SendCase{"AdvertiseWithoutTopic", 1, "", "AdvertiseBase::Pack() error: "
    "You're trying to pack an incomplete msg body:\n", false},
  SendCase{"AskWithoutTopic", 7, "", "SubscriptionMsg::Pack() error: "
    "You're trying to pack a message with an empty topic\n", true},
  SendCase{"Unsent", 4, "", "Exception sending a message\n", true}),
  [](const ::testing::TestParamInfo<SendCase> &_i) { return _i.param.name; });

//////////////////////////////////////////////////
TEST(SendMsgPaths, EachInterfaceCarriesItsOwnAddress)
{
  ostrand::transport::DiscoveryPrivate d(UuidA, false);
  d.hostAddr = "127.0.0.1";
  RawListener listener;
  ASSERT_TRUE(listener.ok);
  AddLoopbackPath(d);
  // A second interface whose datagrams leave through the loopback as well,
  // so the listener hears both; only the address they carry differs.
  ostrand::transport::DiscoveryPrivate::Path second;
  second.iface.name = "eth1";
  second.iface.address = "198.19.0.2";
  ASSERT_TRUE(second.out.Open());
  ASSERT_TRUE(second.out.SetMulticastInterface("127.0.0.1"));
  d.paths.push_back(std::move(second));
  d.multicastAddr = ostrand::transport::platform::MakeDestination(
    "224.0.0.7", ostrand::transport::DiscoveryPort);

  FdCapture err(2);
  d.SendMsg(1, "/t", "tcp://127.0.0.1:5", "tcp://127.0.0.1:6", NodeA,
    Scope::All);
  d.SendMsg(6, "/s", "tcp://127.0.0.1:7", "identity", NodeA, Scope::All);
  d.SendMsg(3, "/t", "tcp://203.0.113.5:5", "tcp://127.0.0.1:6", NodeA,
    Scope::All);
  d.SendMsg(4, "", "", "", "", Scope::All);
  err.Stop();
  EXPECT_EQ(err.Text(), "");

  std::vector<std::string> heard;
  for (int i = 0; i < 8; ++i)
  {
    const Datagram g = listener.Next();
    ASSERT_TRUE(g.ok) << "datagram " << i;
    heard.push_back(std::to_string(g.type) + " " + g.addr + " " + g.ctrl);
  }
  EXPECT_EQ(heard, (std::vector<std::string>{
    "1 tcp://127.0.0.1:5 tcp://127.0.0.1:6",
    "1 tcp://198.19.0.2:5 tcp://198.19.0.2:6",
    "6 tcp://127.0.0.1:7 identity",
    "6 tcp://198.19.0.2:7 identity",
    "3 tcp://203.0.113.5:5 tcp://127.0.0.1:6",
    "3 tcp://203.0.113.5:5 tcp://198.19.0.2:6",
    "4  ", "4  "}));
}

//////////////////////////////////////////////////
TEST(SendMsgVerbose, ReportsEverySentMessage)
{
  ostrand::transport::DiscoveryPrivate d(UuidA, true);
  AddLoopbackPath(d);
  d.multicastAddr = ostrand::transport::platform::MakeDestination(
    "224.0.0.7", ostrand::transport::DiscoveryPort);
  FdCapture out(1);
  d.SendMsg(4, "", "", "", "", Scope::All);
  d.SendMsg(6, "/s", "tcp://a:1", "id", NodeA, Scope::Host);
  d.SendMsg(2, "/t", "", "", "", Scope::All);
  out.Stop();
  EXPECT_EQ(out.Text(),
    "\t* Sending HEARTBEAT msg []\n"
    "\t* Sending ADV_SRV msg [/s]\n"
    "\t* Sending SUBSCRIBE msg [/t]\n");
}

//////////////////////////////////////////////////
TEST_F(Injected, QuietWhenNotVerbose)
{
  FdCapture out(1);
  this->d.Advertise(TopicKind, "/t", "tcp://a:1", "", NodeA, Scope::All);
  this->d.Discover("/t", false);
  SendSynced(AdvertiseImage(FakeUuid(1), 1, "/u", "tcp://f:1", "", NodeB,
    Scope::All));
  SendSynced(SubscribeImage(FakeUuid(1), 2, "/t"));
  SendSynced(HeaderImage(FakeUuid(1), 5));
  out.Stop();
  EXPECT_EQ(out.Text(), "");
}
