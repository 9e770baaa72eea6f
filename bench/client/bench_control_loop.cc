// A control loop as a C caller runs one: zv_update released at a fixed
// rate (absolute release times, so one late call does not shift the
// others), against the simulated device. A period is missed when its call
// ends more than one period after its release; a call that overruns
// skips the releases it covered (each counted as missed). Run it inside
// the network namespace of the device.
//
//   bench_control_loop [--hz N] [--seconds S]
//       writes one line: "loop <calls> <missed> <failed> <max call us>
//       <p50 call us> <p99 call us> <p99.9 call us> <p50 wake-up lateness
//       us> <p99 lateness us> <max lateness us>".
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "zv_client.h"

#include "BenchCommon.hh"

namespace
{
  constexpr int kTarget = 2;

  long long MonoNs()
  {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
  }

  void SleepUntil(long long _ns)
  {
    timespec ts;
    ts.tv_sec = _ns / 1000000000LL;
    ts.tv_nsec = _ns % 1000000000LL;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0)
    {
    }
  }
}

int main(int _argc, char **_argv)
{
  int hz = 1000;
  double seconds = 60;
  for (int i = 1; i + 1 < _argc; i += 2)
  {
    const std::string arg = _argv[i];
    if (arg == "--hz")
      hz = std::max(1, std::atoi(_argv[i + 1]));
    else if (arg == "--seconds")
      seconds = std::atof(_argv[i + 1]);
    else
    {
      std::cerr << "usage: bench_control_loop [--hz N] [--seconds S]"
                << std::endl;
      return 2;
    }
  }
  zv_command_t cmd;
  zv_sensor_t sensor;
  std::memset(&cmd, 0, sizeof(cmd));
  std::memset(&sensor, 0, sizeof(sensor));
  for (int m = 0; m < 32; ++m)
  {
    cmd.gain_pos[m] = 50.0f;
    cmd.gain_vel[m] = 2.0f;
  }
  // Until the device answers: discovery and the first connection.
  for (int i = 0; i < 10 && zv_update(kTarget, &cmd, &sensor) != 0; ++i)
  {
  }

  const long long period = 1000000000LL / hz;
  const long long total = static_cast<long long>(seconds * hz);
  std::vector<double> callUs, lateUs;
  callUs.reserve(static_cast<size_t>(total));
  lateUs.reserve(static_cast<size_t>(total));
  long long missed = 0, failed = 0;
  const long long start = MonoNs() + period;
  for (long long k = 0; k < total;)
  {
    const long long release = start + k * period;
    SleepUntil(release);
    const long long woke = MonoNs();
    // A smooth trajectory: what a controller sends.
    const float t = static_cast<float>(k) / static_cast<float>(hz);
    for (int m = 0; m < 32; ++m)
      cmd.ref_pos[m] = 0.5f * std::sin(t + 0.1f * m);
    failed += zv_update(kTarget, &cmd, &sensor) != 0;
    const long long end = MonoNs();
    callUs.push_back((end - woke) / 1e3);
    lateUs.push_back((woke - release) / 1e3);
    // The periods this call's end passed are missed; the loop goes on at
    // the first release still ahead.
    const long long next = (end - start) / period + 1;
    if (end > release + period)
      missed += next - k - 1;
    k = std::max(k + 1, next);
  }
  std::vector<double> sortedCalls = callUs;
  bench::LatencySummary c = bench::Summarise(sortedCalls, 0, 0);
  bench::LatencySummary l = bench::Summarise(lateUs, 0, 0);
  std::cout << "loop " << callUs.size() << ' ' << missed << ' ' << failed
            << ' ' << c.max << ' ' << c.p50 << ' ' << c.p99 << ' ' << c.p999
            << ' ' << l.p50 << ' ' << l.p99 << ' ' << l.max << std::endl;
  return 0;
}
