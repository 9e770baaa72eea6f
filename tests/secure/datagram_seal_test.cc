// Sealed discovery datagrams on their own: what opens, what is refused and
// counted, and the bound on the replay state.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "DatagramSeal.hh"
#include "SecureKeys.hh"
#include "ostrand/transport/Packet.hh"

using namespace ostrand::transport;
using SysClock = std::chrono::system_clock;

namespace
{
  SecureKeys KeysOf(uint8_t _fill)
  {
    uint8_t secret[32];
    std::memset(secret, _fill, sizeof(secret));
    SecureKeys k;
    EXPECT_TRUE(DeriveSecureKeys(secret, k));
    return k;
  }

  std::string Sender(int _n)
  {
    char text[37];
    std::snprintf(text, sizeof(text), "%08d-0000-4000-8000-000000000000", _n);
    return text;
  }

  /// A "HEARTBEAT" of _sender, as discovery packs it.
  std::vector<char> Heartbeat(const std::string &_sender)
  {
    const Header h(DiscoveryProtocolVersion, _sender, HeartbeatType);
    std::vector<char> b(h.PackedSize());
    h.Pack(b.data());
    return b;
  }

  std::vector<char> Sealed(const DatagramSeal &_seal,
    const std::vector<char> &_plain)
  {
    std::vector<char> d = _plain;
    EXPECT_TRUE(_seal.Seal(d));
    return d;
  }

  bool Opens(DatagramSeal &_seal, const std::vector<char> &_d,
    SysClock::time_point _now = SysClock::now())
  {
    const char *p = nullptr;
    size_t n = 0;
    return _seal.Open(_d.data(), _d.size(), p, n, _now);
  }

  const SecureKeys gKey = KeysOf(1);
  const SecureKeys gOtherKey = KeysOf(2);
}

// The round trip gives the packet back byte for byte, and sealing hides it.
TEST(DatagramSeal, OpensWhatItSealedAndHidesIt)
{
  DatagramSeal sender(&gKey);
  DatagramSeal receiver(&gKey);
  const std::vector<char> plain = Heartbeat(Sender(1));
  const std::vector<char> d = Sealed(sender, plain);
  EXPECT_EQ(d.size(), plain.size() + SealOverhead);
  EXPECT_EQ(std::string(d.begin(), d.end()).find(Sender(1)),
    std::string::npos);

  const char *p = nullptr;
  size_t n = 0;
  ASSERT_TRUE(receiver.Open(d.data(), d.size(), p, n));
  EXPECT_EQ(std::string(p, n), std::string(plain.begin(), plain.end()));

  // Two seals of one packet differ (nonce and sequence number).
  EXPECT_NE(Sealed(sender, plain), d);
}

// A reader of version 1 drops a sealed datagram before it reads a sender.
TEST(DatagramSeal, AVersionOneReaderDropsIt)
{
  DatagramSeal sender(&gKey);
  const std::vector<char> d = Sealed(sender, Heartbeat(Sender(1)));
  Header h;
  EXPECT_EQ(h.Unpack(d.data(), d.size()), 0u);
  EXPECT_EQ(static_cast<uint8_t>(d[0]), SealedProtocolVersion);
}

// Each way a datagram is refused, counted under its reason.
TEST(DatagramSeal, RefusalsByReason)
{
  DatagramSeal keyed(&gKey);
  const std::vector<char> plain = Heartbeat(Sender(1));
  const std::vector<char> good = Sealed(keyed, plain);

  struct Row
  {
    const char *name;
    bool receiverKeyed;
    std::vector<char> datagram;
    uint64_t DiscoveryRefusals_t::*counter;
  };
  std::vector<char> flipped = good;
  flipped[flipped.size() / 2] ^= 0x01;
  std::vector<char> headerChanged = good;
  headerChanged[1] ^= 0x01;
  std::vector<char> shortened(good.begin(), good.begin() + SealOverhead - 1);
  DatagramSeal other(&gOtherKey);
  const std::vector<Row> rows = {
    {"a sealed datagram heard without a key", false, good,
     &DiscoveryRefusals_t::sealedUnread},
    {"a plain datagram heard in secure mode", true, plain,
     &DiscoveryRefusals_t::plain},
    {"sealed with another key", true, Sealed(other, plain),
     &DiscoveryRefusals_t::unopened},
    {"one bit of the cipher text changed", true, flipped,
     &DiscoveryRefusals_t::unopened},
    {"too short to be sealed", true, shortened,
     &DiscoveryRefusals_t::plain},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    DatagramSeal receiver(row.receiverKeyed ? &gKey : nullptr);
    EXPECT_FALSE(Opens(receiver, row.datagram));
    const DiscoveryRefusals_t r = receiver.Refusals();
    EXPECT_EQ(r.*(row.counter), 1u);
    EXPECT_EQ(r.sealedUnread + r.plain + r.unopened + r.replayed +
      r.outOfTime, 1u);
  }
  // The version field is authenticated too: changed, it no longer looks
  // sealed, and is refused as plain.
  DatagramSeal receiver(&gKey);
  EXPECT_FALSE(Opens(receiver, headerChanged));
}

