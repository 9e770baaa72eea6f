// The client against a scripted device in another process: the same
// copies as in-process, this time through discovery and the sockets.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_utils.hh"
#include "zv_client.h"

namespace
{
  /// \brief zv_test_responder in a child process; stopped on destruction.
  /// It shares the test's stdin and stderr.
  class Responder
  {
    public: explicit Responder(const char *_mode)
      : process({ZV_TEST_RESPONDER, "--mode", _mode}, Options())
    {
    }

    public: ~Responder()
    {
      if (this->process.Pid() > 0)
      {
        this->process.Kill(SIGTERM);
        // Bounded: a responder stuck in its teardown is killed.
        if (this->process.Wait(std::chrono::seconds(10)) == -1)
        {
          this->process.Kill(SIGKILL);
          this->process.WaitBlocking();
        }
      }
    }

    /// \brief Wait for the "ready" line, at most _seconds.
    public: bool WaitReady(int _seconds)
    {
      const std::string ready = "ready";
      return !this->process.WaitForLine([&](const std::string &_line)
        {
          return _line.size() >= ready.size() &&
            _line.compare(_line.size() - ready.size(), ready.size(),
              ready) == 0;
        }, std::chrono::seconds(_seconds), true).empty();
    }

    private: static ostrand::testing::ChildOptions Options()
    {
      ostrand::testing::ChildOptions options;
      options.stdinPipe = false;
      options.stderrPipe = false;
      return options;
    }

    private: ostrand::testing::ChildProcess process;
  };

  /// \brief Call until the device answers (discovery may take the first
  /// call), at most _attempts times. Returns the last result.
  template<typename F> int UntilAnswered(F _call, int _attempts)
  {
    int result = 1;
    for (int i = 0; i < _attempts && result != 0; ++i)
      result = _call();
    return result;
  }
}

//////////////////////////////////////////////////
TEST(ClientProcess, FiveMotorReplyAcrossProcesses)
{
  Responder responder("five");
  ASSERT_TRUE(responder.WaitReady(10));

  zv_command_t cmd;
  std::memset(&cmd, 0, sizeof(cmd));
  zv_sensor_t sensor;
  for (int i = 0; i < 32; ++i)
    sensor.motor_pos[i] = sensor.motor_vel[i] = sensor.motor_torque[i] = -5;
  ASSERT_EQ(0, UntilAnswered([&] { return zv_update(2, &cmd, &sensor); }, 5));

  for (int i = 0; i < 32; ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(i < 5 ? 1.0f + i : -5.0f, sensor.motor_pos[i]);
    EXPECT_EQ(i < 5 ? 11.0f + i : -5.0f, sensor.motor_vel[i]);
    EXPECT_EQ(i < 5 ? 21.0f + i : -5.0f, sensor.motor_torque[i]);
  }

  zv_deviceinfo_t info;
  std::memset(&info, 0, sizeof(info));
  ASSERT_EQ(0, UntilAnswered([&] { return zv_getdeviceinfo(2, &info); }, 5));
  EXPECT_EQ(3, info.nmotor);
  EXPECT_EQ(3, info.njoint);
  EXPECT_EQ(1, info.ncontactsensor);
  EXPECT_EQ(1, info.nIMU);
  for (int i = 0; i < 3; ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(-1.0f - i, info.limit[i].minimum);
    EXPECT_EQ(1.0f + i, info.limit[i].maximum);
  }
}

//////////////////////////////////////////////////
TEST(ClientProcess, ResultFalseAcrossProcesses)
{
  Responder responder("false");
  ASSERT_TRUE(responder.WaitReady(10));

  zv_command_t cmd;
  std::memset(&cmd, 0, sizeof(cmd));
  zv_sensor_t sensor;
  std::memset(&sensor, 0x33, sizeof(sensor));
  const zv_sensor_t before = sensor;

  // Until the device is found the calls time out; then it says false.
  std::string err;
  for (int i = 0; i < 5; ++i)
  {
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, zv_update(2, &cmd, &sensor));
    err = testing::internal::GetCapturedStderr();
    if (err.rfind("zv_update() Service call timed out.\n", 0) != 0)
      break;
  }
  EXPECT_EQ("zv_update() Service call failed.\n"
    "zv_update() reason: the device refused the call (result false)\n", err);
  EXPECT_EQ(0, std::memcmp(&before, &sensor, sizeof(sensor)));
}

