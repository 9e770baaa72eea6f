/*
 * Brings the model up to a given time by running, under one lock, every fixed-length tick that has
 * passed since the last call. Commands and readings first go through the same catch-up, so they
 * act on the present state. Time maps to tick numbers through startNs, and a step that changes
 * nothing sets atRest, which lets later ticks be counted without being computed.
 */
#include "DevicePhysics.hh"

#include <algorithm>
#include <cmath>

using namespace zvsim;

//////////////////////////////////////////////////
DevicePhysics::DevicePhysics(DeviceModel &_model, const double _rateHz,
  const HoldSetting &_hold, const uint64_t _startNs)
  : model(_model), hold(_hold), dt(1.0 / _rateHz),
    tickNs(std::max<uint64_t>(1, static_cast<uint64_t>(
      std::llround(1e9 / _rateHz)))),
    startNs(_startNs), lastCommandNs(_startNs), advancedNs(_startNs)
{
}

//////////////////////////////////////////////////
uint64_t DevicePhysics::TickNs() const
{
  return this->tickNs;
}

//////////////////////////////////////////////////
uint64_t DevicePhysics::HoldTick() const
{
  if (this->hold.afterNs <= 0 || this->holding)
    return UINT64_MAX;
  const uint64_t due = this->lastCommandNs +
    static_cast<uint64_t>(this->hold.afterNs);
  // Subtracting startNs from an earlier due time would wrap around, as both are unsigned.
  if (due <= this->startNs)
    return this->ticks + 1;
  // The first tick at or after the moment it falls due.
  const uint64_t tick = (due - this->startNs + this->tickNs - 1) / this->tickNs;
  // Ticks already done cannot be redone, so an overdue hold takes the next one. With 1 ms ticks, a
  // hold due 500.3 ms after startNs gets tick 501.
  return std::max(tick, this->ticks + 1);
}

//////////////////////////////////////////////////
void DevicePhysics::AdvanceLocked(const uint64_t _nowNs)
{
  if (_nowNs < this->startNs)
    return;
  this->advancedNs = std::max(this->advancedNs, _nowNs);
  uint64_t last = (_nowNs - this->startNs) / this->tickNs;
  if (last <= this->ticks)
    return;
  if (!this->atRest && last - this->ticks > kMaxCatchUpTicks)
  {
    // A stall: the time lost is not simulated.
    const uint64_t skipped = last - this->ticks - 1;
    // Moving the origin keeps tick numbers contiguous: with ticks at 200 and last at 500, startNs
    // moves 299 ticks on and only tick 201 is stepped.
    this->startNs += skipped * this->tickNs;
    last = this->ticks + 1;
  }
  while (this->ticks < last)
  {
    const uint64_t holdTick = this->HoldTick();
    if (this->atRest)
    {
      // Nothing changes until the hold changes the command: jump there.
      if (holdTick > last)
      {
        this->ticks = last;
        return;
      }
      // Stops one short, so that the tick of the hold itself is stepped below.
      this->ticks = holdTick - 1;
    }
    const uint64_t tick = this->ticks + 1;
    if (tick >= holdTick)
    {
      // Comes before Step, so this tick already runs under the hold's gains.
      this->model.Hold(this->hold.gainPos, this->hold.gainVel);
      this->holding = true;
    }
    this->atRest = !this->model.Step(this->dt);
    this->ticks = tick;
  }
}

//////////////////////////////////////////////////
void DevicePhysics::AdvanceTo(const uint64_t _nowNs)
{
  std::lock_guard<std::mutex> lock(this->physicsMutex);
  this->AdvanceLocked(_nowNs);
}

//////////////////////////////////////////////////
void DevicePhysics::Apply(const zarvo::comm::msgs::zvCommand &_cmd,
  const uint64_t _nowNs)
{
  std::lock_guard<std::mutex> lock(this->physicsMutex);
  // Ticks up to now must still run under the previous command.
  this->AdvanceLocked(_nowNs);
  this->model.SetCommand(_cmd);
  this->lastCommandNs = std::max(this->lastCommandNs, _nowNs);
  this->holding = false;
  // A new command may set the model moving.
  this->atRest = false;
}

//////////////////////////////////////////////////
void DevicePhysics::Readings(zarvo::comm::msgs::zvSensor &_rep,
  const uint64_t _nowNs)
{
  std::lock_guard<std::mutex> lock(this->physicsMutex);
  this->AdvanceLocked(_nowNs);
  this->model.Readings(_rep);
}

//////////////////////////////////////////////////
uint64_t DevicePhysics::MaxAdvanceGapNs() const
{
  // At 1000 Hz half the limit is 50 ms, so 40 ms applies; at 10000 Hz it is 5 ms.
  return std::min<uint64_t>(40ULL * 1000 * 1000,
    this->tickNs * (kMaxCatchUpTicks / 2));
}

//////////////////////////////////////////////////
uint64_t DevicePhysics::NextAdvanceNs() const
{
  std::lock_guard<std::mutex> lock(this->physicsMutex);
  if (!this->atRest)
    return this->advancedNs + this->MaxAdvanceGapNs();
  const uint64_t holdTick = this->HoldTick();
  if (holdTick == UINT64_MAX)
    return UINT64_MAX;
  return this->startNs + holdTick * this->tickNs;
}

//////////////////////////////////////////////////
uint64_t DevicePhysics::Ticks() const
{
  std::lock_guard<std::mutex> lock(this->physicsMutex);
  return this->ticks;
}

//////////////////////////////////////////////////
bool DevicePhysics::AtRest() const
{
  std::lock_guard<std::mutex> lock(this->physicsMutex);
  return this->atRest;
}
