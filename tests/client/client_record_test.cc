// Recording the calls of the device client: every zv_update and
// zv_getdeviceinfo call in the file with its command, reply, times, outcome
// and reason, exactly as the caller was told; the bounded queue's drops
// counted and said at stop; OST_RECORD for a program that never asks.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_utils.hh"
#include "Mcap.hh"
#include "ostrand/transport/Node.hh"
#include "zv_client.h"
#include "zv_recorder.hh"
#include "zvRecord.pb.h"

#include "client/ResponderModes.hh"

namespace
{
  using zarvo::comm::msgs::zvCommand;
  using zarvo::comm::msgs::zvDevice;
  using zarvo::comm::msgs::zvDeviceInfoCall;
  using zarvo::comm::msgs::zvSensor;
  using zarvo::comm::msgs::zvUpdateCall;

  /// \brief Set in the child that records through OST_RECORD.
  const char *const kChildVariable = "ZV_RECORD_TEST_CHILD";

  zv_command_t Command(float _base)
  {
    zv_command_t c;
    std::memset(&c, 0, sizeof(c));
    for (int i = 0; i < ZV_CAPACITY; ++i)
    {
      c.ref_pos[i] = _base + i;
      c.ref_vel[i] = _base - i;
      c.gain_pos[i] = 50;
      c.gain_vel[i] = 2;
    }
    return c;
  }

  /// \brief Every call message of a recording, in order, by service.
  struct Recording
  {
    std::vector<std::string> topics;
    std::vector<zvUpdateCall> updates;
    std::vector<zvDeviceInfoCall> infos;
    /// \brief For each message in file order: true for an update.
    std::vector<bool> order;
    bool cutOff = false;
  };

  Recording Read(const std::string &_path)
  {
    Recording r;
    zarvo::record::McapReader reader;
    std::string error;
    EXPECT_TRUE(reader.Open(_path, error)) << error;
    r.cutOff = reader.CutOff();
    EXPECT_TRUE(reader.ForEachMessage([&](const zarvo::record::MessageView &_m)
      {
        const auto &ch = reader.Channels().at(_m.channelId);
        const auto &schema = reader.Schemas().at(ch.schemaId);
        r.topics.push_back(ch.topic);
        if (schema.name == "zarvo.comm.msgs.zvUpdateCall")
        {
          r.updates.emplace_back();
          EXPECT_TRUE(r.updates.back().ParseFromArray(_m.data, static_cast<int>(_m.size)));
          EXPECT_EQ(static_cast<uint64_t>(r.updates.back().start_ns()), _m.logTime);
          r.order.push_back(true);
        }
        else
        {
          EXPECT_EQ("zarvo.comm.msgs.zvDeviceInfoCall", schema.name);
          r.infos.emplace_back();
          EXPECT_TRUE(r.infos.back().ParseFromArray(_m.data, static_cast<int>(_m.size)));
          r.order.push_back(false);
        }
        return true;
      }, error)) << error;
    return r;
  }

  /// \brief What the caller saw of one call.
  struct Seen
  {
    int target;
    int result;
    zv_outcome_t outcome;
    std::string reason;
    int64_t before;
    int64_t after;
  };

  /// \brief A temporary file name, removed at the end.
  struct TempPath
  {
    explicit TempPath(const std::string &_name)
      : path(testing::TempDir() + "client_record_" + _name + "_" +
          std::to_string(getpid()) + ".mcap") {}
    ~TempPath() { std::remove(this->path.c_str()); }
    std::string path;
  };

  /// \brief Devices in this process: corvel answers, pendra refuses;
  /// kestal has none.
  class ClientRecord : public ::testing::Test
  {
    protected: void SetUp() override
    {
      if (std::getenv(kChildVariable) &&
          std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) != "Child")
        GTEST_SKIP() << "the child runs its own case only";
      this->node = std::make_unique<ostrand::transport::Node>();
      Serve("corvel", &this->echo);
      Serve("pendra", &this->refusing);
    }

    protected: void TearDown() override
    {
      // The child leaves its recording to the exit.
      if (zv_record_active() && !std::getenv(kChildVariable))
        zv_record_stop(nullptr);
    }

