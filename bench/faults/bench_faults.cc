// Fault load: a 100 Hz zv_update loop of the C client against the simulated
// device while one fault happens. Run inside a network namespace of its own
// (bench/faults/run-faults.sh runs each scenario in a fresh one); all
// traffic stays on loopback.
//
//   bench_faults --scenario NAME [--sim PATH]
//
// Scenarios:
//   none        nothing happens (the reference)
//   services    100 fake processes advertise one service each (endpoints
//               that refuse connections) and keep sending heartbeats
//   publishers  10,000 fake processes advertise one topic each, then fall
//               silent (they expire after the silence interval)
//   malformed   a burst of 6,000 malformed discovery datagrams
//   frames      a 512 MB frame to each of the simulator's four listening
//               ZeroMQ sockets, all four at once
//   kill        the simulator is SIGKILLed and started again 0.3 s later
//   freeze2     the simulator is frozen (SIGSTOP) for 2 s, then SIGCONT
//   freeze5     the same for 5 s
//
// Prints one Markdown table row: scenario, calls, failed calls, slowest
// call (ms), successes reported after the 1 s deadline, the simulator's
// peak RSS (MB, VmHWM; the larger of the two simulators for "kill"), and
// for kill/freeze the time from the restart/SIGCONT to the end of the first
// successful call after it (ms): for kill, of a call that started after the
// restart; after a freeze, also of a call that was waiting. For these two a
// probe thread starts calling back to back at the restart/SIGCONT, since
// the loop may be inside a call to the stopped device then; its calls
// count in every column. Exit status 1 when the loop never got a first
// answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/datagram_images.hh"
#include "common/zmtp_large_frame.hh"
#include "zv_client.h"

extern char **environ;

namespace
{
  using Clock = std::chrono::steady_clock;

  /// Target index of the simulated device's default target.
  constexpr int kTarget = 2;

  /// The client's time-out.
  constexpr auto kDeadline = std::chrono::milliseconds(1000);

  double MsBetween(Clock::time_point _a, Clock::time_point _b)
  {
    return std::chrono::duration<double, std::milli>(_b - _a).count();
  }

  //////////////////////////////////////////////////
  // The simulated device as a child process.

