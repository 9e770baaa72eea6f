// Discovery measurements with real `ost discovery` processes. Run it inside
// a network namespace of its own:
//   scripts/netns-run build/<dir>/bench/discovery/bench_discovery startup
//   scripts/netns-run build/<dir>/bench/discovery/bench_discovery scale
// It refuses to run where any interface but loopback exists.
//
// startup: from the start of a process to the moment another process's
//   service connection callback fires for its advertised service, in two
//   ways: the new process advertises while the other listens ("announce"),
//   and the new process asks for a service the other already offers ("ask").
// stop: from SIGTERM to the end of an `ost discovery` with 10 s heartbeat
//   and activity pauses.
// scale: N processes with M topics each; time until every process knows
//   every other process's topics, and the CPU time per process per second
//   once settled (time on a CPU of all its threads, from schedstat).
#include <dirent.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "discovery_test_utils.hh"

using namespace ostrand::testing;

namespace
{
  bool OnlyLoopback()
  {
    struct if_nameindex *names = if_nameindex();
    if (!names)
      return false;
    bool only = true;
    for (struct if_nameindex *i = names; i->if_index != 0; ++i)
      only = only && std::string(i->if_name) == "lo";
    if_freenameindex(names);
    return only;
  }

  double Ms(Clock::duration _d)
  {
    return std::chrono::duration<double, std::milli>(_d).count();
  }

  struct Stats
  {
    double min, median, p90, max;
  };

  Stats Summarise(std::vector<double> _v)
  {
    std::sort(_v.begin(), _v.end());
    const size_t n = _v.size();
    const double median = n % 2 ? _v[n / 2] : (_v[n / 2 - 1] + _v[n / 2]) / 2;
    return {_v.front(), median, _v[std::min(n - 1, (n * 9) / 10)], _v.back()};
  }

  /// CPU time of a process so far, in milliseconds: the sum over its
  /// threads of the time on a CPU (/proc/<pid>/task/*/schedstat, in
  /// nanoseconds, so a short window still resolves well).
  /// UDP counters of this network namespace (/proc/net/snmp): datagrams
  /// delivered to sockets, and datagrams dropped because a socket's receive
  /// buffer was full.
  struct UdpCounters
  {
    unsigned long long received = 0;
    unsigned long long bufferErrors = 0;
  };

