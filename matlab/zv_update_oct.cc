// Octave function zv_update as an .oct file (Octave's own interface): the
// same function as zv_update.cc's MEX file, through oct_host.hh. Usage
// text: zv_update.m, beside it.
#include "oct_host.hh"

DEFUN_DLD(zv_update, args, nargout,
  "[sensor, status, why] = zv_update(cmd): see zv_update.m")
{
  return zvplugin::UpdateOct(args, nargout);
}
