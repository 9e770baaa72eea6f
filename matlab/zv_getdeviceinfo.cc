// MATLAB/Octave function zv_getdeviceinfo: [device, status, why] =
// zv_getdeviceinfo(). Asks target 2 for its description and returns the
// counts and an njoint x 2 matrix of joint limits (minimum, maximum).
// Any inputs are ignored. Usage text: zv_getdeviceinfo.m, beside the
// plug-in. Errors carry an identifier "zarvo:...".
#include <algorithm>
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

  /// \brief Outputs the function returns: device, status, why.
  const int kMaxOutputs = 3;

  /// \brief The output fields, in the order they are created.
  const char *kDeviceFields[] =
    {"nmotor", "njoint", "ncontactsensor", "nIMU", "limit"};

  mxArray *Scalar(double _value)
  {
    mxArray *m = mxCreateDoubleMatrix(1, 1, mxREAL);
    *mxGetDoubles(m) = _value;
    return m;
  }
}

//////////////////////////////////////////////////
void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  (void)nrhs;
  (void)prhs;
  if (nlhs > kMaxOutputs)
    mexErrMsgIdAndTxt("zarvo:tooManyOutputs",
      "Expects at most %d outputs: [device, status, why] = "
      "zv_getdeviceinfo()", kMaxOutputs);

  // Zero-filled: limit pairs the reply lacks read as zeros, and a failed
  // call gives zero counts and an empty limit matrix.
  zv_deviceinfo_t info;
  std::memset(&info, 0, sizeof(info));

  mxArray *status = mxCreateDoubleMatrix(1, 1, mxREAL);
  if (zv_getdeviceinfo(kTarget, &info) != 0)
  {
    mexPrintf("zv_getdeviceinfo(): Request error.\n");
    *mxGetDoubles(status) = -1.0;
  }

  mxArray *out = mxCreateStructMatrix(1, 1, 5, kDeviceFields);
  // The record holds 32 pairs; a count outside 0..32 cannot size the
  // matrix from it.
  const int rows = std::clamp(static_cast<int>(info.njoint), 0, ZV_CAPACITY);
  mxArray *limit = mxCreateDoubleMatrix(rows, 2, mxREAL);
  double *pairs = mxGetDoubles(limit);
  for (int i = 0; i < rows; ++i)
  {
    pairs[i] = info.limit[i].minimum;
    pairs[rows + i] = info.limit[i].maximum;
  }
  mxSetField(out, 0, "nmotor", Scalar(info.nmotor));
  mxSetField(out, 0, "njoint", Scalar(info.njoint));
  mxSetField(out, 0, "ncontactsensor", Scalar(info.ncontactsensor));
  mxSetField(out, 0, "nIMU", Scalar(info.nIMU));
  mxSetField(out, 0, "limit", limit);

  if (nlhs > 1)
    plhs[1] = status;
  else
    mxDestroyArray(status);
  if (nlhs > 2)
    plhs[2] = mxCreateString(zv_lastoutcometext());
  plhs[0] = out;
}