    private: void Serve(const std::string &_target, zvtest::ScriptedDevice *_d)
    {
      ASSERT_TRUE((this->node->AdvertiseSrv<zvCommand, zvSensor>(
        "/zarvo/" + _target + "/Update",
        [_d](const std::string &, const zvCommand &_req, zvSensor &_rep,
            bool &_result) { _d->Update(_req, _rep, _result); })));
      ASSERT_TRUE((this->node->AdvertiseSrv<zvDevice, zvDevice>(
        "/zarvo/" + _target + "/GetDeviceInfo",
        [_d](const std::string &, const zvDevice &, zvDevice &_rep,
            bool &_result) { _d->Describe(_rep, _result); })));
    }

    protected: zvtest::ScriptedDevice echo{zvtest::Mode::Echo};
    protected: zvtest::ScriptedDevice refusing{zvtest::Mode::False};
    protected: std::unique_ptr<ostrand::transport::Node> node;
  };

  /// \brief One update call, with what the caller saw.
  Seen Update(int _target, const zv_command_t *_cmd, zv_sensor_t *_sensor)
  {
    Seen s;
    s.target = _target;
    s.before = zarvo::WallNowNs();
    s.result = zv_update(_target, _cmd, _sensor);
    s.after = zarvo::WallNowNs();
    s.outcome = zv_lastoutcome();
    s.reason = zv_lastoutcometext();
    return s;
  }

  Seen Info(int _target, zv_deviceinfo_t *_info)
  {
    Seen s;
    s.target = _target;
    s.before = zarvo::WallNowNs();
    s.result = zv_getdeviceinfo(_target, _info);
    s.after = zarvo::WallNowNs();
    s.outcome = zv_lastoutcome();
    s.reason = zv_lastoutcometext();
    return s;
  }

  template<typename Call> void ExpectCall(const Seen &_seen, const Call &_call)
  {
    EXPECT_EQ(_seen.target, _call.target());
    EXPECT_EQ(static_cast<int>(_seen.outcome), static_cast<int>(_call.outcome()));
    EXPECT_EQ(_seen.reason, _call.reason());
    EXPECT_LE(_seen.before, _call.start_ns());
    EXPECT_LE(_call.start_ns(), _call.end_ns());
    EXPECT_LE(_call.end_ns(), _seen.after);
  }

  void ExpectCommand(const zv_command_t &_want, const zvCommand &_got, bool _stamped)
  {
    ASSERT_EQ(ZV_CAPACITY, _got.ref_pos_size());
    ASSERT_EQ(ZV_CAPACITY, _got.gain_vel_size());
    for (int i = 0; i < ZV_CAPACITY; ++i)
    {
      if (std::isnan(_want.ref_pos[i]))
        EXPECT_TRUE(std::isnan(_got.ref_pos(i)));
      else
        EXPECT_EQ(_want.ref_pos[i], _got.ref_pos(i));
      EXPECT_EQ(_want.ref_vel[i], _got.ref_vel(i));
      EXPECT_EQ(_want.gain_pos[i], _got.gain_pos(i));
      EXPECT_EQ(_want.gain_vel[i], _got.gain_vel(i));
    }
    EXPECT_EQ(_stamped, _got.has_sent_ns());
    EXPECT_EQ(_stamped, _got.has_client());
    if (_stamped)
    {
      // The full time-out, or, sent again at once after a refusal of the
      // first command (no round trip known yet), what was left of it and
      // the round trip that refusal took.
      EXPECT_TRUE(_got.has_rtt_ns());
      if (_got.rtt_ns() == 0)
        EXPECT_EQ(static_cast<uint32_t>(ZV_TIMEOUT_MS), _got.timeout_ms());
      else
        EXPECT_LE(_got.timeout_ms(), static_cast<uint32_t>(ZV_TIMEOUT_MS));
      EXPECT_EQ(36u, _got.client().size());
    }
  }
}

