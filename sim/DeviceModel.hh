// The simulated device's mechanics: motors under PD control, joints that
// follow them through an elastic transmission and stop at their limits,
// contact sensors and inertial units. No transport in here.
#ifndef ZV_SIM_DEVICEMODEL_HH_
#define ZV_SIM_DEVICEMODEL_HH_

#include <mutex>
#include <vector>

#include "zvCommand.pb.h"
#include "zvDevice.pb.h"
#include "zvSensor.pb.h"

namespace zvsim
{
  /// \brief The size of the simulated device.
  struct ModelConfig
  {
    /// \brief Motors, and as many joints (joint i is driven by motor i).
    int motors = 12;

    /// \brief Contact sensors.
    int contacts = 4;

    /// \brief Inertial units; unit k sits on the link of joint k mod joints.
    int imus = 2;
  };

  /// \brief Physical constants of the model (SI units).
  struct ModelConstants
  {
    /// \brief Motor inertia, including what the transmission reflects.
    static constexpr double kInertia = 0.02;
    /// \brief Viscous friction of a motor, N m s / rad.
    static constexpr double kFriction = 0.05;
    /// \brief Torque saturation of a motor, N m.
    static constexpr double kMaxTorque = 10.0;
    /// \brief Time constant of the elastic lag of a joint behind its motor.
    static constexpr double kJointLag = 0.005;
    /// \brief Gravity.
    static constexpr double kGravity = 9.81;
    /// \brief Mass of the body resting on the contact sensors, kg.
    static constexpr double kBodyMass = 20.0;
    /// \brief Contact force change per N m of motor torque, N / (N m).
    static constexpr double kContactPerTorque = 2.0;
    /// \brief Distance of an inertial unit from its joint axis, m.
    static constexpr double kImuRadius = 0.2;
  };

  /// \brief The device state and its integration. All members take
  /// stateMutex, so the physics thread and the service callbacks may call
  /// them concurrently; none blocks beyond that lock.
  class DeviceModel
  {
    /// \brief A device of the given size at rest, every joint at 0, no
    /// command (zero gains). Sizes are clamped to 1..32 motors, 0..32
    /// contacts and 0..32 inertial units.
    public: explicit DeviceModel(const ModelConfig &_config);

    /// \brief The size after clamping.
    public: const ModelConfig &Config() const;

    /// \brief Take a new command. Entry i of each field drives motor i;
    /// entries beyond the motors are ignored, motors without an entry get
    /// 0 (no torque when both gains are missing).
    public: void SetCommand(const zarvo::comm::msgs::zvCommand &_cmd);

    /// \brief Hold every motor where it is now: reference position its
    /// current position, reference velocity 0, gains _gainPos and _gainVel,
    /// until the next SetCommand.
    public: void Hold(double _gainPos, double _gainVel);

    /// \brief Advance the model by _dt seconds: PD torque with saturation,
    /// semi-implicit Euler of each motor, joints following with their lag,
    /// hard stops at the joint limits.
    /// \return False if the step left the state exactly (bit for bit) as
    /// it was: under the same command every later step would too.
    public: bool Step(double _dt);

    /// \brief Fill _rep with one entry per motor, joint, contact sensor and
    /// inertial unit. _rep is cleared first.
    public: void Readings(zarvo::comm::msgs::zvSensor &_rep) const;

    /// \brief Fill _rep with the counts and every joint's limits.
    public: void Describe(zarvo::comm::msgs::zvDevice &_rep) const;

    /// \brief Joint i's limits: [-(1.5 + 0.1 (i mod 4)), 1.5 + 0.1 (i mod 3)]
    /// radians.
    public: static double LimitMin(int _joint);
    public: static double LimitMax(int _joint);

    private: struct Motor
    {
      double pos = 0, vel = 0, torque = 0;
      double refPos = 0, refVel = 0, gainPos = 0, gainVel = 0;
    };

    private: struct Joint
    {
      double pos = 0, vel = 0, acc = 0;
    };

    private: ModelConfig config;

    /// \brief Guards motors and joints (state and command).
    private: mutable std::mutex stateMutex;
    private: std::vector<Motor> motors;
    private: std::vector<Joint> joints;
  };
}
#endif
