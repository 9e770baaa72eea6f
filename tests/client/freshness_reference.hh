// The first implementation of the device-side freshness check, kept only
// here as the reference the fixed-memory one must agree with: it keeps
// every arrival stamp of a client's last 256 commands and last 60 s (so
// its memory grows with the call rate), and the running minimum of their
// delays in a monotonic queue.
#ifndef ZV_TESTS_FRESHNESS_REFERENCE_HH_
#define ZV_TESTS_FRESHNESS_REFERENCE_HH_

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "zv_freshness.hh"

namespace zvtest
{
  class ReferenceFreshness
  {
    public: using Judgement = zarvo::CommandFreshness::Judgement;

    public: Judgement Judge(const zarvo::comm::msgs::zvCommand &_cmd,
      uint64_t _arrivalNs)
    {
      Judgement out;
      if (!_cmd.has_sent_ns() || !_cmd.has_timeout_ms() || !_cmd.has_client())
        return out;
      const int64_t delay = static_cast<int64_t>(_arrivalNs - _cmd.sent_ns());
      const int64_t baseline = Add(this->windows[_cmd.client()], _arrivalNs,
        delay);
      out.extraNs = delay - baseline;
      const int64_t timeoutNs =
        static_cast<int64_t>(_cmd.timeout_ms()) * 1000 * 1000;
      const int64_t margin = std::min(
        zarvo::CommandFreshness::kDefaultReplyMarginNs, timeoutNs / 4);
      // Twice the extra delay: the reply is taken to be as late.
      out.age = 2 * out.extraNs + margin >= timeoutNs ?
        zarvo::CommandAge::Late : zarvo::CommandAge::Fresh;
      return out;
    }

    /// \brief Arrival stamps kept for all clients: the memory that grows.
    public: size_t StampsKept() const
    {
      size_t n = 0;
      for (const auto &w : this->windows)
        n += w.second.arrivals.size();
      return n;
    }

    private: struct Window
    {
      std::deque<uint64_t> arrivals;
      std::deque<std::pair<uint64_t, int64_t>> minima;
      uint64_t first = 0;
      uint64_t next = 0;
    };

    private: static int64_t Add(Window &_w, uint64_t _arrivalNs,
      int64_t _delayNs)
    {
      const uint64_t seq = _w.next++;
      _w.arrivals.push_back(_arrivalNs);
      while (!_w.minima.empty() && _w.minima.back().second >= _delayNs)
        _w.minima.pop_back();
      _w.minima.emplace_back(seq, _delayNs);
      while (_w.arrivals.size() > zarvo::CommandFreshness::kWindowCommands &&
             static_cast<int64_t>(_arrivalNs - _w.arrivals.front()) >
               zarvo::CommandFreshness::kWindowNs)
      {
        _w.arrivals.pop_front();
        ++_w.first;
      }
      while (_w.minima.front().first < _w.first)
        _w.minima.pop_front();
      return _w.minima.front().second;
    }

    private: std::unordered_map<std::string, Window> windows;
  };
}
#endif
