// MATLAB/Octave function zv_update: [sensor, status, why] = zv_update(cmd).
// Converts the command structure into a zv_command_t, makes one update call
// to target 2 and returns the readings as a structure of double arrays.
// Every check on the input runs before anything is sent. Usage text:
// zv_update.m, beside the plug-in.
//
// Errors are raised with the MEX calls, which do not return; nothing that
// needs a destructor lives in this file's frames when they are raised.
// Every error carries an identifier "zarvo:...".
#include <cmath>
#include <cstring>

#include "mex.h"
#include "zv_client.h"

// Written for the typed, interleaved-complex MEX API (MATLAB R2018a and
// later: mxGetDoubles). The MATLAB build selects it, the Octave build asks
// for the same accessors with MX_HAS_INTERLEAVED_COMPLEX.
#if !defined(MX_HAS_INTERLEAVED_COMPLEX) || !MX_HAS_INTERLEAVED_COMPLEX
#error "build with the interleaved-complex MEX API (MATLAB: -R2018a; Octave: -DMX_HAS_INTERLEAVED_COMPLEX=1)"
#endif

namespace
{
  /// \brief The target both plug-ins address ("corvel").
  const int kTarget = 2;

  /// \brief Outputs the function returns: sensor, status, why.
  const int kMaxOutputs = 3;

  /// \brief The smallest magnitude a double rounds to infinity from when
  /// converted to float (FLT_MAX plus half its last unit).
  const double kFloatOverflow = 0x1.ffffffp127;

  /// \brief The command fields, read by name, and where each goes.
  const char *const kCommandFields[] =
    {"ref_pos", "ref_vel", "gain_pos", "gain_vel"};

  /// \brief The output fields, in the order they are created; each is
  /// set by its number in this list.
  const char *kSensorFields[] =
    {"motor_pos", "motor_vel", "motor_torque", "joint_pos", "joint_vel",
     "contact", "IMU_linacc", "IMU_angvel"};
  constexpr int kSensorFieldCount =
    static_cast<int>(sizeof(kSensorFields) / sizeof(kSensorFields[0]));

  float *CommandArray(zv_command_t &_cmd, int _field)
  {
    switch (_field)
    {
      case 0: return _cmd.ref_pos;
      case 1: return _cmd.ref_vel;
      case 2: return _cmd.gain_pos;
      default: return _cmd.gain_vel;
    }
  }

  /// \brief Copy one command field of the input structure into _to, after
  /// checking that it exists, is a real double row or column vector and
  /// has at most 32 entries. Raises a MATLAB error otherwise (does not
  /// return then). Entries the field does not supply stay as they are.
  void ReadField(const mxArray *_in, const char *_name, float *_to)
  {
    const mxArray *field = mxGetField(_in, 0, _name);
    if (!field)
      mexErrMsgIdAndTxt("zarvo:missingField",
        "Field '%s' is missing", _name);
    if (!mxIsDouble(field) || mxIsComplex(field) || mxIsSparse(field))
      mexErrMsgIdAndTxt("zarvo:notRealDouble",
        "Field '%s' must be a real double array", _name);

    const mwSize ndims = mxGetNumberOfDimensions(field);
    const mwSize *dims = mxGetDimensions(field);
    const size_t count = mxGetNumberOfElements(field);
    const bool vector = ndims == 2 && (dims[0] <= 1 || dims[1] <= 1);
    if (!vector)
    {
      if (ndims == 2)
        mexErrMsgIdAndTxt("zarvo:notVector",
          "Field '%s' must be a row or column vector, not a %dx%d array",
          _name, static_cast<int>(dims[0]), static_cast<int>(dims[1]));
      mexErrMsgIdAndTxt("zarvo:notVector",
        "Field '%s' must be a row or column vector, not a %d-dimensional "
        "array", _name, static_cast<int>(ndims));
    }
    if (count > ZV_CAPACITY)
      mexErrMsgIdAndTxt("zarvo:tooManyEntries",
        "Field '%s' has %d entries; at most %d are allowed", _name,
        static_cast<int>(count), ZV_CAPACITY);

    const double *values = mxGetDoubles(field);
    for (size_t i = 0; i < count; ++i)
    {
      // A NaN or an infinity would reach the control law as it is; entries
      // are named as MATLAB counts them, from 1.
      const double v = values[i];
      const int entry = static_cast<int>(i) + 1;
      if (std::isnan(v))
        mexErrMsgIdAndTxt("zarvo:notFinite",
          "Field '%s' entry %d is NaN", _name, entry);
      if (std::isinf(v))
        mexErrMsgIdAndTxt("zarvo:notFinite",
          "Field '%s' entry %d is %s", _name, entry, v > 0 ? "Inf" : "-Inf");
      if (std::fabs(v) >= kFloatOverflow)
        mexErrMsgIdAndTxt("zarvo:floatOverflow",
          "Field '%s' entry %d is %g, beyond the range of a float", _name,
          entry, v);
    }
    for (size_t i = 0; i < count; ++i)
      _to[i] = static_cast<float>(values[i]);
  }