// One call of every kind, each in the file as its caller was told.
TEST_F(ClientRecord, EveryCallWithItsOutcome)
{
  TempPath file("every");
  ASSERT_EQ(0, zv_record_start(file.path.c_str(), nullptr)) << zv_record_lasterror();
  EXPECT_EQ(1, zv_record_active());

  zv_sensor_t sensor;
  zv_deviceinfo_t info;
  const zv_command_t ok = Command(0.25f);
  zv_command_t nan = Command(1.0f);
  nan.ref_pos[3] = std::numeric_limits<float>::quiet_NaN();
  const zv_command_t refused = Command(2.0f);

  std::vector<Seen> updates;
  std::vector<Seen> infos;
  updates.push_back(Update(2, &ok, &sensor));
  const zv_sensor_t okSensor = sensor;
  infos.push_back(Info(2, &info));
  updates.push_back(Update(2, &nan, &sensor));
  updates.push_back(Update(9, &ok, &sensor));
  updates.push_back(Update(2, nullptr, &sensor));
  updates.push_back(Update(3, &refused, &sensor));
  infos.push_back(Info(3, &info));
  // No device at all: the call times out after a second.
  updates.push_back(Update(0, &ok, &sensor));

  zv_recordstats_t stats;
  ASSERT_EQ(0, zv_record_stop(&stats)) << zv_record_lasterror();
  EXPECT_EQ(0, zv_record_active());
  EXPECT_EQ(8u, stats.calls);
  EXPECT_EQ(0u, stats.dropped);

  // Recording changes no result.
  const int results[] = {0, 1, 1, 1, 1, 1};
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(results[i], updates[i].result) << "update " << i;
  EXPECT_EQ(ZV_INVALID_INPUT, updates[1].outcome);
  EXPECT_EQ(ZV_REFUSED, updates[4].outcome);
  EXPECT_EQ(ZV_NO_DEVICE, updates[5].outcome);

  const Recording r = Read(file.path);
  EXPECT_FALSE(r.cutOff);
  ASSERT_EQ(6u, r.updates.size());
  ASSERT_EQ(2u, r.infos.size());
  EXPECT_EQ((std::vector<bool>{true, false, true, true, true, true, false, true}), r.order);
  EXPECT_EQ((std::vector<std::string>{"/zarvo/corvel/Update", "/zarvo/corvel/GetDeviceInfo",
    "/zarvo/corvel/Update", "/zarvo/target9/Update", "/zarvo/corvel/Update",
    "/zarvo/pendra/Update", "/zarvo/pendra/GetDeviceInfo", "/zarvo/kestal/Update"}), r.topics);
  for (size_t i = 0; i < updates.size(); ++i)
  {
    SCOPED_TRACE("update " + std::to_string(i));
    ExpectCall(updates[i], r.updates[i]);
  }
  for (size_t i = 0; i < infos.size(); ++i)
  {
    SCOPED_TRACE("info " + std::to_string(i));
    ExpectCall(infos[i], r.infos[i]);
  }

  // The successful call: the command as sent, the reply as it came.
  ExpectCommand(ok, r.updates[0].command(), true);
  ASSERT_TRUE(r.updates[0].has_reply());
  const zvSensor &reply = r.updates[0].reply();
  ASSERT_EQ(ZV_CAPACITY, reply.motor_pos_size());
  for (int i = 0; i < ZV_CAPACITY; ++i)
    EXPECT_EQ(okSensor.motor_pos[i], reply.motor_pos(i));
  EXPECT_EQ(1, reply.contact_size());
  EXPECT_EQ(1.0f, reply.imu_linacc(0).x());
  ASSERT_TRUE(r.infos[0].has_reply());
  EXPECT_EQ(3, r.infos[0].reply().njoint());
  EXPECT_EQ(3, r.infos[0].reply().limit_size());

  // Refused before sending: the command as given, without stamps.
  ExpectCommand(nan, r.updates[1].command(), false);
  EXPECT_FALSE(r.updates[1].has_reply());
  ExpectCommand(ok, r.updates[2].command(), false);
  EXPECT_FALSE(r.updates[3].has_command()) << "a NULL record";
  // Sent and refused by the device; sent and never answered.
  ExpectCommand(refused, r.updates[4].command(), true);
  EXPECT_FALSE(r.updates[4].has_reply());
  EXPECT_FALSE(r.infos[1].has_reply());
  ExpectCommand(ok, r.updates[5].command(), true);
  EXPECT_FALSE(r.updates[5].has_reply());
  EXPECT_GE(r.updates[5].end_ns() - r.updates[5].start_ns(), 900000000) << "the wait";
}

