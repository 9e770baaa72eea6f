// What the client makes of each kind of reply, against a scripted device
// answering in this process: copies bounded by the reply and the record,
// untouched records on failure, the exact messages.
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ostrand/transport/Node.hh"
#include "zv_client.h"

#include "client/ResponderModes.hh"

namespace
{
  using zarvo::comm::msgs::zvCommand;
  using zarvo::comm::msgs::zvDevice;
  using zarvo::comm::msgs::zvSensor;
  using zvtest::Mode;

  /// \brief What a record holds before a call: no reply writes it.
  constexpr float kBefore = -777.0f;

  /// \brief A record with room behind it, so a copy past its end shows.
  template<typename T> struct Guarded
  {
    // Comes before guard so that a write running past the end of the record lands in guard. An
    // overrun of an array inside the record stays within rec, so that one is for ExpectRecord to
    // find.
    T rec;
    float guard[64];

    // Fills the whole object through a float pointer, so integer fields of rec get the bit pattern
    // of kBefore and not the number -777. Two fresh objects of the same type therefore start out
    // equal word for word, which the tests rely on when they build the expected record.
    Guarded()
    {
      float *f = reinterpret_cast<float *>(this);
      for (size_t i = 0; i < sizeof(*this) / sizeof(float); ++i)
        f[i] = kBefore;
    }

    // Exact float comparison is right here: -777 is representable exactly and nothing computes
    // with the guard. It sees overruns of up to 64 floats (256 bytes) behind the record.
    bool GuardIntact() const
    {
      for (float g : this->guard)
        if (g != kBefore)
          return false;
      return true;
    }
  };

  /// \brief Expect _rec to hold _expected bit for bit (the records are
  /// 4-byte words: floats and int32 counts), naming the first differing
  /// word by its index.
  template<typename T> void ExpectRecord(const T &_expected, const T &_rec)
  {
    // The loop below compares whole words only, so the odd bytes of a size not divisible by four
    // would go unchecked.
    static_assert(sizeof(T) % 4 == 0, "records are 4-byte words");
    const unsigned char *e = reinterpret_cast<const unsigned char *>(&_expected);
    const unsigned char *r = reinterpret_cast<const unsigned char *>(&_rec);
    for (size_t i = 0; i < sizeof(T) / 4; ++i)
    {
      // Bytes are compared, not floats: equal NaN patterns match, and 0.0 differs from -0.0. The
      // sign matters in the echo case, where ref_vel[0] is -0.25f * 0, that is -0.0, and must come
      // back as such.
      if (std::memcmp(e + 4 * i, r + 4 * i, 4) != 0)
      {
        // Both words are shown as floats whatever their type, so a differing integer count prints
        // as an odd number: a count of 3 appears as about 4.2e-45.
        float ef, rf;
        std::memcpy(&ef, e + 4 * i, 4);
        std::memcpy(&rf, r + 4 * i, 4);
        ADD_FAILURE() << "word " << i << " of the record: expected " << ef
                      << ", got " << rf;
        // One failure per record is enough; a shifted copy would otherwise report nearly every
        // word.
        return;
      }
    }
  }

  /// \brief A scripted device answering corvel's two services in this
  /// process, withdrawn when the fixture ends.
  class ClientReply : public ::testing::Test
  {
    protected: void Start(Mode _mode)
    {
      // Replacing the device destroys the previous one, to which the handlers of the previous node
      // still point. A test that calls Start again must therefore call TearDown first. The ASSERTs
      // below leave only Start, not the test that called it.
      this->device = std::make_unique<zvtest::ScriptedDevice>(_mode);
      this->node = std::make_unique<ostrand::transport::Node>();
      zvtest::ScriptedDevice *d = this->device.get();
      // The extra parentheses keep the comma between the template arguments from splitting the
      // macro's argument.
      ASSERT_TRUE((this->node->AdvertiseSrv<zvCommand, zvSensor>(
        "/zarvo/corvel/Update",
        [d](const std::string &, const zvCommand &_req, zvSensor &_rep,
            bool &_result) { d->Update(_req, _rep, _result); })));
      ASSERT_TRUE((this->node->AdvertiseSrv<zvDevice, zvDevice>(
        "/zarvo/corvel/GetDeviceInfo",
        [d](const std::string &, const zvDevice &, zvDevice &_rep,
            bool &_result) { d->Describe(_rep, _result); })));
    }

    protected: void TearDown() override
    {
      // Only the node goes; the device stays until the next Start or the end of the fixture, so it
      // outlives the handlers that use it. A second call finds a null pointer and does nothing,
      // which lets the tests call this themselves before the framework does.
      this->node.reset();
    }

    protected: std::unique_ptr<zvtest::ScriptedDevice> device;
    protected: std::unique_ptr<ostrand::transport::Node> node;
  };

