// What recording costs a caller: a 1 kHz zv_update loop against the
// simulated device, in blocks of one second, recording (zv_record_start to
// a file of its own) every other block, so that a slow spell of the machine
// falls on both kinds. Run it inside the network namespace of the device.
//
//   record_client_bench loop DIR [--seconds S]
//       S seconds recorded and S not (default 60); prints one line per kind
//       ("latency ..." as the other client benchmarks), the dropped calls,
//       and the files' bytes against the bytes of the messages in them.
//   record_client_bench local DIR [CALLS]
//       the recorder's own cost: zv_update answered by a responder in this
//       process (no network, no device), CALLS calls (default 200000) in
//       blocks of 1000, recording every other block; prints both kinds.
//   record_client_bench make FILE CALLS
//       writes a recording of CALLS zv_update calls as the recorder writes
//       them (a 12-motor device's replies), for the reading benchmark.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Mcap.hh"
#include "ostrand/transport/Node.hh"
#include "ProtoSchema.hh"
#include "zv_client.h"
#include "zvRecord.pb.h"

#include "BenchCommon.hh"

namespace
{
  // One target for the live calls and the made recording: every zv_update here is sent to it, and
  // Make stores it in each message.
  constexpr int kTarget = 2;

  // Fills all 32 entries of the four arrays from the step number alone, so a given step gives the
  // same command in every run. References move with the step; gains depend only on the index.
  void FillRecord(zv_command_t &_cmd, int _step)
  {
    for (int i = 0; i < 32; ++i)
    {
      // Each step moves the phase by 0.001 and each entry is 0.01 ahead of the one before: step
      // 1000, entry 5 gives x = 1.05.
      const float x = 0.001f * static_cast<float>(_step) + 0.01f * i;
      _cmd.ref_pos[i] = std::sin(x);
      _cmd.ref_vel[i] = std::cos(x);
      _cmd.gain_pos[i] = 100.0f + i;
      _cmd.gain_vel[i] = 10.0f + i;
    }
  }

  /// \brief Sum of the message payloads in _path.
  uint64_t MessageBytes(const std::string &_path, uint64_t &_messages)
  {
    zarvo::record::McapReader reader;
    std::string error;
    uint64_t bytes = 0;
    _messages = 0;
    // A file that fails to open or to read through is reported but not fatal: the caller gets the
    // bytes and messages counted up to that point, zero if Open failed.
    if (!reader.Open(_path, error) ||
        !reader.ForEachMessage([&](const zarvo::record::MessageView &_m)
          {
            bytes += _m.size;
            ++_messages;
            return true;
          }, error))
      std::cerr << "record_client_bench: " << error << std::endl;
    return bytes;
  }

  // Runs 2 * _seconds blocks of 1000 paced calls, even ones plain and odd ones recorded. Results
  // are kept in pairs indexed by on, so 0 is plain and 1 is recorded. Only a zv_update that fails
  // inside a block is counted and survived; a failed start or stop of the recorder ends the run.
  int Loop(const std::string &_dir, int _seconds)
  {
    zv_command_t cmd;
    zv_sensor_t sensor;
    std::memset(&cmd, 0, sizeof(cmd));
    std::memset(&sensor, 0, sizeof(sensor));
    bool answered = false;
    // Up to ten untimed calls, ending at the first that succeeds, so that the cost of the first
    // contact stays out of the samples.
    for (int i = 0; i < 10 && !answered; ++i)
      answered = zv_update(kTarget, &cmd, &sensor) == 0;
    if (!answered)
    {
      std::cerr << "record_client_bench: no answer from the device" << std::endl;
      return 1;
    }
    std::vector<double> samples[2];
    size_t failed[2] = {0, 0};
    double wall[2] = {0, 0};
    uint64_t dropped = 0;
    uint64_t calls = 0;
    uint64_t fileBytes = 0;
    uint64_t messageBytes = 0;
    uint64_t messages = 0;
    const auto period = std::chrono::microseconds(1000);
    int step = 0;
    for (int block = 0; block < 2 * _seconds; ++block)
    {
      const int on = block % 2;
      const std::string file = _dir + "/block" + std::to_string(block) + ".mcap";
      // Started before the block's clock is read, so the cost of opening the recording is in
      // neither the latencies nor the wall time.
      if (on && zv_record_start(file.c_str(), nullptr) != 0)
      {
        std::cerr << "record_client_bench: " << zv_record_lasterror() << std::endl;
        return 1;
      }
      const auto start = bench::Clock::now();
      auto next = start;
      for (int i = 0; i < 1000; ++i)
      {
        // Filled before t0, so the sines are not timed. The step runs on across blocks, which
        // keeps the references continuous.
        FillRecord(cmd, step++);
        const auto t0 = bench::Clock::now();
        const int status = zv_update(kTarget, &cmd, &sensor);
        const auto t1 = bench::Clock::now();
        if (status == 0)
          samples[on].push_back(bench::MicrosBetween(t0, t1));
        else
          ++failed[on];
        // The deadline advances from the block's start, not from the end of the call, so delays do
        // not add up. If call 0 ends at 2.5 ms, the deadlines at 1 and 2 ms have passed and the
        // next two calls follow at once; with short calls the 3 ms deadline is waited for again.
        next += period;
        std::this_thread::sleep_until(next);
      }
      // Includes the sleeps, so about one second a block, and is taken before zv_record_stop so
      // that finishing the file is not charged to the recorded side.
      wall[on] += std::chrono::duration<double>(bench::Clock::now() - start).count();
      if (on)
      {
        zv_recordstats_t stats;
        if (zv_record_stop(&stats) != 0)
        {
          std::cerr << "record_client_bench: " << zv_record_lasterror() << std::endl;
          return 1;
        }
        dropped += stats.dropped;
        calls += stats.calls;
        fileBytes += stats.bytes;
        uint64_t n = 0;
        // Read only after the stop, when the recorder is done with the file. MessageBytes resets
        // n, so it is added to the total here.
        messageBytes += MessageBytes(file, n);
        messages += n;
        std::remove(file.c_str());
      }
    }
    std::cout << "off " << bench::Summarise(samples[0], failed[0], wall[0]).ToLine() << std::endl;
    std::cout << "on " << bench::Summarise(samples[1], failed[1], wall[1]).ToLine() << std::endl;
    std::cout << "recorded " << calls << " calls in " << _seconds << " files, "
              << messages << " read back, " << dropped << " dropped; file bytes "
              << fileBytes << ", message bytes " << messageBytes << ", ratio ";
    // With no message bytes the ratio prints as 0 instead of dividing by zero.
    std::printf("%.4f\n", messageBytes ? static_cast<double>(fileBytes) / messageBytes : 0.0);
    return 0;
  }

