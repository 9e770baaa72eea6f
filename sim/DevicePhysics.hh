// The simulated device in real time without a ticking thread: the model is
// stepped at its fixed rate, but only when something needs its present
// state (a command, a reply, the hold falling due), through every tick
// that has passed since, so the results are those of a thread stepping it
// on every tick. A model at rest (a step leaves it exactly as it was)
// needs no steps at all until its command changes.
#ifndef ZV_SIM_DEVICEPHYSICS_HH_
#define ZV_SIM_DEVICEPHYSICS_HH_

#include <cstdint>
#include <mutex>

#include "DeviceModel.hh"

namespace zvsim
{
  /// \brief When the device holds where it is: after afterNs without an
  /// applied command (0: never), with these gains.
  struct HoldSetting
  {
    int64_t afterNs = 0;
    double gainPos = 0;
    double gainVel = 0;
  };

  /// \brief Advances a DeviceModel to the present on demand. Tick k falls
  /// at startNs + k * TickNs(); before each tick the hold starts if it is
  /// due at that tick's time. Every member takes physicsMutex (then the
  /// model's own lock); none blocks beyond them. Times are nanoseconds of
  /// one steady clock, never decreasing from call to call.
  class DevicePhysics
  {
    /// \brief Ticks a late advance catches up at most while the model
    /// moves: a process stopped for longer (a debugger, a suspended job)
    /// resumes from the present instead of racing through the time lost,
    /// as a ticking thread would.
    public: static constexpr uint64_t kMaxCatchUpTicks = 100;

    /// \brief _rateHz: ticks per second (the step is 1 / _rateHz s).
    /// _startNs: the time of tick 0, and of the last command as far as the
    /// hold is concerned.
    public: DevicePhysics(DeviceModel &_model, double _rateHz,
      const HoldSetting &_hold, uint64_t _startNs);

    /// \brief Nanoseconds between two ticks.
    public: uint64_t TickNs() const;

    /// \brief Step through every tick up to _nowNs.
    public: void AdvanceTo(uint64_t _nowNs);

    /// \brief Advance to _nowNs, then apply _cmd; the hold, if any, ends.
    public: void Apply(const zarvo::comm::msgs::zvCommand &_cmd,
      uint64_t _nowNs);

    /// \brief Advance to _nowNs, then fill _rep with the readings.
    public: void Readings(zarvo::comm::msgs::zvSensor &_rep,
      uint64_t _nowNs);

    /// \brief Longest time between two advances while the model moves:
    /// 40 ms, or less at a physics rate where that would be more than half
    /// of kMaxCatchUpTicks, so that the work of one advance stays small
    /// and no advance looks like a stall.
    public: uint64_t MaxAdvanceGapNs() const;

    /// \brief The latest time by which AdvanceTo should run again:
    /// MaxAdvanceGapNs() after the last advance while the model moves, the
    /// tick of the hold when it falls due; UINT64_MAX while the model is at
    /// rest and no hold is pending.
    public: uint64_t NextAdvanceNs() const;

    /// \brief Ticks stepped so far (ticks skipped at rest included). For
    /// tests.
    public: uint64_t Ticks() const;

    /// \brief Whether the last step changed nothing. For tests.
    public: bool AtRest() const;

    /// \brief The tick at which the hold falls due, or UINT64_MAX. Needs
    /// physicsMutex.
    private: uint64_t HoldTick() const;

    /// \brief AdvanceTo with physicsMutex held.
    private: void AdvanceLocked(uint64_t _nowNs);

    private: DeviceModel &model;
    private: const HoldSetting hold;
    private: const double dt;
    private: const uint64_t tickNs;

    /// \brief Guards everything below, and orders the model's commands
    /// with the hold: a hold never undoes a command applied before it.
    private: mutable std::mutex physicsMutex;
    /// \brief Time of tick 0; moves forward when a stall is skipped.
    private: uint64_t startNs;
    /// \brief Ticks stepped (tick `ticks` is the last one done).
    private: uint64_t ticks = 0;
    /// \brief Time of the last command applied.
    private: uint64_t lastCommandNs;
    private: bool holding = false;
    /// \brief The last step left the model exactly as it was.
    private: bool atRest = false;
    /// \brief Time of the last advance.
    private: uint64_t advancedNs;
  };
}
#endif
