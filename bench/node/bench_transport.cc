// Service-call latency and publish/subscribe throughput of the transport's
// Node, side by side with the same exchanges over bare ZeroMQ, in one run.
// Every side runs in a child process of its own; the parent only starts,
// paces and reads them, and prints Markdown tables.
//
// Run it inside a network namespace of its own (scripts/netns-run): the
// Node sides use discovery. Pin the whole run with taskset to measure the
// one-CPU case; the children inherit the affinity.
//
//   bench_transport [--calls N] [--warmup N] [--messages N] [--rounds N]
//                   [--title TEXT]
//                   [--only raw-call|raw-call-fresh|raw-call-handoff|
//                          node-call|raw-pubsub|node-pubsub]
//                   [--pubsub-bytes 524|1020|1874]
// --only runs one exchange, for profiling it (perf stat, perf record).
// --pubsub-bytes picks the publish/subscribe payload: a 32-entry command,
// the 63-entry command (the default) or a sensor reply.

#include <sched.h>

#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "BenchCommon.hh"
#include "BenchMessages.hh"
#include "Scenarios.hh"

namespace
{
  using bench::ChildProcess;
  using bench::Clock;
  using bench::LatencySummary;

  struct Options
  {
    public: bench::PingPongConfig pingPong;
    public: int messages = 200000;
    public: std::string title = "transport";
    /// \brief Run only this exchange; empty: all of them.
    public: std::string only;
    /// \brief Rounds of the exchanges, alternating.
    public: int rounds = 3;

    public: bool Runs(const std::string &_exchange) const
    {
      return this->only.empty() || this->only == _exchange;
    }
  };

  struct Throughput
  {
    public: bool ok = false;
    public: long long sent = 0;
    public: long long received = 0;
    public: long long disorder = 0;
    /// \brief Messages received per second, from the first message of the
    /// burst leaving the publisher to the last one arriving.
    public: double perSec = 0;
    /// \brief Messages handed to the publisher per second.
    public: double sentPerSec = 0;
  };

