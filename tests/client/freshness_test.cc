// zarvo::CommandFreshness: which commands a device applies, from their
// stamps alone, against a clock the test drives.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "freshness_reference.hh"
#include "zv_freshness.hh"

namespace
{
  using zarvo::CommandAge;
  using zarvo::CommandFreshness;
  using zarvo::comm::msgs::zvCommand;

  constexpr int64_t kMs = 1000 * 1000;
  constexpr int64_t kS = 1000 * kMs;

  zvCommand Stamped(uint64_t _sentNs, uint32_t _timeoutMs = 1000,
    const std::string &_client = "client-a")
  {
    zvCommand c;
    c.add_ref_pos(1.0f);
    c.set_sent_ns(_sentNs);
    c.set_timeout_ms(_timeoutMs);
    c.set_client(_client);
    return c;
  }

  /// \brief One command of a scenario: sent at sent (client clock),
  /// arriving at arrival (device clock), and the verdict expected.
  struct Step
  {
    uint64_t sent;
    uint64_t arrival;
    CommandAge expected;
    int64_t extra;
  };

  struct Scenario
  {
    const char *name;
    std::vector<Step> steps;
  };

  // The device's clock runs 5000 s ahead of the client's; transit 1 ms.
  constexpr int64_t kOffset = 5000 * kS;

  const Scenario kScenarios[] =
  {
    {"first command: its own baseline",
     {{0, kOffset + 900 * kMs, CommandAge::Fresh, 0}}},
    // The reply is taken to be as late as the command: twice the extra
    // delay plus the 200 ms margin must stay below the 1000 ms time-out.
    {"steady traffic, then a command 399 ms late: still in time",
     {{0, kOffset + kMs, CommandAge::Fresh, 0},
      {10 * kMs, kOffset + 11 * kMs, CommandAge::Fresh, 0},
      {20 * kMs, kOffset + 420 * kMs, CommandAge::Fresh, 399 * kMs}}},
    {"400 ms late: the reply, as late, would come too late",
     {{0, kOffset + kMs, CommandAge::Fresh, 0},
      {10 * kMs, kOffset + 411 * kMs, CommandAge::Late, 400 * kMs}}},
    {"a burst after a 3 s freeze: all late but the last",
     {{0, kOffset + kMs, CommandAge::Fresh, 0},
      {1000 * kMs, kOffset + 3001 * kMs, CommandAge::Late, 2000 * kMs},
      {2000 * kMs, kOffset + 3001 * kMs, CommandAge::Late, 1000 * kMs},
      {2990 * kMs, kOffset + 3001 * kMs, CommandAge::Fresh, 10 * kMs}}},
    {"a faster path lowers the baseline",
     {{0, kOffset + 50 * kMs, CommandAge::Fresh, 0},
      {10 * kMs, kOffset + 11 * kMs, CommandAge::Fresh, 0},
      {20 * kMs, kOffset + 470 * kMs, CommandAge::Late, 449 * kMs}}},
    {"the device clock behind the client's (negative delays)",
     {{10 * kS, 2 * kS, CommandAge::Fresh, 0},
      {11 * kS, 3 * kS + 400 * kMs, CommandAge::Late, 400 * kMs}}},
    // A stamp far ahead of the client's clock (forged, or another
    // process with the same id) would lower the baseline for 60 s.
    {"a stamp far in the future: invalid, the baseline unmoved",
     {{0, kOffset + kMs, CommandAge::Fresh, 0},
      {10 * kMs, kOffset + 11 * kMs, CommandAge::Fresh, 0},
      {kOffset + 100 * kS, kOffset + 12 * kMs, CommandAge::Invalid, 0},
      {20 * kMs, kOffset + 21 * kMs, CommandAge::Fresh, 0}}},
    {"a stamp just under a time-out ahead: a faster path, taken",
     {{0, kOffset + 950 * kMs, CommandAge::Fresh, 0},
      {10 * kMs, kOffset + 11 * kMs, CommandAge::Fresh, 0},
      {20 * kMs, kOffset + 420 * kMs, CommandAge::Fresh, 399 * kMs}}},
    // Delays of either end of int64_t: the extra delay saturates.
    {"the most distant stamps a peer can send",
     {{1ULL << 63, 0, CommandAge::Fresh, 0},
      {0, (1ULL << 63) - 1, CommandAge::Late, INT64_MAX},
      {UINT64_MAX, 1, CommandAge::Late, INT64_MAX}}},
  };
}