  /// \brief A _rows x _cols double matrix whose entries the caller writes
  /// all of: not zeroed first.
  mxArray *Filled(const mwSize _rows, const mwSize _cols)
  {
    return mxCreateUninitNumericMatrix(_rows, _cols, mxDOUBLE_CLASS, mxREAL);
  }

  mxArray *Column(const float *_values)
  {
    mxArray *m = Filled(ZV_CAPACITY, 1);
    double *out = mxGetDoubles(m);
    for (int i = 0; i < ZV_CAPACITY; ++i)
      out[i] = _values[i];
    return m;
  }

  /// \brief A 32 x 3 matrix: row i holds unit i's x, y and z.
  mxArray *Units(const zv_vec3_t *_values)
  {
    mxArray *m = Filled(ZV_CAPACITY, 3);
    double *out = mxGetDoubles(m);
    for (int i = 0; i < ZV_CAPACITY; ++i)
    {
      out[i] = _values[i].x;
      out[ZV_CAPACITY + i] = _values[i].y;
      out[2 * ZV_CAPACITY + i] = _values[i].z;
    }
    return m;
  }
}

//////////////////////////////////////////////////
void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  if (nlhs > kMaxOutputs)
    mexErrMsgIdAndTxt("zarvo:tooManyOutputs",
      "Expects at most %d outputs: [sensor, status, why] = zv_update(cmd)",
      kMaxOutputs);
  if (nrhs != 1 || !mxIsStruct(prhs[0]))
    mexErrMsgIdAndTxt("zarvo:expectsStruct", "Expects struct");
  const mxArray *in = prhs[0];
  if (mxGetNumberOfFields(in) != 4)
    mexErrMsgIdAndTxt("zarvo:expectsFourFields", "Expects 4 fields");
  if (mxGetNumberOfElements(in) != 1)
  {
    const mwSize *dims = mxGetDimensions(in);
    mexErrMsgIdAndTxt("zarvo:structArray",
      "Expects a single struct, not a %dx%d struct array",
      static_cast<int>(dims[0]), static_cast<int>(dims[1]));
  }

  // Whatever the input or the reply does not supply is zero.
  zv_command_t cmd;
  zv_sensor_t sensor;
  std::memset(&cmd, 0, sizeof(cmd));
  std::memset(&sensor, 0, sizeof(sensor));
  for (int f = 0; f < 4; ++f)
    ReadField(in, kCommandFields[f], CommandArray(cmd, f));

  double status = 0.0;
  if (zv_update(kTarget, &cmd, &sensor) != 0)
  {
    mexPrintf("zv_update(): Request error.\n");
    // The outputs still come from the record: zeros, since a failed call
    // leaves it as it was.
    status = -1.0;
  }

  mxArray *out = mxCreateStructMatrix(1, 1, kSensorFieldCount, kSensorFields);
  mxSetFieldByNumber(out, 0, 0, Column(sensor.motor_pos));
  mxSetFieldByNumber(out, 0, 1, Column(sensor.motor_vel));
  mxSetFieldByNumber(out, 0, 2, Column(sensor.motor_torque));
  mxSetFieldByNumber(out, 0, 3, Column(sensor.joint_pos));
  mxSetFieldByNumber(out, 0, 4, Column(sensor.joint_vel));
  mxSetFieldByNumber(out, 0, 5, Column(sensor.contact));
  mxSetFieldByNumber(out, 0, 6, Units(sensor.IMU_linacc));
  mxSetFieldByNumber(out, 0, 7, Units(sensor.IMU_angvel));

  plhs[0] = out;
  // The output array only has room for what the caller asked for.
  if (nlhs > 1)
    plhs[1] = mxCreateDoubleScalar(status);
  if (nlhs > 2)
    plhs[2] = mxCreateString(zv_lastoutcometext());
}
