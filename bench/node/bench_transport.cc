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
//                   [--title TEXT] [--latency-messages N]
//                   [--only raw-call|raw-call-before|raw-call-fresh|
//                          raw-call-handoff|node-call|raw-pubsub|
//                          raw-pubsub-onepoll|node-pubsub|raw-latency|
//                          node-latency]
//                   [--pubsub-bytes 524|1020|1874|64|1024|65536]
//                   [--sizes B,B,...]
// The raw baselines are the leanest programs: request identifiers from a
// counter, each side waiting on the one socket it needs, a subscriber that
// drains its queue after each poll. raw-call-before and
// raw-pubsub-onepoll are the former baselines (a libuuid identifier per
// call and a control pipe polled beside the socket; one message per poll).
// --only runs one exchange, for profiling it (perf stat, strace -c), or a
// comma-separated list of them, interleaved round by round as in a whole run.
// --pubsub-bytes picks the publish/subscribe payload: a 32-entry command,
// the 63-entry command (the default), a sensor reply, or a command sized
// to the byte. --sizes runs the publish/subscribe exchanges and the
// one-way latency at 1 kHz (--latency-messages per round, default 3000)
// for each of the sized payloads listed instead.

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
    /// \brief Run only these exchanges (a comma-separated list); empty: all
    /// of them.
    public: std::string only;
    /// \brief Rounds of the exchanges, alternating.
    public: int rounds = 3;
    /// \brief Messages of a one-way latency run at 1 kHz.
    public: int latencyMessages = 3000;
    /// \brief Sized payloads to run the publish/subscribe exchanges with;
    /// empty: the one selected payload.
    public: std::vector<int> sizes;

    public: bool Runs(const std::string &_exchange) const
    {
      if (this->only.empty())
        return true;
      std::istringstream in(this->only);
      std::string item;
      while (std::getline(in, item, ','))
      {
        if (item == _exchange)
          return true;
      }
      return false;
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
    const std::function<ChildProcess::Body(const std::string &)> &_subscriber,
    LatencySummary *_latency = nullptr)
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
    std::string latencyLine;
    LatencySummary latency;
    t.ok = t.ok && sub.ReadLine(latencyLine, deadline) &&
      latency.FromLine(latencyLine);
    if (_latency)
      *_latency = latency;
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
              << " | " << Fixed(_s.p99, 1) << " | " << Fixed(_s.p999, 1)
              << " | " << Fixed(_s.max, 1)
              << " | " << Fixed(_s.callsPerSec, 0) << " |\n";
  }

  std::string SizeText(int _bytes)
  {
    if (_bytes >= 1024 && _bytes % 1024 == 0)
      return std::to_string(_bytes / 1024) + " KB";
    return std::to_string(_bytes) + " B";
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
      else if (arg == "--latency-messages")
        _opt.latencyMessages = std::max(1, std::atoi(value.c_str()));
      else if (arg == "--sizes")
      {
        std::istringstream in(value);
        std::string item;
        while (std::getline(in, item, ','))
        {
          const int bytes = std::atoi(item.c_str());
          if (bytes < 32)
            return false;
          _opt.sizes.push_back(bytes);
        }
      }
      else if (arg == "--pubsub-bytes")
      {
        if (value == "524")
          bench::SelectedPayload() = bench::PubSubPayload::Command;
        else if (value == "1020")
          bench::SelectedPayload() = bench::PubSubPayload::Wide;
        else if (value == "1874")
          bench::SelectedPayload() = bench::PubSubPayload::Sensor;
        else if (value == "64" || value == "1024" || value == "65536")
        {
          bench::SelectedPayload() = bench::PubSubPayload::Sized;
          bench::SizedBytes() = std::atoi(value.c_str());
        }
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
                 "[--messages N] [--rounds N] [--title TEXT] "
                 "[--latency-messages N] [--only raw-call|raw-call-before|"
                 "raw-call-fresh|raw-call-handoff|node-call|raw-pubsub|"
                 "raw-pubsub-onepoll|node-pubsub|raw-latency|node-latency] "
                 "[--pubsub-bytes 524|1020|1874|64|1024|65536] "
                 "[--sizes B,B,...]"
              << std::endl;
    return 2;
  }
  const bench::PingPongConfig cfg = opt.pingPong;
  const int messages = opt.messages;

  // The sizes of the publish/subscribe exchanges: each listed sized
  // payload, or the one selected payload (0 stands for it).
  std::vector<int> sizes = opt.sizes;
  if (sizes.empty())
    sizes.push_back(0);
  auto selectSize = [](int _bytes)
  {
    if (_bytes > 0)
    {
      bench::SelectedPayload() = bench::PubSubPayload::Sized;
      bench::SizedBytes() = _bytes;
    }
  };
  // Large messages: no more than about 1.3 GB per run.
  auto messagesFor = [messages](int _bytes)
  {
    return _bytes > 0 ? std::max(1000, std::min(messages, 1300000000 / _bytes))
                      : messages;
  };

  // The call exchanges: the lean floor, the former floor, and the lean
  // floor with what any typed interface with a reception thread must add
  // (new message objects per call, the hand-off from the receiving thread
  // to the caller).
  static const char *const callNames[] = {"raw-call", "raw-call-before",
    "raw-call-fresh", "raw-call-handoff"};
  static const char *const callRows[] = {
    "raw ZeroMQ ROUTER ping-pong",
    "raw as before: libuuid id per call, control pipe polled",
    "raw, new message objects per call",
    "raw, new objects, reply handed over by a receiving thread"};
  std::vector<LatencySummary> calls[4], nodes;
  // Per size: the throughput exchanges (drained raw, one-per-poll raw,
  // Node) and the one-way latency (raw, Node).
  std::vector<std::vector<Throughput>> rawPss(sizes.size()),
    rawOnePoll(sizes.size()), nodePss(sizes.size());
  std::vector<std::vector<LatencySummary>> rawLat(sizes.size()),
    nodeLat(sizes.size());
  const bench::PubSubPayload chosen = bench::SelectedPayload();

  // The exchanges alternate round by round, so that a slow spell of the
  // machine falls on both sides of a comparison.
  bool allOk = true;
  for (int round = 0; round < opt.rounds; ++round)
  {
    LatencySummary s;
    for (int variant = 0; variant < 4; ++variant)
    {
      if (!opt.Runs(callNames[variant]))
        continue;
      bench::PingPongConfig rawCfg = cfg;
      rawCfg.lean = variant != 1;
      rawCfg.freshMessages = variant >= 2;
      rawCfg.handOff = variant == 3;
      const bool fresh = rawCfg.freshMessages;
      const bool lean = rawCfg.lean;
      bool ok = PingPong(
        [fresh, lean](int _out, int _ctl)
        { return bench::RawResponder(_out, _ctl, fresh, lean); },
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
        calls[variant].push_back(s);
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
    for (size_t z = 0; z < sizes.size(); ++z)
    {
      selectSize(sizes[z]);
      bench::PublishConfig flat;
      flat.messages = messagesFor(sizes[z]);
      bench::PublishConfig paced;
      paced.messages = opt.latencyMessages;
      paced.rateHz = 1000;
      // Raw publisher and subscriber: drained, or one message per poll.
      auto raw = [](const bench::PublishConfig &_pub, bool _drain,
        LatencySummary *_lat)
      {
        return PubSub(
          [_pub](int _out, int _ctl)
          { return bench::RawPublisher(_out, _ctl, _pub); },
          [_pub, _drain](const std::string &_ready) -> ChildProcess::Body
          {
            std::string endpoint = _ready.substr(_ready.find(' ') + 1);
            return [_pub, _drain, endpoint](int _out, int _ctl)
            {
              return bench::RawSubscriber(_out, _ctl, endpoint, _pub.messages,
                _drain);
            };
          }, _lat);
      };
      auto node = [](const bench::PublishConfig &_pub, LatencySummary *_lat)
      {
        return PubSub(
          [_pub](int _out, int _ctl)
          { return bench::NodePublisher(_out, _ctl, _pub); },
          [_pub](const std::string &) -> ChildProcess::Body
          {
            return [_pub](int _out, int _ctl)
            { return bench::NodeSubscriber(_out, _ctl, _pub.messages); };
          }, _lat);
      };
      if (opt.Runs("raw-pubsub"))
      {
        Throughput t = raw(flat, true, nullptr);
        allOk = allOk && t.ok;
        if (t.ok)
          rawPss[z].push_back(t);
      }
      if (opt.Runs("raw-pubsub-onepoll"))
      {
        Throughput t = raw(flat, false, nullptr);
        allOk = allOk && t.ok;
        if (t.ok)
          rawOnePoll[z].push_back(t);
      }
      if (opt.Runs("node-pubsub"))
      {
        Throughput t = node(flat, nullptr);
        allOk = allOk && t.ok;
        if (t.ok)
          nodePss[z].push_back(t);
      }
      // One-way latency needs the send time in the payload: sized ones.
      if (bench::SelectedPayload() == bench::PubSubPayload::Sized)
      {
        LatencySummary l;
        if (opt.Runs("raw-latency"))
        {
          Throughput t = raw(paced, true, &l);
          allOk = allOk && t.ok;
          if (t.ok)
            rawLat[z].push_back(l);
        }
        if (opt.Runs("node-latency"))
        {
          Throughput t = node(paced, &l);
          allOk = allOk && t.ok;
          if (t.ok)
            nodeLat[z].push_back(l);
        }
      }
      bench::SelectedPayload() = chosen;
    }
  }

  auto p50 = [](const LatencySummary &_s) { return _s.p50; };
  auto p99 = [](const LatencySummary &_s) { return _s.p99; };
  auto p999 = [](const LatencySummary &_s) { return _s.p999; };
  std::cout << "### " << opt.title << ": " << Affinity() << "\n\n"
            << "Service call, " << cfg.calls << " calls after " << cfg.warmup
            << " warm-up calls per round, one outstanding; request 524 B, "
               "reply 1,874 B; times in microseconds.\n\n"
            << "| exchange | round | calls | failed | p50 | p90 | p99 | p99.9 "
               "| max | calls/s |\n"
            << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (int v = 0; v < 4; ++v)
  {
    for (size_t i = 0; i < calls[v].size(); ++i)
      LatencyRow(callRows[v], i + 1, calls[v][i]);
  }
  for (size_t i = 0; i < nodes.size(); ++i)
    LatencyRow("Node::Request", i + 1, nodes[i]);
  if (!calls[0].empty() && !nodes.empty())
  {
    const auto &raws = calls[0];
    std::cout << "\nMedian over rounds, Node::Request / lean raw: p50 "
              << Fixed(MedianOf(nodes, p50), 1) << " / "
              << Fixed(MedianOf(raws, p50), 1) << " = "
              << Fixed(MedianOf(nodes, p50) / MedianOf(raws, p50), 2)
              << "x (goal <= 1.05x), p99 "
              << Fixed(MedianOf(nodes, p99) / MedianOf(raws, p99), 2)
              << "x (goal <= 1.1x), p99.9 "
              << Fixed(MedianOf(nodes, p999) / MedianOf(raws, p999), 2)
              << "x\n";
    for (int v = 1; v < 4; ++v)
    {
      if (calls[v].empty())
        continue;
      std::cout << "Against " << callRows[v] << ": p50 "
                << Fixed(MedianOf(nodes, p50) / MedianOf(calls[v], p50), 2)
                << "x, p99 "
                << Fixed(MedianOf(nodes, p99) / MedianOf(calls[v], p99), 2)
                << "x\n";
    }
  }

  for (size_t z = 0; z < sizes.size(); ++z)
  {
    selectSize(sizes[z]);
    const std::string size = SizeText(bench::PayloadBytes());
    if (!rawPss[z].empty() || !rawOnePoll[z].empty() || !nodePss[z].empty())
    {
      std::cout << "\nPublish/subscribe, " << messagesFor(sizes[z])
                << " messages of " << size
                << " per round, as fast as the publisher "
                   "goes (a PUB socket drops what its queue cannot hold):\n\n"
                << "| exchange | round | sent | received | lost | out of order "
                   "| sent/s | received/s | MB/s received |\n"
                << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
      for (size_t i = 0; i < rawPss[z].size(); ++i)
        ThroughputRow("raw ZeroMQ PUB/SUB, " + size, i + 1, rawPss[z][i]);
      for (size_t i = 0; i < rawOnePoll[z].size(); ++i)
        ThroughputRow("raw as before: one message per poll, " + size, i + 1,
          rawOnePoll[z][i]);
      for (size_t i = 0; i < nodePss[z].size(); ++i)
        ThroughputRow("Node Publish/Subscribe, " + size, i + 1, nodePss[z][i]);
      auto rate = [](const Throughput &_t) { return _t.perSec; };
      if (!rawPss[z].empty() && !nodePss[z].empty())
      {
        double rawRate = MedianOf(rawPss[z], rate);
        double nodeRate = MedianOf(nodePss[z], rate);
        if (rawRate > 0)
          std::cout << "\nMedian over rounds, " << size
                    << ": Node / draining raw received/s "
                    << Fixed(nodeRate / rawRate, 2) << "x (goal >= 0.95x)\n";
      }
    }
    if (!rawLat[z].empty() || !nodeLat[z].empty())
    {
      std::cout << "\nOne-way latency, publish to callback, " << size
                << " at 1 kHz, " << opt.latencyMessages
                << " messages per round; microseconds.\n\n"
                << "| exchange | round | received | lost | p50 | p90 | p99 "
                   "| p99.9 | max | - |\n"
                << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
      for (size_t i = 0; i < rawLat[z].size(); ++i)
        LatencyRow("raw ZeroMQ PUB/SUB latency, " + size, i + 1, rawLat[z][i]);
      for (size_t i = 0; i < nodeLat[z].size(); ++i)
        LatencyRow("Node Publish/Subscribe latency, " + size, i + 1,
          nodeLat[z][i]);
      if (!rawLat[z].empty() && !nodeLat[z].empty())
        std::cout << "\nMedian over rounds, " << size
                  << ": Node / raw one-way p50 "
                  << Fixed(MedianOf(nodeLat[z], p50) / MedianOf(rawLat[z], p50), 2)
                  << "x (goal <= 1.05x), p99 "
                  << Fixed(MedianOf(nodeLat[z], p99) / MedianOf(rawLat[z], p99), 2)
                  << "x\n";
    }
    bench::SelectedPayload() = chosen;
  }
  std::cout << std::endl;
  return allOk ? 0 : 1;
}
