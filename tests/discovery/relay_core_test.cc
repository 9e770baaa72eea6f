// The relay's table and rules, without sockets: where each datagram goes,
// who is registered and for how long, what is kept for a new client, the
// bounds, and what is dropped and counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "DatagramSeal.hh"
#include "RelayCore.hh"
#include "SecureKeys.hh"
#include "common/datagram_images.hh"
#include "ostrand/transport/Packet.hh"

namespace
{
  using namespace ostrand::transport;
  using ostrand::testing::AdvertiseImage;
  using ostrand::testing::FakeUuid;
  using ostrand::testing::HeaderImage;
  using ostrand::testing::SubscribeImage;
  using Clock = RelayCore::Clock;

  // Plain values: no socket is opened on these addresses. A test hands one to the core as the
  // sender and looks for the others in the lists of RelayActions. Each differs from the rest in
  // both address and port.
  const RelayEndpoint C1{"198.18.0.2", 40001};
  const RelayEndpoint C2{"198.18.0.3", 40002};
  const RelayEndpoint C3{"198.18.0.4", 40003};
  /// A device on the relay's network, heard on the group.
  const RelayEndpoint Device{"198.18.0.1", 11319};
  /// The relay's own socket for sending to the group.
  const RelayEndpoint Own{"198.18.0.1", 50000};

  // P1 to P3 are the processes behind C1 to C3, while PDev is one that is heard on the group. The
  // pairing is only a habit of the tests: the core learns the process from the datagram itself, so
  // some tests let P1 or P2 speak from Device.
  const std::string P1 = FakeUuid(1);
  const std::string P2 = FakeUuid(2);
  const std::string P3 = FakeUuid(3);
  const std::string PDev = FakeUuid(9);

  // A header with no body, the smallest datagram here that registers a client.
  std::string Beat(const std::string &_p)
  {
    return HeaderImage(_p, HeartbeatType);
  }

  // The node name is made from the process id, so two images for one _p belong to the same node;
  // the withdrawal test relies on that. Passing UnadvType as _type turns the same image into the
  // withdrawal, and another _ctrl gives different bytes for the same topic and node.
  std::string Adv(const std::string &_p, const std::string &_topic,
    Scope _scope = Scope::All, uint8_t _type = AdvType,
    const std::string &_ctrl = "tcp://198.18.0.9:2")
  {
    return AdvertiseImage(_p, _type, _topic, "tcp://198.18.0.9:1", _ctrl,
      "node-" + _p, _scope);
  }

  // Takes its argument by value, so the caller's list keeps its order. Used where several clients
  // are expected, so that a test doesn't depend on the order in which the core lists them.
  std::vector<RelayEndpoint> Sorted(std::vector<RelayEndpoint> _v)
  {
    std::sort(_v.begin(), _v.end());
    return _v;
  }

  class RelayCoreTest : public ::testing::Test
  {
    protected: void SetUp() override
    {
      // Must come before any datagram is fed in. Without it, a datagram from Own would be routed
      // like one from any other sender on the group.
      this->core.AddOwnSender(Own);
    }

    /// Register a client with one heartbeat.
    protected: void Register(const RelayEndpoint &_c, const std::string &_p)
    {
      // Both temporaries live until the call returns, so the pointer stays valid throughout. The
      // tests read `out` after the last call alone, so they count on each call replacing what the
      // one before left there.
      this->core.FromClient(_c, Beat(_p).data(), Beat(_p).size(), this->now,
        this->out);
    }

    protected: void FromClient(const RelayEndpoint &_c, const std::string &_d)
    {
      // Passes the string's size rather than relying on a terminator, as an image may hold zero
      // bytes.
      this->core.FromClient(_c, _d.data(), _d.size(), this->now, this->out);
    }

    protected: void FromGroup(const RelayEndpoint &_from,
      const std::string &_d)
    {
      this->core.FromMulticast(_from, _d.data(), _d.size(), this->now,
        this->out);
    }

    protected: void Advance(int _ms)
    {
      // Time moves only here: nothing sleeps, and the core sees the new time when `now` is next
      // passed to it.
      this->now += std::chrono::milliseconds(_ms);
    }

    protected: RelayLimits limits;
    protected: RelayCore core{limits};
    protected: RelayActions out;
    protected: Clock::time_point now = Clock::time_point() +
      std::chrono::hours(1);
  };

