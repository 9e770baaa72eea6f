/*
 * Simulates a row of motors, each driving the joint of the same index through a lagging
 * transmission. SetCommand and Hold only store targets and gains; Step turns them into torque and
 * advances motors and joints, and Readings derives the sensor values from the state Step left. The
 * mutex guards the motor and joint state, so these calls may come from different threads. The
 * configuration is settled in the constructor, which is why Describe reads it without the lock.
 */
#include "DeviceModel.hh"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace zvsim;

//////////////////////////////////////////////////
DeviceModel::DeviceModel(const ModelConfig &_config)
  : config(_config)
{
  // At least one motor must remain, because Readings takes contact and IMU indices modulo the
  // motor count. Contacts and IMUs may be zero, which leaves their loops empty.
  this->config.motors = std::clamp(this->config.motors, 1, 32);
  this->config.contacts = std::clamp(this->config.contacts, 0, 32);
  this->config.imus = std::clamp(this->config.imus, 0, 32);
  this->motors.resize(this->config.motors);
  this->joints.resize(this->config.motors);
}

//////////////////////////////////////////////////
const ModelConfig &DeviceModel::Config() const
{
  return this->config;
}

//////////////////////////////////////////////////
double DeviceModel::LimitMin(int _joint)
{
  // The lower limit repeats every four joints and the upper every three, so ranges are mostly
  // asymmetric: joint 5 gets -1.6 to 1.7.
  return -(1.5 + 0.1 * (_joint % 4));
}

//////////////////////////////////////////////////
double DeviceModel::LimitMax(int _joint)
{
  return 1.5 + 0.1 * (_joint % 3);
}

//////////////////////////////////////////////////
void DeviceModel::SetCommand(const zarvo::comm::msgs::zvCommand &_cmd)
{
  // Missing entries read as zero, so a motor beyond the end of the gain lists gets no drive
  // torque. Entries beyond the motor count are ignored.
  auto entry = [](const google::protobuf::RepeatedField<float> &_field,
                  int _i) -> double
  {
    return _i < _field.size() ? _field.Get(_i) : 0.0;
  };
  std::lock_guard<std::mutex> lock(this->stateMutex);
  for (int i = 0; i < static_cast<int>(this->motors.size()); ++i)
  {
    Motor &m = this->motors[i];
    m.refPos = entry(_cmd.ref_pos(), i);
    m.refVel = entry(_cmd.ref_vel(), i);
    m.gainPos = entry(_cmd.gain_pos(), i);
    m.gainVel = entry(_cmd.gain_vel(), i);
  }
}

//////////////////////////////////////////////////
void DeviceModel::Hold(double _gainPos, double _gainVel)
{
  std::lock_guard<std::mutex> lock(this->stateMutex);
  for (Motor &m : this->motors)
  {
    // The target is the position at the time of this call, so the motor is held where it is now
    // and not at its last commanded target.
    m.refPos = m.pos;
    m.refVel = 0;
    m.gainPos = _gainPos;
    m.gainVel = _gainVel;
  }
}

//////////////////////////////////////////////////
bool DeviceModel::Step(double _dt)
{
  using C = ModelConstants;
  // Exact discretisation of the first-order lag: stable at any rate.
  const double follow = 1.0 - std::exp(-_dt / C::kJointLag);

  std::lock_guard<std::mutex> lock(this->stateMutex);
  bool changed = false;
  for (size_t i = 0; i < this->motors.size(); ++i)
  {
    Motor &m = this->motors[i];
    Joint &j = this->joints[i];
    // These copies let the end of the loop tell whether the step altered anything.
    const Motor motorBefore = m;
    const Joint jointBefore = j;
    const double lo = LimitMin(static_cast<int>(i));
    const double hi = LimitMax(static_cast<int>(i));

    double torque = m.gainPos * (m.refPos - m.pos) +
                    m.gainVel * (m.refVel - m.vel);
    // A non-finite command must not poison the state.
    if (!std::isfinite(torque))
      torque = 0;
    // Clamping comes after the finite check because std::clamp would let a NaN through.
    m.torque = std::clamp(torque, -C::kMaxTorque, C::kMaxTorque);

    // Velocity is updated first and the position then uses the new velocity; swapping the two
    // lines would change the integration and its stability.
    m.vel += _dt * (m.torque - C::kFriction * m.vel) / C::kInertia;
    m.pos += _dt * m.vel;
    // The joint's hard stop holds the motor through the transmission.
    if ((m.pos <= lo && m.vel < 0) || (m.pos >= hi && m.vel > 0))
      m.vel = 0;
    m.pos = std::clamp(m.pos, lo, hi);

    const double before = j.pos;
    const double beforeVel = j.vel;
    // The joint closes a fixed fraction of its gap to the motor: with _dt equal to kJointLag,
    // about 63 percent per step.
    j.pos = std::clamp(j.pos + follow * (m.pos - j.pos), lo, hi);
    // Velocity and acceleration come from the movement after clamping, so they agree with the
    // reported position. Both divide by _dt, which must be above zero.
    j.vel = (j.pos - before) / _dt;
    j.acc = (j.vel - beforeVel) / _dt;
    // Bit for bit: a zero that changed sign is a change too.
    changed = changed ||
      std::memcmp(&motorBefore, &m, sizeof(Motor)) != 0 ||
      std::memcmp(&jointBefore, &j, sizeof(Joint)) != 0;
  }
  return changed;
}