//////////////////////////////////////////////////
TEST(ClientProcess, TwoDevicesOnOneTargetWarnOnce)
{
  // Echo counts its requests in contact(1); five answers five motors.
  Responder echo("echo");
  Responder five("five");
  ASSERT_TRUE(echo.WaitReady(10));
  ASSERT_TRUE(five.WaitReady(10));

  zv_command_t cmd;
  std::memset(&cmd, 0, sizeof(cmd));
  zv_sensor_t sensor;
  const std::string warning = "Warning: service [/zarvo/corvel/Update] is "
    "offered by two processes: ";
  auto count = [&](const std::string &_text)
  {
    int n = 0;
    for (auto at = _text.find(warning); at != std::string::npos;
         at = _text.find(warning, at + 1))
      ++n;
    return n;
  };

  // Calls until both are known (the warning), then some more: one line in
  // all, and every call answered by the same device.
  std::string err;
  testing::internal::CaptureStderr();
  const auto deadline = std::chrono::steady_clock::now() +
    std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline)
  {
    const int result = zv_update(2, &cmd, &sensor);
    (void)result;
    const std::string sofar = testing::internal::GetCapturedStderr();
    err += sofar;
    testing::internal::CaptureStderr();
    if (count(err) > 0)
      break;
  }
  std::vector<float> firsts;
  for (int i = 0; i < 5; ++i)
  {
    EXPECT_EQ(0, zv_update(2, &cmd, &sensor));
    firsts.push_back(sensor.motor_pos[4]);
  }
  err += testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, count(err)) << err;
  // Which device is used stays the same from call to call.
  for (float f : firsts)
    EXPECT_EQ(firsts.front(), f);
  const auto line = err.substr(err.find(warning));
  EXPECT_NE(std::string::npos, line.find(" (used) and process "));
  EXPECT_NE(std::string::npos, line.find(" (not used)\n"));
}

//////////////////////////////////////////////////
// A client's first command to a device, sent before it knows its round
// trip, may take far longer than the link's round trip (the connections are
// set up on the way). That time is not the round trip it reports with its
// next commands: a device would refuse them as late.
TEST(ClientProcess, SetUpTimeIsNotReportedAsTheRoundTrip)
{
  // Target 3, which no other test of this program calls: its round trips
  // are this test's own.
  ostrand::testing::ChildProcess responder(
    {ZV_TEST_RESPONDER, "--mode", "setup", "--target", "pendra"}, [] {
      ostrand::testing::ChildOptions options;
      options.stdinPipe = false;
      options.stderrPipe = false;
      return options;
    }());
  ASSERT_NE("", responder.WaitForLine([](const std::string &_line)
    { return _line == "ready"; }, std::chrono::seconds(10), true));
  // The connections both ways are up before the first Update.
  zv_deviceinfo_t info;
  ASSERT_EQ(0, UntilAnswered([&] { return zv_getdeviceinfo(3, &info); }, 5));

  zv_command_t cmd;
  std::memset(&cmd, 0, sizeof(cmd));
  zv_sensor_t sensor;
  std::memset(&sensor, 0, sizeof(sensor));
  // Answered false after 500 ms, then sent again and not answered in time.
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, zv_update(3, &cmd, &sensor));
  testing::internal::GetCapturedStderr();
  sensor.joint_vel[0] = -1;
  EXPECT_EQ(0, zv_update(3, &cmd, &sensor));
  // 0: no round trip known yet; not the 500 ms the first exchange took.
  EXPECT_EQ(0.0f, sensor.joint_vel[0]);
  responder.Kill(SIGTERM);
  responder.Wait(std::chrono::seconds(10));
}