  /// One datagram and where it must go, with C1 (P1), C2 (P2) and C3 (P3)
  /// registered.
  struct RouteCase
  {
    // Becomes part of the gtest test name, so it must be unique in the suite and made of letters
    // and digits.
    const char *name;
    // Picks the entry point: FromMulticast when true, FromClient when false.
    bool fromGroup;
    RelayEndpoint from;
    std::string data;
    // Compared after sorting, so the order in which a case lists them doesn't matter.
    std::vector<RelayEndpoint> toClients;
    bool toMulticast;
    /// The counter that must have grown by one (nullptr: none of the
    /// dropped counters).
    uint64_t RelayCounters::*dropped;
  };

  class RelayRouteTest : public RelayCoreTest,
    public ::testing::WithParamInterface<RouteCase>
  {
  };

  TEST_P(RelayRouteTest, GoesWhereItShould)
  {
    const RouteCase &c = GetParam();
    Register(C1, P1);
    Register(C2, P2);
    Register(C3, P3);
    // Taken after the three registrations, so the differences below belong to the one datagram
    // under test.
    const RelayCounters before = core.Counters();
    if (c.fromGroup)
      FromGroup(c.from, c.data);
    else
      FromClient(c.from, c.data);
    EXPECT_EQ(Sorted(out.toClients), Sorted(c.toClients));
    EXPECT_EQ(out.toMulticast, c.toMulticast);
    // No case replays anything: nothing was kept beforehand, and no case registers a new client.
    EXPECT_TRUE(out.toSender.empty());
    // Checks the named counter and also that the other four stood still. With a nullptr in the
    // case no field matches, so all five must show no growth.
    for (auto field : {&RelayCounters::droppedMalformed,
           &RelayCounters::droppedType, &RelayCounters::droppedHostScope,
           &RelayCounters::droppedTableFull, &RelayCounters::droppedOwn})
    {
      const uint64_t grew = core.Counters().*field - before.*field;
      EXPECT_EQ(grew, field == c.dropped ? 1u : 0u);
    }
    // A host-scope drop is counted a second time when it came from a client. HostScopeFromClient
    // expects 1 here, but HostScopeWithdrawalFromGroup expects 0 although its droppedHostScope
    // grew as well.
    EXPECT_EQ(core.Counters().hostScopeFromClients -
      before.hostScopeFromClients, (!c.fromGroup &&
      c.dropped == &RelayCounters::droppedHostScope) ? 1u : 0u);
    // Nothing changes who is registered.
    EXPECT_EQ(core.ClientCount(), 3u);
  }

  std::string Truncated(std::string _d)
  {
    // Takes three bytes off the end of the body. The input must have at least three, or the
    // unsigned subtraction wraps and resize throws.
    _d.resize(_d.size() - 3);
    return _d;
  }

  // Some cases look alike but rest on different rules. NeverBackToItsProcess comes from an
  // unregistered address, yet C2 is left out because the heartbeat carries P2: the process id
  // decides, not the endpoint. OwnSendHeardBack also carries a registered process, but its sender
  // address gets it dropped before any routing. A farewell from an unknown endpoint is neither
  // passed on nor counted as dropped.
  INSTANTIATE_TEST_SUITE_P(Datagrams, RelayRouteTest, ::testing::Values(
    RouteCase{"HeartbeatFromClient", false, C1, Beat(P1), {C2, C3}, true,
      nullptr},
    RouteCase{"AdvertiseFromClient", false, C1, Adv(P1, "@@/a"), {C2, C3},
      true, nullptr},
    RouteCase{"AskFromClient", false, C2, SubscribeImage(P2, SubSrvType,
      "@@/s"), {C1, C3}, true, nullptr},
    RouteCase{"HostScopeFromClient", false, C1, Adv(P1, "@@/a", Scope::Host),
      {}, false, &RelayCounters::droppedHostScope},
    RouteCase{"ProcessScopeFromClient", false, C1, Adv(P1, "@@/a",
      Scope::Process, AdvSrvType), {}, false,
      &RelayCounters::droppedHostScope},
    RouteCase{"HostScopeWithdrawalFromGroup", true, Device, Adv(PDev, "@@/a",
      Scope::Host, UnadvType), {}, false, &RelayCounters::droppedHostScope},
    RouteCase{"AdvertiseFromGroup", true, Device, Adv(PDev, "@@/d"),
      {C1, C2, C3}, false, nullptr},
    RouteCase{"NeverBackToItsProcess", true, {"198.18.0.5", 11319}, Beat(P2),
      {C1, C3}, false, nullptr},
    RouteCase{"ByeFromAnEndpointNeverRegistered", false, {"198.18.0.6", 4},
      HeaderImage(PDev, ByeType), {}, false, nullptr},
    RouteCase{"OwnSendHeardBack", true, Own, Beat(P1), {}, false,
      &RelayCounters::droppedOwn},
    RouteCase{"BodyRunsPastTheEnd", false, C1, Truncated(Adv(P1, "@@/a")), {},
      false, &RelayCounters::droppedMalformed},
    RouteCase{"ControlChannelCode", false, C1, HeaderImage(P1, NewConnection),
      {}, false, &RelayCounters::droppedType},
    RouteCase{"TypeZeroFromGroup", true, Device, HeaderImage(PDev, 0), {},
      false, &RelayCounters::droppedType},
    RouteCase{"NotDiscovery", true, Device, std::string("hello"), {}, false,
      &RelayCounters::droppedMalformed}),
    [](const ::testing::TestParamInfo<RouteCase> &_i)
    { return std::string(_i.param.name); });

