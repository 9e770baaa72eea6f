#include "zv_freshness.hh"

#include <algorithm>
#include <chrono>
#include <cstdint>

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
    return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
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
    int64_t baseline = 0;
    {
      std::lock_guard<std::mutex> lock(this->windowsMutex);
      auto it = this->windows.find(_cmd.client());
      if (it == this->windows.end())
      {
        if (this->windows.size() >= kMaxClients)
          this->DropOldest();
        it = this->windows.try_emplace(_cmd.client()).first;
      }
      baseline = Add(it->second, _arrivalNs, delay);
    }

    out.extraNs = delay - baseline;
    const int64_t timeoutNs =
      static_cast<int64_t>(_cmd.timeout_ms()) * 1000 * 1000;
    const int64_t margin = std::min(this->replyMarginNs, timeoutNs / 4);
    out.age = out.extraNs + margin >= timeoutNs ?
      CommandAge::Late : CommandAge::Fresh;
    return out;
  }

  //////////////////////////////////////////////////
  int64_t CommandFreshness::Add(Window &_w, uint64_t _arrivalNs,
    int64_t _delayNs)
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
    for (uint32_t i = best + 1; i + 1 < _w.size; ++i)
    {
      const uint32_t to = _w.At(i);
      const uint32_t from = _w.At(i + 1);
      _w.arrival[to] = _w.arrival[from];
      _w.delay[to] = _w.delay[from];
      _w.seq[to] = _w.seq[from];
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
