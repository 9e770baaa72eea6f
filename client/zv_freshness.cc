#include "zv_freshness.hh"

#include <algorithm>
#include <chrono>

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
        it = this->windows.emplace(_cmd.client(), Window()).first;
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
    const uint64_t seq = _w.next++;
    _w.arrivals.push_back(_arrivalNs);
    _w.last = std::max(_w.last, _arrivalNs);
    while (!_w.minima.empty() && _w.minima.back().second >= _delayNs)
      _w.minima.pop_back();
    _w.minima.emplace_back(seq, _delayNs);

    // A sample leaves only when it is both outside the last 256 and older
    // than 60 s.
    while (_w.arrivals.size() > kWindowCommands &&
           static_cast<int64_t>(_arrivalNs - _w.arrivals.front()) > kWindowNs)
    {
      _w.arrivals.pop_front();
      ++_w.first;
    }
    while (_w.minima.front().first < _w.first)
      _w.minima.pop_front();
    return _w.minima.front().second;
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
