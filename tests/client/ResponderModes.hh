// The scripted device behaviours shared by zv_test_responder and the
// in-process responders of the client tests.
#ifndef ZV_TESTS_CLIENT_RESPONDERMODES_HH_
#define ZV_TESTS_CLIENT_RESPONDERMODES_HH_

#include <atomic>
#include <string>

#include "zvCommand.pb.h"
#include "zvDevice.pb.h"
#include "zvSensor.pb.h"

namespace zvtest
{
  // One mode steers both Update() and Describe(). A mode without a case of its own in Describe(),
  // Echo or Five, gets the default description there.
  enum class Mode { Echo, False, Five, NoLimit, Big, Negative };

  // Names match exactly, in lower case. For any other name the result is false and _mode keeps the
  // value it had.
  inline bool ParseMode(const std::string &_name, Mode &_mode)
  {
    if (_name == "echo") _mode = Mode::Echo;
    else if (_name == "false") _mode = Mode::False;
    else if (_name == "five") _mode = Mode::Five;
    else if (_name == "nolimit") _mode = Mode::NoLimit;
    else if (_name == "big") _mode = Mode::Big;
    else if (_name == "negative") _mode = Mode::Negative;
    else return false;
    return true;
  }

  inline void SetImu(zarvo::comm::msgs::imu *_u, float _x, float _y, float _z)
  {
    _u->set_x(_x);
    _u->set_y(_y);
    _u->set_z(_z);
  }

  /// \brief Answers as the mode says; callable from any thread.
  class ScriptedDevice
  {
    public: explicit ScriptedDevice(Mode _mode) : mode(_mode) {}

    public: void Update(const zarvo::comm::msgs::zvCommand &_req,
      zarvo::comm::msgs::zvSensor &_rep, bool &_result)
    {
      // The atomic increment gives each call its own number, from 1, even when calls overlap.
      // Refused calls count too.
      const int calls = ++this->updates;
      _result = true;
      switch (this->mode)
      {
        // Each command array comes back in a different sensor field, gain_vel for instance as
        // joint_pos, so a mix-up shows. The contact entry carries the number of the call.
        case Mode::Echo:
          for (float v : _req.ref_pos()) _rep.add_motor_pos(v);
          for (float v : _req.ref_vel()) _rep.add_motor_vel(v);
          for (float v : _req.gain_pos()) _rep.add_motor_torque(v);
          for (float v : _req.gain_vel()) _rep.add_joint_pos(v);
          _rep.add_contact(static_cast<float>(calls));
          SetImu(_rep.add_imu_linacc(), 1, 2, 3);
          SetImu(_rep.add_imu_angvel(), 4, 5, 6);
          break;
        case Mode::False:
          _result = false;
          break;
        // Motor fields only: positions 1 to 5, velocities 11 to 15, torques 21 to 25.
        case Mode::Five:
          for (int i = 0; i < 5; ++i)
          {
            _rep.add_motor_pos(1.0f + i);
            _rep.add_motor_vel(11.0f + i);
            _rep.add_motor_torque(21.0f + i);
          }
          break;
        case Mode::Big:
          for (int i = 0; i < 40; ++i)
          {
            // Entry i is 100 + i in every field, up to 139, so a value tells its index.
            const float v = 100.0f + i;
            _rep.add_motor_pos(v);
            _rep.add_motor_vel(v);
            _rep.add_motor_torque(v);
            _rep.add_joint_pos(v);
            _rep.add_joint_vel(v);
            _rep.add_contact(v);
            SetImu(_rep.add_imu_linacc(), v, v, v);
            SetImu(_rep.add_imu_angvel(), v, v, v);
          }
          break;
        // Both differ only in Describe(); an update succeeds with an empty reply.
        case Mode::NoLimit:
        case Mode::Negative:
          break;
      }
    }

    public: void Describe(zarvo::comm::msgs::zvDevice &_rep, bool &_result)
    {
      _result = true;
      switch (this->mode)
      {
        case Mode::False:
          _result = false;
          break;
        // Four different counts, so swapped fields would show, and no limit entries at all.
        case Mode::NoLimit:
          _rep.set_nmotor(4);
          _rep.set_njoint(3);
          _rep.set_ncontactsensor(2);
          _rep.set_nimu(1);
          break;
        case Mode::Negative:
          _rep.set_nmotor(-1);
          _rep.set_njoint(-3);
          _rep.set_ncontactsensor(-1);
          _rep.set_nimu(-1);
          break;
        case Mode::Big:
          _rep.set_nmotor(40);
          _rep.set_njoint(40);
          _rep.set_ncontactsensor(40);
          _rep.set_nimu(40);
          for (int i = 0; i < 40; ++i)
          {
            // The ranges widen with the index: entry 0 is -1 to 1, entry 39 is -40 to 40.
            auto *l = _rep.add_limit();
            l->set_minimum(-1.0f - i);
            l->set_maximum(1.0f + i);
          }
          break;
        // Echo and Five end up here: three motors with limits from -1 to 1 up to -3 to 3. Five
        // thus sends more motor entries in an update than it describes.
        default:
          _rep.set_nmotor(3);
          _rep.set_njoint(3);
          _rep.set_ncontactsensor(1);
          _rep.set_nimu(1);
          for (int i = 0; i < 3; ++i)
          {
            auto *l = _rep.add_limit();
            l->set_minimum(-1.0f - i);
            l->set_maximum(1.0f + i);
          }
          break;
      }
    }

    /// \brief Update requests answered so far.
    public: int Updates() const { return this->updates.load(); }

    private: Mode mode;
    private: std::atomic<int> updates{0};
  };
}
#endif