  TEST_F(RelayCoreTest, FirstDatagramRegistersHeartbeatsKeepSilenceDrops)
  {
    // The first 20 bytes of a valid advertisement: a sender must get a whole datagram through
    // before it takes a place in the table.
    FromClient(C1, Adv(P1, "@@/a", Scope::All, AdvType).substr(0, 20));
    EXPECT_EQ(core.ClientCount(), 0u) << "what is not discovery registers "
      "nobody";
    Register(C1, P1);
    EXPECT_EQ(core.ClientCount(), 1u);
    EXPECT_EQ(core.Counters().registered, 1u);
    // Heartbeats every second keep it well past the silence interval.
    for (int i = 0; i < 10; ++i)
    {
      // Ten turns make ten seconds. Each heartbeat arrives before Expire runs at the same time
      // point, so the client's silence is zero whenever it is judged.
      Advance(1000);
      Register(C1, P1);
      core.Expire(now);
    }
    EXPECT_EQ(core.ClientCount(), 1u);
    // Still 1 after eleven heartbeats: the counter tells new registrations, not refreshes.
    EXPECT_EQ(core.Counters().registered, 1u);
    // The limit is inclusive. Silence of exactly silenceMs keeps the client, and one millisecond
    // more drops it.
    Advance(static_cast<int>(limits.silenceMs));
    core.Expire(now);
    EXPECT_EQ(core.ClientCount(), 1u) << "silent for exactly the interval";
    Advance(1);
    core.Expire(now);
    EXPECT_EQ(core.ClientCount(), 0u);
    EXPECT_EQ(core.Counters().silent, 1u);
    // A client that comes back registers again.
    Register(C1, P1);
    EXPECT_EQ(core.ClientCount(), 1u);
  }

  TEST_F(RelayCoreTest, ByeIsPassedOnAndDropsTheClientAndWhatWasKept)
  {
    Register(C1, P1);
    Register(C2, P2);
    FromClient(C1, Adv(P1, "@@/a"));
    EXPECT_EQ(core.KeptCount(), 1u);
    FromClient(C1, HeaderImage(P1, ByeType));
    // C1 is still known as the sender while its farewell is routed, so the copy goes to C2 and the
    // group, and only then is its entry gone.
    EXPECT_EQ(out.toClients, std::vector<RelayEndpoint>{C2});
    EXPECT_TRUE(out.toMulticast);
    EXPECT_EQ(core.ClientCount(), 1u);
    EXPECT_EQ(core.KeptCount(), 0u);
    // A device's farewell on the group forgets its advertisements too.
    FromGroup(Device, Adv(PDev, "@@/d"));
    // Device is no client, so what is kept hangs on the process id and not on a registration.
    EXPECT_EQ(core.KeptCount(), 1u);
    FromGroup(Device, HeaderImage(PDev, ByeType));
    EXPECT_EQ(out.toClients, std::vector<RelayEndpoint>{C2});
    EXPECT_EQ(core.KeptCount(), 0u);
  }

