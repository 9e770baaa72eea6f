// The client's target check and argument checks: what is refused before
// any transport exists. This program must never start the transport, so
// every check here also asserts that no node and no thread was created.
#include <dirent.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "zv_client.h"
#include "zv_client_private.hh"

extern "C" size_t zv_c_layout(int _which);

namespace
{
  /// \brief Threads of this process, from /proc/self/task.
  int ThreadCount()
  {
    int n = 0;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
      return -1;
    while (dirent *e = readdir(dir))
      if (e->d_name[0] != '.')
        ++n;
    closedir(dir);
    return n;
  }

  /// \brief No node, no transport thread: nothing was started.
  void ExpectNothingStarted()
  {
    EXPECT_FALSE(zv_nodecreated());
    EXPECT_EQ(1, ThreadCount());
  }

  struct Operation
  {
    const char *name;
    std::function<int(int)> call;
    /// \brief Whether the call writes a record that must stay untouched.
    bool writes;
  };

  zv_command_t gCmd;
  zv_sensor_t gSensor;
  zv_deviceinfo_t gInfo;

  const Operation kOperations[] =
  {
    {"zv_update", [](int _t) { return zv_update(_t, &gCmd, &gSensor); }, true},
    {"zv_getdeviceinfo", [](int _t) { return zv_getdeviceinfo(_t, &gInfo); },
     true},
    {"zv_checktarget", [](int _t) { return zv_checktarget(_t); }, false},
    {"zv_verifytarget", [](int _t) { return zv_verifytarget(_t); }, false},
  };
}

//////////////////////////////////////////////////
TEST(ClientLayout, CAndCxxAgree)
{
  const size_t cxx[] =
  {
    sizeof(zv_command_t), offsetof(zv_command_t, ref_pos),
    offsetof(zv_command_t, gain_vel), sizeof(zv_sensor_t),
    offsetof(zv_sensor_t, contact), offsetof(zv_sensor_t, IMU_angvel),
    sizeof(zv_deviceinfo_t), offsetof(zv_deviceinfo_t, limit),
  };
  const size_t expected[] = {520, 8, 392, 1536, 640, 1152, 272, 16};
  for (int i = 0; i < 8; ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i], cxx[i]);
    EXPECT_EQ(expected[i], zv_c_layout(i));
  }
}

//////////////////////////////////////////////////
class UnsupportedTarget : public ::testing::TestWithParam<int> {};

TEST_P(UnsupportedTarget, RefusedWithMessageAndNothingStarted)
{
  const int target = GetParam();
  const std::string message =
    "Unsupported target [" + std::to_string(target) + "].\n";
  for (const Operation &op : kOperations)
  {
    SCOPED_TRACE(op.name);
    std::memset(&gSensor, 0x5a, sizeof(gSensor));
    std::memset(&gInfo, 0x5a, sizeof(gInfo));
    zv_sensor_t sensorBefore = gSensor;
    zv_deviceinfo_t infoBefore = gInfo;

    testing::internal::CaptureStderr();
    int result = op.call(target);
    EXPECT_EQ(message, testing::internal::GetCapturedStderr());
    EXPECT_EQ(1, result);
    EXPECT_EQ(0, std::memcmp(&sensorBefore, &gSensor, sizeof(gSensor)));
    EXPECT_EQ(0, std::memcmp(&infoBefore, &gInfo, sizeof(gInfo)));
    ExpectNothingStarted();
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, UnsupportedTarget,
  ::testing::Values(4, -1, 5, 100, INT_MAX, INT_MIN));

//////////////////////////////////////////////////
TEST(SupportedTarget, CheckAndVerifyAreSilent)
{
  for (int target = 0; target < ZV_NTARGETS; ++target)
  {
    SCOPED_TRACE(target);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, zv_checktarget(target));
    EXPECT_EQ(0, zv_verifytarget(target));
    EXPECT_TRUE(zv_targetvalid(target));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
  }
  ExpectNothingStarted();
}

//////////////////////////////////////////////////
TEST(SupportedTarget, ServiceNames)
{
  const char *const names[] = {"kestal", "brune", "corvel", "pendra"};
  for (int target = 0; target < ZV_NTARGETS; ++target)
  {
    SCOPED_TRACE(target);
    EXPECT_EQ(std::string("/zarvo/") + names[target] + "/Update",
      zv_servicename(target, "/Update"));
    EXPECT_EQ(std::string("/zarvo/") + names[target] + "/GetDeviceInfo",
      zv_servicename(target, "/GetDeviceInfo"));
  }
}

//////////////////////////////////////////////////
TEST(NullRecords, RefusedBeforeAnyCall)
{
  struct Case { const char *name; std::function<int()> call; const char *err; };
  const Case cases[] =
  {
    {"update, no command", [] { return zv_update(2, nullptr, &gSensor); },
     "zv_update() error: NULL record.\n"},
    {"update, no sensor", [] { return zv_update(2, &gCmd, nullptr); },
     "zv_update() error: NULL record.\n"},
    {"device info", [] { return zv_getdeviceinfo(2, nullptr); },
     "zv_getdeviceinfo() error: NULL record.\n"},
    {"bad target first", [] { return zv_update(7, nullptr, nullptr); },
     "Unsupported target [7].\n"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, c.call());
    EXPECT_EQ(c.err, testing::internal::GetCapturedStderr());
  }
  ExpectNothingStarted();
}
