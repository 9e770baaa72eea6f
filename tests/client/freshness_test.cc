// zarvo::CommandFreshness: which commands a device applies, from their
// stamps alone, against a clock the test drives.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    int64_t sent;
    int64_t arrival;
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
    {"steady traffic, then a command 700 ms late: still in time",
     {{0, kOffset + kMs, CommandAge::Fresh, 0},
      {10 * kMs, kOffset + 11 * kMs, CommandAge::Fresh, 0},
      {20 * kMs, kOffset + 721 * kMs, CommandAge::Fresh, 700 * kMs}}},
    {"800 ms late with a 1000 ms time-out: the reply would come too late",
     {{0, kOffset + kMs, CommandAge::Fresh, 0},
      {10 * kMs, kOffset + 811 * kMs, CommandAge::Late, 800 * kMs}}},
    {"a burst after a 3 s freeze: all late but the last",
     {{0, kOffset + kMs, CommandAge::Fresh, 0},
      {1000 * kMs, kOffset + 3001 * kMs, CommandAge::Late, 2000 * kMs},
      {2000 * kMs, kOffset + 3001 * kMs, CommandAge::Late, 1000 * kMs},
      {2990 * kMs, kOffset + 3001 * kMs, CommandAge::Fresh, 10 * kMs}}},
    {"a faster path lowers the baseline",
     {{0, kOffset + 50 * kMs, CommandAge::Fresh, 0},
      {10 * kMs, kOffset + 11 * kMs, CommandAge::Fresh, 0},
      {20 * kMs, kOffset + 870 * kMs, CommandAge::Late, 849 * kMs}}},
    {"the device clock behind the client's (negative delays)",
     {{10 * kS, 2 * kS, CommandAge::Fresh, 0},
      {11 * kS, 3 * kS + 900 * kMs, CommandAge::Late, 900 * kMs}}},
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
  // 100 ms time-out: margin 25 ms, so 75 ms of extra delay is too much.
  CommandFreshness freshness;
  EXPECT_EQ(CommandAge::Fresh, freshness.Judge(Stamped(0, 100), kMs).age);
  EXPECT_EQ(CommandAge::Fresh,
    freshness.Judge(Stamped(kMs, 100), 2 * kMs + 74 * kMs).age);
  EXPECT_EQ(CommandAge::Late,
    freshness.Judge(Stamped(2 * kMs, 100), 3 * kMs + 75 * kMs).age);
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
