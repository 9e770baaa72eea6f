#include "plugin_core.hh"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zvplugin
{
  const char *const kCommandFields[4] =
    {"ref_pos", "ref_vel", "gain_pos", "gain_vel"};
  const char *const kSensorFields[8] =
    {"motor_pos", "motor_vel", "motor_torque", "joint_pos", "joint_vel",
     "contact", "IMU_linacc", "IMU_angvel"};
  const char *const kDeviceFields[5] =
    {"nmotor", "njoint", "ncontactsensor", "nIMU", "limit"};
  const char kUpdateRequestError[] = "zv_update(): Request error.\n";
  const char kDeviceRequestError[] = "zv_getdeviceinfo(): Request error.\n";

  namespace
  {
    /// \brief The smallest magnitude a double rounds to infinity from when
    /// converted to float (FLT_MAX plus half its last unit).
    const double kFloatOverflow = 0x1.ffffffp127;

    bool IsCommandField(const char *_name)
    {
      for (const char *f : kCommandFields)
      {
        if (std::strcmp(f, _name) == 0)
          return true;
      }
      return false;
    }

    /// \brief Append to _failure's message, after what it holds, a line
    /// naming the fields of _in that a command does not have, if any.
    void NameUnknownFields(const StructView &_in, Failure &_failure)
    {
      int unknown = 0;
      for (int i = 0; i < _in.named; ++i)
        unknown += !IsCommandField(_in.names[i]);
      if (unknown == 0)
        return;
      size_t used = std::strlen(_failure.text);
      auto append = [&](const char *_format, const char *_arg)
      {
        if (used >= sizeof(_failure.text))
          return;
        const int n = std::snprintf(_failure.text + used,
          sizeof(_failure.text) - used, _format, _arg);
        if (n > 0)
          used = std::min(sizeof(_failure.text), used + static_cast<size_t>(n));
      };
      append("\nUnknown field%s", unknown > 1 ? "s" : "");
      int listed = 0;
      for (int i = 0; i < _in.named; ++i)
      {
        if (IsCommandField(_in.names[i]))
          continue;
        append(listed++ ? ", '%s'" : " '%s'", _in.names[i]);
      }
      append("%s", ": a command has the fields ref_pos, ref_vel, gain_pos "
        "and gain_vel");
    }
  }

  //////////////////////////////////////////////////
  void Failure::Set(const char *_id, const char *_format, ...)
  {
    this->id = _id;
    va_list args;
    va_start(args, _format);
    std::vsnprintf(this->text, sizeof(this->text), _format, args);
    va_end(args);
  }

  //////////////////////////////////////////////////
  bool CheckUpdateOutputs(const int _nargout, Failure &_failure)
  {
    if (_nargout <= kMaxOutputs)
      return true;
    _failure.Set("zarvo:tooManyOutputs",
      "Expects at most %d outputs: [sensor, status, why] = zv_update(cmd)",
      kMaxOutputs);
    return false;
  }

  //////////////////////////////////////////////////
  bool CheckDeviceOutputs(const int _nargout, Failure &_failure)
  {
    if (_nargout <= kMaxOutputs)
      return true;
    _failure.Set("zarvo:tooManyOutputs",
      "Expects at most %d outputs: [device, status, why] = "
      "zv_getdeviceinfo()", kMaxOutputs);
    return false;
  }

  //////////////////////////////////////////////////
  bool CheckCommand(const int _nargin, const StructView &_in,
    Failure &_failure)
  {
    if (_nargin != 1 || !_in.isStruct)
    {
      _failure.Set("zarvo:expectsStruct", "Expects struct");
      return false;
    }
    if (_in.fields != 4)
    {
      _failure.Set("zarvo:expectsFourFields", "Expects 4 fields");
      NameUnknownFields(_in, _failure);
      return false;
    }
    if (_in.numel != 1)
    {
      _failure.Set("zarvo:structArray",
        "Expects a single struct, not a %dx%d struct array",
        static_cast<int>(_in.rows), static_cast<int>(_in.cols));
      return false;
    }
    return true;
  }

  //////////////////////////////////////////////////
  bool ReadCommandField(const StructView &_in, const int _field,
    const FieldView &_value, zv_command_t &_cmd, Failure &_failure)
  {
    const char *name = kCommandFields[_field];
    if (!_value.present)
    {
      _failure.Set("zarvo:missingField", "Field '%s' is missing", name);
      NameUnknownFields(_in, _failure);
      return false;
    }
    if (!_value.realDouble)
    {
      _failure.Set("zarvo:notRealDouble",
        "Field '%s' must be a real double array", name);
      return false;
    }
    const bool vector = _value.ndims == 2 &&
      (_value.rows <= 1 || _value.cols <= 1);
    if (!vector)
    {
      if (_value.ndims == 2)
        _failure.Set("zarvo:notVector",
          "Field '%s' must be a row or column vector, not a %dx%d array",
          name, static_cast<int>(_value.rows), static_cast<int>(_value.cols));
      else
        _failure.Set("zarvo:notVector",
          "Field '%s' must be a row or column vector, not a %d-dimensional "
          "array", name, static_cast<int>(_value.ndims));
      return false;
    }
    if (_value.count > ZV_CAPACITY)
    {
      _failure.Set("zarvo:tooManyEntries",
        "Field '%s' has %d entries; at most %d are allowed", name,
        static_cast<int>(_value.count), ZV_CAPACITY);
      return false;
    }
    for (size_t i = 0; i < _value.count; ++i)
    {
      // A NaN or an infinity would reach the control law as it is; entries
      // are named as MATLAB counts them, from 1.
      const double v = _value.values[i];
      const int entry = static_cast<int>(i) + 1;
      if (std::isnan(v))
      {
        _failure.Set("zarvo:notFinite", "Field '%s' entry %d is NaN", name,
          entry);
        return false;
      }
      if (std::isinf(v))
      {
        _failure.Set("zarvo:notFinite", "Field '%s' entry %d is %s", name,
          entry, v > 0 ? "Inf" : "-Inf");
        return false;
      }
      if (std::fabs(v) >= kFloatOverflow)
      {
        _failure.Set("zarvo:floatOverflow",
          "Field '%s' entry %d is %g, beyond the range of a float", name,
          entry, v);
        return false;
      }
    }
    float *to = _field == 0 ? _cmd.ref_pos : _field == 1 ? _cmd.ref_vel :
      _field == 2 ? _cmd.gain_pos : _cmd.gain_vel;
    for (size_t i = 0; i < _value.count; ++i)
      to[i] = static_cast<float>(_value.values[i]);
    return true;
  }

  //////////////////////////////////////////////////
  double CallUpdate(const zv_command_t &_cmd, zv_sensor_t &_sensor)
  {
    return zv_update(kTarget, &_cmd, &_sensor) == 0 ? 0.0 : -1.0;
  }

  //////////////////////////////////////////////////
  double CallDeviceInfo(zv_deviceinfo_t &_info)
  {
    return zv_getdeviceinfo(kTarget, &_info) == 0 ? 0.0 : -1.0;
  }

  //////////////////////////////////////////////////
  int LimitRows(const zv_deviceinfo_t &_info)
  {
    // The record holds 32 pairs; a count outside 0..32 cannot size the
    // matrix from it.
    return std::clamp(static_cast<int>(_info.njoint), 0, ZV_CAPACITY);
  }

  //////////////////////////////////////////////////
  const char *Why()
  {
    return zv_lastoutcometext();
  }
}
