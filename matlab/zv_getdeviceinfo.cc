// MATLAB/Octave function zv_getdeviceinfo: [device, status, why] =
// zv_getdeviceinfo(), as a MEX file (what MATLAB loads). Asks target 2 for
// its description and returns the counts and an njoint x 2 matrix of joint
// limits (minimum, maximum); any inputs are ignored (plugin_core.hh,
// through the MEX layer mex_host.hh). Usage text: zv_getdeviceinfo.m,
// beside the plug-in. Octave loads zv_getdeviceinfo_oct.cc built as
// zv_getdeviceinfo.oct instead.
#include "mex_host.hh"

//////////////////////////////////////////////////
void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  zvplugin::DeviceInfoMex(nlhs, plhs, nrhs, prhs);
}
