// The client against a scripted device in another process: the same
// copies as in-process, this time through discovery and the sockets.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zv_client.h"

extern char **environ;

namespace
{
  /// \brief zv_test_responder in a child process; stopped on destruction.
  class Responder
  {
    public: explicit Responder(const char *_mode)
    {
      int fds[2];
      if (pipe(fds) != 0)
        return;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, fds[0]);
      const char *argv[] = {ZV_TEST_RESPONDER, "--mode", _mode, nullptr};
      if (posix_spawn(&this->pid, ZV_TEST_RESPONDER, &actions, nullptr,
            const_cast<char **>(argv), environ) != 0)
        this->pid = -1;
      posix_spawn_file_actions_destroy(&actions);
      close(fds[1]);
      this->out = fds[0];
    }

    public: ~Responder()
    {
      if (this->pid > 0)
      {
        kill(this->pid, SIGTERM);
        // Bounded: a responder stuck in its teardown is killed.
        const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(this->pid, nullptr, WNOHANG) == 0)
        {
          if (std::chrono::steady_clock::now() > deadline)
          {
            kill(this->pid, SIGKILL);
            waitpid(this->pid, nullptr, 0);
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      if (this->out >= 0)
        close(this->out);
    }

    /// \brief Wait for the "ready" line, at most _seconds.
    public: bool WaitReady(int _seconds)
    {
      std::string seen;
      const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(_seconds);
      while (seen.find("ready\n") == std::string::npos)
      {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
          return false;
        pollfd p{this->out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
          return false;
        char buf[64];
        ssize_t n = read(this->out, buf, sizeof(buf));
        if (n <= 0)
          return false;
        seen.append(buf, static_cast<size_t>(n));
      }
      return true;
    }

    private: pid_t pid = -1;
    private: int out = -1;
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
    if (err != "zv_update() Service call timed out.\n")
      break;
  }
  EXPECT_EQ("zv_update() Service call failed.\n", err);
  EXPECT_EQ(0, std::memcmp(&before, &sensor, sizeof(sensor)));
}
