// The device messages at the sizes a real device exchanges, filled the
// same way by every benchmark so that the payloads are comparable.
#ifndef OSTRAND_BENCH_BENCHMESSAGES_HH_
#define OSTRAND_BENCH_BENCHMESSAGES_HH_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "zvCommand.pb.h"
#include "zvSensor.pb.h"

namespace bench
{
  /// \brief Entries per packed field of the device messages.
  constexpr int kEntries = 32;

  /// \brief Entries per field of the publish/subscribe message: four packed
  /// fields of 63 floats serialise to 1,020 bytes.
  constexpr int kPubSubEntries = 63;

  /// \brief Fill a command with _entries values in each of its four packed
  /// fields (32 entries: 524 bytes serialised). Values depend on _step so
  /// that no two calls carry the same bytes.
  inline void FillCommand(zarvo::comm::msgs::zvCommand &_cmd, int _entries,
    int _step)
  {
    _cmd.Clear();
    for (int i = 0; i < _entries; ++i)
    {
      float x = 0.001f * static_cast<float>(_step) + 0.01f * i;
      _cmd.add_ref_pos(std::sin(x));
      _cmd.add_ref_vel(std::cos(x));
      _cmd.add_gain_pos(100.0f + i);
      _cmd.add_gain_vel(10.0f + i);
    }
  }

  /// \brief Fill a sensor reply from a command as a responder does: six
  /// packed fields of 32 floats and two lists of 32 inertial readings
  /// (1,874 bytes serialised).
  inline void FillSensor(const zarvo::comm::msgs::zvCommand &_cmd,
    zarvo::comm::msgs::zvSensor &_sensor)
  {
    _sensor.Clear();
    for (int i = 0; i < kEntries; ++i)
    {
      float ref = i < _cmd.ref_pos_size() ? _cmd.ref_pos(i) : 0.0f;
      float vel = i < _cmd.ref_vel_size() ? _cmd.ref_vel(i) : 0.0f;
      _sensor.add_motor_pos(ref);
      _sensor.add_motor_vel(vel);
      _sensor.add_motor_torque(0.5f * ref);
      _sensor.add_joint_pos(ref);
      _sensor.add_joint_vel(vel);
      _sensor.add_contact(i % 2 ? 1.0f : 0.0f);
      auto *acc = _sensor.add_imu_linacc();
      acc->set_x(0.0f);
      acc->set_y(0.0f);
      acc->set_z(-9.81f);
      auto *gyro = _sensor.add_imu_angvel();
      gyro->set_x(vel);
      gyro->set_y(0.0f);
      gyro->set_z(0.0f);
    }
  }

  /// \brief The publish/subscribe payloads: a command of 32 entries
  /// (524 B), the wide command of 63 entries (1,020 B), a sensor reply
  /// (1,874 B), or a command of one field sized to SizedBytes() (64 B,
  /// 1 KB, 64 KB: sizes other transports are measured at).
  enum class PubSubPayload { Command, Wide, Sensor, Sized };

  /// \brief The serialised size a Sized payload is made to have, bytes.
  inline int &SizedBytes()
  {
    static int bytes = 1024;
    return bytes;
  }

  /// \brief Fill _cmd to serialise to exactly SizedBytes() bytes (at least
  /// 32): sent_ns (field 5) with its top bit set, so that its varint has
  /// the same length whatever the time, then one packed field of floats
  /// whose first carries _seq, padded with client (field 7) to the byte.
  inline void FillSized(zarvo::comm::msgs::zvCommand &_cmd, int _seq,
    uint64_t _sentNs)
  {
    _cmd.Clear();
    _cmd.set_sent_ns(_sentNs | (1ULL << 63));
    const int target = SizedBytes();
    // 11 bytes of sent_ns; the floats' tag and length take up to 4.
    const int floats = std::max(1, (target - 11 - 4 - 8) / 4);
    for (int i = 0; i < floats; ++i)
      _cmd.add_ref_pos(i == 0 ? static_cast<float>(_seq) : 0.25f * i);
    const int rest = target - static_cast<int>(_cmd.ByteSizeLong());
    // The client string's tag and length take 2 or 3 bytes.
    for (int len = rest - 2; len >= 0; --len)
    {
      _cmd.set_client(std::string(static_cast<size_t>(len), 'x'));
      if (static_cast<int>(_cmd.ByteSizeLong()) <= target)
        break;
    }
  }

  /// \brief The send time a Sized payload carries, ns of the steady
  /// clock.
  inline uint64_t SizedSentNs(const zarvo::comm::msgs::zvCommand &_cmd)
  {
    return _cmd.sent_ns() & ~(1ULL << 63);
  }

  /// \brief The payload the publish/subscribe exchanges use; set once by
  /// the benchmark's options before any exchange starts.
  inline PubSubPayload &SelectedPayload()
  {
    static PubSubPayload payload = PubSubPayload::Wide;
    return payload;
  }

  /// \brief Serialised size of the selected payload, in bytes.
  inline int PayloadBytes()
  {
    switch (SelectedPayload())
    {
      case PubSubPayload::Command: return 524;
      case PubSubPayload::Sensor: return 1874;
      case PubSubPayload::Sized: return SizedBytes();
      default: return 1020;
    }
  }

  /// \brief Fill the selected payload for publication _step, carrying
  /// _seq as its first value (-1 for warm-up messages); returns the message
  /// to send (_cmd or _sensor).
  inline const google::protobuf::Message &FillPayload(
    zarvo::comm::msgs::zvCommand &_cmd, zarvo::comm::msgs::zvSensor &_sensor,
    int _step, int _seq)
  {
    const PubSubPayload payload = SelectedPayload();
    if (payload == PubSubPayload::Sized)
    {
      FillSized(_cmd, _seq, 0);
      return _cmd;
    }
    FillCommand(_cmd, payload == PubSubPayload::Wide ? kPubSubEntries :
      kEntries, _step);
    _cmd.set_ref_pos(0, static_cast<float>(_seq));
    if (payload != PubSubPayload::Sensor)
      return _cmd;
    FillSensor(_cmd, _sensor);
    return _sensor;
  }

  /// \brief The sequence value a received payload carries (see
  /// FillPayload), or -2 if it has none.
  inline int PayloadSeq(const zarvo::comm::msgs::zvCommand &_cmd)
  {
    return _cmd.ref_pos_size() > 0 ? static_cast<int>(_cmd.ref_pos(0)) : -2;
  }
  inline int PayloadSeq(const zarvo::comm::msgs::zvSensor &_sensor)
  {
    return _sensor.motor_pos_size() > 0 ?
      static_cast<int>(_sensor.motor_pos(0)) : -2;
  }
}
#endif