  pid_t StartSim(const std::string &_path)
  {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv = {const_cast<char *>(_path.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, _path.c_str(), &actions, nullptr, argv.data(),
          environ) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  /// Peak resident set of a process in MB (VmHWM), 0 if unknown.
  double PeakRssMb(pid_t _pid)
  {
    std::ifstream in("/proc/" + std::to_string(_pid) + "/status");
    std::string line;
    while (std::getline(in, line))
    {
      if (line.compare(0, 6, "VmHWM:") == 0)
        return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
  }

  void StopSim(pid_t _pid)
  {
    if (_pid <= 0)
      return;
    kill(_pid, SIGCONT);
    kill(_pid, SIGINT);
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until)
    {
      if (waitpid(_pid, nullptr, WNOHANG) == _pid)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }

  /// TCP ports on which _pid listens (its socket inodes matched with
  /// /proc/net/tcp of this namespace).
  std::vector<int> ListeningPorts(pid_t _pid)
  {
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(_pid) + "/fd";
    if (DIR *dir = opendir(fdDir.c_str()))
    {
      while (dirent *e = readdir(dir))
      {
        char target[256];
        const std::string link = fdDir + "/" + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
          continue;
        target[n] = '\0';
        const std::string t(target);
        if (t.compare(0, 8, "socket:[") == 0)
          inodes.insert(t.substr(8, t.size() - 9));
      }
      closedir(dir);
    }
    std::vector<int> ports;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line))
    {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, tout,
        inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retr
             >> uid >> tout >> inode;
      if (state != "0A" || inodes.count(inode) == 0)
        continue;
      ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr,
        16));
    }
    std::sort(ports.begin(), ports.end());
    return ports;
  }

  // Discovery datagrams, written byte by byte (common/datagram_images.hh).
  using ostrand::testing::FakeUuid;
  using ostrand::testing::HeaderImage;
  using ostrand::testing::SubscribeImage;

  std::string Advertise(const std::string &_pUuid, uint8_t _type,
    const std::string &_topic, const std::string &_addr,
    const std::string &_ctrl, const std::string &_nUuid)
  {
    return ostrand::testing::AdvertiseImage(_pUuid, _type, _topic, _addr,
      _ctrl, _nUuid, ostrand::transport::Scope::All);
  }

  /// Sends datagrams to the discovery group through loopback.
  class Sender
  {
    public: Sender()
    {
      this->fd = socket(AF_INET, SOCK_DGRAM, 0);
      in_addr lo{};
      inet_pton(AF_INET, "127.0.0.1", &lo);
      setsockopt(this->fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo));
      std::memset(&this->dest, 0, sizeof(this->dest));
      this->dest.sin_family = AF_INET;
      this->dest.sin_port = htons(11319);
      inet_pton(AF_INET, "224.0.0.7", &this->dest.sin_addr);
    }
    public: ~Sender() { close(this->fd); }
    public: void Send(const std::string &_bytes)
    {
      sendto(this->fd, _bytes.data(), _bytes.size(), 0,
        reinterpret_cast<const sockaddr *>(&this->dest), sizeof(this->dest));
    }
    private: int fd;
    private: sockaddr_in dest;
  };

  //////////////////////////////////////////////////
  // The 100 Hz loop.

  struct Call
  {
    Clock::time_point start;
    Clock::time_point end;
    bool ok;
  };

  class Loop
  {
    public: void Start()
    {
      this->thread = std::thread([this] { this->Run(); });
    }

    public: void Stop()
    {
      this->stop = true;
      if (this->thread.joinable())
        this->thread.join();
    }

    public: std::vector<Call> Calls()
    {
      std::lock_guard<std::mutex> lock(this->mutex);
      return this->calls;
    }

    public: bool WaitFirstSuccess(std::chrono::seconds _timeout)
    {
      const auto until = Clock::now() + _timeout;
      while (Clock::now() < until)
      {
        if (this->succeeded)
          return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
    }

    /// Forget what came before (the start-up).
    public: void Reset()
    {
      std::lock_guard<std::mutex> lock(this->mutex);
      this->calls.clear();
    }

    private: void Run()
    {
      zv_command_t cmd;
      zv_sensor_t sensor;
      std::memset(&cmd, 0, sizeof(cmd));
      std::memset(&sensor, 0, sizeof(sensor));
      auto next = Clock::now();
      int step = 0;
      while (!this->stop)
      {
        for (int i = 0; i < 32; ++i)
        {
          const float x = 0.001f * static_cast<float>(step) + 0.01f * i;
          cmd.ref_pos[i] = std::sin(x);
          cmd.ref_vel[i] = std::cos(x);
          cmd.gain_pos[i] = 100.0f;
          cmd.gain_vel[i] = 10.0f;
        }
        const auto t0 = Clock::now();
        const bool ok = zv_update(kTarget, &cmd, &sensor) == 0;
        const auto t1 = Clock::now();
        if (ok)
          this->succeeded = true;
        {
          std::lock_guard<std::mutex> lock(this->mutex);
          this->calls.push_back({t0, t1, ok});
        }
        ++step;
        next += std::chrono::milliseconds(10);
        // A late call does not make the loop catch up in a burst.
        if (next < t1)
          next = t1;
        std::this_thread::sleep_until(next);
      }
    }

    private: std::thread thread;
    private: std::atomic<bool> stop{false};
    private: std::atomic<bool> succeeded{false};
    private: std::mutex mutex;
    private: std::vector<Call> calls;
  };

  /// Calls made back to back from the moment of a restart or SIGCONT, on a
  /// thread of their own (the loop may still be inside a call to the
  /// stopped device), until the first success or 5 s.
  std::vector<Call> Probe()
  {
    zv_command_t cmd;
    zv_sensor_t sensor;
    std::memset(&cmd, 0, sizeof(cmd));
    std::memset(&sensor, 0, sizeof(sensor));
    std::vector<Call> calls;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until)
    {
      const auto t0 = Clock::now();
      const bool ok = zv_update(kTarget, &cmd, &sensor) == 0;
      calls.push_back({t0, Clock::now(), ok});
      if (ok)
        break;
    }
    return calls;
  }

  void Pause(double _seconds)
  {
    std::this_thread::sleep_for(std::chrono::duration<double>(_seconds));
  }

  //////////////////////////////////////////////////
  // The hostile traffic.

  void FakeServices(std::atomic<bool> &_stop)
  {
    Sender s;
    for (int i = 0; i < 100; ++i)
    {
      s.Send(Advertise(FakeUuid(i), 6, "@@/fake/service/" + std::to_string(i),
        "tcp://127.0.0.1:" + std::to_string(20000 + i), "", FakeUuid(i)));
    }
    // They stay alive: a heartbeat each per second.
    while (!_stop)
    {
      for (int i = 0; i < 100; ++i)
        s.Send(HeaderImage(FakeUuid(i), 4));
      for (int t = 0; t < 100 && !_stop; ++t)
        Pause(0.01);
    }
  }

  void FakePublishers()
  {
    Sender s;
    for (int i = 0; i < 10000; ++i)
    {
      const int n = 100000 + i;
      s.Send(Advertise(FakeUuid(n), 1, "@@/fake/topic/" + std::to_string(i),
        "tcp://127.0.0.1:" + std::to_string(30000 + i % 20000),
        "tcp://127.0.0.1:" + std::to_string(50000 + i % 10000), FakeUuid(n)));
      // Bursts of 100: the receivers' socket queues are not what is
      // measured here.
      if (i % 100 == 99)
        Pause(0.002);
    }
  }

  void Malformed()
  {
    Sender s;
    std::mt19937 rng(7);
    auto pick = [&](size_t _n) { return static_cast<size_t>(rng() % _n); };
    for (int k = 0; k < 6000; ++k)
    {
      const std::string uuid = FakeUuid(200000 + static_cast<int>(pick(500)));
      std::string d;
      switch (k % 6)
      {
        case 0: d = Advertise(uuid, static_cast<uint8_t>(1 + pick(8)),
                  "@@/m/" + std::to_string(pick(50)), "tcp://127.0.0.1:1",
                  "tcp://127.0.0.1:2", uuid); break;
        case 1: d = SubscribeImage(uuid,
                  static_cast<uint8_t>(pick(2) ? 2 : 7),
                  "@@/zarvo/corvel/Update"); break;
        case 2: d = HeaderImage(uuid, static_cast<uint8_t>(9 + pick(247))); break;
        case 3: d = Advertise(uuid, 6, "@@/zarvo/corvel/Other",
                  "ipc://nowhere", "", uuid); break;
        default:
          d = Advertise(uuid, static_cast<uint8_t>(1 + pick(8)), "@@/m/x",
            "tcp://127.0.0.1:9", "", uuid);
          break;
      }
      // Then break it: cut it short, garble bytes, or blow up a length.
      switch (pick(4))
      {
        case 0: d.resize(pick(d.size() + 1)); break;
        case 1:
          for (int j = 0; j < 4; ++j)
            d[pick(d.size())] = static_cast<char>(rng());
          break;
        case 2:
        {
          const size_t at = 2 + 8 + 36 + 3 + 8 * pick(3);
          if (at + 8 <= d.size())
            d[at + 7] = '\x7f';
          break;
        }
        default: break;  // some stay well-formed but odd
      }
      s.Send(d);
      if (k % 200 == 199)
        Pause(0.001);
    }
  }
}

