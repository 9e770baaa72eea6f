// zv_update through the device client, as a C caller uses it, against the
// simulated device. Run it inside the network namespace of the simulated
// device.
//
//   bench_zv_update [--calls N] [--warmup N]
//       writes one LatencySummary line ("latency calls failed p50 p90 p99
//       max mean calls/s", microseconds);
//   bench_zv_update --first
//       makes one call right after start and writes "first <call us>
//       <status>", status being zv_update's result (1: timed out or failed).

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
  /// \brief Target index of the simulated device's default target.
  constexpr int kTarget = 2;

  void FillRecord(zv_command_t &_cmd, int _step)
  {
    for (int i = 0; i < 32; ++i)
    {
      float x = 0.001f * static_cast<float>(_step) + 0.01f * i;
      _cmd.ref_pos[i] = std::sin(x);
      _cmd.ref_vel[i] = std::cos(x);
      _cmd.gain_pos[i] = 100.0f + i;
      _cmd.gain_vel[i] = 10.0f + i;
    }
  }
}

int main(int _argc, char **_argv)
{
  zv_command_t cmd;
  zv_sensor_t sensor;
  std::memset(&cmd, 0, sizeof(cmd));
  std::memset(&sensor, 0, sizeof(sensor));

  if (_argc == 2 && std::string(_argv[1]) == "--first")
  {
    FillRecord(cmd, 0);
    auto t0 = bench::Clock::now();
    int status = zv_update(kTarget, &cmd, &sensor);
    auto t1 = bench::Clock::now();
    std::cout << "first " << bench::MicrosBetween(t0, t1) << ' ' << status
              << std::endl;
    return 0;
  }

  int calls = 20000;
  int warmup = 1000;
  for (int i = 1; i + 1 < _argc; i += 2)
  {
    std::string arg = _argv[i];
    if (arg == "--calls")
      calls = std::max(1, std::atoi(_argv[i + 1]));
    else if (arg == "--warmup")
      warmup = std::max(0, std::atoi(_argv[i + 1]));
  }
  auto deadline = bench::Clock::now() + std::chrono::seconds(120);
  // The first calls wait for discovery and the connection pauses.
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i)
  {
    FillRecord(cmd, i);
    answered = zv_update(kTarget, &cmd, &sensor) == 0;
  }
  if (!answered)
  {
    std::cerr << "bench_zv_update: no answer from the device" << std::endl;
    return 1;
  }
  std::vector<double> samples;
  samples.reserve(calls);
  bench::Clock::time_point loopStart;
  for (int i = 0; i < warmup + calls && bench::Clock::now() < deadline; ++i)
  {
    if (i == warmup)
      loopStart = bench::Clock::now();
    FillRecord(cmd, i);
    auto t0 = bench::Clock::now();
    int status = zv_update(kTarget, &cmd, &sensor);
    auto t1 = bench::Clock::now();
    if (i >= warmup && status == 0)
      samples.push_back(bench::MicrosBetween(t0, t1));
  }
  double wall = std::chrono::duration<double>(bench::Clock::now() - loopStart).count();
  size_t failures = static_cast<size_t>(calls) - samples.size();
  std::cout << bench::Summarise(samples, failures, wall).ToLine() << std::endl;
  return 0;
}