// A writer that cannot keep up: the queue holds what it can, the rest is
// counted, the calls themselves go on unchanged.
TEST_F(ClientRecord, FullQueueDropsAndCounts)
{
  TempPath file("drops");
  std::string error;
  ASSERT_TRUE(zarvo::RecordStart(file.path, "", 8, error)) << error;
  zarvo::RecordHoldWriter(true);
  zv_sensor_t sensor;
  const zv_command_t cmd = Command(0);
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(0, zv_update(2, &cmd, &sensor)) << "call " << i;
  zv_recordstats_t stats;
  ASSERT_EQ(0, zv_record_stop(&stats)) << zv_record_lasterror();
  EXPECT_EQ(8u, stats.calls);
  EXPECT_EQ(12u, stats.dropped);
  const Recording r = Read(file.path);
  EXPECT_EQ(8u, r.updates.size());
  EXPECT_EQ(20, this->echo.Updates());
}

// Starting twice, stopping what does not run, a file that cannot be made.
TEST_F(ClientRecord, RefusalsSayWhy)
{
  TempPath file("refusals");
  EXPECT_EQ(1, zv_record_stop(nullptr));
  EXPECT_STREQ("not recording", zv_record_lasterror());
  EXPECT_EQ(1, zv_record_start((testing::TempDir() + "no/such/dir/x.mcap").c_str(), nullptr));
  EXPECT_NE(nullptr, std::strstr(zv_record_lasterror(), "cannot create")) << zv_record_lasterror();
  EXPECT_EQ(1, zv_record_start(file.path.c_str(), "gzip"));
  EXPECT_NE(nullptr, std::strstr(zv_record_lasterror(), "compression [gzip]")) << zv_record_lasterror();
  EXPECT_EQ(0, zv_record_active());
  ASSERT_EQ(0, zv_record_start(file.path.c_str(), "zstd")) << zv_record_lasterror();
  EXPECT_EQ(1, zv_record_start(file.path.c_str(), nullptr));
  EXPECT_EQ("already recording to " + file.path, std::string(zv_record_lasterror()));
  zv_sensor_t sensor;
  const zv_command_t cmd = Command(0);
  EXPECT_EQ(0, zv_update(2, &cmd, &sensor));
  zv_recordstats_t stats;
  EXPECT_EQ(0, zv_record_stop(&stats));
  EXPECT_EQ(1u, stats.calls);
  EXPECT_EQ(1u, Read(file.path).updates.size());
}

// The child of OstRecordVariable: calls, then an ordinary exit.
TEST_F(ClientRecord, Child)
{
  if (!std::getenv(kChildVariable))
    GTEST_SKIP() << "run by OstRecordVariable";
  zv_sensor_t sensor;
  zv_deviceinfo_t info;
  const zv_command_t cmd = Command(0);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(0, zv_update(2, &cmd, &sensor));
  ASSERT_EQ(0, zv_getdeviceinfo(2, &info));
  EXPECT_EQ(1, zv_record_active());
}

// OST_RECORD: a program that knows nothing of recording is recorded, and
// the file is finished when it exits.
TEST_F(ClientRecord, OstRecordVariable)
{
  TempPath file("variable");
  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  ostrand::testing::ChildOptions o;
  o.env = {std::string(kChildVariable) + "=1", "OST_RECORD=" + file.path};
  ostrand::testing::ChildProcess child({self, "--gtest_filter=ClientRecord.Child"}, o);
  ASSERT_EQ(0, child.Wait(std::chrono::seconds(60))) << child.Out() << child.Err();
  ASSERT_TRUE(child.WaitForOutputEnd(std::chrono::seconds(10)));
  EXPECT_NE(std::string::npos, child.Err().find("zv_record: recording to " + file.path +
    " stopped at exit: 6 calls written, 0 dropped")) << child.Err();
  const Recording r = Read(file.path);
  EXPECT_FALSE(r.cutOff);
  EXPECT_EQ(5u, r.updates.size());
  EXPECT_EQ(1u, r.infos.size());
}
