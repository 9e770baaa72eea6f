// A device frozen (SIGSTOP) while a controller calls zv_update at 100 Hz:
// no command whose call was reported failed is applied once the device
// resumes, and every call reported successful was applied. What the
// device did is read from its --log record.
#include <signal.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_utils.hh"
#include "zv_client.h"

namespace
{
  using Clock = std::chrono::steady_clock;

  /// \brief What the device did with the command numbered n (its
  /// ref_pos[0]), from the log.
  struct Record
  {
    bool applied = false;
    std::string reason;
  };

  /// \brief The number in "key":<number> of a log line; false if absent.
  bool NumberAfter(const std::string &_line, const std::string &_key,
    double &_out)
  {
    const auto at = _line.find(_key);
    if (at == std::string::npos)
      return false;
    _out = std::strtod(_line.c_str() + at + _key.size(), nullptr);
    return true;
  }

  /// \brief Every log line, by the command number in ref_pos[0]. A number
  /// applied twice would be a fault of its own: counted in _twice.
  std::map<int, Record> ReadLog(const std::string &_path, int &_twice)
  {
    std::map<int, Record> out;
    std::ifstream in(_path);
    std::string line;
    _twice = 0;
    while (std::getline(in, line))
    {
      double n = 0;
      if (!NumberAfter(line, "\"ref_pos\":[", n))
        continue;
      Record r;
      r.applied = line.find("\"applied\":true") != std::string::npos;
      const auto at = line.find("\"reason\":\"");
      if (at != std::string::npos)
        r.reason = line.substr(at + 10, line.find('"', at + 10) - at - 10);
      const int key = static_cast<int>(n);
      auto it = out.find(key);
      if (it != out.end() && it->second.applied && r.applied)
        ++_twice;
      if (it == out.end() || r.applied)
        out[key] = r;
    }
    return out;
  }

  /// \brief Whether every thread of process _pid is stopped (state T in
  /// /proc/_pid/task/*/stat).
  bool AllStopped(pid_t _pid)
  {
    const std::string tasks = "/proc/" + std::to_string(_pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
      return false;
    bool stopped = true;
    int seen = 0;
    while (dirent *e = readdir(dir))
    {
      if (e->d_name[0] == '.')
        continue;
      std::ifstream stat(tasks + "/" + e->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      // "pid (comm) S ...": the state follows the last ')'.
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() ||
          (line[close + 2] != 'T' && line[close + 2] != 't'))
      {
        stopped = false;
      }
      ++seen;
    }
    closedir(dir);
    return stopped && seen > 0;
  }

  /// \brief One zv_update call of the loop and how it was reported.
  struct Call
  {
    int number;
    bool ok;
    zv_outcome_t outcome;
  };

  class SimFreeze : public ::testing::TestWithParam<int> {};
}

//////////////////////////////////////////////////
TEST_P(SimFreeze, NoFailedCallApplied)
{
  const int freezeMs = GetParam();
  char dir[] = "/tmp/sim_freeze_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string log = std::string(dir) + "/commands.jsonl";

  ostrand::testing::ChildOptions options;
  options.stdinPipe = false;
  ostrand::testing::ChildProcess sim({ZV_SIM, "--motors", "4", "--log", log},
    options);
  ASSERT_FALSE(sim.WaitForLine([](const std::string &_l)
    { return _l.rfind("zv_sim: target", 0) == 0; },
    std::chrono::seconds(10), true).empty()) << sim.Err();

  zv_command_t cmd;
  std::memset(&cmd, 0, sizeof(cmd));
  zv_sensor_t sensor;
  std::vector<Call> calls;
  int number = 0;

  // At 100 Hz: the first calls find the device, then at least one second
  // of normal traffic, the freeze, and two seconds after it.
  auto loop = [&](std::chrono::milliseconds _for, bool _freeze)
  {
    const auto period = std::chrono::milliseconds(10);
    const auto start = Clock::now();
    auto next = start;
    bool frozen = false;
    bool resumed = false;
    while (Clock::now() - start < _for)
    {
      const auto since = Clock::now() - start;
      if (_freeze && !frozen && since > std::chrono::milliseconds(500))
      {
        // No call is outstanding here (the last one has returned), and the
        // next goes out only once the device is stopped: the freeze never
        // cuts a request between its application and its reply, which no
        // device can guard against (see the README).
        kill(sim.Pid(), SIGSTOP);
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (!AllStopped(sim.Pid()) && Clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(AllStopped(sim.Pid()));
        frozen = true;
      }
      if (_freeze && frozen && !resumed &&
          since > std::chrono::milliseconds(500 + freezeMs))
      {
        kill(sim.Pid(), SIGCONT);
        resumed = true;
      }
      cmd.ref_pos[0] = static_cast<float>(++number);
      const bool ok = zv_update(2, &cmd, &sensor) == 0;
      calls.push_back({number, ok, zv_lastoutcome()});
      next += period;
      std::this_thread::sleep_until(next);
      if (Clock::now() > next)
        next = Clock::now();
    }
    if (frozen && !resumed)
      kill(sim.Pid(), SIGCONT);
  };

  // Found: the first success.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline &&
         (calls.empty() || !calls.back().ok))
  {
    loop(std::chrono::milliseconds(10), false);
  }
  ASSERT_TRUE(calls.back().ok) << "the device was never found";
  loop(std::chrono::milliseconds(1000), false);
  loop(std::chrono::milliseconds(500 + freezeMs + 2000), true);

  // Every reply has come back: one last call answered in time.
  cmd.ref_pos[0] = static_cast<float>(++number);
  ASSERT_EQ(0, zv_update(2, &cmd, &sensor));
  sim.Kill(SIGTERM);
  ASSERT_EQ(0, sim.Wait(std::chrono::seconds(10))) << sim.Err();

  int twice = 0;
  const std::map<int, Record> records = ReadLog(log, twice);
  EXPECT_EQ(0, twice) << "commands applied twice";
  int failed = 0;
  int failedApplied = 0;
  int okNotApplied = 0;
  int refusedLate = 0;
  for (const Call &c : calls)
  {
    auto it = records.find(c.number);
    const bool applied = it != records.end() && it->second.applied;
    if (!c.ok)
    {
      ++failed;
      if (applied)
      {
        ++failedApplied;
        ADD_FAILURE() << "command " << c.number << " was reported failed ("
                      << c.outcome << ") but applied";
      }
      if (it != records.end() && it->second.reason == "late")
        ++refusedLate;
      std::printf("failed call %d (outcome %d): %s\n", c.number,
        static_cast<int>(c.outcome), it == records.end() ? "never arrived" :
        (applied ? "applied" : it->second.reason.c_str()));
    }
    else if (!applied)
    {
      ++okNotApplied;
      ADD_FAILURE() << "command " << c.number
                    << " was reported successful but not applied";
    }
  }
  std::printf("freeze %d ms: %zu calls, %d failed, %d of them refused as "
    "late after the freeze, %d failed but applied, %d successful but not "
    "applied\n", freezeMs, calls.size(), failed, refusedLate, failedApplied,
    okNotApplied);
  // The calls of the freeze's first seconds did go out and did reach the
  // device when it resumed, so the check above is not vacuous. (Later
  // ones are not sent: discovery drops a process silent for 3 s.)
  EXPECT_GE(refusedLate, 2);
  EXPECT_EQ(0, failedApplied);
  EXPECT_EQ(0, okNotApplied);
  std::remove(log.c_str());
  rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Freezes, SimFreeze, ::testing::Values(3000, 10000),
  [](const ::testing::TestParamInfo<int> &_info)
  { return std::to_string(_info.param / 1000) + "s"; });
