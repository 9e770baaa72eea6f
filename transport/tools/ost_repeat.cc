/*
 * Turns a rate and a count into a paced loop, and gathers call times and failures into one line of
 * text. Options() hands the parser pointers to the fields, so parsing has to come before Times(),
 * Period() or Run() reads them. Run() asks the other two once, then passes its callback an index
 * from 0. CallStats is not fed by the loop: the callback calls Add() itself, and Summary() and
 * AllOk() read what has gathered.
 */
#include "ost_repeat.hh"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "ArgParser.hh"
#include "ostrand/transport/StopRequest.hh"

namespace ostrand
{
  namespace transport
  {
    namespace tools
    {
      //////////////////////////////////////////////////
      void Repeat::Options(cli::ArgParser &_p, const std::string &_what)
      {
        _p.Real("--rate", "HZ", "repeat at HZ times a second (0.001.."
          "100000), until --count or Ctrl-C", &this->rate, 0.001, 100000);
        _p.Number("--count", "N", "send N " + _what + "s, 1 a second unless "
          "--rate says otherwise; 0: until Ctrl-C (default 1, or 0 with "
          "--rate)", &this->count, 0, 1LL << 62);
      }

      //////////////////////////////////////////////////
      long long Repeat::Times() const
      {
        // An explicit 0 counts as given, so --count 0 without --rate runs on at 1 a second, while
        // neither option gives 1.
        if (this->count >= 0)
          return this->count;
        return this->rate > 0 ? 0 : 1;
      }

      //////////////////////////////////////////////////
      std::chrono::steady_clock::duration Repeat::Period() const
      {
        const double seconds = this->rate > 0 ? 1.0 / this->rate : 1.0;
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds));
      }

      //////////////////////////////////////////////////
      long long Repeat::Run(
        const std::function<bool(long long _i)> &_once) const
      {
        using Clock = std::chrono::steady_clock;
        const long long times = this->Times();
        const auto period = this->Period();
        // Each start is reckoned from the last due time, not from now. With a period of 100 ms and
        // a first run of 250 ms, the starts due at 100 and 200 follow without a gap until the
        // schedule is caught up.
        auto next = Clock::now();
        long long done = 0;
        while (times == 0 || done < times)
        {
          const bool go = _once(done);
          ++done;
          // Tested before the wait, so the last run returns at once instead of sitting out one
          // more period. A run that returned false is already counted.
          if (!go || (times != 0 && done >= times))
            break;
          next += period;
          const double wait = std::chrono::duration<double>(
            next - Clock::now()).count();
          // A run longer than the period: start the next one at once.
          if (WaitForStopRequest(std::max(0.0, wait)))
            break;
        }
        return done;
      }

      //////////////////////////////////////////////////
      void CallStats::Add(double _ms, const std::string &_failure)
      {
        // Failed calls leave their time too, so the size of times is the number of calls, from
        // which Summary() subtracts the failures.
        this->times.push_back(_ms);
        if (_failure.empty())
          return;
        ++this->failed;
        for (auto &f : this->failures)
        {
          if (f.first == _failure)
          {
            ++f.second;
            return;
          }
        }
        this->failures.push_back({_failure, 1});
      }

      //////////////////////////////////////////////////
      bool CallStats::AllOk() const
      {
        return !this->times.empty() && this->failed == 0;
      }

      //////////////////////////////////////////////////
      std::string CallStats::Summary() const
      {
        const long long n = static_cast<long long>(this->times.size());
        std::string line = "calls: " + std::to_string(n) + ", ok: " +
          std::to_string(n - this->failed) + ", failed: " +
          std::to_string(this->failed);
        if (!this->failures.empty())
        {
          std::string kinds;
          for (const auto &f : this->failures)
          {
            kinds += (kinds.empty() ? "" : ", ") + f.first + ": " +
              std::to_string(f.second);
          }
          line += " (" + kinds + ")";
        }
        // Without calls there is no front() or back() to read and the mean would divide by zero.
        if (n == 0)
          return line;
        std::vector<double> sorted = this->times;
        std::sort(sorted.begin(), sorted.end());
        // Nearest rank: the smallest time that at least p of the calls
        // did not exceed.
        auto rank = [&sorted](double _p)
        {
          // k counts from 1. With 10 calls, p50 gives ceil(5.0) = 5, so sorted[4], and p99 gives
          // ceil(9.9) = 10, so sorted[9], which is also the max.
          const size_t k = static_cast<size_t>(std::ceil(_p *
            static_cast<double>(sorted.size())));
          return sorted[std::min(sorted.size(), std::max<size_t>(k, 1)) - 1];
        };
        const double mean = std::accumulate(sorted.begin(), sorted.end(), 0.0)
          / static_cast<double>(n);
        char buf[160];
        std::snprintf(buf, sizeof(buf), "; time ms: min %.3f, p50 %.3f, mean "
          "%.3f, p99 %.3f, max %.3f", sorted.front(), rank(0.5), mean,
          rank(0.99), sorted.back());
        return line + buf;
      }
    }
  }
}
