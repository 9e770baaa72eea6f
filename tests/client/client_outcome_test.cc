// Why a call failed, as zv_lastoutcome / zv_lastoutcometext and the
// reason line on stderr tell it: one row per cause, with the exact text.
// Refused inputs never reach the device.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/process_utils.hh"
#include "ostrand/transport/Node.hh"
#include "zv_client.h"

#include "client/ResponderModes.hh"

namespace
{
  using zarvo::comm::msgs::zvCommand;
  using zarvo::comm::msgs::zvDevice;
  using zarvo::comm::msgs::zvSensor;

  /// \brief Set in the child that runs with an OST_IP it cannot use.
  const char *const kChildVariable = "ZV_OUTCOME_TEST_CHILD";

  zv_command_t Zero()
  {
    zv_command_t c;
    std::memset(&c, 0, sizeof(c));
    return c;
  }

  /// \brief zv_test_responder for one target in a child process.
  class Responder
  {
    public: Responder(const char *_mode, const char *_target)
      : process({ZV_TEST_RESPONDER, "--mode", _mode, "--target", _target},
          Options())
    {
    }

    public: ~Responder()
    {
      this->process.Kill(SIGTERM);
      if (this->process.Wait(std::chrono::seconds(10)) == -1)
      {
        this->process.Kill(SIGKILL);
        this->process.WaitBlocking();
      }
    }

    public: bool WaitReady()
    {
      return !this->process.WaitForLine([](const std::string &_l)
        { return _l == "ready"; }, std::chrono::seconds(10), true).empty();
    }

    private: static ostrand::testing::ChildOptions Options()
    {
      ostrand::testing::ChildOptions o;
      o.stdinPipe = false;
      o.stderrPipe = false;
      return o;
    }

    private: ostrand::testing::ChildProcess process;
  };

  /// \brief The last call's outcome, code and text.
  void ExpectOutcome(zv_outcome_t _code, const std::string &_text)
  {
    EXPECT_EQ(_code, zv_lastoutcome());
    EXPECT_EQ(_text, zv_lastoutcometext());
  }

  /// \brief Call until the first call that does not find "no device",
  /// at most _attempts times; returns its result.
  int UntilFound(const std::function<int()> &_call, int _attempts)
  {
    int result = 1;
    for (int i = 0; i < _attempts; ++i)
    {
      result = _call();
      if (zv_lastoutcome() != ZV_NO_DEVICE)
        break;
    }
    return result;
  }

  struct BadValue
  {
    const char *field;
    int entry;
    float value;
    const char *text;
  };

  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();

  const BadValue kBadValues[] =
  {
    {"ref_pos", 0, kNaN, "ref_pos[0] is NaN; a command holds finite values only"},
    {"ref_vel", 31, kInf, "ref_vel[31] is Inf; a command holds finite values only"},
    {"gain_pos", 7, -kInf, "gain_pos[7] is -Inf; a command holds finite values only"},
    {"gain_vel", 12, -kNaN, "gain_vel[12] is NaN; a command holds finite values only"},
  };

  float *Field(zv_command_t &_c, const std::string &_name)
  {
    if (_name == "ref_pos") return _c.ref_pos;
    if (_name == "ref_vel") return _c.ref_vel;
    if (_name == "gain_pos") return _c.gain_pos;
    return _c.gain_vel;
  }

  /// \brief An echo device in this process for corvel.
  class ClientOutcome : public ::testing::Test
  {
    protected: void SetUp() override
    {
      if (std::getenv(kChildVariable))
        GTEST_SKIP() << "the child runs the transport case only";
      this->node = std::make_unique<ostrand::transport::Node>();
      zvtest::ScriptedDevice *d = &this->device;
      ASSERT_TRUE((this->node->AdvertiseSrv<zvCommand, zvSensor>(
        "/zarvo/corvel/Update",
        [d](const std::string &, const zvCommand &_req, zvSensor &_rep,
            bool &_result) { d->Update(_req, _rep, _result); })));
    }

    protected: zvtest::ScriptedDevice device{zvtest::Mode::Echo};
    protected: std::unique_ptr<ostrand::transport::Node> node;
  };
}

//////////////////////////////////////////////////
TEST_F(ClientOutcome, InvalidInputRefusedBeforeSending)
{
  zv_sensor_t sensor;
  for (const BadValue &b : kBadValues)
  {
    SCOPED_TRACE(b.text);
    zv_command_t cmd = Zero();
    Field(cmd, b.field)[b.entry] = b.value;
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, zv_update(2, &cmd, &sensor));
    EXPECT_EQ(std::string("zv_update() error: ") + b.text + ".\n",
      testing::internal::GetCapturedStderr());
    ExpectOutcome(ZV_INVALID_INPUT, b.text);
  }
  // The largest float is a value like any other.
  zv_command_t big = Zero();
  big.gain_pos[3] = std::numeric_limits<float>::max();
  EXPECT_EQ(0, zv_update(2, &big, &sensor));
  ExpectOutcome(ZV_OK, "");
  EXPECT_EQ(1, this->device.Updates());

  const zv_command_t cmd = Zero();
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, zv_update(9, &cmd, &sensor));
  EXPECT_EQ("Unsupported target [9].\n",
    testing::internal::GetCapturedStderr());
  ExpectOutcome(ZV_INVALID_INPUT, "unsupported target 9");
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, zv_update(2, &cmd, nullptr));
  EXPECT_EQ("zv_update() error: NULL record.\n",
    testing::internal::GetCapturedStderr());
  ExpectOutcome(ZV_INVALID_INPUT, "NULL record");
  EXPECT_EQ(1, this->device.Updates());
}