  UdpCounters ReadUdpCounters()
  {
    std::ifstream in("/proc/net/snmp");
    std::string names, values, line;
    while (std::getline(in, line))
    {
      if (line.compare(0, 4, "Udp:") != 0)
        continue;
      if (names.empty())
        names = line;
      else
      {
        values = line;
        break;
      }
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    UdpCounters out;
    while (n >> name && v >> value)
    {
      if (name == "InDatagrams")
        out.received = std::stoull(value);
      else if (name == "RcvbufErrors")
        out.bufferErrors = std::stoull(value);
    }
    return out;
  }

  double CpuMs(pid_t _pid)
  {
    const std::string dir = "/proc/" + std::to_string(_pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    if (!tasks)
      return -1;
    double ns = 0;
    while (dirent *e = readdir(tasks))
    {
      if (e->d_name[0] == '.')
        continue;
      std::ifstream in(dir + "/" + e->d_name + "/schedstat");
      unsigned long long onCpu = 0;
      if (in >> onCpu)
        ns += static_cast<double>(onCpu);
    }
    closedir(tasks);
    return ns / 1e6;
  }

  int Startup(int _runs)
  {
    std::vector<double> announce, ask;
    // The listener stays; each run starts a new process that advertises.
    {
      OstProcess listener({});
      if (!listener.WaitReady())
        return 1;
      for (int i = 0; i < _runs; ++i)
      {
        const std::string name = "/bench/announce/" + std::to_string(i);
        const auto start = Clock::now();
        OstProcess p({"--advertise-srv", name});
        const std::string line = listener.WaitPrefix(
          "srv-connection " + name + " ");
        const auto took = Clock::now() - start;
        if (line.empty())
        {
          std::cerr << "announce run " << i << ": no callback" << std::endl;
          return 1;
        }
        announce.push_back(Ms(took));
        p.Signal(SIGTERM);
        p.Wait();
      }
    }
    // The offer stays; each run starts a new process that asks for it.
    {
      OstProcess offer({"--advertise-srv", "/bench/ask"});
      if (!offer.WaitReady())
        return 1;
      for (int i = 0; i < _runs; ++i)
      {
        const auto start = Clock::now();
        OstProcess p({"--discover-srv", "/bench/ask"});
        const std::string line = p.WaitPrefix("srv-connection /bench/ask ");
        const auto took = Clock::now() - start;
        if (line.empty())
        {
          std::cerr << "ask run " << i << ": no callback" << std::endl;
          return 1;
        }
        ask.push_back(Ms(took));
        p.Signal(SIGTERM);
        p.Wait();
      }
    }
    const Stats a = Summarise(announce);
    const Stats k = Summarise(ask);
    std::printf("| Start to service connection callback (%d runs) | min ms "
      "| median ms | p90 ms | max ms |\n|---|---|---|---|---|\n", _runs);
    std::printf("| new process advertises, other listens | %.1f | %.1f | "
      "%.1f | %.1f |\n", a.min, a.median, a.p90, a.max);
    std::printf("| new process asks, other offers | %.1f | %.1f | %.1f | "
      "%.1f |\n", k.min, k.median, k.p90, k.max);
    return 0;
  }

  /// From SIGTERM to the end of an `ost discovery` whose heartbeat and
  /// activity pauses are 10 s: the destructor's farewell pause plus the
  /// rest of one reception wait at most, not a heartbeat interval.
  int Stop(int _runs)
  {
    std::vector<double> took;
    for (int i = 0; i < _runs; ++i)
    {
      OstProcess p({"--advertise", "/bench/stop", "--heartbeat", "10000",
        "--activity", "10000"});
      if (!p.WaitReady())
        return 1;
      // Past the first turn's pause, which may still be the default one.
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      const auto start = Clock::now();
      p.Signal(SIGTERM);
      p.Wait();
      took.push_back(Ms(Clock::now() - start));
    }
    const Stats s = Summarise(took);
    std::printf("| SIGTERM to exit, 10 s heartbeat (%d runs) | min ms | "
      "median ms | p90 ms | max ms |\n|---|---|---|---|---|\n", _runs);
    std::printf("| ost discovery | %.1f | %.1f | %.1f | %.1f |\n", s.min,
      s.median, s.p90, s.max);
    return 0;
  }

  int Scale(int _processes, int _topics, int _windowS)
  {
    std::vector<std::unique_ptr<OstProcess>> procs;
    const UdpCounters udpBefore = ReadUdpCounters();
    const auto start = Clock::now();
    for (int p = 0; p < _processes; ++p)
    {
      std::vector<std::string> args;
      for (int t = 0; t < _topics; ++t)
      {
        args.push_back("--advertise");
        args.push_back("/bench/p" + std::to_string(p) + "/t" +
          std::to_string(t));
      }
      procs.emplace_back(new OstProcess(args));
    }
    for (auto &p : procs)
    {
      if (!p->WaitReady())
      {
        std::cerr << "a process did not start" << std::endl;
        return 1;
      }
    }
    const auto started = Clock::now();
    // Every process reports each remote endpoint once; its own are known
    // from the start.
    const size_t remote = static_cast<size_t>((_processes - 1) * _topics);
    // An endpoint is reported through the connection callback, or as
    // "known" when it reached the tables before the callbacks were set.
    auto reports = [](const OstProcess &_p)
    {
      std::vector<std::string> out;
      for (const auto &l : _p.Lines())
      {
        if (l.compare(0, 11, "connection ") == 0)
          out.push_back(l.substr(11));
        else if (l.compare(0, 6, "known ") == 0)
          out.push_back(l.substr(6));
      }
      return out;
    };
    auto connections = [&](const OstProcess &_p)
    {
      std::vector<std::string> r = reports(_p);
      std::sort(r.begin(), r.end());
      return static_cast<size_t>(std::unique(r.begin(), r.end()) - r.begin());
    };
    const bool all = WaitUntil([&]
    {
      for (auto &p : procs)
      {
        if (connections(*p) < remote)
          return false;
      }
      return true;
    }, std::chrono::milliseconds(20000));
    const auto settled = Clock::now();
    if (!all)
    {
      std::cerr << "not every process learnt every endpoint in 20 s:";
      for (auto &p : procs)
        std::cerr << " " << connections(*p);
      std::cerr << std::endl;
      if (std::getenv("BENCH_DEBUG"))
      {
        for (auto &p : procs)
        {
          for (const auto &l : p->Lines())
            std::cerr << "  " << l << std::endl;
          std::cerr << "  --" << std::endl;
        }
      }
      return 1;
    }

    std::vector<double> before;
    for (auto &p : procs)
      before.push_back(CpuMs(p->Pid()));
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(_windowS));
    const double window = Ms(Clock::now() - t0) / 1000.0;
    std::vector<double> perSecond;
    for (size_t i = 0; i < procs.size(); ++i)
      perSecond.push_back((CpuMs(procs[i]->Pid()) - before[i]) / window);
    size_t extra = 0;
    for (auto &p : procs)
      extra += reports(*p).size() - connections(*p);
    const UdpCounters udpAfter = ReadUdpCounters();
    for (auto &p : procs)
      p->Signal(SIGTERM);
    for (auto &p : procs)
      p->Wait();

    const Stats cpu = Summarise(perSecond);
    std::printf("| %d processes x %d topics | value |\n|---|---|\n",
      _processes, _topics);
    std::printf("| all started (from first spawn) | %.0f ms |\n",
      Ms(started - start));
    std::printf("| every process knows all %d endpoints (from first spawn) "
      "| %.0f ms |\n", _processes * _topics, Ms(settled - start));
    std::printf("| same, from the last process ready | %.0f ms |\n",
      Ms(settled - started));
    std::printf("| CPU per process, settled, %.1f s window: median | %.2f "
      "ms/s |\n", window, cpu.median);
    std::printf("| CPU per process, settled: min / p90 / max | %.2f / %.2f "
      "/ %.2f ms/s |\n", cpu.min, cpu.p90, cpu.max);
    std::printf("| endpoints reported more than once (all processes) | %zu |\n",
      extra);
    std::printf("| datagrams delivered / dropped for a full receive buffer "
      "(namespace, start to end of window) | %llu / %llu |\n",
      udpAfter.received - udpBefore.received,
      udpAfter.bufferErrors - udpBefore.bufferErrors);
    return 0;
  }

  void Usage()
  {
    std::cerr << "usage: bench_discovery startup [--runs N]\n"
                 "       bench_discovery stop [--runs N]\n"
                 "       bench_discovery scale [--processes N] [--topics M]"
                 " [--window S]\n"
                 "Run inside scripts/netns-run." << std::endl;
  }
}

int main(int argc, char **argv)
{
  if (argc < 2)
  {
    Usage();
    return 2;
  }
  if (!OnlyLoopback())
  {
    std::cerr << "bench_discovery: run it inside scripts/netns-run"
              << std::endl;
    return 2;
  }
  const std::string mode = argv[1];
  int runs = 20, processes = 50, topics = 10, window = 5;
  for (int i = 2; i + 1 < argc; i += 2)
  {
    const std::string opt = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (opt == "--runs")
      runs = v;
    else if (opt == "--processes")
      processes = v;
    else if (opt == "--topics")
      topics = v;
    else if (opt == "--window")
      window = v;
    else
    {
      Usage();
      return 2;
    }
  }
  if (runs < 1 || processes < 2 || topics < 1 || window < 1)
  {
    Usage();
    return 2;
  }
  if (mode == "startup")
    return Startup(runs);
  if (mode == "scale")
    return Scale(processes, topics, window);
  if (mode == "stop")
    return Stop(runs);
  Usage();
  return 2;
}
