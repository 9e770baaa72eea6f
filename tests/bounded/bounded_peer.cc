// The processes of the bounded-resource tests and benchmark: a device that
// answers a service, callers that come and go, a publisher of many topics,
// a subscriber of many topics, a subscriber that subscribes and
// unsubscribes at once, two responders that call each other, and a program
// that ends while its threads are inside calls. Each says what it does on
// stdout, one line each; the long-lived ones leave when stdin is closed.
// Everything goes through the public Node API on serialized bytes, so
// nothing here depends on how the node layer is built inside.
//
//   bounded_peer responder SERVICE [DELAY_MS]
//   bounded_peer device SERVICE TOPIC    (stdin "heap N": "HEAP N ...")
//   bounded_peer caller SERVICE THREADS CALLS PERIOD_MS TIMEOUT_MS
//   bounded_peer publisher PREFIX TOPICS PERIOD_MS
//   bounded_peer subscriber PREFIX TOPICS WAIT_MS
//   bounded_peer subcycle TOPIC CYCLES
//   bounded_peer cycle NAME OTHER
//   bounded_peer exitrace SERVICE THREADS return|exit
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ost_test_msgs.pb.h"
#include "ostrand/transport/Node.hh"

using ostrand::transport::Node;
using Clock = std::chrono::steady_clock;

namespace
{
  /// Guards standard output: responders, subscribers and callers write
  /// from several threads.
  std::mutex outMutex;

  void Say(const std::string &_line)
  {
    std::lock_guard<std::mutex> lock(outMutex);
    std::cout << _line << std::endl;
  }

  double MsSince(Clock::time_point _start)
  {
    return std::chrono::duration<double, std::milli>(Clock::now() - _start)
      .count();
  }

  /// Block until the test closes our stdin.
  void WaitForStdinClosed()
  {
    char c;
    while (read(0, &c, 1) > 0)
    {
    }
  }

  /// The device: answers SERVICE with the request's bytes, after DELAY_MS.
  int Responder(const std::string &_service, int _delayMs)
  {
    Node node;
    std::atomic<uint64_t> answered(0);
    node.AdvertiseSrvRaw(_service,
      [&](const std::string &, const std::string &_req, std::string &_rep,
        bool &_result)
      {
        if (_delayMs > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(_delayMs));
        _rep = _req;
        _result = true;
        ++answered;
      });
    Say("READY");
    WaitForStdinClosed();
    Say("ANSWERED " + std::to_string(answered.load()));
    return 0;
  }

  /// The allocator's figures of this process: the bytes the program holds
  /// (inuse) and those free in the allocator's arenas (free), so that a
  /// growing resident size can be told apart: a leak grows inuse,
  /// fragmentation and arenas warming up grow free. Allocates nothing
  /// before the figures are taken.
  std::string HeapFigures()
  {
    const struct mallinfo2 m = mallinfo2();
    return "inuse=" + std::to_string(m.uordblks + m.hblkhd) + " free=" +
      std::to_string(m.fordblks);
  }

  /// Read stdin until it is closed, answering each line "heap N" with
  /// "HEAP N " and the allocator's figures.
  void AnswerStdin()
  {
    std::string line;
    char c;
    while (read(0, &c, 1) > 0)
    {
      if (c != '\n')
      {
        line += c;
        continue;
      }
      if (line.compare(0, 5, "heap ") == 0)
        Say("HEAP " + line.substr(5) + " " + HeapFigures());
      line.clear();
    }
  }