//////////////////////////////////////////////////
TEST(CommandFreshness, Scenarios)
{
  for (const Scenario &s : kScenarios)
  {
    SCOPED_TRACE(s.name);
    CommandFreshness freshness;
    int i = 0;
    for (const Step &step : s.steps)
    {
      SCOPED_TRACE(i++);
      const auto j = freshness.Judge(Stamped(step.sent), step.arrival);
      EXPECT_EQ(step.expected, j.age);
      EXPECT_EQ(step.extra, j.extraNs);
    }
  }
}

//////////////////////////////////////////////////
TEST(CommandFreshness, ShortTimeOutAndItsMargin)
{
  // 100 ms time-out: margin 25 ms, so 38 ms of extra delay, taken both
  // ways, is too much.
  CommandFreshness freshness;
  EXPECT_EQ(CommandAge::Fresh, freshness.Judge(Stamped(0, 100), kMs).age);
  EXPECT_EQ(CommandAge::Fresh,
    freshness.Judge(Stamped(kMs, 100), 2 * kMs + 37 * kMs).age);
  EXPECT_EQ(CommandAge::Late,
    freshness.Judge(Stamped(2 * kMs, 100), 3 * kMs + 38 * kMs).age);
}

//////////////////////////////////////////////////
TEST(CommandFreshness, TheClientsRoundTripCounts)
{
  // The round trip the client reports is the delay there from the first
  // command, which the baseline cannot see: with the extra delay on both
  // ways and the 200 ms margin it must stay below the 1000 ms time-out.
  struct Case
  {
    const char *name;
    uint64_t rtt;
    int64_t extra;
    CommandAge expected;
  };
  const Case cases[] =
  {
    {"LAN, no extra delay", 1 * kMs, 0, CommandAge::Fresh},
    {"799 ms round trip from the start", 799 * kMs, 0, CommandAge::Fresh},
    {"800 ms round trip from the start", 800 * kMs, 0, CommandAge::Late},
    {"a round trip beyond the time-out", 5 * kS, 0, CommandAge::Late},
    {"the largest round trip", UINT64_MAX, 0, CommandAge::Late},
    {"1 ms round trip, then 399 ms more each way", kMs, 399 * kMs,
     CommandAge::Fresh},
    {"1 ms round trip, then 400 ms more each way", kMs, 400 * kMs,
     CommandAge::Late},
    {"100 ms round trip, then 349 ms more each way", 100 * kMs, 349 * kMs,
     CommandAge::Fresh},
    {"100 ms round trip, then 350 ms more each way", 100 * kMs, 350 * kMs,
     CommandAge::Late},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    CommandFreshness freshness;
    zvCommand first = Stamped(0);
    first.set_rtt_ns(c.rtt);
    const auto j0 = freshness.Judge(first, kOffset);
    EXPECT_EQ(c.extra == 0 ? c.expected : CommandAge::Fresh, j0.age);
    if (c.extra == 0)
      continue;
    zvCommand later = Stamped(10 * kMs);
    later.set_rtt_ns(c.rtt);
    const auto j1 = freshness.Judge(later,
      kOffset + 10 * kMs + static_cast<uint64_t>(c.extra));
    EXPECT_EQ(c.extra, j1.extraNs);
    EXPECT_EQ(c.expected, j1.age);
  }
}

