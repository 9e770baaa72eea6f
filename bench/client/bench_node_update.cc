// The node-level call against the simulated device: Node::Request on the
// device's update service with a 32-entry command, the baseline that the
// device client and the plug-in are compared with. The command carries the
// same stamps as the client's (sender's clock, time-out, a client UUID), so
// both send the same bytes and the device checks both alike. Run it inside
// the network namespace of the simulated device.
//
//   bench_node_update [--calls N] [--warmup N] [--target NAME] [--clients N]
// Writes one LatencySummary line ("latency calls failed p50 p90 p99 max
// mean calls/s", microseconds) to standard output. --clients N stamps the
// commands in turn with N client identifiers, as N callers would (for the
// device's memory per client).

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <ostrand/transport/Node.hh>
#include <ostrand/transport/Uuid.hh>

#include "BenchCommon.hh"
#include "BenchMessages.hh"

int main(int _argc, char **_argv)
{
  int calls = 20000;
  int warmup = 1000;
  std::string target = "corvel";
  int clients = 1;
  for (int i = 1; i + 1 < _argc; i += 2)
  {
    std::string arg = _argv[i];
    if (arg == "--calls")
      calls = std::max(1, std::atoi(_argv[i + 1]));
    else if (arg == "--warmup")
      warmup = std::max(0, std::atoi(_argv[i + 1]));
    else if (arg == "--target")
      target = _argv[i + 1];
    else if (arg == "--clients")
      clients = std::max(1, std::atoi(_argv[i + 1]));
  }
  const std::string service = "/zarvo/" + target + "/Update";
  auto deadline = bench::Clock::now() + std::chrono::seconds(300);

  ostrand::transport::Node node;
  zarvo::comm::msgs::zvCommand cmd;
  zarvo::comm::msgs::zvSensor sensor;
  std::vector<double> samples;
  samples.reserve(calls);
  std::vector<std::string> ids;
  for (int c = 0; c < clients; ++c)
    ids.push_back(ostrand::transport::Uuid().Text());
  // Fill and stamp the command as zv_update does.
  auto fill = [&](int _step)
  {
    bench::FillCommand(cmd, bench::kEntries, _step);
    cmd.set_timeout_ms(1000u);
    cmd.set_client(ids[static_cast<size_t>(_step) % ids.size()]);
    cmd.set_sent_ns(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count()));
  };
  // Discovery and the first connection belong to the warm-up; give them
  // a few tries before measuring.
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i)
  {
    fill(i);
    bool result = false;
    answered = node.Request(service, cmd, 1000u, sensor, result) && result;
  }
  if (!answered)
  {
    std::cerr << "bench_node_update: no answer from " << service << std::endl;
    return 1;
  }
  bench::Clock::time_point loopStart;
  size_t failures = 0;
  for (int i = 0; i < warmup + calls && bench::Clock::now() < deadline; ++i)
  {
    if (i == warmup)
      loopStart = bench::Clock::now();
    fill(i);
    bool result = false;
    auto t0 = bench::Clock::now();
    bool executed = node.Request(service, cmd, 1000u, sensor, result);
    auto t1 = bench::Clock::now();
    if (i < warmup)
      continue;
    if (executed && result)
      samples.push_back(bench::MicrosBetween(t0, t1));
    else
      ++failures;
  }
  double wall = std::chrono::duration<double>(bench::Clock::now() - loopStart).count();
  failures = static_cast<size_t>(calls) - samples.size();
  std::cout << bench::Summarise(samples, failures, wall).ToLine() << std::endl;
  return 0;
}
