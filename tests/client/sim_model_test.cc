// The simulated device's mechanics: it must behave like a device (follow
// its command, stop at its limits, feel gravity), not echo.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "DeviceModel.hh"

namespace
{
  using zarvo::comm::msgs::zvCommand;
  using zarvo::comm::msgs::zvDevice;
  using zarvo::comm::msgs::zvSensor;
  using zvsim::DeviceModel;
  using zvsim::ModelConstants;

  // Fills the four fields with one identical entry per motor, so _n also sets how many motors the
  // command covers; the last test passes fewer entries than the model has motors. The reference
  // velocity is zero, which makes _kd act as damping around _pos.
  zvCommand Hold(int _n, double _pos, double _kp, double _kd)
  {
    zvCommand c;
    for (int i = 0; i < _n; ++i)
    {
      c.add_ref_pos(static_cast<float>(_pos));
      c.add_ref_vel(0.0f);
      c.add_gain_pos(static_cast<float>(_kp));
      c.add_gain_vel(static_cast<float>(_kd));
    }
    return c;
  }

  // Advances the model by whole steps of 1 / _rate without waiting in real time: 0.5 s at the
  // default rate is 500 steps of 1 ms. A fraction of a step is dropped by the cast.
  void Simulate(DeviceModel &_m, double _seconds, double _rate = 1000.0)
  {
    const int steps = static_cast<int>(_seconds * _rate);
    for (int i = 0; i < steps; ++i)
      _m.Step(1.0 / _rate);
  }
}

//////////////////////////////////////////////////
TEST(SimModel, DescriptionMatchesSizeAndLimits)
{
  struct Case { int motors, contacts, imus; int wantMotors, wantContacts, wantImus; };
  // Each row gives the sizes asked for, then those expected. Requests are clamped: 40 of anything
  // becomes 32, 0 motors becomes 1, and -1 contacts or IMUs becomes 0.
  const Case cases[] =
  {
    {12, 4, 2, 12, 4, 2},
    {1, 0, 0, 1, 0, 0},
    {40, 40, 40, 32, 32, 32},
    {0, -1, -1, 1, 0, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.motors);
    DeviceModel m({c.motors, c.contacts, c.imus});
    zvDevice d;
    m.Describe(d);
    EXPECT_TRUE(d.IsInitialized());
    EXPECT_EQ(c.wantMotors, d.nmotor());
    EXPECT_EQ(c.wantMotors, d.njoint());
    EXPECT_EQ(c.wantContacts, d.ncontactsensor());
    EXPECT_EQ(c.wantImus, d.nimu());
    ASSERT_EQ(c.wantMotors, d.limit_size());
    for (int i = 0; i < d.limit_size(); ++i)
    {
      EXPECT_FLOAT_EQ(DeviceModel::LimitMin(i), d.limit(i).minimum());
      EXPECT_FLOAT_EQ(DeviceModel::LimitMax(i), d.limit(i).maximum());
      // Zero must lie strictly inside each range, because a motor without a command is expected to
      // stay at 0.
      EXPECT_LT(d.limit(i).minimum(), 0.0f);
      EXPECT_GT(d.limit(i).maximum(), 0.0f);
    }

    // Read before any step or command: the arrays must already have their full sizes.
    zvSensor s;
    m.Readings(s);
    EXPECT_EQ(c.wantMotors, s.motor_pos_size());
    EXPECT_EQ(c.wantMotors, s.motor_vel_size());
    EXPECT_EQ(c.wantMotors, s.motor_torque_size());
    EXPECT_EQ(c.wantMotors, s.joint_pos_size());
    EXPECT_EQ(c.wantMotors, s.joint_vel_size());
    EXPECT_EQ(c.wantContacts, s.contact_size());
    EXPECT_EQ(c.wantImus, s.imu_linacc_size());
    EXPECT_EQ(c.wantImus, s.imu_angvel_size());
  }
}

//////////////////////////////////////////////////
TEST(SimModel, AtRestFeelsGravityAndCarriesTheBody)
{
  DeviceModel m({3, 4, 2});
  Simulate(m, 0.5);
  zvSensor s;
  m.Readings(s);
  double total = 0;
  for (float f : s.contact())
    total += f;
  // Only the sum is checked, so the split of the weight between the four contacts is left open.
  // The tolerance allows for float rounding in the readings.
  EXPECT_NEAR(ModelConstants::kBodyMass * ModelConstants::kGravity, total, 1e-3);
  for (int k = 0; k < 2; ++k)
  {
    EXPECT_FLOAT_EQ(0.0f, s.imu_linacc(k).x());
    EXPECT_FLOAT_EQ(0.0f, s.imu_linacc(k).y());
    // An accelerometer at rest shows the upward reaction to gravity, hence +9.81 on z and not
    // -9.81.
    EXPECT_FLOAT_EQ(9.81f, s.imu_linacc(k).z());
    EXPECT_FLOAT_EQ(0.0f, s.imu_angvel(k).x());
  }
}

