// What the machine itself allows a control loop: a thread that does
// nothing but sleep to absolute release times at a fixed rate, and notes
// how late each wake-up comes. No transport, no device: run it under
// `chrt -f PRIORITY` beside the same load as a real loop to tell the
// machine's limit from the software's.
//
//   bench_wakeup [--hz N] [--seconds S]
//       writes one line: "wakeup <periods> <late over one period>
//       <p50 lateness us> <p99 lateness us> <p99.9 lateness us>
//       <max lateness us> <policy>".
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
  long long MonoNs()
  {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
  }

  double Percentile(std::vector<double> _v, const double _p)
  {
    if (_v.empty())
      return 0;
    std::sort(_v.begin(), _v.end());
    const size_t at = std::min(_v.size() - 1,
      static_cast<size_t>(_p * static_cast<double>(_v.size())));
    return _v[at];
  }
}

int main(int _argc, char **_argv)
{
  int hz = 1000;
  double seconds = 20;
  for (int i = 1; i + 1 < _argc; i += 2)
  {
    if (std::strcmp(_argv[i], "--hz") == 0)
      hz = std::max(1, std::atoi(_argv[i + 1]));
    else if (std::strcmp(_argv[i], "--seconds") == 0)
      seconds = std::atof(_argv[i + 1]);
    else
    {
      std::fprintf(stderr, "usage: bench_wakeup [--hz N] [--seconds S]\n");
      return 2;
    }
  }
  const long long period = 1000000000LL / hz;
  const long long periods = static_cast<long long>(seconds * hz);
  std::vector<double> lateness;
  lateness.reserve(static_cast<size_t>(periods));
  long long late = 0;
  const long long start = MonoNs() + period;
  for (long long i = 0; i < periods; ++i)
  {
    const long long release = start + i * period;
    timespec ts;
    ts.tv_sec = release / 1000000000LL;
    ts.tv_nsec = release % 1000000000LL;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0)
    {
    }
    const long long behind = MonoNs() - release;
    lateness.push_back(static_cast<double>(behind) / 1e3);
    late += behind > period ? 1 : 0;
  }
  const int policy = sched_getscheduler(0);
  std::printf("wakeup %lld %lld %.1f %.1f %.1f %.1f %s\n", periods, late,
    Percentile(lateness, 0.5), Percentile(lateness, 0.99),
    Percentile(lateness, 0.999),
    *std::max_element(lateness.begin(), lateness.end()),
    policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_OTHER");
  return 0;
}
