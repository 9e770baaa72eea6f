// Publish/subscribe soak. Publisher processes publish the same topics,
// subscriber processes take all of them, and for the whole run topics are
// withdrawn and advertised again, subscriptions end and start again, and
// one subscriber and one publisher are stopped (SIGSTOP) for a while each.
// Every process logs what it did and received with the system-wide
// monotonic clock; at the end the logs are checked:
//   - every message published while a subscription was live and both
//     sides were running has been received,
//   - none has been received twice, and each publisher's order is kept.
// A subscription of subscriber S to topic T of publisher P is live from the
// first message of P on T that S receives after S subscribed and P
// advertised, until S unsubscribes or P withdraws (less an in-flight
// margin; for a message published just before one of the two was stopped,
// the margin counts from when it runs again). The time from "both sides have asked" to that first message is
// the set-up time, reported too; a subscription that never comes up within
// the run counts as a failure.
//
//   bench_pubsub_soak [--seconds N] [--publishers N] [--subscribers N]
//                     [--topics N] [--period-ms N] [--freeze-ms N]
//                     [--margin-ms N] [--seed N] [--keep DIR]
// Run it inside a network namespace (scripts/netns-run). Exit status 0 when
// every check holds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"
#include "soak.pb.h"

using namespace ostrand::transport;
using bench::soak::Sample;

namespace
{
  /// Microseconds of CLOCK_MONOTONIC: the same clock in every process of
  /// the machine.
  int64_t Now()
  {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }

  std::string Topic(int _k)
  {
    return "/soak/t" + std::to_string(_k);
  }

  /// Read one line from stdin if one is there within _ms; false at the end
  /// of stdin. _line is "" when nothing came.
  bool ReadCommand(int _ms, std::string &_line, std::string &_buffer)
  {
    _line.clear();
    size_t nl = _buffer.find('\n');
    if (nl == std::string::npos)
    {
      pollfd p = {0, POLLIN, 0};
      if (poll(&p, 1, _ms) > 0)
      {
        char buf[256];
        const ssize_t n = read(0, buf, sizeof(buf));
        if (n <= 0)
          return false;
        _buffer.append(buf, static_cast<size_t>(n));
      }
      nl = _buffer.find('\n');
    }
    if (nl != std::string::npos)
    {
      _line = _buffer.substr(0, nl);
      _buffer.erase(0, nl + 1);
    }
    return true;
  }

  /// Publisher process _id: advertises every topic, publishes each
  /// advertised one every _period ms. Commands: "unadv K", "adv K",
  /// "stop" (no more publishing). Log lines: "A K T", "U K T", "P K SEQ T".
  int Publisher(int _id, int _topics, int _period, const std::string &_log)
  {
    FILE *log = std::fopen(_log.c_str(), "w");
    if (!log)
      return 1;
    Node node;
    std::vector<bool> advertised(_topics, true);
    std::vector<int> withdrawn(_topics, 0);
    std::vector<int64_t> seq(_topics, 0);
    for (int k = 0; k < _topics; ++k)
    {
      node.Advertise(Topic(k));
      std::fprintf(log, "A %d %" PRId64 "\n", k, Now());
    }
    std::cout << "READY" << std::endl;

    bool publishing = true;
    std::string buffer, line;
    int64_t next = Now();
    Sample msg;
    msg.set_publisher(_id);
    for (;;)
    {
      const int64_t wait = std::max<int64_t>(0, (next - Now()) / 1000);
      if (!ReadCommand(static_cast<int>(wait), line, buffer))
        break;
      if (!line.empty())
      {
        std::istringstream in(line);
        std::string cmd;
        int k = 0;
        in >> cmd >> k;
        // Withdrawals may overlap: the topic is advertised again when the
        // last of them is taken back.
        if (cmd == "unadv" && k >= 0 && k < _topics && withdrawn[k]++ == 0)
        {
          node.Unadvertise(Topic(k));
          advertised[k] = false;
          std::fprintf(log, "U %d %" PRId64 "\n", k, Now());
        }
        else if (cmd == "adv" && k >= 0 && k < _topics && withdrawn[k] > 0 &&
                 --withdrawn[k] == 0)
        {
          node.Advertise(Topic(k));
          advertised[k] = true;
          std::fprintf(log, "A %d %" PRId64 "\n", k, Now());
        }
        else if (cmd == "stop")
        {
          publishing = false;
        }
        continue;
      }
      if (Now() < next)
        continue;
      next += _period * 1000;
      if (!publishing)
        continue;
      for (int k = 0; k < _topics; ++k)
      {
        if (!advertised[k])
          continue;
        msg.set_topic(k);
        msg.set_seq(seq[k]);
        const int64_t t = Now();
        if (node.Publish(Topic(k), msg))
          std::fprintf(log, "P %d %" PRId64 " %" PRId64 "\n", k, seq[k]++, t);
      }
    }
    std::fclose(log);
    return 0;
  }

