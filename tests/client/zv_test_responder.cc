// A scripted device for the client and plug-in tests: offers
// /zarvo/<target>/Update and /zarvo/<target>/GetDeviceInfo with a fixed,
// known behaviour chosen by --mode, prints "ready" once both are offered,
// and runs until SIGINT or SIGTERM (Ctrl-C on Windows).
//
//   zv_test_responder --mode MODE [--target NAME]
//
// Modes:
//   echo     Update: motor_pos = ref_pos, motor_vel = ref_vel,
//            motor_torque = gain_pos, joint_pos = gain_vel (32 each),
//            contact = {number of Update requests so far, this one
//            included}, one IMU (1, 2, 3) / (4, 5, 6).
//            GetDeviceInfo: 3 motors, 3 joints, 1 contact, 1 IMU, limits
//            (-1, 1), (-2, 2), (-3, 3).
//   false    both services answer with result false.
//   five     Update: 5 entries of motor_pos (1..5), motor_vel (11..15) and
//            motor_torque (21..25), nothing else.
//   nolimit  GetDeviceInfo: 4 motors, 3 joints, 2 contacts, 1 IMU and no
//            limit entries.
//   big      Update: 40 entries in every float field and 40 IMUs;
//            GetDeviceInfo: njoint 40 with 40 limits (-i-1, i+1).
//   negative GetDeviceInfo: every count -1 but njoint -3, no limits.
//   slow     both services answer as echo, but only after 1500 ms: longer
//            than the client waits.
//   garbage  both services answer with result true and bytes that parse
//            as neither zvSensor nor zvDevice.
//   setup    what a first exchange that sets its connections up looks like
//            to a client: the first Update is answered with result false
//            after 500 ms, the second after 600 ms; every later one at
//            once as echo, with joint_vel[0] = the command's rtt_ns in ms.
//            GetDeviceInfo as echo.
#ifdef __linux__
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "ostrand/transport/Node.hh"
#include "ostrand/transport/StopRequest.hh"
#include "zvCommand.pb.h"
#include "zvDevice.pb.h"
#include "zvSensor.pb.h"

#include "client/ResponderModes.hh"

int main(int _argc, char **_argv)
{
  std::string mode;
  std::string target = "corvel";
  for (int i = 1; i + 1 < _argc; i += 2)
  {
    std::string arg = _argv[i];
    if (arg == "--mode")
      mode = _argv[i + 1];
    else if (arg == "--target")
      target = _argv[i + 1];
  }
  zvtest::Mode m = zvtest::Mode::Echo;
  const bool slow = mode == "slow";
  const bool garbage = mode == "garbage";
  const bool setup = mode == "setup";
  if (!slow && !garbage && !setup && !zvtest::ParseMode(mode, m))
  {
    std::cerr << "usage: zv_test_responder --mode "
                 "echo|false|five|nolimit|big|negative|slow|garbage|setup "
                 "[--target NAME]" << std::endl;
    return 2;
  }

#ifdef __linux__
  // A test that dies (a sanitizer halt, a time-out) must not leave its
  // device behind: the parent's death is a stop signal too. (The Windows
  // build runs under wine-run, whose end takes the program with it.)
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent)
    return 0;
#endif

  ostrand::transport::CatchStopRequests();

  zvtest::ScriptedDevice device(m);
  ostrand::transport::Node node;
  const std::string prefix = "/zarvo/" + target;
  bool ok = false;
  if (garbage)
  {
    // A length-delimited field 1 that claims 5 bytes and holds 1.
    auto answer = [](const std::string &, const std::string &,
                     std::string &_rep, bool &_result)
    {
      _rep = std::string("\x0a\x05\x01", 3);
      _result = true;
    };
    ok = node.AdvertiseSrvRaw(prefix + "/Update", answer) &&
         node.AdvertiseSrvRaw(prefix + "/GetDeviceInfo", answer);
  }
  else
  {
    ok = node.AdvertiseSrv<zarvo::comm::msgs::zvCommand,
      zarvo::comm::msgs::zvSensor>(prefix + "/Update",
      [&device, slow, setup, updates = 0](const std::string &,
        const zarvo::comm::msgs::zvCommand &_req,
        zarvo::comm::msgs::zvSensor &_rep, bool &_result) mutable
      {
        if (slow)
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (setup && ++updates <= 2)
        {
          std::this_thread::sleep_for(
            std::chrono::milliseconds(updates == 1 ? 500 : 600));
          _result = false;
          return;
        }
        device.Update(_req, _rep, _result);
        if (setup)
        {
          _rep.clear_joint_vel();
          _rep.add_joint_vel(static_cast<float>(_req.rtt_ns() / 1000000));
        }
      });
    ok = ok && node.AdvertiseSrv<zarvo::comm::msgs::zvDevice,
      zarvo::comm::msgs::zvDevice>(prefix + "/GetDeviceInfo",
      [&device, slow](const std::string &,
        const zarvo::comm::msgs::zvDevice &,
        zarvo::comm::msgs::zvDevice &_rep, bool &_result)
      {
        if (slow)
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        device.Describe(_rep, _result);
      });
  }
  if (!ok || !node.Usable())
  {
    std::cerr << "zv_test_responder: cannot offer the services" << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;

  ostrand::transport::WaitForStopRequest();
  return 0;
}