  TEST_F(RelayCoreTest, ANewClientGetsTheKeptAdvertisementsOfTheOthers)
  {
    Register(C1, P1);
    // Two senders, one a client and one on the group, so the replay has to draw on both sources.
    const std::string a = Adv(P1, "@@/a");
    const std::string d = Adv(PDev, "@@/d", Scope::All, AdvSrvType);
    FromClient(C1, a);
    FromGroup(Device, d);
    // Announced again with another control address: the latest is kept.
    const std::string d2 = Adv(PDev, "@@/d", Scope::All, AdvSrvType,
      "tcp://198.18.0.9:3");
    FromGroup(Device, d2);
    // Three advertisements came in but two are kept: d2 took the place of d, as only the control
    // address differs.
    EXPECT_EQ(core.KeptCount(), 2u);

    Register(C2, P2);
    // Sorted on both sides because the order of a replay is not part of the rule.
    std::vector<std::string> got = out.toSender;
    std::sort(got.begin(), got.end());
    std::vector<std::string> want{a, d2};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(core.Counters().replayed, 2u);

    // Only on registration; and a client is never sent its own.
    Register(C2, P2);
    EXPECT_TRUE(out.toSender.empty());
    // Neither P1 nor PDev is heard during these four seconds, so a single Expire forgets what both
    // had advertised.
    Advance(4000);
    core.Expire(now);
    EXPECT_EQ(core.KeptCount(), 0u) << "kept only while its process lives";
  }

  TEST_F(RelayCoreTest, WhatOneRegistrationIsSentIsBounded)
  {
    // One datagram from an address nobody has checked buys at most
    // maxReplayBytes; the rest comes with the heartbeats.
    const std::string a = Adv(PDev, "@@/a");
    // The three topics have names of equal length, so their datagrams are equally long. Two fit
    // with 10 bytes to spare, and the third does not.
    limits.maxReplayBytes = 2 * a.size() + 10;
    // The fixture's core was built before this limit changed, so the test makes one of its own.
    RelayCore small(limits);
    for (const char *t : {"@@/a", "@@/b", "@@/c"})
    {
      const std::string d = Adv(PDev, t);
      small.FromMulticast(Device, d.data(), d.size(), now, out);
    }
    const std::string beat = Beat(P1);
    small.FromClient(C1, beat.data(), beat.size(), now, out);
    size_t bytes = 0;
    for (const auto &d : out.toSender)
      bytes += d.size();
    EXPECT_EQ(out.toSender.size(), 2u);
    EXPECT_LE(bytes, limits.maxReplayBytes);
    // One registration was cut short, with one of the three datagrams held back.
    EXPECT_EQ(small.Counters().replayCut, 1u);
  }

  TEST_F(RelayCoreTest, AWithdrawalForgetsTheKeptAdvertisementsOfItsNode)
  {
    Register(C1, P1);
    FromClient(C1, Adv(P1, "@@/a"));
    FromClient(C1, Adv(P1, "@@/b"));
    // Same name and node as the first, but a service: it has to be kept as a separate entry.
    FromClient(C1, Adv(P1, "@@/a", Scope::All, AdvSrvType));
    EXPECT_EQ(core.KeptCount(), 3u);
    FromClient(C1, Adv(P1, "@@/a", Scope::All, UnadvType));
    EXPECT_EQ(core.KeptCount(), 2u) << "the topic /a goes, the service /a "
      "and the topic /b stay";
    Register(C2, P2);
    // C2 gets the topic /b and the service /a, so the withdrawn topic is gone from the replay too,
    // not just from the count.
    EXPECT_EQ(out.toSender.size(), 2u);
  }

  TEST_F(RelayCoreTest, WhatItKeepsIsBounded)
  {
    // P1 offers four topics and three are kept. P2 then finds room for 5 - 3 = 2 of its four, so
    // it meets the overall bound before its own. Not kept: 1 + 2 = 3.
    limits.maxKept = 5;
    limits.maxKeptPerProcess = 3;
    RelayCore small(limits);
    for (int i = 0; i < 4; ++i)
    {
      const std::string d = Adv(P1, "@@/t" + std::to_string(i));
      small.FromMulticast(Device, d.data(), d.size(), now, out);
      EXPECT_EQ(out.toClients.size(), 0u);
    }
    EXPECT_EQ(small.KeptCount(), 3u) << "three per process";
    for (int i = 0; i < 4; ++i)
    {
      const std::string d = Adv(P2, "@@/t" + std::to_string(i));
      small.FromMulticast(Device, d.data(), d.size(), now, out);
    }
    EXPECT_EQ(small.KeptCount(), 5u) << "five in all";
    EXPECT_EQ(small.Counters().notKept, 3u);
    // These bounds limit memory for later clients and not the routing, so a datagram that isn't
    // kept does not count as dropped.
    EXPECT_EQ(small.Counters().Dropped(), 0u) << "not kept is still passed on";
  }