  /// \brief A command whose first ten entries are set and the rest zero.
  zv_command_t Command()
  {
    zv_command_t cmd;
    std::memset(&cmd, 0, sizeof(cmd));
    // Entry 9, for example, holds 4.5, -2.25, 109 and 11. Entries 10 to 31 stay zero, so an echo
    // has to overwrite kBefore with real zeros there.
    for (int i = 0; i < 10; ++i)
    {
      cmd.ref_pos[i] = 0.5f * i;
      cmd.ref_vel[i] = -0.25f * i;
      cmd.gain_pos[i] = 100.0f + i;
      cmd.gain_vel[i] = 2.0f + i;
    }
    return cmd;
  }

  // One row of the Update test: how the device behaves, what zv_update must return and print, and
  // which fields it must change.
  struct UpdateCase
  {
    const char *name;
    Mode mode;
    int result;
    // Compared with everything the call prints on stderr, so an empty text demands silence.
    const char *err;
    /// \brief Writes into a record holding kBefore what the call must
    /// have written.
    std::function<void(const zv_command_t &, zv_sensor_t &)> expect;
  };

  const UpdateCase kUpdateCases[] =
  {
    {"echo of all 32 entries, zeros included; absent fields untouched",
     Mode::Echo, 0, "",
     [](const zv_command_t &_c, zv_sensor_t &_s)
     {
       // Each command array comes back in a different sensor array, so a mix-up of fields shows.
       // What is not assigned here, such as joint_vel and contact from entry 1 on, must still hold
       // kBefore.
       for (int i = 0; i < 32; ++i)
       {
         _s.motor_pos[i] = _c.ref_pos[i];
         _s.motor_vel[i] = _c.ref_vel[i];
         _s.motor_torque[i] = _c.gain_pos[i];
         _s.joint_pos[i] = _c.gain_vel[i];
       }
       _s.contact[0] = 1.0f;
       _s.IMU_linacc[0] = {1, 2, 3};
       _s.IMU_angvel[0] = {4, 5, 6};
     }},
    {"five motors: entries 5 to 31 keep their values", Mode::Five, 0, "",
     [](const zv_command_t &, zv_sensor_t &_s)
     {
       for (int i = 0; i < 5; ++i)
       {
         _s.motor_pos[i] = 1.0f + i;
         _s.motor_vel[i] = 11.0f + i;
         _s.motor_torque[i] = 21.0f + i;
       }
     }},
    {"forty entries: the first 32 only", Mode::Big, 0, "",
     [](const zv_command_t &, zv_sensor_t &_s)
     {
       // The last entry kept is 31, with the value 131; the eight after it must not appear in the
       // next field or behind the record.
       for (int i = 0; i < 32; ++i)
       {
         const float v = 100.0f + i;
         _s.motor_pos[i] = _s.motor_vel[i] = _s.motor_torque[i] = v;
         _s.joint_pos[i] = _s.joint_vel[i] = _s.contact[i] = v;
         _s.IMU_linacc[i] = {v, v, v};
         _s.IMU_angvel[i] = {v, v, v};
       }
     }},
    {"result false: failed, untouched", Mode::False, 1,
     "zv_update() Service call failed.\n"
     "zv_update() reason: the device refused the call (result false)\n",
     [](const zv_command_t &, zv_sensor_t &) {}},
    {"no reading fields at all", Mode::NoLimit, 0, "",
     [](const zv_command_t &, zv_sensor_t &) {}},
  };

  struct InfoCase
  {
    const char *name;
    Mode mode;
    int result;
    const char *err;
    std::function<void(zv_deviceinfo_t &)> expect;
  };

  const InfoCase kInfoCases[] =
  {
    {"three joints with limits", Mode::Echo, 0, "",
     [](zv_deviceinfo_t &_d)
     {
       _d.nmotor = 3; _d.njoint = 3; _d.ncontactsensor = 1; _d.nIMU = 1;
       for (int i = 0; i < 3; ++i)
         _d.limit[i] = {-1.0f - i, 1.0f + i};
     }},
    {"no limit entries: every pair kept", Mode::NoLimit, 0, "",
     [](zv_deviceinfo_t &_d)
     {
       _d.nmotor = 4; _d.njoint = 3; _d.ncontactsensor = 2; _d.nIMU = 1;
     }},
    {"forty limits: the first 32 only, counts as given", Mode::Big, 0, "",
     [](zv_deviceinfo_t &_d)
     {
       // The counts are not cut to the capacity: njoint is 40 although only 32 limit pairs exist,
       // so a count alone is no bound for indexing limit.
       _d.nmotor = 40; _d.njoint = 40; _d.ncontactsensor = 40; _d.nIMU = 40;
       for (int i = 0; i < 32; ++i)
         _d.limit[i] = {-1.0f - i, 1.0f + i};
     }},
    {"negative counts copied as given, no limits", Mode::Negative, 0, "",
     [](zv_deviceinfo_t &_d)
     {
       _d.nmotor = -1; _d.njoint = -3; _d.ncontactsensor = -1; _d.nIMU = -1;
     }},
    {"result false: failed, untouched", Mode::False, 1,
     "zv_getdeviceinfo() Service call failed.\n"
     "zv_getdeviceinfo() reason: the device refused the call (result "
     "false)\n",
     [](zv_deviceinfo_t &) {}},
  };

