#include "mex_host.hh"

#include <cstring>

#include "plugin_core.hh"

// Written for the typed, interleaved-complex MEX API (MATLAB R2018a and
// later: mxGetDoubles). The MATLAB build selects it, the Octave build asks
// for the same accessors with MX_HAS_INTERLEAVED_COMPLEX.
#if !defined(MX_HAS_INTERLEAVED_COMPLEX) || !MX_HAS_INTERLEAVED_COMPLEX
#error "build with the interleaved-complex MEX API (MATLAB: -R2018a; Octave: -DMX_HAS_INTERLEAVED_COMPLEX=1)"
#endif

// Errors are raised with mexErrMsgIdAndTxt, which does not return; nothing
// that needs a destructor lives in these frames when it is called.
namespace zvplugin
{
  namespace
  {
    [[noreturn]] void Raise(const Failure &_failure)
    {
      mexErrMsgIdAndTxt(_failure.id, "%s", _failure.text);
      // mexErrMsgIdAndTxt does not return.
      for (;;)
      {
      }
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

    mxArray *Scalar(double _value)
    {
      mxArray *m = mxCreateDoubleMatrix(1, 1, mxREAL);
      *mxGetDoubles(m) = _value;
      return m;
    }
  }

  //////////////////////////////////////////////////
  void UpdateMex(int _nlhs, mxArray *_plhs[], int _nrhs,
    const mxArray *_prhs[])
  {
    Failure failure;
    if (!CheckUpdateOutputs(_nlhs, failure))
      Raise(failure);

    // The structure as the core sees it. Only unknown names are ever
    // reported, so the first kNamed of them serve.
    constexpr int kNamed = 16;
    StructView in;
    const char *names[kNamed] = {nullptr};
    const mxArray *arg = _nrhs >= 1 ? _prhs[0] : nullptr;
    in.isStruct = arg && mxIsStruct(arg);
    if (in.isStruct)
    {
      in.fields = mxGetNumberOfFields(arg);
      in.named = in.fields < kNamed ? in.fields : kNamed;
      for (int i = 0; i < in.named; ++i)
        names[i] = mxGetFieldNameByNumber(arg, i);
      in.names = names;
      in.numel = mxGetNumberOfElements(arg);
      const mwSize *dims = mxGetDimensions(arg);
      in.rows = dims[0];
      in.cols = dims[1];
    }
    if (!CheckCommand(_nrhs, in, failure))
      Raise(failure);

    // Whatever the input or the reply does not supply is zero.
    zv_command_t cmd;
    zv_sensor_t sensor;
    std::memset(&cmd, 0, sizeof(cmd));
    std::memset(&sensor, 0, sizeof(sensor));
    for (int f = 0; f < 4; ++f)
    {
      const mxArray *field = mxGetField(arg, 0, kCommandFields[f]);
      FieldView value;
      value.present = field != nullptr;
      if (field)
      {
        value.realDouble = mxIsDouble(field) && !mxIsComplex(field) &&
          !mxIsSparse(field);
        value.ndims = mxGetNumberOfDimensions(field);
        const mwSize *dims = mxGetDimensions(field);
        value.rows = dims[0];
        value.cols = dims[1];
        value.count = mxGetNumberOfElements(field);
        value.values = value.realDouble ? mxGetDoubles(field) : nullptr;
      }
      if (!ReadCommandField(in, f, value, cmd, failure))
        Raise(failure);
    }

    const double status = CallUpdate(cmd, sensor);
    if (status != 0)
    {
      // The outputs still come from the record: zeros, since a failed
      // call leaves it as it was.
      mexPrintf("%s", kUpdateRequestError);
    }

    mxArray *out = mxCreateStructMatrix(1, 1, kSensorFieldCount,
      const_cast<const char **>(kSensorFields));
    mxSetFieldByNumber(out, 0, 0, Column(sensor.motor_pos));
    mxSetFieldByNumber(out, 0, 1, Column(sensor.motor_vel));
    mxSetFieldByNumber(out, 0, 2, Column(sensor.motor_torque));
    mxSetFieldByNumber(out, 0, 3, Column(sensor.joint_pos));
    mxSetFieldByNumber(out, 0, 4, Column(sensor.joint_vel));
    mxSetFieldByNumber(out, 0, 5, Column(sensor.contact));
    mxSetFieldByNumber(out, 0, 6, Units(sensor.IMU_linacc));
    mxSetFieldByNumber(out, 0, 7, Units(sensor.IMU_angvel));

    _plhs[0] = out;
    // The output array only has room for what the caller asked for.
    if (_nlhs > 1)
      _plhs[1] = mxCreateDoubleScalar(status);
    if (_nlhs > 2)
      _plhs[2] = mxCreateString(Why());
  }

  //////////////////////////////////////////////////
  void DeviceInfoMex(int _nlhs, mxArray *_plhs[], int, const mxArray *[])
  {
    Failure failure;
    if (!CheckDeviceOutputs(_nlhs, failure))
      Raise(failure);

    // Zero-filled: limit pairs the reply lacks read as zeros, and a failed
    // call gives zero counts and an empty limit matrix.
    zv_deviceinfo_t info;
    std::memset(&info, 0, sizeof(info));
    const double status = CallDeviceInfo(info);
    if (status != 0)
      mexPrintf("%s", kDeviceRequestError);

    mxArray *out = mxCreateStructMatrix(1, 1, kDeviceFieldCount,
      const_cast<const char **>(kDeviceFields));
    const int rows = LimitRows(info);
    mxArray *limit = mxCreateDoubleMatrix(rows, 2, mxREAL);
    double *pairs = mxGetDoubles(limit);
    for (int i = 0; i < rows; ++i)
    {
      pairs[i] = info.limit[i].minimum;
      pairs[rows + i] = info.limit[i].maximum;
    }
    mxSetFieldByNumber(out, 0, 0, Scalar(info.nmotor));
    mxSetFieldByNumber(out, 0, 1, Scalar(info.njoint));
    mxSetFieldByNumber(out, 0, 2, Scalar(info.ncontactsensor));
    mxSetFieldByNumber(out, 0, 3, Scalar(info.nIMU));
    mxSetFieldByNumber(out, 0, 4, limit);

    _plhs[0] = out;
    if (_nlhs > 1)
      _plhs[1] = Scalar(status);
    if (_nlhs > 2)
      _plhs[2] = mxCreateString(Why());
  }
}