//////////////////////////////////////////////////
TEST(CommandFreshness, ADelayThatCameLaterIsCountedOnce)
{
  // The baseline was set by a command sent with round trip `baseRtt`; a
  // later one arrives `extra` later than it and reports `rtt`, which,
  // once the client has measured the new delay, holds it as well.
  struct Case
  {
    const char *name;
    uint64_t baseRtt;
    int64_t extra;
    uint64_t rtt;
    CommandAge expected;
  };
  const Case cases[] =
  {
    {"200 ms more each way, measured by the client", kMs, 200 * kMs,
     401 * kMs, CommandAge::Fresh},
    {"349 ms more each way, measured by the client", kMs, 349 * kMs,
     699 * kMs, CommandAge::Fresh},
    {"400 ms more each way: late however it is counted", kMs, 400 * kMs,
     801 * kMs, CommandAge::Late},
    {"not measured yet: the extra delay alone", kMs, 200 * kMs, kMs,
     CommandAge::Fresh},
    {"a way back that got slower: the client's round trip", kMs, 0,
     800 * kMs, CommandAge::Late},
    {"a baseline that reported no round trip: this command's", 0, 0, 799 * kMs,
     CommandAge::Fresh},
    {"a baseline that reported no round trip, then extra delay", 0, 100 * kMs,
     600 * kMs, CommandAge::Late},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    CommandFreshness freshness;
    zvCommand first = Stamped(0);
    // 0: a command without the field (a client that reports none).
    if (c.baseRtt != 0)
      first.set_rtt_ns(c.baseRtt);
    freshness.Judge(first, kOffset);
    zvCommand later = Stamped(10 * kMs);
    later.set_rtt_ns(c.rtt);
    const auto j = freshness.Judge(later,
      kOffset + 10 * kMs + static_cast<uint64_t>(c.extra));
    EXPECT_EQ(c.extra, j.extraNs);
    EXPECT_EQ(c.expected, j.age);
  }
}

//////////////////////////////////////////////////
TEST(CommandFreshness, AnUnmeasuredCommandLendsNoRoundTripToTheBaseline)
{
  // The client's first exchanges carry no round trip; the one sent again
  // over connections just set up has the smallest delay of all. A delay
  // of 200 ms each way that comes later, once the client reports the
  // round trip that includes it, is counted once: the command is fresh.
  CommandFreshness freshness;
  zvCommand probe = Stamped(0);
  probe.set_rtt_ns(0);
  EXPECT_EQ(CommandAge::Unmeasured, freshness.Judge(probe, kOffset).age);
  zvCommand measured = Stamped(5 * kMs);
  measured.set_rtt_ns(kMs);
  EXPECT_EQ(CommandAge::Fresh,
    freshness.Judge(measured, kOffset + 5 * kMs + 50 * 1000).age);
  zvCommand later = Stamped(20 * kMs);
  later.set_rtt_ns(401 * kMs);
  const auto j = freshness.Judge(later, kOffset + 220 * kMs + 50 * 1000);
  EXPECT_EQ(200 * kMs, j.extraNs);
  EXPECT_EQ(CommandAge::Fresh, j.age);
}

//////////////////////////////////////////////////
TEST(CommandFreshness, UnmeasuredRoundTripIsAnsweredNotApplied)
{
  // rtt_ns 0: the client knows no round trip yet. The next command, with
  // the round trip it learnt, sets the baseline and is judged against it.
  CommandFreshness freshness;
  zvCommand probe = Stamped(0);
  probe.set_rtt_ns(0);
  EXPECT_EQ(CommandAge::Unmeasured, freshness.Judge(probe, kOffset).age);
  zvCommand again = Stamped(600 * kMs);
  again.set_rtt_ns(600 * kMs);
  EXPECT_EQ(CommandAge::Fresh,
    freshness.Judge(again, kOffset + 600 * kMs).age);
  EXPECT_EQ(1u, freshness.Clients());
}

//////////////////////////////////////////////////
TEST(CommandFreshness, UnstampedCommandsAreApplied)
{
  CommandFreshness freshness;
  zvCommand plain;
  plain.add_ref_pos(1.0f);
  EXPECT_EQ(CommandAge::Unstamped, freshness.Judge(plain, 10 * kS).age);
  // Two stamps of three are not enough to judge.
  zvCommand partial = Stamped(0);
  partial.clear_client();
  EXPECT_EQ(CommandAge::Unstamped, freshness.Judge(partial, 10 * kS).age);
  EXPECT_EQ(0u, freshness.Clients());
}

