// Octave function zv_getdeviceinfo as an .oct file (Octave's own
// interface): the same function as zv_getdeviceinfo.cc's MEX file, through
// oct_host.hh. Usage text: zv_getdeviceinfo.m, beside it.
#include "oct_host.hh"

DEFUN_DLD(zv_getdeviceinfo, args, nargout,
  "[device, status, why] = zv_getdeviceinfo(): see zv_getdeviceinfo.m")
{
  return zvplugin::DeviceInfoOct(args, nargout);
}
