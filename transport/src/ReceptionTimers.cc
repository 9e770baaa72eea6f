#include "ReceptionTimers.hh"

#include <algorithm>

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    ReceptionTimers::Id ReceptionTimers::Add(std::function<void()> _work)
    {
      this->timers.push_back({std::move(_work), false, Clock::time_point()});
      return this->timers.size() - 1;
    }

    //////////////////////////////////////////////////
    void ReceptionTimers::Arm(const Id _id, const Clock::time_point _when)
    {
      this->timers.at(_id).armed = true;
      this->timers.at(_id).when = _when;
    }

    //////////////////////////////////////////////////
    void ReceptionTimers::ArmIfIdle(const Id _id, const Clock::time_point _when)
    {
      if (!this->Armed(_id))
        this->Arm(_id, _when);
    }

    //////////////////////////////////////////////////
    void ReceptionTimers::Disarm(const Id _id)
    {
      this->timers.at(_id).armed = false;
    }

    //////////////////////////////////////////////////
    bool ReceptionTimers::Armed(const Id _id) const
    {
      return this->timers.at(_id).armed;
    }

    //////////////////////////////////////////////////
    int ReceptionTimers::PollTimeoutMs(const Clock::time_point _now,
      const int _most) const
    {
      int timeout = _most;
      for (const Timer &timer : this->timers)
      {
        if (!timer.armed)
          continue;
        if (timer.when <= _now)
          return 0;
        // Rounded up: a poll never ends just before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          timer.when - _now).count();
        timeout = static_cast<int>(std::min<long long>(timeout, left));
      }
      return timeout;
    }

    //////////////////////////////////////////////////
    bool ReceptionTimers::RunDue(const Clock::time_point _now)
    {
      bool ran = false;
      for (Timer &timer : this->timers)
      {
        if (!timer.armed || timer.when > _now)
          continue;
        timer.armed = false;
        timer.work();
        ran = true;
      }
      return ran;
    }
  }
}
