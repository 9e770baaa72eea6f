// The timers of a polling loop: a short list of deadlines, each with the
// work it does when due. The loop polls until the nearest one, then runs
// those that are due; nothing else in the loop keeps time.
#ifndef OSTRAND_TRANSPORT_RECEPTIONTIMERS_HH_
#define OSTRAND_TRANSPORT_RECEPTIONTIMERS_HH_

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace ostrand
{
  namespace transport
  {
    /// \brief A fixed set of timers, each disarmed or armed for a deadline.
    /// Used by one thread only (the loop's).
    class ReceptionTimers
    {
      public: using Clock = std::chrono::steady_clock;

      /// \brief Identifies a timer of this set.
      public: using Id = size_t;

      /// \brief Add a timer, disarmed, that calls _work when due.
      /// \return Its identifier.
      public: Id Add(std::function<void()> _work);

      /// \brief Arm timer _id for _when (an armed one is moved).
      public: void Arm(Id _id, Clock::time_point _when);

      /// \brief Arm timer _id for _when unless it is armed already.
      public: void ArmIfIdle(Id _id, Clock::time_point _when);

      /// \brief Disarm timer _id.
      public: void Disarm(Id _id);

      /// \brief Whether timer _id is armed.
      public: bool Armed(Id _id) const;

      /// \brief How long a poll that starts at _now may wait for the nearest
      /// armed deadline, in whole milliseconds rounded up: 0 when one is due,
      /// at most _most.
      public: int PollTimeoutMs(Clock::time_point _now, int _most) const;

      /// \brief Run every timer due at _now, in the order they were added;
      /// each is disarmed just before its work runs, which may arm it again.
      /// \return Whether any ran.
      public: bool RunDue(Clock::time_point _now);

      private: struct Timer
      {
        std::function<void()> work;
        bool armed = false;
        Clock::time_point when;
      };

      private: std::vector<Timer> timers;
    };
  }
}
#endif
