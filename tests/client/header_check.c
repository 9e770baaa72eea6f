/* Compiled as C: the client header must be valid C, and the record layout
 * a C compiler sees must be the one the C++ library was built with. */
#include <stddef.h>

#include "zv_client.h"

size_t zv_c_layout(int _which);

size_t zv_c_layout(int _which)
{
  switch (_which)
  {
    case 0: return sizeof(zv_command_t);
    case 1: return offsetof(zv_command_t, ref_pos);
    case 2: return offsetof(zv_command_t, gain_vel);
    case 3: return sizeof(zv_sensor_t);
    case 4: return offsetof(zv_sensor_t, contact);
    case 5: return offsetof(zv_sensor_t, IMU_angvel);
    case 6: return sizeof(zv_deviceinfo_t);
    case 7: return offsetof(zv_deviceinfo_t, limit);
    default: return 0;
  }
}