  /// Subscriber process: subscribes every topic. Commands: "unsub K",
  /// "sub K". Log lines: "S K T" (subscribed), "X K T" (about to
  /// unsubscribe), "R PUB K SEQ T" (received), and at the end
  /// "D DROPPED" (messages the transport dropped as not subscribed).
  int Subscriber(int _topics, const std::string &_log)
  {
    FILE *log = std::fopen(_log.c_str(), "w");
    if (!log)
      return 1;
    // Gone before the log is closed: its callbacks write to it.
    std::unique_ptr<Node> nodePtr(new Node());
    Node &node = *nodePtr;
    auto cb = [log](const std::string &, const Sample &_msg)
    {
      // One fprintf is one locked write: no mutex is needed beside it.
      std::fprintf(log, "R %d %d %" PRId64 " %" PRId64 "\n", _msg.publisher(),
        _msg.topic(), _msg.seq(), Now());
    };
    for (int k = 0; k < _topics; ++k)
    {
      node.Subscribe<Sample>(Topic(k), cb);
      std::fprintf(log, "S %d %" PRId64 "\n", k, Now());
    }
    std::cout << "READY" << std::endl;

    std::vector<int> off(_topics, 0);
    std::string buffer, line;
    while (ReadCommand(1000, line, buffer))
    {
      std::istringstream in(line);
      std::string cmd;
      int k = 0;
      in >> cmd >> k;
      // Unsubscriptions may overlap: the topic is subscribed again when
      // the last of them is taken back.
      if (cmd == "unsub" && k >= 0 && k < _topics && off[k]++ == 0)
      {
        std::fprintf(log, "X %d %" PRId64 "\n", k, Now());
        node.Unsubscribe(Topic(k));
      }
      else if (cmd == "sub" && k >= 0 && k < _topics && off[k] > 0 &&
               --off[k] == 0)
      {
        node.Subscribe<Sample>(Topic(k), cb);
        std::fprintf(log, "S %d %" PRId64 "\n", k, Now());
      }
    }
    {
      NodeShared *shared = NodeShared::Instance();
      std::lock_guard<std::recursive_mutex> lock(shared->mutex);
      std::fprintf(log, "D %" PRIu64 "\n", shared->dataMessagesReceived);
    }
    nodePtr.reset();
    std::fclose(log);
    return 0;
  }

  /// A child process of the coordinator, its stdin a pipe.
  struct Child
  {
    pid_t pid = -1;
    int in = -1;
    int out = -1;

    void Send(const std::string &_line)
    {
      const std::string l = _line + "\n";
      if (write(this->in, l.data(), l.size()) < 0)
        std::cerr << "soak: a child's stdin is closed" << std::endl;
    }
  };