  std::string Affinity()
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
      return "?";
    std::ostringstream out;
    int count = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c)
    {
      if (CPU_ISSET(c, &set))
      {
        out << (count ? "," : "") << c;
        ++count;
      }
    }
    return count > 1 ? std::to_string(count) + " CPUs (" + out.str() + ")"
                     : "CPU " + out.str();
  }

  /// \brief Run a responder and a requester; the responder writes "ready"
  /// (and possibly its address) first, which _startRequester gets.
  bool PingPong(const ChildProcess::Body &_responder,
    const std::function<ChildProcess::Body(const std::string &)> &_requester,
    int _limitSeconds, LatencySummary &_summary)
  {
    auto deadline = Clock::now() + std::chrono::seconds(_limitSeconds + 30);
    ChildProcess responder;
    if (!responder.Start(_responder))
      return false;
    std::string ready;
    if (!responder.ReadLine(ready, Clock::now() + std::chrono::seconds(20)) ||
        ready.compare(0, 5, "ready") != 0)
    {
      std::cerr << "bench: responder did not start" << std::endl;
      return false;
    }
    ChildProcess requester;
    if (!requester.Start(_requester(ready)))
      return false;
    std::string line;
    bool ok = requester.ReadLine(line, deadline) && _summary.FromLine(line);
    requester.Wait(Clock::now() + std::chrono::seconds(5));
    responder.Stop();
    responder.Wait(Clock::now() + std::chrono::seconds(5));
    return ok;
  }

  /// \brief Run a publisher and a subscriber of _messages messages. The
  /// publisher's "ready" line goes to _subscriber.
  Throughput PubSub(const ChildProcess::Body &_publisher,
    const std::function<ChildProcess::Body(const std::string &)> &_subscriber)
  {
    Throughput t;
    auto deadline = Clock::now() + std::chrono::seconds(150);
    ChildProcess pub;
    std::string pubReady;
    if (!pub.Start(_publisher) ||
        !pub.ReadLine(pubReady, Clock::now() + std::chrono::seconds(20)))
    {
      std::cerr << "bench: publisher did not start" << std::endl;
      return t;
    }
    ChildProcess sub;
    std::string subReady;
    if (!sub.Start(_subscriber(pubReady)) ||
        !sub.ReadLine(subReady, Clock::now() + std::chrono::seconds(20)) ||
        subReady != "ready")
    {
      std::cerr << "bench: subscriber never received a message" << std::endl;
      return t;
    }
    bench::WriteAll(pub.ControlFd(), "g");
    std::string sentLine, recvLine;
    if (!pub.ReadLine(sentLine, deadline) || !sub.ReadLine(recvLine, deadline))
    {
      std::cerr << "bench: publish/subscribe run did not finish" << std::endl;
      return t;
    }
    std::istringstream sent(sentLine), recv(recvLine);
    std::string tag1, tag2;
    long long start = 0, end = 0, first = 0, last = 0;
    sent >> tag1 >> t.sent >> start >> end;
    recv >> tag2 >> t.received >> first >> last >> t.disorder;
    t.ok = tag1 == "sent" && tag2 == "received" && !sent.fail() && !recv.fail();
    if (t.received > 0 && last > start)
      t.perSec = t.received / ((last - start) * 1e-9);
    if (end > start)
      t.sentPerSec = t.sent / ((end - start) * 1e-9);
    sub.Wait(Clock::now() + std::chrono::seconds(10));
    pub.Stop();
    pub.Wait(Clock::now() + std::chrono::seconds(5));
    return t;
  }

  std::string Fixed(double _v, int _digits)
  {
    std::ostringstream out;
    out << std::fixed << std::setprecision(_digits) << _v;
    return out.str();
  }

  /// \brief Median of one figure over a set of rounds (not empty).
  template<typename T, typename F>
  double MedianOf(const std::vector<T> &_rounds, F _figure)
  {
    std::vector<double> v;
    for (const auto &r : _rounds)
      v.push_back(_figure(r));
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  void LatencyRow(const std::string &_name, size_t _round,
    const LatencySummary &_s)
  {
    std::cout << "| " << _name << " | " << _round << " | " << _s.calls << " | " << _s.failures
              << " | " << Fixed(_s.p50, 1) << " | " << Fixed(_s.p90, 1)
              << " | " << Fixed(_s.p99, 1) << " | " << Fixed(_s.max, 1)
              << " | " << Fixed(_s.callsPerSec, 0) << " |\n";
  }

  void ThroughputRow(const std::string &_name, size_t _round,
    const Throughput &_t)
  {
    std::cout << "| " << _name << " | " << _round << " | " << _t.sent << " | " << _t.received
              << " | " << (_t.sent - _t.received) << " | " << _t.disorder
              << " | " << Fixed(_t.sentPerSec, 0) << " | "
              << Fixed(_t.perSec, 0) << " | "
              << Fixed(_t.perSec * bench::PayloadBytes() / 1e6, 1) << " |\n";
  }

  bool ParseOptions(int _argc, char **_argv, Options &_opt)
  {
    for (int i = 1; i < _argc; ++i)
    {
      std::string arg = _argv[i];
      if (i + 1 >= _argc)
        return false;
      std::string value = _argv[++i];
      if (arg == "--calls")
        _opt.pingPong.calls = std::max(1, std::atoi(value.c_str()));
      else if (arg == "--warmup")
        _opt.pingPong.warmup = std::max(0, std::atoi(value.c_str()));
      else if (arg == "--messages")
        _opt.messages = std::max(1, std::atoi(value.c_str()));
      else if (arg == "--title")
        _opt.title = value;
      else if (arg == "--rounds")
        _opt.rounds = std::max(1, std::atoi(value.c_str()));
      else if (arg == "--only")
        _opt.only = value;
      else if (arg == "--pubsub-bytes")
      {
        if (value == "524")
          bench::SelectedPayload() = bench::PubSubPayload::Command;
        else if (value == "1020")
          bench::SelectedPayload() = bench::PubSubPayload::Wide;
        else if (value == "1874")
          bench::SelectedPayload() = bench::PubSubPayload::Sensor;
        else
          return false;
      }
      else
        return false;
    }
    return true;
  }
}

