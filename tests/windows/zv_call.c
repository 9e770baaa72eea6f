/* zv_call: the device client called from C, one operation per run, for the
 * checks across platforms (a Linux client against a Windows device). Plain
 * C on purpose: it uses zv_client.h as a C program would.
 *
 *   zv_call info TARGET
 *       prints "nmotor N njoint N ncontactsensor N nIMU N", then one line
 *       "limit I MIN MAX" per joint
 *   zv_call update TARGET POS CALLS
 *       sends CALLS commands (every motor towards POS rad, gains 50 and 2)
 *       and prints, after the last, "motor_pos P", "contact C" (sensor 0)
 *       and "imu_z Z" (unit 0)
 *
 * The exit status is the client's result of the last call (0 success, 1
 * failure), 2 for a bad command line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zv_client.h"

static int usage(void)
{
  fprintf(stderr, "usage: zv_call info TARGET | zv_call update TARGET POS CALLS\n");
  return 2;
}

int main(int argc, char **argv)
{
  if (argc < 3)
    return usage();
  const int target = atoi(argv[2]);
  if (strcmp(argv[1], "info") == 0 && argc == 3)
  {
    zv_deviceinfo_t info;
    memset(&info, 0, sizeof(info));
    const int rc = zv_getdeviceinfo(target, &info);
    if (rc != 0)
      return rc;
    printf("nmotor %d njoint %d ncontactsensor %d nIMU %d\n", (int)info.nmotor,
      (int)info.njoint, (int)info.ncontactsensor, (int)info.nIMU);
    for (int i = 0; i < info.njoint && i < ZV_CAPACITY; ++i)
      printf("limit %d %.2f %.2f\n", i, info.limit[i].minimum,
        info.limit[i].maximum);
    return 0;
  }
  if (strcmp(argv[1], "update") == 0 && argc == 5)
  {
    zv_command_t cmd;
    zv_sensor_t sensor;
    memset(&cmd, 0, sizeof(cmd));
    memset(&sensor, 0, sizeof(sensor));
    const float pos = (float)atof(argv[3]);
    const int calls = atoi(argv[4]);
    for (int i = 0; i < ZV_CAPACITY; ++i)
    {
      cmd.ref_pos[i] = pos;
      cmd.gain_pos[i] = 50.0f;
      cmd.gain_vel[i] = 2.0f;
    }
    int rc = 0;
    for (int k = 0; k < calls; ++k)
      rc = zv_update(target, &cmd, &sensor);
    if (rc != 0)
      return rc;
    printf("motor_pos %.3f\ncontact %.3f\nimu_z %.3f\n", sensor.motor_pos[0],
      sensor.contact[0], sensor.IMU_linacc[0].z);
    return 0;
  }
  return usage();
}