//////////////////////////////////////////////////
TEST(CommandFreshness, ClientsHaveBaselinesOfTheirOwn)
{
  CommandFreshness freshness;
  // Client a: fast path. Client b: its clock 2 s apart, as slow as it gets.
  EXPECT_EQ(CommandAge::Fresh,
    freshness.Judge(Stamped(0, 1000, "a"), kMs).age);
  EXPECT_EQ(CommandAge::Fresh,
    freshness.Judge(Stamped(0, 1000, "b"), 2 * kS).age);
  EXPECT_EQ(CommandAge::Fresh,
    freshness.Judge(Stamped(kS, 1000, "b"), 3 * kS).age);
  EXPECT_EQ(CommandAge::Late,
    freshness.Judge(Stamped(kS, 1000, "a"), 2 * kS).age);
  EXPECT_EQ(2u, freshness.Clients());
}

//////////////////////////////////////////////////
TEST(CommandFreshness, BaselineCoversLast256CommandsAndAtLeast60s)
{
  // A fast sample, then slower ones 1 ms apart: the fast one counts for
  // 60 s even after far more than 256 commands...
  CommandFreshness freshness;
  ASSERT_EQ(CommandAge::Fresh, freshness.Judge(Stamped(0), 0).age);
  int64_t t = 0;
  for (int i = 0; i < 1000; ++i)
  {
    t += kMs;
    freshness.Judge(Stamped(t), t + 300 * kMs);
  }
  EXPECT_EQ(300 * kMs, freshness.Judge(Stamped(t), t + 300 * kMs).extraNs);

  // ...and past 60 s only as long as it is among the last 256.
  CommandFreshness sparse;
  ASSERT_EQ(CommandAge::Fresh, sparse.Judge(Stamped(0), 0).age);
  t = 0;
  for (int i = 0; i < 254; ++i)
  {
    t += kS;
    sparse.Judge(Stamped(t), t + 300 * kMs);
  }
  // 256 samples with this one: the fast sample is still in.
  t += kS;
  EXPECT_EQ(300 * kMs, sparse.Judge(Stamped(t), t + 300 * kMs).extraNs);
  // The 257th: the fast sample is older than 60 s and beyond 256, so
  // the slow ones are the baseline now.
  t += kS;
  EXPECT_EQ(0, sparse.Judge(Stamped(t), t + 300 * kMs).extraNs);
}

//////////////////////////////////////////////////
TEST(CommandFreshness, ClientsAreBounded)
{
  CommandFreshness freshness;
  const int n = static_cast<int>(CommandFreshness::kMaxClients) + 10;
  for (int i = 0; i < n; ++i)
    freshness.Judge(Stamped(0, 1000, "c" + std::to_string(i)), i * kMs);
  EXPECT_EQ(CommandFreshness::kMaxClients, freshness.Clients());
  // The one heard from last is still there: its baseline holds.
  EXPECT_EQ(CommandAge::Late, freshness.Judge(
    Stamped(0, 1000, "c" + std::to_string(n - 1)), (n - 1) * kMs + kS).age);
}

namespace
{
  /// \brief One client's traffic as a device records it: when each
  /// command was sent (client clock) and when it arrived (device clock).
  struct Arrival
  {
    std::string client;
    uint64_t sent;
    uint64_t arrival;
    uint32_t timeoutMs;
  };

  /// \brief A recorded sequence: a name and its arrivals, in arrival
  /// order.
  struct Recording
  {
    std::string name;
    std::vector<Arrival> arrivals;
  };