  /// A device as the benchmark runs it: answers SERVICE at once and
  /// publishes on TOPIC every millisecond.
  int Device(const std::string &_service, const std::string &_topic)
  {
    Node node;
    node.AdvertiseSrvRaw(_service,
      [](const std::string &, const std::string &_req, std::string &_rep,
        bool &_result)
      {
        _rep = _req;
        _result = true;
      });
    node.Advertise(_topic);
    std::atomic<bool> stop(false);
    std::thread stdinWatch([&stop]
      {
        AnswerStdin();
        stop = true;
      });
    Say("READY");
    ostrand::test::Value data;
    for (int64_t i = 0; !stop; ++i)
    {
      data.set_value(i);
      node.Publish(_topic, data);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stdinWatch.join();
    return 0;
  }

  /// THREADS threads each make CALLS calls (0: until stdin is closed), one
  /// every PERIOD_MS (0: back to back). Prints "FIRST" after the first call
  /// that succeeded, then at the end
  /// "RESULT calls=N ok=K failed=F p50=MS p99=MS max=MS" (the times leave
  /// out each thread's first call).
  int Caller(const std::string &_service, int _threads, int _calls,
    int _periodMs, unsigned int _timeoutMs)
  {
    Node node;
    std::atomic<bool> stop(false);
    std::atomic<bool> first(false);
    std::mutex timesMutex;
    std::vector<double> times;
    size_t calls = 0;
    size_t failed = 0;
    std::thread stdinWatch;
    if (_calls == 0)
    {
      stdinWatch = std::thread([&stop]
        {
          WaitForStdinClosed();
          stop = true;
        });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < _threads; ++t)
    {
      threads.emplace_back([&, t]
        {
          auto next = Clock::now();
          for (int i = 0; (_calls == 0 && !stop) || i < _calls; ++i)
          {
            const std::string req = std::to_string(t) + ":" +
              std::to_string(i);
            std::string rep;
            bool result = false;
            const auto start = Clock::now();
            const bool ok = node.RequestRaw(_service, req, _timeoutMs, rep,
              result) && result && rep == req;
            const double ms = MsSince(start);
            {
              std::lock_guard<std::mutex> lock(timesMutex);
              ++calls;
              // A thread's first call also finds the responder and
              // connects to it: it counts, but not among the times.
              if (i > 0)
                times.push_back(ms);
              if (!ok)
                ++failed;
            }
            if (ok && !first.exchange(true))
              Say("FIRST");
            if (_periodMs > 0)
            {
              next += std::chrono::milliseconds(_periodMs);
              std::this_thread::sleep_until(next);
            }
          }
        });
    }
    for (auto &t : threads)
      t.join();
    if (stdinWatch.joinable())
      stdinWatch.join();
    std::sort(times.begin(), times.end());
    auto at = [&](double _q)
    {
      if (times.empty())
        return 0.0;
      return times[std::min(times.size() - 1,
        static_cast<size_t>(_q * static_cast<double>(times.size())))];
    };
    char line[200];
    std::snprintf(line, sizeof(line),
      "RESULT calls=%zu ok=%zu failed=%zu p50=%.3f p99=%.3f max=%.3f",
      calls, calls - failed, failed, at(0.5), at(0.99),
      times.empty() ? 0.0 : times.back());
    Say(line);
    return 0;
  }

  /// Advertises PREFIX/0 .. PREFIX/(TOPICS-1) and publishes on each every
  /// PERIOD_MS, a hundred topics at a time so that no burst is larger than
  /// a socket's queue.
  int Publisher(const std::string &_prefix, int _topics, int _periodMs)
  {
    Node node;
    std::vector<std::string> topics;
    for (int i = 0; i < _topics; ++i)
    {
      topics.push_back(_prefix + "/" + std::to_string(i));
      node.Advertise(topics.back());
    }
    std::atomic<bool> stop(false);
    std::thread stdinWatch([&stop]
      {
        AnswerStdin();
        stop = true;
      });
    Say("READY");
    ostrand::test::Value data;
    data.set_text("payload");
    auto next = Clock::now();
    while (!stop)
    {
      for (size_t i = 0; i < topics.size() && !stop; ++i)
      {
        node.Publish(topics[i], data);
        if (i % 100 == 99)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      next += std::chrono::milliseconds(_periodMs);
      std::this_thread::sleep_until(std::max(next, Clock::now()));
    }
    stdinWatch.join();
    return 0;
  }

  /// Subscribes PREFIX/0 .. PREFIX/(TOPICS-1) at once. Prints "READY" when
  /// every Subscribe has returned, "AT2S k" with the number of topics that
  /// received data within 2 s of that, and "RECEIVED k of N after MS" when
  /// all have or WAIT_MS has passed; then it unsubscribes every topic and
  /// says "UNSUBSCRIBED" before it ends. With WAIT_MS 0 it stays until stdin
  /// is closed ("GOT TOPIC" for each first message) and then unsubscribes.
  int Subscriber(const std::string &_prefix, int _topics, int _waitMs)
  {
    Node node;
    std::mutex seenMutex;
    std::set<std::string> seen;
    const bool stay = _waitMs == 0;
    std::vector<std::string> topics;
    for (int i = 0; i < _topics; ++i)
      topics.push_back(_prefix + "/" + std::to_string(i));
    for (const auto &topic : topics)
    {
      node.SubscribeRaw(topic,
        [&](const std::string &_topic, const std::string &)
        {
          bool fresh;
          {
            std::lock_guard<std::mutex> lock(seenMutex);
            fresh = seen.insert(_topic).second;
          }
          if (fresh && stay)
            Say("GOT " + _topic);
        });
    }
    const auto start = Clock::now();
    Say("READY");
    if (stay)
    {
      WaitForStdinClosed();
    }
    else
    {
      auto count = [&]
      {
        std::lock_guard<std::mutex> lock(seenMutex);
        return seen.size();
      };
      bool at2Said = false;
      const auto deadline = start + std::chrono::milliseconds(_waitMs);
      while (Clock::now() < deadline && count() < topics.size())
      {
        if (!at2Said && Clock::now() >= start + std::chrono::seconds(2))
        {
          at2Said = true;
          Say("AT2S " + std::to_string(count()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const double ms = MsSince(start);
      const size_t k = count();
      if (!at2Said)
      {
        Say("AT2S " + std::to_string(
          ms <= 2000 ? k : static_cast<size_t>(0)));
      }
      char line[120];
      std::snprintf(line, sizeof(line), "RECEIVED %zu of %zu after %.0f", k,
        topics.size(), ms);
      Say(line);
    }
    for (const auto &topic : topics)
      node.Unsubscribe(topic);
    Say("UNSUBSCRIBED");
    return 0;
  }

  /// Once discovery knows a publisher of TOPIC ("KNOWN"), CYCLES times: a
  /// node of its own subscribes TOPIC and at once unsubscribes it; the node
  /// goes. Prints "NODE UUID" for each, then "DONE".
  int SubCycle(const std::string &_topic, int _cycles)
  {
    {
      // The publisher is known first, so that every cycle reaches it.
      Node node;
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      for (;;)
      {
        std::vector<std::string> topics;
        node.TopicList(topics);
        if (std::find(topics.begin(), topics.end(), _topic) != topics.end())
          break;
        if (Clock::now() >= deadline)
        {
          Say("UNKNOWN " + _topic);
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      Say("KNOWN");
    }
    for (int i = 0; i < _cycles; ++i)
    {
      Node node;
      node.SubscribeRaw(_topic, [](const std::string &, const std::string &)
        {
        });
      node.Unsubscribe(_topic);
      Say("NODE " + node.NodeUuid());
    }
    Say("DONE");
    WaitForStdinClosed();
    return 0;
  }

  /// One of two processes whose responders call each other: NAME offers
  /// /NAME/outer (calls /OTHER/inner), /NAME/inner (calls /OTHER/leaf) and
  /// /NAME/leaf (answers at once). A call of /x/outer thus needs x to serve
  /// /x/leaf while its own responder waits for y.
  int Cycle(const std::string &_name, const std::string &_other)
  {
    Node node;
    auto forward = [&node](const std::string &_to)
    {
      return [&node, _to](const std::string &, const std::string &_req,
        std::string &_rep, bool &_result)
      {
        std::string rep;
        bool result = false;
        const bool done = node.RequestRaw(_to, _req, 1000, rep, result);
        _rep = rep;
        _result = done && result;
      };
    };
    node.AdvertiseSrvRaw("/" + _name + "/outer", forward("/" + _other +
      "/inner"));
    node.AdvertiseSrvRaw("/" + _name + "/inner", forward("/" + _other +
      "/leaf"));
    node.AdvertiseSrvRaw("/" + _name + "/leaf",
      [](const std::string &, const std::string &_req, std::string &_rep,
        bool &_result)
      {
        _rep = _req;
        _result = true;
      });
    Say("READY");
    WaitForStdinClosed();
    return 0;
  }

  /// THREADS threads call SERVICE (1 s time-out) while the main thread
  /// leaves the program, by returning from main or by exit(0), with the
  /// calls still running.
  int ExitRace(const std::string &_service, int _threads,
    const std::string &_how)
  {
    // Never destroyed, as the client library's own node: only the shared
    // node's end at exit is in question.
    Node *node = new Node();
    std::atomic<int> calling(0);
    for (int t = 0; t < _threads; ++t)
    {
      std::thread([&calling, node, _service]
        {
          std::string rep;
          bool result = false;
          ++calling;
          node->RequestRaw(_service, "x", 1000, rep, result);
        }).detach();
    }
    while (calling.load() < _threads)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The program is to end while the calls are inside Request; each lasts
    // up to its 1 s time-out, so a moment more puts them well inside it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Say("LEAVING");
    if (_how == "exit")
      std::exit(0);
    return 0;
  }

  int Int(char **_argv, int _i, int _argc, int _default)
  {
    return _i < _argc ? std::atoi(_argv[_i]) : _default;
  }
}

int main(int argc, char **argv)
{
  if (argc < 3)
  {
    std::cerr << "usage: bounded_peer MODE NAME [ARG...]" << std::endl;
    return 2;
  }
  const std::string mode = argv[1];
  const std::string name = argv[2];
  if (mode == "responder")
    return Responder(name, Int(argv, 3, argc, 0));
  if (mode == "device" && argc > 3)
    return Device(name, argv[3]);
  if (mode == "caller")
  {
    return Caller(name, Int(argv, 3, argc, 1), Int(argv, 4, argc, 1),
      Int(argv, 5, argc, 0), static_cast<unsigned int>(
        Int(argv, 6, argc, 1000)));
  }
  if (mode == "publisher")
    return Publisher(name, Int(argv, 3, argc, 1), Int(argv, 4, argc, 100));
  if (mode == "subscriber")
    return Subscriber(name, Int(argv, 3, argc, 1), Int(argv, 4, argc, 5000));
  if (mode == "subcycle")
    return SubCycle(name, Int(argv, 3, argc, 360));
  if (mode == "cycle" && argc > 3)
    return Cycle(name, argv[3]);
  if (mode == "exitrace" && argc > 4)
    return ExitRace(name, Int(argv, 3, argc, 8), argv[4]);
  std::cerr << "unknown mode [" << mode << "]" << std::endl;
  return 2;
}
