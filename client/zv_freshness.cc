#include "zv_freshness.hh"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "ostrand/transport/Clock.hh"

namespace zarvo
{
  //////////////////////////////////////////////////
  CommandFreshness::CommandFreshness(int64_t _replyMarginNs)
    : replyMarginNs(std::max<int64_t>(_replyMarginNs, 0))
  {
  }

  //////////////////////////////////////////////////
  uint64_t CommandFreshness::SteadyNowNs()
  {
    return ostrand::transport::SuspendCountingClockNs();
  }

  //////////////////////////////////////////////////
  CommandFreshness::Judgement CommandFreshness::Judge(
    const zarvo::comm::msgs::zvCommand &_cmd)
  {
    return this->Judge(_cmd, SteadyNowNs());
  }

  //////////////////////////////////////////////////
  CommandFreshness::Judgement CommandFreshness::Judge(
    const zarvo::comm::msgs::zvCommand &_cmd, uint64_t _arrivalNs)
  {
    Judgement out;
    if (!_cmd.has_sent_ns() || !_cmd.has_timeout_ms() || !_cmd.has_client())
      return out;

    // The two clocks are unrelated: only differences of this value mean
    // anything. Unsigned subtraction, then the two's complement reading,
    // keeps it defined for any stamp a peer may send.
    const int64_t delay = static_cast<int64_t>(_arrivalNs - _cmd.sent_ns());
    const int64_t timeoutNs =
      static_cast<int64_t>(_cmd.timeout_ms()) * 1000 * 1000;
    int64_t baseline = 0;
    uint64_t baselineRttNs = 0;
    {
      std::lock_guard<std::mutex> lock(this->windowsMutex);
      auto it = this->windows.find(_cmd.client());
      if (it != this->windows.end())
      {
        // A path gets faster by at most its whole transit, far less than a
        // time-out; a much smaller delay would only let a forged stamp
        // lower the baseline and make every later command look late. The
        // difference is taken unsigned: exact for any two delays.
        const int64_t current = it->second.delay[it->second.head];
        if (current > delay && static_cast<uint64_t>(current) -
            static_cast<uint64_t>(delay) > static_cast<uint64_t>(timeoutNs))
        {
          out.age = CommandAge::Invalid;
          return out;
        }
      }
      if (_cmd.has_rtt_ns() && _cmd.rtt_ns() == 0)
      {
        // A command the client sent before it knew the link's round trip
        // (answered, not applied) stays out of the window: as the
        // baseline it would carry no round trip, and the next command's
        // own report, which by then holds any extra delay, would stand in
        // for it and count that delay twice.
        out.age = CommandAge::Unmeasured;
        return out;
      }
      if (it == this->windows.end())
      {
        if (this->windows.size() >= kMaxClients)
          this->DropOldest();
        it = this->windows.try_emplace(_cmd.client()).first;
      }
      baseline = Add(it->second, _arrivalNs, delay, _cmd.rtt_ns());
      baselineRttNs = static_cast<uint64_t>(
        it->second.rttUs[it->second.head]) * 1000;
    }

    // The baseline is the minimum over a window that holds this delay, so
    // the difference is not negative; it may exceed int64_t's range only
    // for stamps no real client sends, and then saturates.
    const uint64_t extra =
      static_cast<uint64_t>(delay) - static_cast<uint64_t>(baseline);
    out.extraNs = extra > static_cast<uint64_t>(
      std::numeric_limits<int64_t>::max()) ?
      std::numeric_limits<int64_t>::max() : static_cast<int64_t>(extra);
    // The link's round trip when the baseline was taken, plus the extra
    // delay both ways; the client's own report, on its own, a floor.
    const uint64_t linkRtt = baselineRttNs != 0 ? baselineRttNs :
      _cmd.rtt_ns();
    const bool late =
      TooLate(out.extraNs, timeoutNs, linkRtt, this->replyMarginNs) ||
      TooLate(0, timeoutNs, _cmd.rtt_ns(), this->replyMarginNs);
    out.age = late ? CommandAge::Late : CommandAge::Fresh;
    return out;
  }