  TEST_F(RelayCoreTest, TheClientTableIsBounded)
  {
    limits.maxClients = 2;
    RelayCore small(limits);
    auto send = [&](const RelayEndpoint &_c, const std::string &_d)
    {
      small.FromClient(_c, _d.data(), _d.size(), now, out);
    };
    send(C1, Beat(P1));
    send(C2, Beat(P2));
    // An advertisement rather than a heartbeat, to show that a refused client's datagram is
    // neither routed nor kept.
    send(C3, Adv(P3, "@@/x"));
    EXPECT_EQ(small.ClientCount(), 2u);
    EXPECT_TRUE(out.toClients.empty());
    EXPECT_FALSE(out.toMulticast);
    EXPECT_EQ(small.Counters().droppedTableFull, 1u);
    EXPECT_EQ(small.KeptCount(), 0u);
    // The farewell frees a place at once, without waiting for Expire, and C3 takes it. The counter
    // therefore stays at 1.
    send(C1, HeaderImage(P1, ByeType));
    send(C3, Beat(P3));
    EXPECT_EQ(small.ClientCount(), 2u);
    EXPECT_EQ(small.Counters().droppedTableFull, 1u);
  }

  TEST_F(RelayCoreTest, StatusIsAnsweredNoLongerThanAskedAndRegistersNobody)
  {
    Register(C1, P1);
    FromGroup(Device, Adv(PDev, "@@/d"));
    const std::string q = RelayCore::MakeStatusQuery();
    ASSERT_EQ(q.size(), RelayCore::StatusQuerySize);
    // C2 is not registered and the query comes in by the same path as its other datagrams would,
    // so the core must recognise it before registering the sender.
    FromClient(C2, q);
    ASSERT_EQ(out.toSender.size(), 1u);
    EXPECT_TRUE(out.toClients.empty());
    EXPECT_FALSE(out.toMulticast);
    // Keeps the relay from sending an unverified address more bytes than it sent.
    EXPECT_LE(out.toSender[0].size(), q.size());
    std::map<std::string, std::string> fields;
    ASSERT_TRUE(RelayCore::ParseStatus(out.toSender[0].data(),
      out.toSender[0].size(), fields));
    EXPECT_EQ(fields["clients"], "1");
    EXPECT_EQ(fields["processes"], "1");
    EXPECT_EQ(core.ClientCount(), 1u);

    // A short query would let a small datagram buy a larger answer.
    FromClient(C2, q.substr(0, 64));
    EXPECT_TRUE(out.toSender.empty());
    EXPECT_EQ(core.ClientCount(), 1u);
  }

  TEST_F(RelayCoreTest, TwoRelaysOnOneNetworkFormNoLoop)
  {
    // Relay A sends to the group from OwnA, relay B from OwnB; client C1
    // uses both; C2 only A, C3 only B.
    const RelayEndpoint ownA{"198.18.0.1", 50000};
    const RelayEndpoint ownB{"198.18.0.5", 50001};
    RelayCore a;
    RelayCore b;
    a.AddOwnSender(ownA);
    b.AddOwnSender(ownB);
    RelayActions outA;
    RelayActions outB;
    const std::string beat1 = Beat(P1);
    // Both relays write to outA because the result of these registrations is not looked at.
    for (auto *r : {&a, &b})
      r->FromClient(C1, beat1.data(), beat1.size(), now, outA);
    const std::string beat2 = Beat(P2);
    a.FromClient(C2, beat2.data(), beat2.size(), now, outA);
    const std::string beat3 = Beat(P3);
    b.FromClient(C3, beat3.data(), beat3.size(), now, outB);

    const std::string d = Adv(P1, "@@/a");
    a.FromClient(C1, d.data(), d.size(), now, outA);
    EXPECT_EQ(outA.toClients, std::vector<RelayEndpoint>{C2});
    ASSERT_TRUE(outA.toMulticast);
    // B hears A's send on the group: on to C3, not back to C1, and not to
    // the group again.
    b.FromMulticast(ownA, d.data(), d.size(), now, outB);
    // ownA is no own sender of B, so B treats the datagram like one from any device. C1 is left
    // out because the datagram carries P1.
    EXPECT_EQ(outB.toClients, std::vector<RelayEndpoint>{C3});
    // This is what breaks the loop: what came from the group goes to clients and not to the group
    // again.
    EXPECT_FALSE(outB.toMulticast);
    // A hears its own send: dropped.
    a.FromMulticast(ownA, d.data(), d.size(), now, outA);
    EXPECT_TRUE(outA.toClients.empty());
    EXPECT_EQ(a.Counters().droppedOwn, 1u);
  }