  // Calls run back to back without pacing, so wall time here reflects throughput. The node lives
  // until the function returns, which keeps the responder there for all blocks.
  int Local(const std::string &_dir, int _calls)
  {
    using zarvo::comm::msgs::zvCommand;
    using zarvo::comm::msgs::zvSensor;
    // A 12-motor reply, as zv_sim gives.
    ostrand::transport::Node node;
    node.AdvertiseSrv<zvCommand, zvSensor>("/zarvo/corvel/Update",
      [](const std::string &, const zvCommand &, zvSensor &_rep, bool &_result)
      {
        for (int i = 0; i < 12; ++i)
        {
          _rep.add_motor_pos(0.1f * i);
          _rep.add_motor_vel(0.2f * i);
          _rep.add_motor_torque(0.3f * i);
          _rep.add_joint_pos(0.1f * i);
          _rep.add_joint_vel(0.2f * i);
        }
        for (int i = 0; i < 4; ++i)
          _rep.add_contact(1.0f);
        for (int i = 0; i < 2; ++i)
        {
          auto *a = _rep.add_imu_linacc();
          a->set_x(0); a->set_y(0); a->set_z(9.81f);
          auto *g = _rep.add_imu_angvel();
          g->set_x(0); g->set_y(0); g->set_z(0);
        }
        _result = true;
      });
    zv_command_t cmd;
    zv_sensor_t sensor;
    std::memset(&cmd, 0, sizeof(cmd));
    std::vector<double> samples[2];
    size_t failed[2] = {0, 0};
    double wall[2] = {0, 0};
    uint64_t dropped = 0;
    const std::string file = _dir + "/local.mcap";
    // Whole blocks only: 2500 calls run as 2 blocks. The minimum of 2000 set in main gives each
    // kind at least one.
    for (int block = 0; block < _calls / 1000; ++block)
    {
      const int on = block % 2;
      if (on && zv_record_start(file.c_str(), nullptr) != 0)
        return 1;
      const auto start = bench::Clock::now();
      for (int i = 0; i < 1000; ++i)
      {
        // The step restarts in each block, so plain and recorded blocks send the same 1000
        // commands.
        FillRecord(cmd, i);
        const auto t0 = bench::Clock::now();
        const int status = zv_update(kTarget, &cmd, &sensor);
        const auto t1 = bench::Clock::now();
        if (status == 0)
          samples[on].push_back(bench::MicrosBetween(t0, t1));
        else
          ++failed[on];
      }
      wall[on] += std::chrono::duration<double>(bench::Clock::now() - start).count();
      if (on)
      {
        zv_recordstats_t stats;
        zv_record_stop(&stats);
        dropped += stats.dropped;
      }
    }
    std::remove(file.c_str());
    std::cout << "local-off " << bench::Summarise(samples[0], failed[0], wall[0]).ToLine() << std::endl;
    std::cout << "local-on " << bench::Summarise(samples[1], failed[1], wall[1]).ToLine() << std::endl;
    std::cout << "local dropped " << dropped << std::endl;
    return 0;
  }