  //////////////////////////////////////////////////
  bool CommandFreshness::TooLate(int64_t _extraNs, int64_t _timeoutNs,
    uint64_t _rttNs, int64_t _marginNs)
  {
    // 2 * extra + rtt + margin >= timeout, without forming the sum: what
    // is left of the time-out for the two ways' extra delay.
    const int64_t margin = std::max<int64_t>(0,
      std::min(_marginNs, _timeoutNs / 4));
    const int64_t forDelay = _timeoutNs - margin;
    if (_rttNs >= static_cast<uint64_t>(std::max<int64_t>(forDelay, 0)))
      return true;
    const int64_t bothWays = forDelay - static_cast<int64_t>(_rttNs);
    // extra >= bothWays / 2, rounded up: the same as 2 * extra >= bothWays.
    return _extraNs >= bothWays / 2 + bothWays % 2;
  }

  //////////////////////////////////////////////////
  int64_t CommandFreshness::Add(Window &_w, uint64_t _arrivalNs,
    int64_t _delayNs, uint64_t _rttNs)
  {
    const uint32_t seq = _w.next++;
    _w.last = std::max(_w.last, _arrivalNs);

    // A newer sample with a delay no larger makes every older candidate
    // with a larger or equal delay useless: it lives at least as long.
    while (_w.size > 0 && _w.delay[_w.At(_w.size - 1)] >= _delayNs)
      --_w.size;
    if (_w.size == kMaxCandidates)
      MergeClosest(_w);
    const uint32_t at = _w.At(_w.size++);
    _w.arrival[at] = _arrivalNs;
    _w.delay[at] = _delayNs;
    _w.seq[at] = seq;
    // Rounded up, so that what is kept is never below what was reported.
    const uint64_t us = _rttNs / 1000 + (_rttNs % 1000 != 0 ? 1 : 0);
    _w.rttUs[at] = static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX));

    // A sample leaves only when it is both outside the last 256 and older
    // than 60 s. The newest never leaves, so the window is never empty.
    while (_w.size > 1)
    {
      const uint32_t front = _w.head;
      const bool outsideCount =
        static_cast<uint32_t>(_w.next - _w.seq[front]) > kWindowCommands;
      const bool outsideTime =
        static_cast<int64_t>(_arrivalNs - _w.arrival[front]) > kWindowNs;
      if (!outsideCount || !outsideTime)
        break;
      _w.head = _w.At(1);
      --_w.size;
    }
    return _w.delay[_w.head];
  }

  //////////////////////////////////////////////////
  void CommandFreshness::MergeClosest(Window &_w)
  {
    // While the older of the two is the minimum for longer than it should
    // be, the baseline is low by their difference: merge the two closest
    // in delay.
    uint32_t best = 0;
    uint64_t bestGap = UINT64_MAX;
    for (uint32_t i = 0; i + 1 < _w.size; ++i)
    {
      const uint64_t gap = static_cast<uint64_t>(_w.delay[_w.At(i + 1)]) -
        static_cast<uint64_t>(_w.delay[_w.At(i)]);
      if (gap < bestGap)
      {
        bestGap = gap;
        best = i;
      }
    }
    // The older candidate's (smaller) delay takes the newer one's place,
    // arrival and sequence number; the candidates after it move down one.
    const uint32_t keep = _w.At(best);
    const uint32_t gone = _w.At(best + 1);
    _w.arrival[keep] = _w.arrival[gone];
    _w.seq[keep] = _w.seq[gone];
    // Of the two round trips, the larger: never below either report.
    _w.rttUs[keep] = std::max(_w.rttUs[keep], _w.rttUs[gone]);
    for (uint32_t i = best + 1; i + 1 < _w.size; ++i)
    {
      const uint32_t to = _w.At(i);
      const uint32_t from = _w.At(i + 1);
      _w.arrival[to] = _w.arrival[from];
      _w.delay[to] = _w.delay[from];
      _w.seq[to] = _w.seq[from];
      _w.rttUs[to] = _w.rttUs[from];
    }
    --_w.size;
  }

  //////////////////////////////////////////////////
  void CommandFreshness::DropOldest()
  {
    auto oldest = this->windows.begin();
    for (auto it = this->windows.begin(); it != this->windows.end(); ++it)
    {
      if (it->second.last < oldest->second.last)
        oldest = it;
    }
    if (oldest != this->windows.end())
      this->windows.erase(oldest);
  }

  //////////////////////////////////////////////////
  std::size_t CommandFreshness::Clients() const
  {
    std::lock_guard<std::mutex> lock(this->windowsMutex);
    return this->windows.size();
  }
}
