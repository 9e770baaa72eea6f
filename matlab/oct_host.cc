/*
 * Converts between Octave values and the client records for the two plug-in functions, leaving
 * checks and calls to the core in plugin_core.hh. An update first has its output count and
 * argument shape checked, then its four command fields read into a zeroed record, then the call
 * made and the sensor record copied into a struct. Device info takes the same path without input.
 * Bad input ends in an Octave error before any call is made, while a failed call prints a message
 * and still returns a full result with a nonzero status.
 */
#include "oct_host.hh"

#include <cstring>
#include <string>
#include <vector>

#include <octave/oct-map.h>

#include "plugin_core.hh"

namespace zvplugin
{
  namespace
  {
    // error_with_id leaves by a C++ exception, so the vectors and Octave values in the calling
    // frame are still destroyed.
    [[noreturn]] void Raise(const char *_function, const Failure &_failure)
    {
      error_with_id(_failure.id, "%s: %s", _function, _failure.text);
    }

    // Widens ZV_CAPACITY floats to a double column; _values must hold at least that many.
    octave_value Column(const float *_values)
    {
      Matrix m(ZV_CAPACITY, 1);
      double *out = m.fortran_vec();
      for (int i = 0; i < ZV_CAPACITY; ++i)
        out[i] = _values[i];
      return m;
    }

    /// \brief A 32 x 3 matrix: row i holds unit i's x, y and z.
    octave_value Units(const zv_vec3_t *_values)
    {
      Matrix m(ZV_CAPACITY, 3);
      double *out = m.fortran_vec();
      for (int i = 0; i < ZV_CAPACITY; ++i)
      {
        out[i] = _values[i].x;
        // Octave stores matrices column by column, so with 32 rows unit 1 goes to elements 1, 33
        // and 65.
        out[ZV_CAPACITY + i] = _values[i].y;
        out[2 * ZV_CAPACITY + i] = _values[i].z;
      }
      return m;
    }
  }

  //////////////////////////////////////////////////
  octave_value_list UpdateOct(const octave_value_list &_args, int _nargout)
  {
    Failure failure;
    if (!CheckUpdateOutputs(_nargout, failure))
      Raise("zv_update", failure);

    StructView in;
    string_vector keys;
    std::vector<const char *> names;
    const int nargin = _args.length();
    // The count is tested first, so _args(0) is not touched when the call has no arguments.
    in.isStruct = nargin >= 1 && _args(0).isstruct();
    if (in.isStruct)
    {
      const octave_value &arg = _args(0);
      keys = arg.map_keys();
      in.fields = static_cast<int>(keys.numel());
      // The pointers refer to text owned by keys, so keys must stay unchanged for as long as in is
      // used, which includes the field loop below.
      for (octave_idx_type i = 0; i < keys.numel(); ++i)
        names.push_back(keys(i).c_str());
      in.named = in.fields;
      // Taken only after the last push_back, since growth may move the array.
      in.names = names.data();
      in.numel = static_cast<size_t>(arg.numel());
      const dim_vector dims = arg.dims();
      in.rows = static_cast<size_t>(dims(0));
      in.cols = static_cast<size_t>(dims(1));
    }
    if (!CheckCommand(nargin, in, failure))
      Raise("zv_update", failure);

    // Whatever the input or the reply does not supply is zero.
    zv_command_t cmd;
    zv_sensor_t sensor;
    std::memset(&cmd, 0, sizeof(cmd));
    std::memset(&sensor, 0, sizeof(sensor));
    // Must follow CheckCommand: from here on the first argument is read as a single struct without
    // another test.
    const octave_scalar_map command = _args(0).scalar_map_value();
    for (int f = 0; f < 4; ++f)
    {
      const octave_value field = command.getfield(kCommandFields[f]);
      FieldView value;
      // Kept alive while the core reads its elements.
      NDArray elements;
      value.present = field.is_defined();
      if (value.present)
      {
        // Elements are fetched only for a real, full double array; for other types the core gets
        // the shape but no values from here.
        value.realDouble = field.is_double_type() && field.isreal() &&
          !field.issparse();
        const dim_vector dims = field.dims();
        value.ndims = static_cast<size_t>(dims.ndims());
        value.rows = static_cast<size_t>(dims(0));
        value.cols = static_cast<size_t>(dims(1));
        value.count = static_cast<size_t>(field.numel());
        if (value.realDouble)
        {
          elements = field.array_value();
          value.values = elements.data();
        }
      }
      if (!ReadCommandField(in, f, value, cmd, failure))
        Raise("zv_update", failure);
    }

    const double status = CallUpdate(cmd, sensor);
    if (status != 0)
    {
      octave_stdout << kUpdateRequestError;
      octave_stdout.flush();
    }

    octave_scalar_map out;
    out.assign(kSensorFields[0], Column(sensor.motor_pos));
    out.assign(kSensorFields[1], Column(sensor.motor_vel));
    out.assign(kSensorFields[2], Column(sensor.motor_torque));
    out.assign(kSensorFields[3], Column(sensor.joint_pos));
    out.assign(kSensorFields[4], Column(sensor.joint_vel));
    out.assign(kSensorFields[5], Column(sensor.contact));
    out.assign(kSensorFields[6], Units(sensor.IMU_linacc));
    out.assign(kSensorFields[7], Units(sensor.IMU_angvel));

    octave_value_list result;
    result(0) = out;
    // The list grows by assignment, so status and reason are added only when the caller asks for
    // them.
    if (_nargout > 1)
      result(1) = status;
    if (_nargout > 2)
      result(2) = octave_value(Why());
    return result;
  }

  //////////////////////////////////////////////////
  octave_value_list DeviceInfoOct(const octave_value_list &, int _nargout)
  {
    Failure failure;
    if (!CheckDeviceOutputs(_nargout, failure))
      Raise("zv_getdeviceinfo", failure);

    // Zero-filled: limit pairs the reply lacks read as zeros, and a failed
    // call gives zero counts and an empty limit matrix.
    zv_deviceinfo_t info;
    std::memset(&info, 0, sizeof(info));
    const double status = CallDeviceInfo(info);
    if (status != 0)
    {
      octave_stdout << kDeviceRequestError;
      octave_stdout.flush();
    }

    const int rows = LimitRows(info);
    Matrix limit(rows, 2);
    double *pairs = limit.fortran_vec();
    for (int i = 0; i < rows; ++i)
    {
      pairs[i] = info.limit[i].minimum;
      // Minima fill the first column and maxima the second: with 3 rows, pair 1 goes to elements 1
      // and 4.
      pairs[rows + i] = info.limit[i].maximum;
    }
    octave_scalar_map out;
    out.assign(kDeviceFields[0], static_cast<double>(info.nmotor));
    out.assign(kDeviceFields[1], static_cast<double>(info.njoint));
    out.assign(kDeviceFields[2], static_cast<double>(info.ncontactsensor));
    out.assign(kDeviceFields[3], static_cast<double>(info.nIMU));
    out.assign(kDeviceFields[4], limit);

    octave_value_list result;
    result(0) = out;
    if (_nargout > 1)
      result(1) = status;
    if (_nargout > 2)
      result(2) = octave_value(Why());
    return result;
  }
}