int main(int _argc, char **_argv)
{
  std::string scenario = "none";
#ifdef OST_ZV_SIM
  std::string sim = OST_ZV_SIM;
#else
  std::string sim = "zv_sim";
#endif
  for (int i = 1; i + 1 < _argc; i += 2)
  {
    const std::string arg = _argv[i];
    if (arg == "--scenario")
      scenario = _argv[i + 1];
    else if (arg == "--sim")
      sim = _argv[i + 1];
  }
  const std::set<std::string> known = {"none", "services", "publishers",
    "malformed", "frames", "kill", "freeze2", "freeze5"};
  if (known.count(scenario) == 0)
  {
    std::cerr << "bench_faults: unknown scenario " << scenario << std::endl;
    return 2;
  }

  pid_t simPid = StartSim(sim);
  if (simPid <= 0)
  {
    std::cerr << "bench_faults: cannot start " << sim << std::endl;
    return 1;
  }

  Loop loop;
  loop.Start();
  if (!loop.WaitFirstSuccess(std::chrono::seconds(20)))
  {
    std::cerr << "bench_faults: no answer from the device" << std::endl;
    loop.Stop();
    StopSim(simPid);
    return 1;
  }
  // Settle, then measure from here on.
  Pause(1.0);
  loop.Reset();
  Pause(1.0);

  double peakMb = 0;
  Clock::time_point eventEnd{};
  bool hasRecovery = false;
  std::atomic<bool> stopTraffic{false};
  std::thread traffic;
  std::thread probe;
  std::vector<Call> probeCalls;

  if (scenario == "services")
  {
    traffic = std::thread(FakeServices, std::ref(stopTraffic));
    Pause(10.0);
  }
  else if (scenario == "publishers")
  {
    FakePublishers();
    // Silence interval (3 s) plus the time to drop them, with margin.
    Pause(9.0);
  }
  else if (scenario == "malformed")
  {
    Malformed();
    Pause(6.0);
  }
  else if (scenario == "frames")
  {
    const std::vector<int> ports = ListeningPorts(simPid);
    std::vector<std::thread> senders;
    std::vector<ostrand::testing::LargeFrameOutcome> sent(ports.size());
    for (size_t i = 0; i < ports.size(); ++i)
    {
      senders.emplace_back([&, i]
        {
          sent[i] = ostrand::testing::SendLargeFrame(ports[i], 512ull << 20,
            512ull << 20);
        });
    }
    for (auto &t : senders)
      t.join();
    // Per port: MB streamed before the device closed the connection
    // ("closed") or the stream ended; "no handshake" if it refused at once.
    std::cerr << "bench_faults: frames to " << ports.size() << " ports:";
    for (const auto &o : sent)
    {
      std::cerr << " [" << (o.streamed >> 20) << " MB"
                << (o.handshake ? "" : ", no handshake")
                << (o.closedByPeer ? ", closed" : "") << "]";
    }
    std::cerr << std::endl;
    Pause(4.0);
  }
  else if (scenario == "kill")
  {
    peakMb = PeakRssMb(simPid);
    kill(simPid, SIGKILL);
    waitpid(simPid, nullptr, 0);
    Pause(0.3);
    simPid = StartSim(sim);
    eventEnd = Clock::now();
    hasRecovery = true;
    probe = std::thread([&] { probeCalls = Probe(); });
    Pause(8.0);
  }
  else if (scenario == "freeze2" || scenario == "freeze5")
  {
    kill(simPid, SIGSTOP);
    Pause(scenario == "freeze2" ? 2.0 : 5.0);
    kill(simPid, SIGCONT);
    eventEnd = Clock::now();
    hasRecovery = true;
    probe = std::thread([&] { probeCalls = Probe(); });
    Pause(6.0);
  }
  else
  {
    Pause(8.0);
  }

  stopTraffic = true;
  if (traffic.joinable())
    traffic.join();
  if (probe.joinable())
    probe.join();
  loop.Stop();
  peakMb = std::max(peakMb, PeakRssMb(simPid));
  StopSim(simPid);

  const std::vector<Call> calls = loop.Calls();
  size_t failed = 0;
  size_t late = 0;
  double slowest = 0;
  double recovery = -1;
  std::vector<Call> all = calls;
  all.insert(all.end(), probeCalls.begin(), probeCalls.end());
  for (const Call &c : all)
  {
    const double ms = MsBetween(c.start, c.end);
    slowest = std::max(slowest, ms);
    if (!c.ok)
      ++failed;
    if (c.ok && c.end - c.start > kDeadline)
      ++late;
    // The first success after the event: for a restart, of a call that
    // started after it; after a freeze, also a call already waiting.
    const bool counts = c.ok && c.end >= eventEnd &&
      (scenario != "kill" || c.start >= eventEnd);
    if (hasRecovery && counts)
    {
      const double at = MsBetween(eventEnd, c.end);
      if (recovery < 0 || at < recovery)
        recovery = at;
    }
  }

  // Where the time to the first success went: the calls that started
  // after the restart or SIGCONT, up to the first success.
  if (hasRecovery)
  {
    auto show = [&](const char *_who, const std::vector<Call> &_calls)
    {
      std::cerr << "bench_faults: " << scenario << ": " << _who
                << " calls ending after the event (start ms, duration ms,"
                << " outcome):";
      int shown = 0;
      for (const Call &c : _calls)
      {
        if (c.end < eventEnd)
          continue;
        std::fprintf(stderr, " [%+.0f %.1f %s]",
          MsBetween(eventEnd, c.start), MsBetween(c.start, c.end),
          c.ok ? "ok" : "failed");
        if (c.ok || ++shown >= 5)
          break;
      }
      std::cerr << std::endl;
    };
    show("loop", calls);
    show("probe", probeCalls);
  }

  char row[256];
  std::snprintf(row, sizeof(row), "| %s | %zu | %zu | %.1f | %zu | %.1f | %s |",
    scenario.c_str(), calls.size(), failed, slowest, late, peakMb,
    hasRecovery ? (recovery < 0 ? "never" :
      std::to_string(static_cast<long>(std::lround(recovery))).c_str()) :
      "-");
  std::cout << row << std::endl;
  return 0;
}