//////////////////////////////////////////////////
TEST_F(ClientOutcome, EachFailureToldApart)
{
  // A device per cause, each under a target of its own: kestal has none,
  // brune is slow, pendra answers garbage; corvel refuses nothing (echo)
  // in this process, and a refusing one is corvel's GetDeviceInfo below.
  Responder slow("slow", "brune");
  Responder garbage("garbage", "pendra");
  ASSERT_TRUE(slow.WaitReady());
  ASSERT_TRUE(garbage.WaitReady());
  zvtest::ScriptedDevice refusing(zvtest::Mode::False);
  ASSERT_TRUE((this->node->AdvertiseSrv<zvDevice, zvDevice>(
    "/zarvo/corvel/GetDeviceInfo",
    [&refusing](const std::string &, const zvDevice &, zvDevice &_rep,
                bool &_result) { refusing.Describe(_rep, _result); })));

  const zv_command_t cmd = Zero();
  zv_sensor_t sensor;
  zv_deviceinfo_t info;
  struct Row
  {
    const char *name;
    std::function<int()> call;
    zv_outcome_t code;
    const char *err;
    const char *text;
  };
  const Row rows[] =
  {
    {"no device", [&] { return zv_update(0, &cmd, &sensor); }, ZV_NO_DEVICE,
     "zv_update() Service call timed out.\n",
     "no device offering /zarvo/kestal/Update was found within 1000 ms"},
    {"known but silent", [&] { return UntilFound(
       [&] { return zv_update(1, &cmd, &sensor); }, 10); },
     ZV_DEVICE_SILENT, "zv_update() Service call timed out.\n",
     "the device offering /zarvo/brune/Update is known but did not answer "
     "within 1000 ms; it may have applied the command"},
    {"refused", [&] { return zv_getdeviceinfo(2, &info); }, ZV_REFUSED,
     "zv_getdeviceinfo() Service call failed.\n",
     "the device refused the call (result false)"},
    {"unreadable reply (update)", [&] { return UntilFound(
       [&] { return zv_update(3, &cmd, &sensor); }, 10); },
     ZV_BAD_REPLY,
     "Node::Request() error: the response of [/zarvo/pendra/Update] does "
     "not parse as zarvo.comm.msgs.zvSensor\n"
     "zv_update() Service call failed.\n",
     "the reply of /zarvo/pendra/Update could not be read as "
     "zarvo.comm.msgs.zvSensor"},
    {"unreadable reply (device info)", [&] { return UntilFound(
       [&] { return zv_getdeviceinfo(3, &info); }, 10); },
     ZV_BAD_REPLY,
     "Node::Request() error: the response of [/zarvo/pendra/GetDeviceInfo] "
     "does not parse as zarvo.comm.msgs.zvDevice\n"
     "zv_getdeviceinfo() Service call failed.\n",
     "the reply of /zarvo/pendra/GetDeviceInfo could not be read as "
     "zarvo.comm.msgs.zvDevice"},
    {"success clears it", [&] { return zv_update(2, &cmd, &sensor); }, ZV_OK,
     "", ""},
  };
  for (const Row &r : rows)
  {
    SCOPED_TRACE(r.name);
    testing::internal::CaptureStderr();
    const int result = r.call();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.code == ZV_OK ? 0 : 1, result);
    ExpectOutcome(r.code, r.text);
    // The discovery rounds of UntilFound may have printed time-outs
    // first: the last call's lines end the output.
    const char *op = r.name[0] == 'r' || std::strstr(r.name, "device info")
      ? "zv_getdeviceinfo()" : "zv_update()";
    const std::string tail = r.code == ZV_OK ? std::string() :
      std::string(r.err) + op + " reason: " + r.text + "\n";
    ASSERT_GE(err.size(), tail.size()) << err;
    EXPECT_EQ(tail, err.substr(err.size() - tail.size()));
  }
}

//////////////////////////////////////////////////
TEST(ClientOutcomeTransport, NamesOstIpAndTheHostAddresses)
{
  if (!std::getenv(kChildVariable))
  {
    // The transport starts once per process: run this case in a child
    // whose OST_IP is not an address of this host (a documentation
    // address; nothing is sent to it).
    char self[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    ostrand::testing::ChildOptions o;
    o.stdinPipe = false;
    o.env = {std::string(kChildVariable) + "=1", "OST_IP=198.51.100.7"};
    ostrand::testing::ChildProcess child({self,
      "--gtest_filter=ClientOutcomeTransport.*"}, o);
    EXPECT_EQ(0, child.Wait(std::chrono::seconds(60)))
      << child.Out() << child.Err();
    return;
  }
  const zv_command_t cmd = Zero();
  zv_sensor_t sensor;
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, zv_update(2, &cmd, &sensor));
  const std::string err = testing::internal::GetCapturedStderr();
  // The network namespace of the test has loopback only.
  const std::string text = "the transport did not start: OST_IP is set to "
    "198.51.100.7, which it cannot use (is it an address of this host? this "
    "host has 127.0.0.1)";
  ExpectOutcome(ZV_NO_TRANSPORT, text);
  const std::string tail = "zv_update() Service call timed out.\n"
    "zv_update() reason: " + text + "\n";
  ASSERT_GE(err.size(), tail.size()) << err;
  EXPECT_EQ(tail, err.substr(err.size() - tail.size()));
}