//////////////////////////////////////////////////
void DeviceModel::Readings(zarvo::comm::msgs::zvSensor &_rep) const
{
  using C = ModelConstants;
  // Values are appended below, so clearing keeps entry i belonging to motor or joint i when the
  // message is reused.
  _rep.Clear();
  std::lock_guard<std::mutex> lock(this->stateMutex);
  for (const Motor &m : this->motors)
  {
    _rep.add_motor_pos(static_cast<float>(m.pos));
    _rep.add_motor_vel(static_cast<float>(m.vel));
    _rep.add_motor_torque(static_cast<float>(m.torque));
  }
  for (const Joint &j : this->joints)
  {
    _rep.add_joint_pos(static_cast<float>(j.pos));
    _rep.add_joint_vel(static_cast<float>(j.vel));
  }

  // The body's weight shared by the contacts, shifted by the reaction to
  // the motor torques.
  const int nmotor = static_cast<int>(this->motors.size());
  for (int c = 0; c < this->config.contacts; ++c)
  {
    const double share = C::kBodyMass * C::kGravity / this->config.contacts;
    // Contacts beyond the motor count wrap around: with two motors, contacts 0 and 2 both follow
    // motor 0. A negative result is reported as zero, since a contact cannot pull.
    const double force = share -
      C::kContactPerTorque * this->motors[c % nmotor].torque;
    _rep.add_contact(static_cast<float>(std::max(0.0, force)));
  }

  // A unit on a link turning about its x axis: gravity seen in the link's
  // frame plus the tangential and centripetal acceleration of its place.
  for (int k = 0; k < this->config.imus; ++k)
  {
    const Joint &j = this->joints[k % nmotor];
    auto *acc = _rep.add_imu_linacc();
    acc->set_x(0.0f);
    // At rest at angle zero, y reads 0 and z reads kGravity; turning the joint moves gravity from
    // z towards y.
    acc->set_y(static_cast<float>(C::kGravity * std::sin(j.pos) +
      C::kImuRadius * j.acc));
    acc->set_z(static_cast<float>(C::kGravity * std::cos(j.pos) +
      C::kImuRadius * j.vel * j.vel));
    auto *gyro = _rep.add_imu_angvel();
    gyro->set_x(static_cast<float>(j.vel));
    gyro->set_y(0.0f);
    gyro->set_z(0.0f);
  }
}

//////////////////////////////////////////////////
void DeviceModel::Describe(zarvo::comm::msgs::zvDevice &_rep) const
{
  _rep.Clear();
  _rep.set_nmotor(this->config.motors);
  // Motors and joints pair one to one, so the motor count serves for both and for the number of
  // limits.
  _rep.set_njoint(this->config.motors);
  _rep.set_ncontactsensor(this->config.contacts);
  _rep.set_nimu(this->config.imus);
  for (int i = 0; i < this->config.motors; ++i)
  {
    auto *limit = _rep.add_limit();
    limit->set_minimum(static_cast<float>(LimitMin(i)));
    limit->set_maximum(static_cast<float>(LimitMax(i)));
  }
}
