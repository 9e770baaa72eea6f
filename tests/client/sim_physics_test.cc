// The simulated device advanced on demand (DevicePhysics) against the
// same model stepped on every tick by a thread that is never late, as the
// device did before: the same readings at every moment asked, bit for bit,
// through commands, holds, rest and commands again.
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceModel.hh"
#include "DevicePhysics.hh"

namespace
{
  using zarvo::comm::msgs::zvCommand;
  using zarvo::comm::msgs::zvSensor;
  using zvsim::DeviceModel;
  using zvsim::DevicePhysics;
  using zvsim::HoldSetting;

  constexpr uint64_t kMs = 1000 * 1000;
  constexpr uint64_t kS = 1000 * kMs;

  /// \brief The former device: a thread stepping the model at every tick
  /// (tick k at start + k * tick), starting the hold before the tick at
  /// which it is due; a command or a reading at time t sees every tick up
  /// to t.
  class Ticker
  {
    public: Ticker(const zvsim::ModelConfig &_size, double _rate,
      const HoldSetting &_hold, uint64_t _start)
      : model(_size), hold(_hold), dt(1.0 / _rate),
        tickNs(static_cast<uint64_t>(std::llround(1e9 / _rate))),
        start(_start), lastCommand(_start)
    {
    }

    public: void RunTo(uint64_t _now)
    {
      while (this->start + (this->ticks + 1) * this->tickNs <= _now)
      {
        const uint64_t t = this->start + (this->ticks + 1) * this->tickNs;
        if (this->hold.afterNs > 0 && !this->holding &&
            t - this->lastCommand >= static_cast<uint64_t>(this->hold.afterNs))
        {
          this->model.Hold(this->hold.gainPos, this->hold.gainVel);
          this->holding = true;
        }
        this->model.Step(this->dt);
        ++this->ticks;
      }
    }

    public: void Apply(const zvCommand &_cmd, uint64_t _now)
    {
      this->RunTo(_now);
      this->model.SetCommand(_cmd);
      this->lastCommand = _now;
      this->holding = false;
    }

    public: void Readings(zvSensor &_rep, uint64_t _now)
    {
      this->RunTo(_now);
      this->model.Readings(_rep);
    }

    public: uint64_t ticks = 0;
    private: DeviceModel model;
    private: const HoldSetting hold;
    private: const double dt;
    private: const uint64_t tickNs;
    private: const uint64_t start;
    private: uint64_t lastCommand;
    private: bool holding = false;
  };

  zvCommand Command(std::mt19937 &_rng, int _motors)
  {
    std::uniform_real_distribution<float> pos(-2.0f, 2.0f);
    std::uniform_real_distribution<float> gain(0.0f, 80.0f);
    zvCommand c;
    for (int i = 0; i < _motors; ++i)
    {
      c.add_ref_pos(pos(_rng));
      c.add_ref_vel(0.1f * pos(_rng));
      c.add_gain_pos(gain(_rng));
      c.add_gain_vel(0.05f * gain(_rng));
    }
    return c;
  }

  /// \brief What happens to the device: at time t, a command (or a
  /// reading only).
  struct Event
  {
    uint64_t t;
    bool command;
  };

  struct Case
  {
    const char *name;
    double rate;
    HoldSetting hold;
    std::vector<Event> events;
  };

  /// \brief Events every _period from _from for _count, jittered by up to
  /// _jitter, commands or readings.
  void Add(std::vector<Event> &_events, std::mt19937 &_rng, uint64_t _from,
    uint64_t _period, int _count, uint64_t _jitter, bool _command)
  {
    std::uniform_int_distribution<uint64_t> j(0, _jitter);
    for (int i = 0; i < _count; ++i)
      _events.push_back({_from + i * _period + j(_rng), _command});
  }