  /// The keys every holder of a secret filled with _fill derives.
  SecureKeys KeysOf(uint8_t _fill)
  {
    // The same fill gives the same secret and so the same keys; different fills stand for holders
    // of different secrets.
    uint8_t secret[32];
    std::fill(secret, secret + sizeof(secret), _fill);
    SecureKeys k;
    EXPECT_TRUE(DeriveSecureKeys(secret, k));
    return k;
  }

  std::string SealedWith(const DatagramSeal &_seal, const std::string &_d)
  {
    // Seal changes the buffer in place, so the plain datagram is copied in and the sealed bytes
    // are copied out.
    std::vector<char> bytes(_d.begin(), _d.end());
    EXPECT_TRUE(_seal.Seal(bytes));
    return std::string(bytes.begin(), bytes.end());
  }

  // In secure mode the relay judges what it carries as a discovery service
  // would, after opening it, and passes on the sealed bytes; what does not
  // open (plain, another key, replayed) is dropped and registers nobody.
  TEST_F(RelayCoreTest, SecureModeOpensJudgesAndPassesOnSealedBytes)
  {
    const SecureKeys keys = KeysOf(1);
    const SecureKeys otherKeys = KeysOf(2);
    // Not const, unlike the two below, which only seal. It must stay alive for as long as the core
    // is fed, as the core is given a pointer to it.
    DatagramSeal relaySeal(&keys);
    const DatagramSeal holder(&keys);
    const DatagramSeal stranger(&otherKeys);
    core.UseSeal(&relaySeal);

    // Saved so that the very same bytes can be sent again below as the replayed datagram; sealing
    // the heartbeat afresh would not test that.
    const std::string beat1 = SealedWith(holder, Beat(P1));
    FromClient(C1, beat1);
    EXPECT_EQ(core.ClientCount(), 1u);
    EXPECT_TRUE(out.toMulticast);
    FromClient(C2, SealedWith(holder, Beat(P2)));
    EXPECT_EQ(out.toClients, std::vector<RelayEndpoint>{C1});

    struct Refused { const char *what; RelayEndpoint from; std::string d; };
    // The order matters. C3 must still be unknown for the first two, and the last entry opens
    // correctly, so it registers C3 even though its content is refused.
    const Refused refused[] = {
      {"plain", C3, Beat(P3)},
      {"another key", C3, SealedWith(stranger, Beat(P3))},
      {"replayed", C1, beat1},
      {"host scope, sealed", C3,
        SealedWith(holder, Adv(P3, "@@/h", Scope::Host))},
    };
    uint64_t sealedDrops = 0;
    for (const auto &r : refused)
    {
      SCOPED_TRACE(r.what);
      FromClient(r.from, r.d);
      EXPECT_TRUE(out.toClients.empty());
      EXPECT_FALSE(out.toMulticast);
      // The first three fail to open and bring droppedSealed to 1, 2 and 3. The last one opens and
      // is then refused for its scope, so it counts in droppedHostScope instead.
      if (std::string(r.what) != "host scope, sealed")
      {
        EXPECT_EQ(core.Counters().droppedSealed, ++sealedDrops);
      }
    }
    EXPECT_EQ(core.Counters().droppedHostScope, 1u);
    EXPECT_EQ(core.ClientCount(), 3u) << "a sealed host-scope datagram "
      "still shows its sender alive; nothing else registered C3 twice";

    // What a new client is sent at once: the very sealed bytes kept.
    const std::string adv = SealedWith(holder, Adv(P1, "@@/a"));
    FromClient(C1, adv);
    // A sender not seen before, so its heartbeat triggers the replay. The refused host-scope
    // advertisement must not turn up in it.
    FromClient(RelayEndpoint{"198.18.0.9", 9}, SealedWith(holder,
      Beat(FakeUuid(8))));
    // Equality of bytes shows that the datagram is passed on as received, not sealed again by the
    // relay.
    EXPECT_EQ(out.toSender, std::vector<std::string>{adv});

    // A relay without the key cannot read a sealed datagram: dropped.
    RelayCore plain;
    RelayActions plainOut;
    plain.FromClient(C1, adv.data(), adv.size(), now, plainOut);
    EXPECT_EQ(plain.ClientCount(), 0u);
    // With no seal set, sealed bytes are simply not discovery, so they count as malformed and not
    // as droppedSealed.
    EXPECT_EQ(plain.Counters().droppedMalformed, 1u);
  }
}