  /// \brief Traffic of one client at _hz for _seconds: transit of
  /// _transitNs plus exponential jitter of mean _jitterNs, the client's
  /// clock running _ppm parts per million slower than the device's (a
  /// negative value: faster), and a freeze of the device of _freezeNs at
  /// _freezeAt seconds (what arrives meanwhile waits for its end). Seeded,
  /// so the same each run.
  std::vector<Arrival> Traffic(const std::string &_client, double _hz,
    double _seconds, int64_t _transitNs, double _jitterNs, double _ppm,
    double _freezeAt, int64_t _freezeNs, uint32_t _timeoutMs,
    unsigned _seed)
  {
    std::mt19937_64 rng(_seed);
    std::exponential_distribution<double> jitter(1.0 / _jitterNs);
    std::vector<Arrival> out;
    const int64_t offset = 7000 * kS;
    const int64_t period = static_cast<int64_t>(1e9 / _hz);
    const int64_t freezeStart = static_cast<int64_t>(_freezeAt * 1e9);
    uint64_t lastArrival = 0;
    for (int64_t t = 0; t < static_cast<int64_t>(_seconds * 1e9); t += period)
    {
      const uint64_t sent = static_cast<uint64_t>(
        t - static_cast<int64_t>(static_cast<double>(t) * _ppm * 1e-6));
      int64_t arrival = offset + t + _transitNs +
        static_cast<int64_t>(jitter(rng));
      if (_freezeNs > 0 && arrival >= offset + freezeStart &&
          arrival < offset + freezeStart + _freezeNs)
        arrival = offset + freezeStart + _freezeNs;
      // The device's clock is steady: arrivals never go back.
      lastArrival = std::max(lastArrival, static_cast<uint64_t>(arrival));
      out.push_back({_client, sent, lastArrival, _timeoutMs});
    }
    return out;
  }

  std::vector<Arrival> Interleaved(std::vector<std::vector<Arrival>> _parts)
  {
    std::vector<Arrival> all;
    for (auto &p : _parts)
      all.insert(all.end(), p.begin(), p.end());
    std::stable_sort(all.begin(), all.end(),
      [](const Arrival &_a, const Arrival &_b) { return _a.arrival < _b.arrival; });
    return all;
  }

  std::vector<Recording> Recordings()
  {
    return {
      {"1 kHz loop, 50 us jitter, 90 s",
       Traffic("a", 1000, 90, 60000, 50000, 0, 0, 0, 1000, 1)},
      {"1 kHz loop, the client's clock 50 ppm slow, 150 s",
       Traffic("a", 1000, 150, 60000, 30000, 50, 0, 0, 1000, 2)},
      {"1 kHz loop, the client's clock 80 ppm fast, 150 s",
       Traffic("a", 1000, 150, 60000, 30000, -80, 0, 0, 1000, 3)},
      {"5.5 kHz, 20 us jitter, 70 s",
       Traffic("a", 5500, 70, 40000, 20000, 0, 0, 0, 1000, 4)},
      {"100 Hz with a 3 s freeze of the device at 40 s",
       Traffic("a", 100, 120, 200000, 100000, 10, 40, 3 * kS, 1000, 5)},
      {"1 kHz with a 900 ms freeze at 70 s, 200 ms time-outs",
       Traffic("a", 1000, 100, 60000, 40000, 0, 70, 900 * kMs, 200, 6)},
      {"2 Hz for 10 minutes, 30 ms jitter (the last 256 commands count)",
       Traffic("a", 2, 600, 500000, 30e6, 20, 300, 2 * kS, 1000, 7)},
      {"0.5 Hz for 20 minutes with a freeze",
       Traffic("a", 0.5, 1200, 500000, 100e6, 0, 600, 1500 * kMs, 1000, 8)},
      {"three clients at 1 kHz, 10 Hz and 1 Hz, 120 s",
       Interleaved({Traffic("a", 1000, 120, 60000, 50000, 30, 50, 1200 * kMs, 1000, 9),
                    Traffic("b", 10, 120, 90000, 2e6, -40, 50, 1200 * kMs, 1000, 10),
                    Traffic("c", 1, 120, 150000, 10e6, 0, 50, 1200 * kMs, 1000, 11)})},
    };
  }
}

