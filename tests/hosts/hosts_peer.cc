// hosts_peer: scripted peers on the public transport API, for the tests and
// the benchmark across hosts. Times are CLOCK_BOOTTIME nanoseconds, which
// every host of a test network shares.
//
//   hosts_peer pub TOPIC RATE SECONDS   advertise TOPIC and publish a
//       zvCommand whose ref_pos[0] counts from 0, RATE a second, for
//       SECONDS; one line "pub SEQ NS" per message
//   hosts_peer sub TOPIC SECONDS        subscribe to TOPIC for SECONDS; one
//       line "msg SEQ NS" per message received
//   hosts_peer stamped SERVICE CLIENT SENT_NS [COUNT]
//       COUNT (default 1) Update calls with the stamps given: client UUID
//       CLIENT, sent_ns SENT_NS (a decimal of up to 64 bits), time-out
//       1000 ms, ref_pos[0] -1; one line "reply EXECUTED RESULT" per call
//
// Ends early on SIGTERM or SIGINT.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ostrand/transport/Node.hh"
#include "zvCommand.pb.h"
#include "zvSensor.pb.h"

namespace
{
  using zarvo::comm::msgs::zvCommand;
  using zarvo::comm::msgs::zvSensor;

  std::atomic<bool> gStop{false};

  void OnSignal(int)
  {
    gStop = true;
  }

  long long BootNs()
  {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  }

  void SleepUntil(long long _ns)
  {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(_ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(_ns % 1000000000LL);
    while (!gStop &&
           clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &ts, nullptr) != 0)
    {
    }
  }

  int Pub(const std::string &_topic, double _rate, double _seconds)
  {
    ostrand::transport::Node node;
    if (!node.Advertise(_topic))
      return 1;
    zvCommand msg;
    msg.add_ref_pos(0);
    const long long period = static_cast<long long>(1e9 / _rate);
    const long long start = BootNs();
    const long long end = start + static_cast<long long>(_seconds * 1e9);
    long long next = start;
    for (long seq = 0; !gStop && BootNs() < end; ++seq)
    {
      msg.set_ref_pos(0, static_cast<float>(seq));
      node.Publish(_topic, msg);
      std::printf("pub %ld %lld\n", seq, BootNs());
      std::fflush(stdout);
      next += period;
      SleepUntil(next);
    }
    return 0;
  }

  int Sub(const std::string &_topic, double _seconds)
  {
    ostrand::transport::Node node;
    const bool ok = node.Subscribe<zvCommand>(_topic,
      [](const std::string &, const zvCommand &_msg)
      {
        const long seq = _msg.ref_pos_size() > 0 ?
          static_cast<long>(_msg.ref_pos(0)) : -1;
        std::printf("msg %ld %lld\n", seq, BootNs());
        std::fflush(stdout);
      });
    if (!ok)
      return 1;
    std::printf("subscribed %lld\n", BootNs());
    std::fflush(stdout);
    SleepUntil(BootNs() + static_cast<long long>(_seconds * 1e9));
    return 0;
  }

  int Stamped(const std::string &_service, const std::string &_client,
    unsigned long long _sentNs, int _count)
  {
    ostrand::transport::Node node;
    zvCommand cmd;
    cmd.add_ref_pos(-1);
    cmd.set_sent_ns(_sentNs);
    cmd.set_timeout_ms(1000);
    cmd.set_client(_client);
    for (int i = 0; i < _count && !gStop; ++i)
    {
      zvSensor rep;
      bool result = false;
      const bool executed = node.Request(_service, cmd, 1000, rep, result);
      std::printf("reply %d %d\n", executed ? 1 : 0, result ? 1 : 0);
      std::fflush(stdout);
    }
    return 0;
  }

  int Usage()
  {
    std::fprintf(stderr,
      "usage: hosts_peer pub TOPIC RATE SECONDS\n"
      "       hosts_peer sub TOPIC SECONDS\n"
      "       hosts_peer stamped SERVICE CLIENT SENT_NS [COUNT]\n");
    return 2;
  }
}

int main(int _argc, char **_argv)
{
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (_argc < 2)
    return Usage();
  const std::string mode = _argv[1];
  if (mode == "pub" && _argc == 5)
    return Pub(_argv[2], std::atof(_argv[3]), std::atof(_argv[4]));
  if (mode == "sub" && _argc == 4)
    return Sub(_argv[2], std::atof(_argv[3]));
  if (mode == "stamped" && (_argc == 5 || _argc == 6))
    return Stamped(_argv[2], _argv[3], std::strtoull(_argv[4], nullptr, 10),
      _argc == 6 ? std::atoi(_argv[5]) : 1);
  return Usage();
}