  /// \brief The counts are integers; set them to the kBefore pattern.
  void FillInfo(zv_deviceinfo_t &_d)
  {
    // Copied as bytes, since assigning kBefore to an integer count would convert it to -777 and
    // store another pattern.
    float before = kBefore;
    std::memcpy(&_d.nmotor, &before, 4);
    std::memcpy(&_d.njoint, &before, 4);
    std::memcpy(&_d.ncontactsensor, &before, 4);
    std::memcpy(&_d.nIMU, &before, 4);
    for (auto &l : _d.limit)
      l = {kBefore, kBefore};
  }
}

//////////////////////////////////////////////////
TEST_F(ClientReply, Update)
{
  for (const UpdateCase &c : kUpdateCases)
  {
    SCOPED_TRACE(c.name);
    this->Start(c.mode);
    const zv_command_t cmd = Command();
    Guarded<zv_sensor_t> sensor;
    Guarded<zv_sensor_t> expected;
    // Starts from the same fill as sensor, so the case writes only the differences and every other
    // word is checked as untouched.
    c.expect(cmd, expected.rec);

    // Capturing begins after Start, which keeps anything printed while advertising out of the
    // compared text.
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.result, zv_update(2, &cmd, &sensor.rec));
    EXPECT_EQ(c.err, testing::internal::GetCapturedStderr());
    ExpectRecord(expected.rec, sensor.rec);
    EXPECT_TRUE(sensor.GuardIntact());
    // The device is new for each case, so the count covers this call alone: one request, also when
    // the answer is a refusal.
    EXPECT_EQ(1, this->device->Updates());
    // Withdraws the services before the next round's Start replaces the device behind them.
    this->TearDown();
  }
}

//////////////////////////////////////////////////
TEST_F(ClientReply, DeviceInfo)
{
  for (const InfoCase &c : kInfoCases)
  {
    SCOPED_TRACE(c.name);
    this->Start(c.mode);
    Guarded<zv_deviceinfo_t> info;
    FillInfo(info.rec);
    Guarded<zv_deviceinfo_t> expected;
    FillInfo(expected.rec);
    c.expect(expected.rec);

    testing::internal::CaptureStderr();
    EXPECT_EQ(c.result, zv_getdeviceinfo(2, &info.rec));
    EXPECT_EQ(c.err, testing::internal::GetCapturedStderr());
    // The counts are compared as integers first, so a failure names the field and shows a readable
    // number; ExpectRecord then covers the limits too.
    EXPECT_EQ(expected.rec.nmotor, info.rec.nmotor);
    EXPECT_EQ(expected.rec.njoint, info.rec.njoint);
    EXPECT_EQ(expected.rec.ncontactsensor, info.rec.ncontactsensor);
    EXPECT_EQ(expected.rec.nIMU, info.rec.nIMU);
    ExpectRecord(expected.rec, info.rec);
    EXPECT_TRUE(info.GuardIntact());
    this->TearDown();
  }
}

//////////////////////////////////////////////////
TEST(ClientNoDevice, TimesOutWithRecordUntouched)
{
  // No responder anywhere in this namespace: both calls wait out their
  // time-out.
  const zv_command_t cmd = Command();
  Guarded<zv_sensor_t> sensor;
  Guarded<zv_deviceinfo_t> info;
  FillInfo(info.rec);
  // Snapshots taken before the calls; a failed call must leave each record equal to its copy, bit
  // for bit.
  const Guarded<zv_sensor_t> sensorBefore = sensor;
  const Guarded<zv_deviceinfo_t> infoBefore = info;

  testing::internal::CaptureStderr();
  EXPECT_EQ(1, zv_update(0, &cmd, &sensor.rec));
  EXPECT_EQ("zv_update() Service call timed out.\n"
    "zv_update() reason: no device offering /zarvo/kestal/Update was found "
    "within 1000 ms\n",
    testing::internal::GetCapturedStderr());
  ExpectRecord(sensorBefore.rec, sensor.rec);

  testing::internal::CaptureStderr();
  EXPECT_EQ(1, zv_getdeviceinfo(0, &info.rec));
  EXPECT_EQ("zv_getdeviceinfo() Service call timed out.\n"
    "zv_getdeviceinfo() reason: no device offering "
    "/zarvo/kestal/GetDeviceInfo was found within 1000 ms\n",
    testing::internal::GetCapturedStderr());
  ExpectRecord(infoBefore.rec, info.rec);
}