int main(int _argc, char **_argv)
{
  Options opt;
  if (!ParseOptions(_argc, _argv, opt))
  {
    std::cerr << "usage: bench_transport [--calls N] [--warmup N] "
                 "[--messages N] [--rounds N] [--title TEXT] [--only raw-call|"
                 "raw-call-fresh|raw-call-handoff|node-call|"
                 "raw-pubsub|node-pubsub] [--pubsub-bytes 524|1020|1874]"
              << std::endl;
    return 2;
  }
  const bench::PingPongConfig cfg = opt.pingPong;
  const int messages = opt.messages;

  // The exchanges alternate round by round, so that a slow spell of the
  // machine falls on both sides of a comparison.
  std::vector<LatencySummary> raws, rawFresh, rawHandOff, nodes;
  std::vector<Throughput> rawPss, nodePss;
  bool allOk = true;
  for (int round = 0; round < opt.rounds; ++round)
  {
    LatencySummary s;
    // The floor, then the floor with what any typed interface with a
    // reception thread must add: new message objects per call, and the
    // hand-off from the receiving thread to the caller.
    for (int variant = 0; variant < 3; ++variant)
    {
      static const char *const names[] = {"raw-call", "raw-call-fresh",
        "raw-call-handoff"};
      if (!opt.Runs(names[variant]))
        continue;
      bench::PingPongConfig rawCfg = cfg;
      rawCfg.freshMessages = variant >= 1;
      rawCfg.handOff = variant == 2;
      const bool fresh = rawCfg.freshMessages;
      bool ok = PingPong(
        [fresh](int _out, int _ctl)
        { return bench::RawResponder(_out, _ctl, fresh); },
        [rawCfg](const std::string &_ready) -> ChildProcess::Body
        {
          std::istringstream in(_ready);
          std::string tag, endpoint, identity;
          in >> tag >> endpoint >> identity;
          return [rawCfg, endpoint, identity](int _out, int _ctl)
          { return bench::RawRequester(_out, _ctl, endpoint, identity, rawCfg); };
        },
        cfg.limitSeconds, s);
      allOk = allOk && ok;
      if (ok)
        (variant == 0 ? raws : variant == 1 ? rawFresh : rawHandOff).push_back(s);
    }
    if (opt.Runs("node-call"))
    {
      bool ok = PingPong(
        [](int _out, int _ctl) { return bench::NodeResponder(_out, _ctl); },
        [cfg](const std::string &) -> ChildProcess::Body
        {
          return [cfg](int _out, int _ctl)
          { return bench::NodeRequester(_out, _ctl, cfg); };
        },
        cfg.limitSeconds, s);
      allOk = allOk && ok;
      if (ok)
        nodes.push_back(s);
    }
    if (opt.Runs("raw-pubsub"))
    {
      Throughput t = PubSub(
        [messages](int _out, int _ctl)
        { return bench::RawPublisher(_out, _ctl, messages); },
        [messages](const std::string &_ready) -> ChildProcess::Body
        {
          std::string endpoint = _ready.substr(_ready.find(' ') + 1);
          return [messages, endpoint](int _out, int _ctl)
          { return bench::RawSubscriber(_out, _ctl, endpoint, messages); };
        });
      allOk = allOk && t.ok;
      if (t.ok)
        rawPss.push_back(t);
    }
    if (opt.Runs("node-pubsub"))
    {
      Throughput t = PubSub(
        [messages](int _out, int _ctl)
        { return bench::NodePublisher(_out, _ctl, messages); },
        [messages](const std::string &) -> ChildProcess::Body
        {
          return [messages](int _out, int _ctl)
          { return bench::NodeSubscriber(_out, _ctl, messages); };
        });
      allOk = allOk && t.ok;
      if (t.ok)
        nodePss.push_back(t);
    }
  }

  std::cout << "### " << opt.title << ": " << Affinity() << "\n\n"
            << "Service call, " << cfg.calls << " calls after " << cfg.warmup
            << " warm-up calls per round, one outstanding; request 524 B, "
               "reply 1,874 B; times in microseconds.\n\n"
            << "| exchange | round | calls | failed | p50 | p90 | p99 | max "
               "| calls/s |\n"
            << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (size_t i = 0; i < raws.size(); ++i)
    LatencyRow("raw ZeroMQ ROUTER ping-pong", i + 1, raws[i]);
  for (size_t i = 0; i < rawFresh.size(); ++i)
    LatencyRow("raw, new message objects per call", i + 1, rawFresh[i]);
  for (size_t i = 0; i < rawHandOff.size(); ++i)
    LatencyRow("raw, new objects, reply handed over by a receiving thread",
      i + 1, rawHandOff[i]);
  for (size_t i = 0; i < nodes.size(); ++i)
    LatencyRow("Node::Request", i + 1, nodes[i]);
  if (!raws.empty() && !nodes.empty())
  {
    auto p50 = [](const LatencySummary &_s) { return _s.p50; };
    auto p99 = [](const LatencySummary &_s) { return _s.p99; };
    double rawP50 = MedianOf(raws, p50), nodeP50 = MedianOf(nodes, p50);
    double rawP99 = MedianOf(raws, p99), nodeP99 = MedianOf(nodes, p99);
    std::cout << "\nMedian over rounds: raw p50 " << Fixed(rawP50, 1)
              << ", p99 " << Fixed(rawP99, 1) << "; Node::Request p50 "
              << Fixed(nodeP50, 1) << ", p99 " << Fixed(nodeP99, 1)
              << ". Node::Request / raw: p50 " << Fixed(nodeP50 / rawP50, 2)
              << "x (goal <= 1.15x), p99 " << Fixed(nodeP99 / rawP99, 2)
              << "x (goal <= 1.3x)\n";
    if (!rawFresh.empty())
      std::cout << "Against raw with new message objects per call: p50 "
                << Fixed(nodeP50 / MedianOf(rawFresh, p50), 2) << "x, p99 "
                << Fixed(nodeP99 / MedianOf(rawFresh, p99), 2) << "x\n";
    if (!rawHandOff.empty())
      std::cout << "Against raw with new objects and a receiving thread: p50 "
                << Fixed(nodeP50 / MedianOf(rawHandOff, p50), 2) << "x, p99 "
                << Fixed(nodeP99 / MedianOf(rawHandOff, p99), 2) << "x\n";
  }
  std::cout << "\nPublish/subscribe, " << messages
            << " messages of " << bench::PayloadBytes()
            << " B per round, as fast as the publisher "
               "goes (a PUB socket drops what its queue cannot hold):\n\n"
            << "| exchange | round | sent | received | lost | out of order "
               "| sent/s | received/s | MB/s received |\n"
            << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (size_t i = 0; i < rawPss.size(); ++i)
    ThroughputRow("raw ZeroMQ PUB/SUB", i + 1, rawPss[i]);
  for (size_t i = 0; i < nodePss.size(); ++i)
    ThroughputRow("Node Publish/Subscribe", i + 1, nodePss[i]);
  if (!rawPss.empty() && !nodePss.empty())
  {
    auto rate = [](const Throughput &_t) { return _t.perSec; };
    double rawRate = MedianOf(rawPss, rate), nodeRate = MedianOf(nodePss, rate);
    if (rawRate > 0)
      std::cout << "\nMedian over rounds: Node / raw received/s "
                << Fixed(nodeRate / rawRate, 2) << "x (goal >= 0.8x)\n";
  }
  std::cout << std::endl;
  return allOk ? 0 : 1;
}
