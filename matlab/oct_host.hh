// Octave's own conversion layer of the two plug-ins (.oct files): Octave
// values to and from the client records, around the host-independent core
// (plugin_core.hh). Cheaper per call than Octave's MEX emulation, which
// copies every array it hands over.
#ifndef ZV_MATLAB_OCT_HOST_HH_
#define ZV_MATLAB_OCT_HOST_HH_

#include <octave/oct.h>

namespace zvplugin
{
  /// \brief [sensor, status, why] = zv_update(cmd). Raises an Octave error
  /// (an exception) for bad input, its message prefixed "zv_update: " as
  /// Octave prefixes a MEX file's.
  octave_value_list UpdateOct(const octave_value_list &_args, int _nargout);

  /// \brief [device, status, why] = zv_getdeviceinfo(); inputs are
  /// ignored.
  octave_value_list DeviceInfoOct(const octave_value_list &_args,
    int _nargout);
}
#endif