  // Writes through McapWriter directly, with no zv_update and no waiting; times are computed from
  // the call number. The order matters: the channel needs the schema's id, each message needs the
  // channel's, and Close comes before the size is reported.
  int Make(const std::string &_path, long _calls)
  {
    using zarvo::comm::msgs::zvUpdateCall;
    zarvo::record::McapWriter w;
    std::string error;
    if (!w.Open(_path, zarvo::record::WriterOptions(), error))
    {
      std::cerr << "record_client_bench: " << error << std::endl;
      return 1;
    }
    const uint16_t s = w.AddSchema(zvUpdateCall::descriptor()->full_name(),
      zarvo::record::kProtobuf, zarvo::record::FileDescriptorSetOf(zvUpdateCall::descriptor()));
    const uint16_t ch = w.AddChannel(s, "/zarvo/corvel/Update", zarvo::record::kProtobuf);
    zvUpdateCall call;
    std::string bytes;
    // A fixed base, so times repeat from run to run. Call 3 starts at t0 + 3000000 ns and ends
    // 400000 ns later, as at 1 kHz with 0.4 ms a call.
    const int64_t t0 = 1800000000000000000ll;
    for (long k = 0; k < _calls; ++k)
    {
      // The message is reused and the add_ calls append: without Clear the second call would carry
      // 64 reference positions instead of 32.
      call.Clear();
      call.set_target(kTarget);
      call.set_start_ns(t0 + k * 1000000ll);
      call.set_end_ns(t0 + k * 1000000ll + 400000);
      call.set_outcome(zarvo::comm::msgs::OUTCOME_OK);
      call.set_reason("");
      auto *c = call.mutable_command();
      for (int i = 0; i < 32; ++i)
      {
        c->add_ref_pos(std::sin(0.001f * k + i));
        c->add_ref_vel(std::cos(0.001f * k + i));
        c->add_gain_pos(100.0f + i);
        c->add_gain_vel(10.0f + i);
      }
      // Counts from zero, not from t0, unlike start_ns and end_ns.
      c->set_sent_ns(static_cast<uint64_t>(k) * 1000000ull);
      c->set_timeout_ms(1000);
      c->set_client("0f8fad5b-d9cb-469f-a165-70867728950e");
      auto *r = call.mutable_reply();
      for (int i = 0; i < 12; ++i)
      {
        r->add_motor_pos(0.1f * i + 1e-4f * k);
        r->add_motor_vel(0.2f * i);
        r->add_motor_torque(0.3f * i);
        r->add_joint_pos(0.1f * i);
        r->add_joint_vel(0.2f * i);
      }
      for (int i = 0; i < 4; ++i)
        r->add_contact(5.0f + i);
      for (int i = 0; i < 2; ++i)
      {
        auto *a = r->add_imu_linacc();
        a->set_x(0.01f * k); a->set_y(0); a->set_z(9.81f);
        auto *g = r->add_imu_angvel();
        g->set_x(0); g->set_y(0.02f); g->set_z(0);
      }
      call.SerializeToString(&bytes);
      // The call's start serves as both times of the message, so they rise by 1 ms from one
      // message to the next.
      const uint64_t t = static_cast<uint64_t>(call.start_ns());
      if (!w.Write(ch, static_cast<uint32_t>(k), t, t, bytes.data(), bytes.size()))
      {
        std::cerr << "record_client_bench: " << w.Error() << std::endl;
        return 1;
      }
    }
    // Checked like each write, so the "made" line appears only for a file that closed without
    // error.
    if (!w.Close())
    {
      std::cerr << "record_client_bench: " << w.Error() << std::endl;
      return 1;
    }
    std::cout << "made " << _calls << " calls, " << w.FileBytes() << " bytes" << std::endl;
    return 0;
  }
}

int main(int _argc, char **_argv)
{
  const std::vector<std::string> args(_argv + 1, _argv + _argc);
  if (args.size() >= 2 && args[0] == "loop")
  {
    int seconds = 60;
    // Text that is not a number reads as 0 and is raised to 1, so at least one block of each kind
    // runs.
    if (args.size() == 4 && args[2] == "--seconds")
      seconds = std::max(1, std::atoi(args[3].c_str()));
    return Loop(args[1], seconds);
  }
  if ((args.size() == 2 || args.size() == 3) && args[0] == "local")
    return Local(args[1], args.size() == 3 ? std::max(2000, std::atoi(args[2].c_str())) : 200000);
  // A count of 0, or text that is not a number, gives a recording with schema and channel but no
  // messages.
  if (args.size() == 3 && args[0] == "make")
    return Make(args[1], std::atol(args[2].c_str()));
  std::cerr << "usage: record_client_bench loop DIR [--seconds S] | local DIR [CALLS] | make FILE CALLS" << std::endl;
  return 2;
}
