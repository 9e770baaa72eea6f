// Bounded resources, measured against their goals: a device (bounded_peer
// device: answers a service, publishes a topic every millisecond) while
// clients, subscribers and strangers come and go. Run inside a network
// namespace of its own (bench/run.sh does); all traffic stays on loopback.
//
//   bench_bounded [--duration S] [--only NAME]   (or --duration=S ...)
//
// Parts (NAME): requesters (100 client processes of 16 threads, one after
// another), strangers (10,000 requests naming unreachable senders, 100,000
// NEW_CONNECTION of unknown processes, 2 M duplicate subscriptions, 600,000
// fake processes, each in turn, with a 100 Hz client), topics (1,000 and
// 5,000 topics subscribed at once), ost (ost topic pub with 200 subscribers
// running), longrun (S seconds, default 1200, of clients, subscribers and
// strangers at a steady rate; slopes of RSS, descriptors, threads and idle
// CPU, leaving out the first fifth of the run). While a stranger is at work
// a subscriber of the device's topic comes, and must be served. Prints Markdown tables: goal, measured figure, met or not. Exit
// status 1 when a goal is not met.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bounded/bounded_utils.hh"
#include "node/node_test_utils.hh"

using namespace ostrand::testing;
using namespace ostrand::testing::bounded;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace
{
  const std::string Peer = BOUNDED_PEER;
  const std::string Ost = OST_PROGRAM;
  const std::string Service = "/bench/dev";
  /// The device's topic, named as the subscriber peer names its topics.
  const std::string TopicPrefix = "/bench/state";
  const std::string Topic = TopicPrefix + "/0";

  bool allMet = true;

  /// One row: what, goal, figure, met.
  void Row(const std::string &_what, const std::string &_goal,
    const std::string &_figure, bool _met)
  {
    allMet = allMet && _met;
    std::cout << "| " << _what << " | " << _goal << " | " << _figure << " | "
              << (_met ? "yes" : "**no**") << " |" << std::endl;
  }

  std::string Num(double _v, int _digits = 1)
  {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", _digits, _v);
    return buf;
  }

  void Header(const std::string &_title)
  {
    std::cout << std::endl << "#### " << _title << std::endl << std::endl
              << "| measured | goal | figure | met |" << std::endl
              << "|---|---|---|---|" << std::endl;
  }

  std::unique_ptr<Child> StartPeer(const std::vector<std::string> &_args)
  {
    std::vector<std::string> argv = {Peer};
    argv.insert(argv.end(), _args.begin(), _args.end());
    std::unique_ptr<Child> child(new Child(argv));
    if (child->WaitForLine("READY") == "")
      std::cerr << "bench_bounded: " << _args[0] << " did not start" << std::endl;
    return child;
  }

  std::unique_ptr<Child> StartDevice()
  {
    return StartPeer({"device", Service, Topic});
  }

  struct Calls
  {
    double calls = 0, failed = 0, p99 = 0, max = 0;
    std::string line;
  };

  Calls ResultOf(Child &_caller)
  {
    Calls c;
    c.line = _caller.WaitForLine("RESULT", milliseconds(120000));
    c.calls = Field(c.line, "calls");
    c.failed = Field(c.line, "failed");
    c.p99 = Field(c.line, "p99");
    c.max = Field(c.line, "max");
    return c;
  }

  //////////////////////////////////////////////////
  void Requesters()
  {
    Header("100 client processes of 16 threads, one after another");
    auto device = StartDevice();
    const Window idle = Watch(device->Pid(), milliseconds(3000));
    double failed = 0, calls = 0;
    const auto start = BClock::now();
    for (int i = 0; i < 100; ++i)
    {
      Child caller({Peer, "caller", Service, "16", "5", "0", "1000"});
      const Calls c = ResultOf(caller);
      calls += c.calls;
      failed += c.failed;
      caller.Wait();
    }
    const double took = std::chrono::duration<double>(BClock::now() - start)
      .count();
    std::this_thread::sleep_for(seconds(5));
    const Window after = Watch(device->Pid(), milliseconds(5000));
    Row("clients' calls failed", "0", Num(failed, 0) + " of " +
      Num(calls, 0) + " (" + Num(took, 0) + " s)", failed == 0);
    Row("device connect attempts per second, 5 to 10 s after the last "
      "client left", "0", Num(after.connectsPerSecond), after.connectsPerSecond
      == 0);
    Row("device CPU % then (idle before: " + Num(idle.cpuPercent, 2) + ")",
      "idle figure (+1)", Num(after.cpuPercent, 2),
      after.cpuPercent <= idle.cpuPercent + 1.0);
    device->CloseStdin();
  }

  //////////////////////////////////////////////////
  /// One stranger at a time against the device, with a 100 Hz client.
  void Stranger(const std::string &_name,
    const std::function<void(const Advert &, const Advert &)> &_attack)
  {
    auto device = StartDevice();
    Advert service, topic;
    if (!LookUp(Service, true, service) || !LookUp(Topic, false, topic))
    {
      Row(_name, "device found", "not found", false);
      return;
    }
    Calls quiet;
    {
      Child caller({Peer, "caller", Service, "1", "300", "10", "1000"});
      quiet = ResultOf(caller);
    }
    Child caller({Peer, "caller", Service, "1", "0", "10", "1000"});
    caller.WaitForLine("FIRST");
    const double before = RssMb(device->Pid());
    RssPeak peak(device->Pid());
    const auto start = BClock::now();
    std::atomic<double> took(0);
    std::thread attack([&]
      {
        _attack(service, topic);
        took = std::chrono::duration<double>(BClock::now() - start).count();
      });
    // A subscriber of the device's topic comes while the stranger is at
    // work (for a flood of subscriptions, its arrival is what makes today's
    // publisher take them in).
    std::this_thread::sleep_for(milliseconds(1000));
    Child subscriber({Peer, "subscriber", TopicPrefix, "1", "5000"});
    const std::string received = subscriber.WaitForLine("RECEIVED",
      milliseconds(20000));
    attack.join();
    std::this_thread::sleep_for(seconds(10));
    const double settled = RssMb(device->Pid());
    const double top = peak.Stop();
    caller.CloseStdin();
    const Calls busy = ResultOf(caller);
    Row(_name + ": device RSS MB, peak (before " + Num(before) + ", stranger "
      + Num(took.load()) + " s)", "< 64", Num(top), top < 64);
    Row(_name + ": a subscriber that came meanwhile received data", "yes",
      received.empty() ? "no answer" : received,
      received.compare(0, 15, "RECEIVED 1 of 1") == 0);
    Row(_name + ": device RSS MB 10 s after", "< 32", Num(settled),
      settled < 32);
    Row(_name + ": 100 Hz client, failed calls", "0", Num(busy.failed, 0) +
      " of " + Num(busy.calls, 0), busy.failed == 0);
    Row(_name + ": 100 Hz client p99 ms (quiet " + Num(quiet.p99, 2) + ")",
      "< 3x quiet", Num(busy.p99, 2),
      busy.p99 <= 3 * std::max(quiet.p99, 1.0));
    device->CloseStdin();
  }

  void Strangers()
  {
    Header("A stranger, each kind in turn, with a 100 Hz client");
    Stranger("10,000 requests, unreachable senders",
      [](const Advert &_service, const Advert &)
      {
        zmq::context_t context(1);
        zmq::socket_t s(context, ZMQ_DEALER);
        s.set(zmq::sockopt::sndhwm, 0);
        s.connect(_service.addr);
        for (int i = 0; i < 10000; ++i)
          SendFrames(s, RequestFrames(_service.topic, UnreachableEndpoint(i),
            static_cast<uint64_t>(i)));
      });
    Stranger("100,000 NEW_CONNECTION of unknown processes",
      [](const Advert &, const Advert &_topic)
      {
        zmq::context_t context(1);
        zmq::socket_t s(context, ZMQ_DEALER);
        s.set(zmq::sockopt::sndhwm, 0);
        s.connect(_topic.ctrl);
        for (uint64_t i = 0; i < 100000; ++i)
        {
          SendFrames(s, ControlFrames(_topic.topic, StrangerUuid("fa0000dd",
            i), StrangerUuid("fa0000ee", i), 9));
        }
      });
    Stranger("2 M duplicate subscriptions",
      [](const Advert &, const Advert &_topic)
      {
        RawSubscriber sub(PortOf(_topic.addr));
        zmq::context_t context(1);
        zmq::socket_t control(context, ZMQ_DEALER);
        control.connect(_topic.ctrl);
        for (int i = 1; i <= 2000000 && sub.Subscribe(_topic.topic); ++i)
        {
          // Now and then a control message (the end of a subscription that
          // never was) makes the publisher read its reports.
          if (i % 1000 == 0)
          {
            sub.Flush();
            SendFrames(control, ControlFrames(_topic.topic,
              StrangerUuid("fa0000dd", 0), StrangerUuid("fa0000ee", 0), 10));
          }
        }
        sub.Flush();
      });
    Stranger("600,000 fake processes' heartbeats, then silence",
      [](const Advert &, const Advert &)
      {
        DiscoverySocket s;
        for (uint64_t i = 0; i < 600000; ++i)
        {
          s.Send(HeaderImage(StrangerUuid("fa0000ff", i), HeartbeatType));
          if (i % 500 == 499)
            std::this_thread::sleep_for(milliseconds(2));
        }
        // Their silence is noticed after the silence interval (3 s).
        std::this_thread::sleep_for(seconds(4));
      });
  }

  //////////////////////////////////////////////////
  void Topics()
  {
    Header("Topics of one publisher subscribed at once by one process");
    for (int n : {1000, 5000})
    {
      auto publisher = StartPeer({"publisher", "/bench/t", std::to_string(n),
        "100"});
      const uint64_t overflows = ListenOverflows();
      Child subscriber({Peer, "subscriber", "/bench/t", std::to_string(n),
        "10000"});
      const std::string at2 = subscriber.WaitForLine("AT2S",
        milliseconds(60000));
      const std::string received = subscriber.WaitForLine("RECEIVED",
        milliseconds(60000));
      subscriber.WaitForLine("UNSUBSCRIBED", milliseconds(120000));
      subscriber.Wait(milliseconds(60000));
      subscriber.JoinReaders();
      const double within2 = at2.size() > 5 ? std::atof(at2.c_str() + 5) : 0;
      Row(std::to_string(n) + " topics: topics with data within 2 s "
        "(listen overflows " + std::to_string(ListenOverflows() - overflows) +
        "; within 10 s: " + received + ")", std::to_string(n),
        Num(within2, 0), within2 == n);
      const size_t errors = subscriber.ErrLines().size();
      Row(std::to_string(n) + " topics: lines on stderr when unsubscribing "
        "all at exit", "0", std::to_string(errors), errors == 0);
      publisher->CloseStdin();
    }
  }

  //////////////////////////////////////////////////
  void OstPub()
  {
    Header("ost topic pub with subscribers already running");
    const int n = 200;
    std::vector<std::unique_ptr<Child>> subscribers;
    for (int i = 0; i < n; ++i)
      subscribers.push_back(StartPeer({"subscriber", "/bench/pub", "1", "0"}));
    Child ost({Ost, "topic", "pub", "/bench/pub/0", "-t",
      "zarvo.comm.msgs.zvDevice", "-m",
      "nmotor: 1 njoint: 0 ncontactsensor: 0 nIMU: 0", "--wait", "10000"});
    const int status = ost.Wait(milliseconds(60000));
    ost.JoinReaders();
    int got = 0;
    for (auto &s : subscribers)
    {
      if (s->WaitForLine("GOT /bench/pub/0", milliseconds(got == 0 ? 3000 :
            100)) != "")
      {
        ++got;
      }
    }
    std::string said = ost.Out();
    if (!said.empty() && said.back() == '\n')
      said.pop_back();
    Row("subscribers that received it (ost: \"" + said + "\", status " +
      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")",
      std::to_string(n), std::to_string(got), got == n);
  }

  //////////////////////////////////////////////////
  /// Least-squares slope of _y over _x.
  double Slope(const std::vector<double> &_x, const std::vector<double> &_y)
  {
    const double n = static_cast<double>(_x.size());
    if (n < 2)
      return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < _x.size(); ++i)
    {
      sx += _x[i];
      sy += _y[i];
      sxx += _x[i] * _x[i];
      sxy += _x[i] * _y[i];
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
  }

  /// The device's allocator figures (bounded_peer device answers "heap N").
  struct Heap
  {
    double inUseMb = -1, freeMb = -1;
  };

  Heap HeapOf(Child &_device, int _n)
  {
    Heap h;
    const std::string tag = "HEAP " + std::to_string(_n) + " ";
    if (!_device.Send("heap " + std::to_string(_n) + "\n"))
      return h;
    const std::string line = _device.WaitForLine(tag, milliseconds(5000));
    if (line.empty())
      return h;
    const std::string figures = line.substr(tag.size());
    h.inUseMb = Field(figures, "inuse") / (1024.0 * 1024.0);
    h.freeMb = Field(figures, "free") / (1024.0 * 1024.0);
    return h;
  }

  /// Slopes of _y over _x in the first and the second half of the samples.
  std::pair<double, double> HalfSlopes(const std::vector<double> &_x,
    const std::vector<double> &_y)
  {
    const size_t half = _x.size() / 2;
    const std::vector<double> x1(_x.begin(), _x.begin() + half),
      y1(_y.begin(), _y.begin() + half), x2(_x.begin() + half, _x.end()),
      y2(_y.begin() + half, _y.end());
    return {Slope(x1, y1), Slope(x2, y2)};
  }

  void LongRun(int _seconds)
  {
    Header("Long run, " + std::to_string(_seconds) + " s: a client every 2 s, "
      "a subscriber every 5 s, a stranger every 10 s");
    auto device = StartDevice();
    Advert service, topic;
    if (!LookUp(Service, true, service) || !LookUp(Topic, false, topic))
    {
      Row("long run", "device found", "not found", false);
      return;
    }
    const Window quiet = Watch(device->Pid(), milliseconds(5000));
    std::atomic<bool> stop(false);
    std::atomic<uint64_t> clientCalls(0), clientFailures(0);
    // Clients: 4 threads of 20 calls each, one process every 2 s.
    std::thread clients([&]
      {
        while (!stop)
        {
          const auto next = BClock::now() + seconds(2);
          Child caller({Peer, "caller", Service, "4", "20", "0", "1000"});
          const Calls c = ResultOf(caller);
          clientCalls += static_cast<uint64_t>(std::max(0.0, c.calls));
          clientFailures += static_cast<uint64_t>(std::max(0.0, c.failed));
          caller.Wait();
          while (!stop && BClock::now() < next)
            std::this_thread::sleep_for(milliseconds(20));
        }
      });
    // Subscribers of the device's topic: one every 5 s, until its first
    // message.
    std::atomic<uint64_t> subscribers(0), subscribersServed(0);
    std::thread subs([&]
      {
        while (!stop)
        {
          const auto next = BClock::now() + seconds(5);
          ++subscribers;
          Child one({Peer, "subscriber", TopicPrefix, "1", "3000"});
          const std::string got = one.WaitForLine("RECEIVED",
            milliseconds(10000));
          if (got.compare(0, 15, "RECEIVED 1 of 1") == 0)
            ++subscribersServed;
          one.Wait(milliseconds(10000));
          while (!stop && BClock::now() < next)
            std::this_thread::sleep_for(milliseconds(20));
        }
      });
    // Strangers: every 10 s, 100 requests naming unreachable senders, 100
    // NEW_CONNECTION of unknown processes, heartbeats of 1,000 fake
    // processes that then fall silent.
    std::thread strangers([&]
      {
        uint64_t round = 0;
        while (!stop)
        {
          const auto next = BClock::now() + seconds(10);
          {
            zmq::context_t context(1);
            zmq::socket_t req(context, ZMQ_DEALER);
            req.connect(service.addr);
            zmq::socket_t ctl(context, ZMQ_DEALER);
            ctl.connect(topic.ctrl);
            DiscoverySocket d;
            for (uint64_t i = 0; i < 100; ++i)
            {
              const uint64_t k = round * 100 + i;
              SendFrames(req, RequestFrames(service.topic,
                UnreachableEndpoint(static_cast<int>(k)), k));
              SendFrames(ctl, ControlFrames(topic.topic,
                StrangerUuid("fa0000dd", k), StrangerUuid("fa0000ee", k), 9));
            }
            for (uint64_t i = 0; i < 1000; ++i)
              d.Send(HeaderImage(StrangerUuid("fa0000ff", round * 1000 + i),
                HeartbeatType));
          }
          ++round;
          while (!stop && BClock::now() < next)
            std::this_thread::sleep_for(milliseconds(20));
        }
      });

    // Samples of the first fifth of the run (the warm-up: buffers and
    // tables reach their working size) are left out of the slopes.
    std::vector<double> t, rss, anon, inUse, heapFree, fds, threads, cpu;
    int asked = 0;
    const auto start = BClock::now();
    const auto end = start + seconds(_seconds);
    const auto warm = start + seconds(_seconds / 5);
    const auto sample = milliseconds(std::min(10000, _seconds * 1000 / 12));
    double warmRss = 0;
    while (BClock::now() < end)
    {
      const Window w = Watch(device->Pid(), sample);
      if (BClock::now() < warm)
      {
        warmRss = RssMb(device->Pid());
        continue;
      }
      t.push_back(std::chrono::duration<double>(BClock::now() - start)
        .count() / 60.0);
      rss.push_back(RssMb(device->Pid()));
      anon.push_back(static_cast<double>(StatusField(device->Pid(),
        "RssAnon")) / 1024.0);
      const Heap h = HeapOf(*device, ++asked);
      inUse.push_back(h.inUseMb);
      heapFree.push_back(h.freeMb);
      fds.push_back(static_cast<double>(Descriptors(device->Pid())));
      threads.push_back(static_cast<double>(Threads(device->Pid())));
      cpu.push_back(w.cpuPercent);
    }
    stop = true;
    clients.join();
    subs.join();
    strangers.join();
    // Idle CPU after all of it, for the record.
    std::this_thread::sleep_for(seconds(5));
    const Window idle = Watch(device->Pid(), milliseconds(5000));

    auto first = [](const std::vector<double> &_v)
    { return _v.empty() ? 0.0 : _v.front(); };
    auto last = [](const std::vector<double> &_v)
    { return _v.empty() ? 0.0 : _v.back(); };
    const double minutes = static_cast<double>(_seconds) / 60.0;
    Row("client calls failed", "0", std::to_string(clientFailures.load()) +
      " of " + std::to_string(clientCalls.load()), clientFailures == 0);
    Row("subscribers served", std::to_string(subscribers.load()),
      std::to_string(subscribersServed.load()),
      subscribersServed == subscribers);
    // Flat: the slope would add less than its bound over a day. A short
    // run (the test's) cannot resolve that: its samples still hold the
    // tables and the allocator's arenas filling up. Its bounds are a sixth
    // of the slope of the fault it guards against (+11.9 MB per minute,
    // requester endpoints never let go), far above what the warm-up leaves
    // in two minutes (+0.5 MB per minute); its CPU slope is not judged, as
    // the load of the machine moves it more.
    const bool shortRun = _seconds < 600;
    const double memBound = shortRun ? 2.0 : 0.01;
    const std::string memGoal = shortRun ? "< 2 (short run)" : "flat (< 0.01)";
    const double rssSlope = Slope(t, rss);
    const auto rssHalves = HalfSlopes(t, rss);
    Row("device RSS MB per minute (after the warm-up " + Num(warmRss) +
      ", then " + Num(first(rss)) + " to " + Num(last(rss)) + "; first half "
      + Num(rssHalves.first, 3) + ", second half " + Num(rssHalves.second, 3)
      + ")", memGoal, Num(rssSlope, 3), rssSlope < memBound);
    const double anonSlope = Slope(t, anon);
    const auto anonHalves = HalfSlopes(t, anon);
    Row("device anonymous RSS MB per minute (" + Num(first(anon)) + " to " +
      Num(last(anon)) + "; first half " + Num(anonHalves.first, 3) +
      ", second half " + Num(anonHalves.second, 3) + ")", memGoal,
      Num(anonSlope, 3), anonSlope < memBound);
    const double inUseSlope = Slope(t, inUse);
    const auto inUseHalves = HalfSlopes(t, inUse);
    Row("device heap in use MB per minute (" + Num(first(inUse), 2) + " to " +
      Num(last(inUse), 2) + "; first half " + Num(inUseHalves.first, 4) +
      ", second half " + Num(inUseHalves.second, 4) + "; free in the "
      "allocator " + Num(first(heapFree), 2) + " to " + Num(last(heapFree), 2)
      + ")", memGoal, Num(inUseSlope, 4), inUseSlope < memBound);
    const double fdSlope = Slope(t, fds);
    Row("device descriptors per minute (first " + Num(first(fds), 0) +
      ", last " + Num(last(fds), 0) + ")", shortRun ? "< 0.5 (short run)" :
      "flat (< 0.05)", Num(fdSlope, 3), fdSlope < (shortRun ? 0.5 : 0.05));
    const double threadSlope = Slope(t, threads);
    Row("device threads per minute (first " + Num(first(threads), 0) +
      ", last " + Num(last(threads), 0) + ")", "flat (0)",
      Num(threadSlope, 3), threadSlope <= 0.0 + 1e-9);
    const double cpuSlope = Slope(t, cpu);
    Row("device CPU % per minute under the load (first " + Num(first(cpu)) +
      ", last " + Num(last(cpu)) + "; " + Num(minutes, 1) + " min)",
      shortRun ? "not judged (short run)" : "flat (< 0.05)", Num(cpuSlope, 3),
      shortRun || cpuSlope < 0.05);
    Row("device CPU % idle after the run (before it: " +
      Num(quiet.cpuPercent, 2) + ")", "idle figure (+1)",
      Num(idle.cpuPercent, 2), idle.cpuPercent <= quiet.cpuPercent + 1.0);
    Row("device connect attempts per second after the run", "0",
      Num(idle.connectsPerSecond), idle.connectsPerSecond == 0);
    device->CloseStdin();
  }
}

int main(int argc, char **argv)
{
  int duration = 1200;
  std::string only;
  // --NAME VALUE or --NAME=VALUE.
  for (int i = 1; i < argc; ++i)
  {
    std::string a = argv[i];
    std::string value;
    const size_t eq = a.find('=');
    if (eq != std::string::npos)
    {
      value = a.substr(eq + 1);
      a.resize(eq);
    }
    else if (i + 1 < argc)
    {
      value = argv[++i];
    }
    if (a == "--duration")
      duration = std::atoi(value.c_str());
    else if (a == "--only")
      only = value;
    else
    {
      std::cerr << "usage: bench_bounded [--duration S] [--only NAME]"
                << std::endl;
      return 2;
    }
  }
  auto run = [&](const std::string &_name) { return only.empty() ||
    only == _name; };
  std::cout << "### Bounded resources (bench_bounded --duration " << duration
            << (only.empty() ? "" : " --only " + only) << ")" << std::endl;
  if (run("requesters"))
    Requesters();
  if (run("strangers"))
    Strangers();
  if (run("topics"))
    Topics();
  if (run("ost"))
    OstPub();
  if (run("longrun"))
    LongRun(duration);
  std::cout << std::endl;
  return allMet ? 0 : 1;
}
