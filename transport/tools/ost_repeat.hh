// Doing one thing again and again at a rate: what ost topic pub and ost
// service call do with --rate HZ and --count N, and the summary of the
// times and failures of the service calls.
#ifndef OSTRAND_TRANSPORT_TOOLS_OST_REPEAT_HH_
#define OSTRAND_TRANSPORT_TOOLS_OST_REPEAT_HH_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ostrand
{
  namespace cli
  {
    class ArgParser;
  }

  namespace transport
  {
    namespace tools
    {
      /// \brief --rate and --count of a verb that repeats.
      struct Repeat
      {
        /// \brief Times per second; 0: not given.
        double rate = 0;
        /// \brief How many times; -1: not given. 0: until Ctrl-C.
        long long count = -1;

        /// \brief Declare --rate HZ and --count N on _p. _what names one
        /// time ("message", "call") in their help.
        void Options(cli::ArgParser &_p, const std::string &_what);

        /// \brief The number of times to run: --count if given, else 1
        /// without --rate and 0 (until Ctrl-C) with it.
        long long Times() const;

        /// \brief The gap between two runs: 1 / --rate, 1 s without it.
        std::chrono::steady_clock::duration Period() const;

        /// \brief Run _once Times() times (0: until a stop request), the
        /// starts Period() apart on a fixed schedule (a slow run delays the
        /// next one, the schedule does not drift). Stops early on a stop
        /// request (CatchStopRequests() must have been called) or when
        /// _once returns false. Returns how many times _once ran.
        long long Run(const std::function<bool(long long _i)> &_once) const;
      };

      /// \brief The times and outcomes of repeated calls, and their summary.
      class CallStats
      {
        /// \brief One call that took _ms milliseconds; _failure is empty for
        /// a call that succeeded, else what went wrong ("no reply").
        public: void Add(double _ms, const std::string &_failure);

        /// \brief "calls: 10, ok: 9, failed: 1 (no reply: 1); time ms: min
        /// 0.41, p50 0.52, mean 0.55, p99 1.2, max 1.2": one line, the
        /// failures by kind, the times of every call.
        public: std::string Summary() const;

        /// \brief True when every call succeeded (and there was one).
        public: bool AllOk() const;

        private: std::vector<double> times;
        private: std::vector<std::pair<std::string, long long>> failures;
        private: long long failed = 0;
      };
    }
  }
}
#endif