//////////////////////////////////////////////////
TEST(SimModel, MotorsAndJointsFollowTheCommand)
{
  // Inside the limits, at several rates: motor and joint settle on the
  // reference, the torque fades.
  for (double rate : {100.0, 1000.0, 5000.0})
  {
    // The simulated time stays 3 s while the step count goes from 300 to 15000, so a result that
    // depends on the step size shows up here.
    SCOPED_TRACE(rate);
    DeviceModel m({4, 0, 1});
    m.SetCommand(Hold(4, 0.8, 50.0, 2.0));
    Simulate(m, 3.0, rate);
    zvSensor s;
    m.Readings(s);
    for (int i = 0; i < 4; ++i)
    {
      SCOPED_TRACE(i);
      EXPECT_NEAR(0.8, s.motor_pos(i), 1e-3);
      EXPECT_NEAR(0.8, s.joint_pos(i), 1e-3);
      EXPECT_NEAR(0.0, s.joint_vel(i), 1e-2);
      EXPECT_NEAR(0.0, s.motor_torque(i), 1e-2);
    }
    // The unit on joint 0 sees gravity turned by the joint angle.
    EXPECT_NEAR(9.81 * std::sin(0.8), s.imu_linacc(0).y(), 1e-2);
    // At 0.8 rad, y is about 7.04 and z about 6.83; together they still have the magnitude 9.81.
    EXPECT_NEAR(9.81 * std::cos(0.8), s.imu_linacc(0).z(), 1e-2);
  }
}

//////////////////////////////////////////////////
TEST(SimModel, JointsStopAtTheirLimits)
{
  struct Case { double ref; bool upper; };
  // Both references lie beyond the limits, so a position error remains at the stop and the motor
  // keeps pushing.
  for (const Case &c : {Case{10.0, true}, Case{-10.0, false}})
  {
    SCOPED_TRACE(c.ref);
    DeviceModel m({5, 0, 0});
    m.SetCommand(Hold(5, c.ref, 50.0, 2.0));
    Simulate(m, 2.0);
    zvSensor s;
    m.Readings(s);
    for (int i = 0; i < 5; ++i)
    {
      SCOPED_TRACE(i);
      // Limits are looked up per joint, since they may differ by index.
      const double limit =
        c.upper ? DeviceModel::LimitMax(i) : DeviceModel::LimitMin(i);
      EXPECT_FLOAT_EQ(static_cast<float>(limit), s.joint_pos(i));
      EXPECT_FLOAT_EQ(static_cast<float>(limit), s.motor_pos(i));
      // Pressing into the stop at full torque.
      EXPECT_FLOAT_EQ(static_cast<float>(
        c.upper ? ModelConstants::kMaxTorque : -ModelConstants::kMaxTorque),
        s.motor_torque(i));
    }
  }
}

//////////////////////////////////////////////////
TEST(SimModel, ShortAndNonFiniteCommands)
{
  DeviceModel m({4, 0, 0});
  // Two entries only: motors 2 and 3 get no torque.
  m.SetCommand(Hold(2, 0.5, 50.0, 2.0));
  Simulate(m, 2.0);
  zvSensor s;
  m.Readings(s);
  EXPECT_NEAR(0.5, s.motor_pos(0), 1e-3);
  EXPECT_NEAR(0.5, s.motor_pos(1), 1e-3);
  EXPECT_FLOAT_EQ(0.0f, s.motor_pos(2));
  EXPECT_FLOAT_EQ(0.0f, s.motor_torque(3));

  // Only the reference position is NaN; the gains stay finite. The same model is used on, so
  // motors 0 and 1 start near 0.5 and the others at 0.
  zvCommand bad = Hold(4, NAN, 50.0, 2.0);
  m.SetCommand(bad);
  Simulate(m, 0.1);
  m.Readings(s);
  for (int i = 0; i < 4; ++i)
  {
    SCOPED_TRACE(i);
    // A NaN that got into the state would persist through every later step, so finite positions
    // after 100 steps show that it was kept out.
    EXPECT_TRUE(std::isfinite(s.motor_pos(i)));
    EXPECT_TRUE(std::isfinite(s.joint_pos(i)));
    EXPECT_FLOAT_EQ(0.0f, s.motor_torque(i));
  }
}