//////////////////////////////////////////////////
TEST(CommandFreshness, SameDecisionsAsTheReferenceOverRecordings)
{
  for (const Recording &r : Recordings())
  {
    SCOPED_TRACE(r.name);
    CommandFreshness fixed;
    zvtest::ReferenceFreshness reference;
    size_t late = 0, differing = 0;
    int64_t worst = 0;
    for (size_t i = 0; i < r.arrivals.size(); ++i)
    {
      const Arrival &a = r.arrivals[i];
      const zvCommand cmd = Stamped(a.sent, a.timeoutMs, a.client);
      const auto mine = fixed.Judge(cmd, a.arrival);
      const auto want = reference.Judge(cmd, a.arrival);
      late += want.age == CommandAge::Late;
      // The fixed window never covers less than the reference: its
      // baseline is never higher.
      ASSERT_GE(mine.extraNs, want.extraNs) << "command " << i;
      worst = std::max(worst, mine.extraNs - want.extraNs);
      if (mine.age != want.age && ++differing <= 3)
      {
        ADD_FAILURE() << "command " << i << " of client " << a.client
                      << ": extra " << mine.extraNs << " ns, reference "
                      << want.extraNs << " ns";
      }
    }
    EXPECT_EQ(0u, differing) << "of " << r.arrivals.size() << " commands";
    // Identical while the candidates fit; a clock drifting for longer than
    // the window makes more of them, and merging two costs at most their
    // difference in delay: microseconds, against a margin of hundreds of
    // milliseconds.
    EXPECT_LE(worst, 100 * 1000) << "ns beyond the reference's extra delay";
    // The freezes make late commands: the recordings test both verdicts.
    if (r.name.find("freeze") != std::string::npos)
    {
      EXPECT_GT(late, 0u);
    }
  }
}

//////////////////////////////////////////////////
TEST(CommandFreshness, DelaysRisingOverTheWholeWindowKeepTheBaselineLow)
{
  // Every delay larger than the one before, for longer than the window:
  // more candidates than are kept. The bounded window may hold a small
  // delay longer than the reference, never shorter: its baseline is
  // never above the reference's, and it still forgets what is older than
  // the window allows, bounded by a merge's reach.
  CommandFreshness fixed;
  zvtest::ReferenceFreshness reference;
  uint64_t t = 0;
  int64_t delay = 0;
  for (int i = 0; i < 200000; ++i)
  {
    t += kMs;
    delay += 1000;
    const zvCommand cmd = Stamped(t, 1000, "riser");
    const auto mine = fixed.Judge(cmd, t + static_cast<uint64_t>(delay));
    const auto want = reference.Judge(cmd, t + static_cast<uint64_t>(delay));
    ASSERT_GE(mine.extraNs, want.extraNs) << "command " << i;
    // The reference's baseline is the delay of 60 s ago (60,000 commands
    // of 1 us more each): 60 ms below this one.
    ASSERT_LE(mine.extraNs - want.extraNs, 2 * kMs) << "command " << i;
  }
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
//////////////////////////////////////////////////
TEST(CommandFreshness, MemoryPerClientIsFixedAtAnyRate)
{
  // 200 clients, each calling at 250 Hz for 70 s of device time (more
  // than the window): the heap the check holds, per client.
  const int kClients = 200;
  std::vector<std::string> names;
  for (int c = 0; c < kClients; ++c)
    names.push_back("0123abcd-0000-4000-8000-" + std::to_string(100000000000 + c));
  const size_t before = mallinfo2().uordblks;
  {
    CommandFreshness freshness;
    const uint64_t period = 200 * 1000;
    for (uint64_t t = 0; t < 70 * kS; t += period * kClients / 10)
    {
      for (int c = 0; c < kClients; ++c)
        freshness.Judge(Stamped(t, 1000, names[c]), t + 50000 + (c * 7919 + t) % 90000);
    }
    const size_t held = mallinfo2().uordblks - before;
    EXPECT_LE(held / kClients, 4096u) << held << " bytes for " << kClients
                                      << " clients";
  }
}
#endif
