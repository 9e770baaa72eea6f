// hosts_client: a device client as a user's control loop runs it, for the
// tests and the benchmark across hosts. Calls zv_update at a fixed rate
// through the public C client, and prints one line per call:
//
//   call SEQ START_NS END_NS OUTCOME REASON
//
// SEQ numbers the calls from 0 and is also sent as the command's
// ref_pos[0] (gains 0, so the device does not move), so a device's log of
// applied commands tells which calls it applied. START_NS and END_NS are
// CLOCK_BOOTTIME, which every host of a test network shares and which a
// test's stand-in for a stopped clock leaves alone. OUTCOME is
// zv_lastoutcome(), REASON zv_lastoutcometext() ("-" when empty). The
// first line is "start NS", before the first call.
//
//   hosts_client [--target N] [--rate HZ] [--seconds S]
//
// Target 2 (corvel, the simulator's default) unless --target says another.
//
// Ends after S seconds (default 10), or on SIGTERM or SIGINT at the end of
// the call under way. The client's own messages on standard error are
// left as they are.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zv_client.h"

namespace
{
  std::atomic<bool> gStop{false};

  void OnSignal(int)
  {
    gStop = true;
  }

  int64_t BootNs()
  {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  }

  /// Sleeps until _ns of CLOCK_BOOTTIME, or until a signal asks to stop.
  void SleepUntil(int64_t _ns)
  {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(_ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(_ns % 1000000000LL);
    while (!gStop &&
           clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &ts, nullptr) != 0)
    {
    }
  }

  int Usage()
  {
    std::fprintf(stderr,
      "usage: hosts_client [--target N] [--rate HZ] [--seconds S]\n");
    return 2;
  }
}

int main(int _argc, char **_argv)
{
  int target = 2;
  double rate = 100;
  double seconds = 10;
  for (int i = 1; i < _argc; ++i)
  {
    const std::string a = _argv[i];
    if (i + 1 >= _argc)
      return Usage();
    const double v = std::atof(_argv[++i]);
    if (a == "--target")
      target = static_cast<int>(v);
    else if (a == "--rate" && v > 0 && v <= 10000)
      rate = v;
    else if (a == "--seconds" && v > 0)
      seconds = v;
    else
      return Usage();
  }
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  static zv_command_t cmd;
  static zv_sensor_t sensor;
  const int64_t period = static_cast<int64_t>(1e9 / rate);
  const int64_t start = BootNs();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  std::printf("start %lld\n", static_cast<long long>(start));
  std::fflush(stdout);
  // A fixed schedule: a call that took longer than the period is followed
  // at once by the next, as a real-time loop catches up.
  int64_t next = start;
  for (long seq = 0; !gStop && BootNs() < end; ++seq)
  {
    cmd.ref_pos[0] = static_cast<float>(seq);
    const int64_t t0 = BootNs();
    zv_update(target, &cmd, &sensor);
    const int64_t t1 = BootNs();
    const char *reason = zv_lastoutcometext();
    std::printf("call %ld %lld %lld %d %s\n", seq, static_cast<long long>(t0),
      static_cast<long long>(t1), static_cast<int>(zv_lastoutcome()),
      (reason && *reason) ? reason : "-");
    std::fflush(stdout);
    next += period;
    if (next > t1)
      SleepUntil(next);
    else
      next = t1;
  }
  return 0;
}