  /// Start _argv with stdin and stdout on pipes and stderr into _err.
  Child Spawn(const std::vector<std::string> &_argv, const std::string &_err)
  {
    int in[2], out[2];
    Child c;
    if (pipe(in) != 0 || pipe(out) != 0)
      return c;
    const int err = open(_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = _argv;
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(&a[0]);
    argv.push_back(nullptr);
    c.pid = fork();
    if (c.pid == 0)
    {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (err >= 0)
        dup2(err, 2);
      close(in[1]);
      close(out[0]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (err >= 0)
      close(err);
    c.in = in[1];
    c.out = out[0];
    return c;
  }

  bool WaitReady(const Child &_c)
  {
    std::string got;
    char ch;
    pollfd p = {_c.out, POLLIN, 0};
    while (got.find("READY\n") == std::string::npos)
    {
      if (poll(&p, 1, 20000) <= 0 || read(_c.out, &ch, 1) != 1)
        return false;
      got.push_back(ch);
    }
    return true;
  }

  /// [from, to) in microseconds.
  struct Span
  {
    int64_t from;
    int64_t to;
  };

  /// Turn start/end event times into spans; an open one ends at _end.
  std::vector<Span> Spans(const std::vector<std::pair<bool, int64_t>> &_events,
    int64_t _end)
  {
    std::vector<Span> spans;
    bool open = false;
    int64_t from = 0;
    for (const auto &e : _events)
    {
      if (e.first && !open)
      {
        open = true;
        from = e.second;
      }
      else if (!e.first && open)
      {
        open = false;
        spans.push_back({from, e.second});
      }
    }
    if (open)
      spans.push_back({from, _end});
    return spans;
  }

  /// _t, or the end of a stop in _spans that began within _margin after
  /// _t.
  int64_t StoppedAfter(const std::vector<Span> &_spans, int64_t _t,
    int64_t _margin)
  {
    for (const auto &f : _spans)
    {
      if (f.from >= _t && f.from <= _t + _margin)
        return std::max(_t, f.to);
    }
    return _t;
  }

  struct Options
  {
    int seconds = 120;
    int publishers = 4;
    int subscribers = 4;
    int topics = 5;
    int periodMs = 50;
    int freezeMs = 5000;
    int marginMs = 1000;
    unsigned seed = 1;
    std::string keep;
  };

  int Coordinator(const std::string &_self, const Options &_o)
  {
    std::string dir = _o.keep;
    if (dir.empty())
    {
      char tmpl[] = "/tmp/ost-soak-XXXXXX";
      if (!mkdtemp(tmpl))
        return 1;
      dir = tmpl;
    }
    else
    {
      mkdir(dir.c_str(), 0755);
    }

    std::vector<Child> pubs, subs;
    for (int j = 0; j < _o.subscribers; ++j)
    {
      subs.push_back(Spawn({_self, "sub", std::to_string(j),
        std::to_string(_o.topics), dir + "/sub" + std::to_string(j) + ".log"},
        dir + "/sub" + std::to_string(j) + ".err"));
    }
    for (int i = 0; i < _o.publishers; ++i)
    {
      pubs.push_back(Spawn({_self, "pub", std::to_string(i),
        std::to_string(_o.topics), std::to_string(_o.periodMs),
        dir + "/pub" + std::to_string(i) + ".log"},
        dir + "/pub" + std::to_string(i) + ".err"));
    }
    for (auto *group : {&subs, &pubs})
    {
      for (const auto &c : *group)
      {
        if (c.pid <= 0 || !WaitReady(c))
        {
          std::cerr << "soak: a child did not start" << std::endl;
          return 1;
        }
      }
    }

    // The schedule: every 1.5 s one withdrawal or unsubscription, taken back
    // 2 to 4 s later; subscriber 1 stopped at a third of the run, publisher
    // 2 at two thirds.
    struct Event
    {
      int64_t at;
      std::function<void()> run;
    };
    std::vector<Event> events;
    std::mt19937 rng(_o.seed);
    const int64_t start = Now();
    const int64_t end = start + int64_t(_o.seconds) * 1000000;
    std::vector<Span> subFrozen, pubFrozen;
    const int frozenSub = std::min(1, _o.subscribers - 1);
    const int frozenPub = std::min(2, _o.publishers - 1);
    int withdrawals = 0, unsubscriptions = 0;
    for (int64_t t = start + 3000000; t < end - 8000000; t += 1500000)
    {
      const bool withdraw = rng() % 2 == 0;
      const int k = static_cast<int>(rng() % _o.topics);
      const int64_t back = t + 2000000 + int64_t(rng() % 2000) * 1000;
      if (withdraw)
      {
        Child &c = pubs[rng() % pubs.size()];
        const std::string topic = std::to_string(k);
        events.push_back({t, [&c, topic] { c.Send("unadv " + topic); }});
        events.push_back({back, [&c, topic] { c.Send("adv " + topic); }});
        ++withdrawals;
      }
      else
      {
        Child &c = subs[rng() % subs.size()];
        const std::string topic = std::to_string(k);
        events.push_back({t, [&c, topic] { c.Send("unsub " + topic); }});
        events.push_back({back, [&c, topic] { c.Send("sub " + topic); }});
        ++unsubscriptions;
      }
    }
    auto freeze = [&](int64_t _at, pid_t _pid, std::vector<Span> &_spans)
    {
      events.push_back({_at, [&_spans, _pid]
        {
          _spans.push_back({Now(), 0});
          kill(_pid, SIGSTOP);
        }});
      events.push_back({_at + int64_t(_o.freezeMs) * 1000, [&_spans, _pid]
        {
          kill(_pid, SIGCONT);
          _spans.back().to = Now();
        }});
    };
    freeze(start + (end - start) / 3, subs[frozenSub].pid, subFrozen);
    freeze(start + 2 * (end - start) / 3, pubs[frozenPub].pid, pubFrozen);
    std::stable_sort(events.begin(), events.end(),
      [](const Event &_a, const Event &_b) { return _a.at < _b.at; });

    for (const auto &e : events)
    {
      const int64_t wait = e.at - Now();
      if (wait > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(wait));
      e.run();
    }
    const int64_t wait = end - Now();
    if (wait > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(wait));
    for (auto &c : pubs)
      c.Send("stop");
    const int64_t stopped = Now();
    // What is on its way arrives, then everyone leaves.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (auto *group : {&subs, &pubs})
    {
      for (auto &c : *group)
        close(c.in);
    }
    bool clean = true;
    for (auto *group : {&subs, &pubs})
    {
      for (auto &c : *group)
      {
        int status = 0;
        waitpid(c.pid, &status, 0);
        clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        close(c.out);
      }
    }

    // ---- the check -------------------------------------------------------
    const int P = _o.publishers, S = _o.subscribers, K = _o.topics;
    std::vector<std::string> names;
    for (int p = 0; p < P; ++p)
      names.push_back("pub" + std::to_string(p));
    for (int s = 0; s < S; ++s)
      names.push_back("sub" + std::to_string(s));
    // published[p][k]: (seq, time) in order.
    std::vector<std::vector<std::vector<std::pair<int64_t, int64_t>>>>
      published(P, std::vector<std::vector<std::pair<int64_t, int64_t>>>(K));
    std::vector<std::vector<std::vector<std::pair<bool, int64_t>>>>
      advEvents(P, std::vector<std::vector<std::pair<bool, int64_t>>>(K));
    std::vector<std::vector<std::vector<std::pair<bool, int64_t>>>>
      subEvents(S, std::vector<std::vector<std::pair<bool, int64_t>>>(K));
    // received[s][p][k]: (seq, time) in arrival order.
    std::vector<std::vector<std::vector<std::vector<std::pair<int64_t,
      int64_t>>>>> received(S, std::vector<std::vector<std::vector<
        std::pair<int64_t, int64_t>>>>(P,
          std::vector<std::vector<std::pair<int64_t, int64_t>>>(K)));
    std::vector<uint64_t> socketReads(S, 0);
    for (int p = 0; p < P; ++p)
    {
      std::ifstream in(dir + "/pub" + std::to_string(p) + ".log");
      std::string type;
      while (in >> type)
      {
        int k;
        int64_t a, b;
        if (type == "P" && in >> k >> a >> b)
          published[p][k].push_back({a, b});
        else if ((type == "A" || type == "U") && in >> k >> a)
          advEvents[p][k].push_back({type == "A", a});
      }
    }
    uint64_t deliveries = 0;
    for (int s = 0; s < S; ++s)
    {
      std::ifstream in(dir + "/sub" + std::to_string(s) + ".log");
      std::string type;
      while (in >> type)
      {
        int p, k;
        int64_t a, b;
        if (type == "R" && in >> p >> k >> a >> b && p < P && k < K)
        {
          received[s][p][k].push_back({a, b});
          ++deliveries;
        }
        else if ((type == "S" || type == "X") && in >> k >> a)
          subEvents[s][k].push_back({type == "S", a});
        else if (type == "D")
          in >> socketReads[s];
      }
    }

    // In flight when a subscription or an advertisement ends: a message
    // published this shortly before is not required.
    const int64_t margin = int64_t(_o.marginMs) * 1000;
    uint64_t required = 0, missing = 0, twice = 0, disorder = 0,
      segments = 0, neverUp = 0;
    std::vector<int64_t> setup;
    std::ostringstream problems;
    auto inFreeze = [](const std::vector<Span> &_f, int64_t _t)
    {
      for (const auto &f : _f)
        if (_t >= f.from && _t <= f.to)
          return true;
      return false;
    };
    uint64_t published_total = 0;
    for (int p = 0; p < P; ++p)
      for (int k = 0; k < K; ++k)
        published_total += published[p][k].size();

    for (int s = 0; s < S; ++s)
    {
      for (int k = 0; k < K; ++k)
      {
        const auto subSpans = Spans(subEvents[s][k], stopped);
        for (int p = 0; p < P; ++p)
        {
          const auto &got = received[s][p][k];
          for (size_t i = 1; i < got.size(); ++i)
          {
            if (got[i].first == got[i - 1].first)
              ++twice;
            else if (got[i].first < got[i - 1].first)
              ++disorder;
          }
          const auto advSpans = Spans(advEvents[p][k], stopped);
          const auto &pub = published[p][k];
          for (const auto &a : subSpans)
          {
            for (const auto &b : advSpans)
            {
              const int64_t from = std::max(a.from, b.from);
              const int64_t to = std::min(a.to, b.to);
              if (from >= to)
                continue;
              ++segments;
              // Publications of the segment, and the first one received.
              auto first = pub.end();
              for (auto it = pub.begin(); it != pub.end(); ++it)
              {
                if (it->second < from || it->second >= to)
                  continue;
                const bool got1 = std::any_of(got.begin(), got.end(),
                  [&](const std::pair<int64_t, int64_t> &_g)
                  { return _g.first == it->first; });
                if (got1)
                {
                  first = it;
                  break;
                }
              }
              if (first == pub.end())
              {
                // Too short to come up is no failure; anything longer is.
                if (to - from > 10000000)
                {
                  ++neverUp;
                  problems << "  never up: sub " << s << " pub " << p
                           << " topic " << k << " for "
                           << (to - from) / 1000 << " ms from "
                           << (from - start) / 1000 << " ms\n";
                }
                continue;
              }
              setup.push_back(first->second - from);
              for (auto it = first; it != pub.end(); ++it)
              {
                if (inFreeze(subFrozen, it->second) && s == frozenSub)
                  continue;
                // A message still on its way when either side was stopped
                // travels on once both run again: its in-flight time
                // starts then.
                int64_t leaves = it->second;
                if (p == frozenPub)
                  leaves = StoppedAfter(pubFrozen, leaves, margin);
                if (s == frozenSub)
                  leaves = StoppedAfter(subFrozen, leaves, margin);
                if (leaves > to - margin)
                  continue;
                ++required;
                const bool got1 = std::any_of(got.begin(), got.end(),
                  [&](const std::pair<int64_t, int64_t> &_g)
                  { return _g.first == it->first; });
                if (!got1)
                {
                  if (missing < 20)
                  {
                    problems << "  missing: sub " << s << " pub " << p
                             << " topic " << k << " seq " << it->first
                             << " published at " << (it->second - start) / 1000
                             << " ms\n";
                  }
                  ++missing;
                }
              }
            }
          }
        }
      }
    }
    std::sort(setup.begin(), setup.end());
    auto pct = [&](double _q) -> double
    {
      if (setup.empty())
        return 0;
      return setup[static_cast<size_t>(_q * (setup.size() - 1))] / 1000.0;
    };
    // Lines the processes wrote to stderr, first of them kept for the
    // report.
    uint64_t errLines = 0;
    std::string firstErr;
    for (const auto &name : names)
    {
      std::ifstream in(dir + "/" + name + ".err");
      std::string l;
      while (std::getline(in, l))
      {
        if (errLines++ == 0)
          firstErr = name + ": " + l;
      }
    }
    uint64_t reads = 0;
    for (auto r : socketReads)
      reads += r;

    const bool ok = clean && missing == 0 && twice == 0 && disorder == 0 &&
      neverUp == 0 && required > 0 && errLines == 0;
    std::printf("| measure | value |\n|---|---|\n");
    std::printf("| run | %d s, %d publishers x %d topics every %d ms, %d "
      "subscribers, seed %u |\n", _o.seconds, P, K, _o.periodMs, S, _o.seed);
    std::printf("| withdrawals / unsubscriptions (each taken back) | %d / %d "
      "|\n", withdrawals, unsubscriptions);
    std::printf("| stopped | subscriber %d and publisher %d, %d ms each |\n",
      frozenSub, frozenPub, _o.freezeMs);
    std::printf("| in-flight margin (not required: published this shortly "
      "before an unsubscription or withdrawal) | %d ms |\n", _o.marginMs);
    std::printf("| messages published | %" PRIu64 " |\n", published_total);
    std::printf("| deliveries (subscriber callbacks) | %" PRIu64 " |\n",
      deliveries);
    std::printf("| data messages read by the subscribers' sockets | %" PRIu64
      " |\n", reads);
    std::printf("| live subscription segments | %" PRIu64 " |\n", segments);
    std::printf("| required deliveries | %" PRIu64 " |\n", required);
    std::printf("| missing | %" PRIu64 " |\n", missing);
    std::printf("| received twice | %" PRIu64 " |\n", twice);
    std::printf("| out of order | %" PRIu64 " |\n", disorder);
    std::printf("| segments never up | %" PRIu64 " |\n", neverUp);
    std::printf("| set-up time, median / 95 %% / max | %.0f / %.0f / %.0f ms "
      "|\n", pct(0.5), pct(0.95), pct(1.0));
    std::printf("| lines on stderr (all processes) | %" PRIu64 "%s%s%s |\n",
      errLines, firstErr.empty() ? "" : " (first: `", firstErr.c_str(),
      firstErr.empty() ? "" : "`)");
    std::printf("| processes ended cleanly | %s |\n", clean ? "yes" : "no");
    std::printf("| result | %s |\n", ok ? "PASS" : "FAIL");
    if (!problems.str().empty())
      std::printf("\n```\n%s```\n", problems.str().c_str());
    std::fflush(stdout);
    if (_o.keep.empty())
    {
      for (const auto &name : names)
      {
        std::remove((dir + "/" + name + ".log").c_str());
        std::remove((dir + "/" + name + ".err").c_str());
      }
      rmdir(dir.c_str());
    }
    return ok ? 0 : 1;
  }
}

int main(int argc, char **argv)
{
  std::string self = argv[0];
  if (self.find('/') == std::string::npos)
    self = "/proc/self/exe";
  char real[4096];
  const ssize_t n = readlink("/proc/self/exe", real, sizeof(real) - 1);
  if (n > 0)
    self.assign(real, static_cast<size_t>(n));

  if (argc >= 6 && std::string(argv[1]) == "pub")
    return Publisher(std::atoi(argv[2]), std::atoi(argv[3]),
      std::atoi(argv[4]), argv[5]);
  if (argc >= 5 && std::string(argv[1]) == "sub")
    return Subscriber(std::atoi(argv[3]), argv[4]);

  Options o;
  for (int i = 1; i + 1 < argc; i += 2)
  {
    const std::string a = argv[i];
    const std::string v = argv[i + 1];
    if (a == "--seconds") o.seconds = std::atoi(v.c_str());
    else if (a == "--publishers") o.publishers = std::atoi(v.c_str());
    else if (a == "--subscribers") o.subscribers = std::atoi(v.c_str());
    else if (a == "--topics") o.topics = std::atoi(v.c_str());
    else if (a == "--period-ms") o.periodMs = std::atoi(v.c_str());
    else if (a == "--freeze-ms") o.freezeMs = std::atoi(v.c_str());
    else if (a == "--margin-ms") o.marginMs = std::atoi(v.c_str());
    else if (a == "--seed") o.seed = static_cast<unsigned>(std::atoi(v.c_str()));
    else if (a == "--keep") o.keep = v;
    else
    {
      std::cerr << "usage: bench_pubsub_soak [--seconds N] [--publishers N] "
        "[--subscribers N] [--topics N] [--period-ms N] [--freeze-ms N] "
        "[--margin-ms N] [--seed N] [--keep DIR]" << std::endl;
      return 2;
    }
  }
  if (o.publishers < 1 || o.subscribers < 1 || o.topics < 1 ||
      o.periodMs < 1 || o.seconds < 20)
  {
    std::cerr << "bench_pubsub_soak: bad sizes" << std::endl;
    return 2;
  }
  return Coordinator(self, o);
}
