// The reception loop's timers: how long a poll may wait, and which work
// runs when.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ReceptionTimers.hh"

using namespace ostrand::transport;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace
{
  const Clock::time_point T0 = Clock::time_point() + std::chrono::hours(1);
}

//////////////////////////////////////////////////
// The poll waits for the nearest armed deadline, rounded up to whole
// milliseconds, never longer than asked and not at all for a due one.
TEST(ReceptionTimers, PollTimeoutIsTheNearestArmedDeadline)
{
  struct Row
  {
    const char *name;
    std::vector<microseconds> armed;
    int most;
    int expected;
  };
  const Row rows[] = {
    {"none armed", {}, 250, 250},
    {"rounded up", {microseconds(2300)}, 250, 3},
    {"the nearest of two", {microseconds(40000), microseconds(7000)}, 250, 7},
    {"capped", {microseconds(900000)}, 250, 250},
    {"due now", {microseconds(0)}, 250, 0},
    {"overdue", {microseconds(-5000), microseconds(1000)}, 250, 0},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    ReceptionTimers timers;
    // A disarmed timer never counts.
    timers.Add([] {});
    for (const microseconds &in : row.armed)
      timers.Arm(timers.Add([] {}), T0 + in);
    EXPECT_EQ(row.expected, timers.PollTimeoutMs(T0, row.most));
  }
}

//////////////////////////////////////////////////
// Due timers run once, in the order they were added, disarmed before their
// work (which may arm them again); the others wait. RunDue tells whether
// any ran (the loop reads the clock again only then).
TEST(ReceptionTimers, RunDueRunsEachDueTimerOnce)
{
  ReceptionTimers timers;
  std::vector<std::string> ran;
  ReceptionTimers::Id again = 0;
  const auto first = timers.Add([&] { ran.push_back("first"); });
  again = timers.Add([&]
    {
      ran.push_back("again");
      timers.Arm(again, T0 + milliseconds(10));
    });
  const auto later = timers.Add([&] { ran.push_back("later"); });
  const auto idle = timers.Add([&] { ran.push_back("idle"); });
  timers.Arm(again, T0);
  timers.Arm(first, T0 - milliseconds(1));
  timers.Arm(later, T0 + milliseconds(5));

  EXPECT_TRUE(timers.RunDue(T0));
  EXPECT_EQ((std::vector<std::string>{"first", "again"}), ran);
  EXPECT_FALSE(timers.Armed(first));
  EXPECT_TRUE(timers.Armed(again));
  EXPECT_FALSE(timers.Armed(idle));

  ran.clear();
  EXPECT_FALSE(timers.RunDue(T0));
  EXPECT_TRUE(ran.empty());

  EXPECT_TRUE(timers.RunDue(T0 + milliseconds(10)));
  EXPECT_EQ((std::vector<std::string>{"again", "later"}), ran);
}

//////////////////////////////////////////////////
// ArmIfIdle leaves an armed timer where it is; Disarm stops it.
TEST(ReceptionTimers, ArmIfIdleKeepsAnArmedDeadline)
{
  ReceptionTimers timers;
  int runs = 0;
  const auto id = timers.Add([&] { ++runs; });
  timers.ArmIfIdle(id, T0 + milliseconds(5));
  timers.ArmIfIdle(id, T0 + milliseconds(50));
  EXPECT_EQ(5, timers.PollTimeoutMs(T0, 250));
  timers.Disarm(id);
  timers.RunDue(T0 + milliseconds(100));
  EXPECT_EQ(0, runs);
  timers.ArmIfIdle(id, T0);
  timers.RunDue(T0);
  EXPECT_EQ(1, runs);
}