// Without a key, plain datagrams pass untouched.
TEST(DatagramSeal, PlainModePassesPlainDatagrams)
{
  DatagramSeal plainSeal(nullptr);
  std::vector<char> d = Heartbeat(Sender(1));
  const std::vector<char> before = d;
  EXPECT_TRUE(plainSeal.Seal(d));
  EXPECT_EQ(d, before);
  const char *p = nullptr;
  size_t n = 0;
  ASSERT_TRUE(plainSeal.Open(d.data(), d.size(), p, n));
  EXPECT_EQ(p, d.data());
  EXPECT_EQ(n, d.size());
}

// A datagram heard once is refused the second time; so is one older than
// the first heard of its sender, and one outside the time window; one
// overtaken on the way within the reorder window opens once.
TEST(DatagramSeal, Replays)
{
  DatagramSeal sender(&gKey);
  const std::vector<char> plain = Heartbeat(Sender(1));
  const std::vector<char> first = Sealed(sender, plain);
  const std::vector<char> second = Sealed(sender, plain);
  const std::vector<char> third = Sealed(sender, plain);

  DatagramSeal receiver(&gKey);
  EXPECT_TRUE(Opens(receiver, second));
  EXPECT_FALSE(Opens(receiver, second)) << "the same again";
  EXPECT_FALSE(Opens(receiver, first)) << "sealed before the first heard";
  EXPECT_EQ(receiver.Refusals().replayed, 2u);

  std::vector<std::vector<char>> later;
  for (int i = 0; i < 5; ++i)
    later.push_back(Sealed(sender, plain));
  EXPECT_TRUE(Opens(receiver, later[4]));
  EXPECT_TRUE(Opens(receiver, later[1])) << "overtaken, within the window";
  EXPECT_FALSE(Opens(receiver, later[1]));
  EXPECT_TRUE(Opens(receiver, third));

  // Far more than the reorder window later, an old one is refused.
  for (uint64_t i = 0; i < SealReorderWindow + 1; ++i)
    ASSERT_TRUE(Opens(receiver, Sealed(sender, plain)));
  EXPECT_FALSE(Opens(receiver, later[2]));

  // Recorded and played to a process that never heard the sender, long
  // after: refused by its time stamp.
  DatagramSeal fresh(&gKey);
  const std::vector<char> recorded = Sealed(sender, plain);
  EXPECT_FALSE(Opens(fresh, recorded,
    SysClock::now() + SealTimeWindow + std::chrono::seconds(1)));
  EXPECT_FALSE(Opens(fresh, recorded,
    SysClock::now() - SealTimeWindow - std::chrono::seconds(1)));
  EXPECT_EQ(fresh.Refusals().outOfTime, 2u);
  EXPECT_TRUE(Opens(fresh, recorded));
}

// Every sender keeps its own state, and the state is bounded: silent
// senders go first, then the least recently heard.
TEST(DatagramSeal, SenderStateIsBounded)
{
  DatagramSeal sender(&gKey);
  DatagramSeal receiver(&gKey);
  const auto start = SysClock::now();
  const std::vector<char> a1 = Sealed(sender, Heartbeat(Sender(0)));
  const std::vector<char> b1 = Sealed(sender, Heartbeat(Sender(1)));
  ASSERT_TRUE(Opens(receiver, b1, start));
  ASSERT_TRUE(Opens(receiver, a1, start)) << "another sender's own state";
  for (size_t i = 2; i < SealMaxSenders + 10; ++i)
  {
    ASSERT_TRUE(Opens(receiver, Sealed(sender, Heartbeat(Sender(i))),
      start + std::chrono::milliseconds(i)));
  }
  EXPECT_EQ(receiver.SendersKept(), SealMaxSenders);
}
