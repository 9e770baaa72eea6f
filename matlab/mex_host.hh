// The MEX API's conversion layer of the two plug-ins (MATLAB, and Octave's
// MEX interface): MEX arrays to and from the client records, around the
// host-independent core (plugin_core.hh).
#ifndef ZV_MATLAB_MEX_HOST_HH_
#define ZV_MATLAB_MEX_HOST_HH_

#include "mex.h"

namespace zvplugin
{
  /// \brief [sensor, status, why] = zv_update(cmd), with mexFunction's
  /// arguments. Raises a MATLAB error (does not return) for bad input.
  void UpdateMex(int _nlhs, mxArray *_plhs[], int _nrhs,
    const mxArray *_prhs[]);

  /// \brief [device, status, why] = zv_getdeviceinfo(), with
  /// mexFunction's arguments; inputs are ignored.
  void DeviceInfoMex(int _nlhs, mxArray *_plhs[], int _nrhs,
    const mxArray *_prhs[]);
}
#endif
