// A C client that does nothing, for the floor of the Octave plug-in's cost:
// linked into a copy of the zv_update plug-in (matlab/zv_update.cc as it
// is, with its core and its host layer) instead of libzarvo.so, it leaves the plug-in its checks of the input,
// its output structure and the host's MEX call, and nothing else. The
// readings stay as the plug-in cleared them.
#include "zv_client.h"

extern "C" int zv_update(int, const zv_command_t *, zv_sensor_t *)
{
  return 0;
}

extern "C" const char *zv_lastoutcometext(void)
{
  return "";
}

extern "C" int zv_getdeviceinfo(int, zv_deviceinfo_t *)
{
  return 0;
}
