// MATLAB/Octave function zv_update: [sensor, status, why] = zv_update(cmd),
// as a MEX file (what MATLAB loads). Converts the command structure into a
// zv_command_t, makes one update call to target 2 and returns the readings
// as a structure of double arrays; every check on the input runs before
// anything is sent (plugin_core.hh, through the MEX layer mex_host.hh).
// Usage text: zv_update.m, beside the plug-in. Octave loads zv_update_oct.cc
// built as zv_update.oct instead.
#include "mex_host.hh"

//////////////////////////////////////////////////
void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  zvplugin::UpdateMex(nlhs, plhs, nrhs, prhs);
}