  std::vector<Case> Cases()
  {
    std::mt19937 rng(42);
    std::vector<Case> cases;
    const HoldSetting defaultHold{500 * static_cast<int64_t>(kMs), 50, 2};
    {
      // A 100 Hz loop, a pause long enough for the hold and for rest,
      // readings while at rest, a 1 kHz loop.
      Case c{"loop, hold, rest, loop", 1000, defaultHold, {}};
      Add(c.events, rng, 5 * kMs, 10 * kMs, 200, 3 * kMs, true);
      Add(c.events, rng, 2500 * kMs, 700 * kMs, 60, 100 * kMs, false);
      Add(c.events, rng, 45 * kS, kMs, 1000, 900 * 1000, true);
      Add(c.events, rng, 46 * kS + 3 * kMs, 333 * kMs, 10, 0, false);
      cases.push_back(c);
    }
    {
      Case c{"hold off, 250 Hz physics, sparse calls", 250,
        {0, 0, 0}, {}};
      Add(c.events, rng, 0, 37 * kMs, 300, 20 * kMs, true);
      Add(c.events, rng, 12 * kS, 1100 * kMs, 20, 500 * kMs, false);
      cases.push_back(c);
    }
    {
      // Readings only: the device at rest from its start, then the hold.
      Case c{"never commanded", 1000, defaultHold, {}};
      Add(c.events, rng, 0, 123 * kMs, 40, 50 * kMs, false);
      cases.push_back(c);
    }
    {
      Case c{"calls closer than a tick, 10 kHz physics", 10000, defaultHold,
        {}};
      Add(c.events, rng, 0, 30 * 1000, 20000, 20 * 1000, true);
      Add(c.events, rng, 700 * kMs, 97 * kMs, 30, 10 * kMs, false);
      cases.push_back(c);
    }
    for (Case &c : cases)
    {
      std::stable_sort(c.events.begin(), c.events.end(),
        [](const Event &_a, const Event &_b) { return _a.t < _b.t; });
    }
    return cases;
  }
}

//////////////////////////////////////////////////
TEST(SimPhysics, SameReadingsAsStepsOnEveryTick)
{
  const zvsim::ModelConfig size{6, 4, 3};
  const uint64_t start = 1000 * kS;
  for (const Case &c : Cases())
  {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    Ticker reference(size, c.rate, c.hold, start);
    DeviceModel model(size);
    DevicePhysics lazy(model, c.rate, c.hold, start);
    size_t compared = 0;
    for (const Event &e : c.events)
    {
      const uint64_t t = start + e.t;
      // The device's own thread advances it while it moves, at most
      // MaxAdvanceGapNs() apart, and when the hold falls due.
      for (uint64_t next = lazy.NextAdvanceNs(); next <= t;
           next = lazy.NextAdvanceNs())
        lazy.AdvanceTo(next);
      if (e.command)
      {
        const zvCommand cmd = Command(rng, size.motors);
        reference.Apply(cmd, t);
        lazy.Apply(cmd, t);
      }
      zvSensor want, got;
      reference.Readings(want, t);
      lazy.Readings(got, t);
      ASSERT_EQ(want.SerializeAsString(), got.SerializeAsString())
        << "at " << e.t / 1e9 << " s (" << compared << " compared): "
        << got.ShortDebugString() << "\nwanted " << want.ShortDebugString();
      ASSERT_EQ(reference.ticks, lazy.Ticks());
      ++compared;
    }
  }
}

//////////////////////////////////////////////////
TEST(SimPhysics, AtRestNothingIsStepped)
{
  // Held after its last command, the device comes to rest; from then on a
  // reading an hour later costs no steps, and the next command moves it.
  const zvsim::ModelConfig size{12, 4, 2};
  DeviceModel model(size);
  const HoldSetting hold{500 * static_cast<int64_t>(kMs), 50, 2};
  DevicePhysics physics(model, 1000, hold, 0);
  std::mt19937 rng(3);
  physics.Apply(Command(rng, size.motors), kMs);
  EXPECT_FALSE(physics.AtRest());
  EXPECT_EQ(kMs + 40 * kMs, physics.NextAdvanceNs());

  // Advanced as the device's thread does while it moves, every 40 ms.
  uint64_t t = kMs;
  while (!physics.AtRest() && t < 600 * kS)
  {
    t += 40 * kMs;
    physics.AdvanceTo(t);
  }
  ASSERT_TRUE(physics.AtRest()) << "still moving after 600 s";
  std::cout << "at rest " << (t - kMs) / 1e9 << " s after the command\n";
  EXPECT_EQ(UINT64_MAX, physics.NextAdvanceNs());

  zvSensor before, after;
  physics.Readings(before, t);
  physics.Readings(after, t + 3600 * kS);
  EXPECT_EQ(before.SerializeAsString(), after.SerializeAsString());

  physics.Apply(Command(rng, size.motors), t + 3600 * kS);
  EXPECT_FALSE(physics.AtRest());
  EXPECT_EQ(t + 3600 * kS + 40 * kMs, physics.NextAdvanceNs());
}

//////////////////////////////////////////////////
TEST(SimPhysics, HoldFallsDueWithoutACall)
{
  // At rest with the hold pending: the next advance is the hold's tick.
  DeviceModel model({3, 0, 0});
  DevicePhysics physics(model, 1000, {500 * static_cast<int64_t>(kMs), 50, 2},
    0);
  physics.AdvanceTo(10 * kMs);
  EXPECT_TRUE(physics.AtRest());
  EXPECT_EQ(500 * kMs, physics.NextAdvanceNs());
  physics.AdvanceTo(500 * kMs);
  EXPECT_EQ(UINT64_MAX, physics.NextAdvanceNs());
}
