// Nothing that a crowd of peers, a stranger or a long uptime does may grow
// a process without bound, and no subscription may be lost in a burst.
// Each case runs real processes (bounded_peer, ost) in this test's network
// namespace, with strangers made of raw UDP datagrams and raw ZeroMQ
// sockets, and checks what an operator sees: calls' results and times,
// data received, connect attempts of the namespace, resident memory, CPU,
// wake-ups, descriptors, standard error and exit status.
//
// The counts are smaller than the benchmark's (bench/bounded) where the
// fault shows at the smaller count too.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <zmq_addon.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <iostream>
#include <set>
#include <string>
#include <thread>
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

  /// A peer started and past its "READY" line.
  std::unique_ptr<Child> StartPeer(const std::vector<std::string> &_args)
  {
    std::vector<std::string> argv = {Peer};
    argv.insert(argv.end(), _args.begin(), _args.end());
    std::unique_ptr<Child> child(new Child(argv));
    EXPECT_NE("", child->WaitForLine("READY")) << _args[0] << ": "
      << child->Err();
    return child;
  }

  /// What a caller printed at its end.
  struct Calls
  {
    double calls = -1;
    double failed = -1;
    double p99 = -1;
    double max = -1;
    std::string line;
  };

  Calls ResultOf(Child &_caller, milliseconds _timeout = milliseconds(60000))
  {
    Calls c;
    c.line = _caller.WaitForLine("RESULT", _timeout);
    c.calls = Field(c.line, "calls");
    c.failed = Field(c.line, "failed");
    c.p99 = Field(c.line, "p99");
    c.max = Field(c.line, "max");
    return c;
  }

  /// Memory figures of the goals: under this while a stranger is at work...
  constexpr double PeakMb = 64;
  /// ...and under this 10 s after it stopped.
  constexpr double SettledMb = 32;

  /// Print what a case measured, pass or fail: the figures are the point.
  void Figures(const std::string &_text)
  {
    std::cout << "[ figures  ] " << _text << std::endl;
  }

  /// The name of a case of a table, for its test's name.
  template<typename T> std::string CaseName(
    const ::testing::TestParamInfo<T> &_info)
  {
    return _info.param.name;
  }
}

//////////////////////////////////////////////////
// Requester endpoints leave with their requester.

// Clients of 16 calling threads come, call and go, one after another. Once
// they are gone the device has no reason to connect anywhere.
TEST(Requesters, DeviceStopsConnectingOnceClientsHaveLeft)
{
  auto device = StartPeer({"responder", "/b/dev"});
  const Window idle = Watch(device->Pid(), milliseconds(2000));

  const int clients = 10;
  for (int i = 0; i < clients; ++i)
  {
    Child caller({Peer, "caller", "/b/dev", "16", "5", "0", "1000"});
    const Calls c = ResultOf(caller);
    ASSERT_EQ(80, c.calls) << c.line;
    EXPECT_EQ(0, c.failed) << c.line;
    ASSERT_TRUE(WIFEXITED(caller.Wait())) << "client " << i;
  }
  // The goal: nothing 5 s after the last client left.
  std::this_thread::sleep_for(seconds(5));
  const Window after = Watch(device->Pid(), milliseconds(3000));
  EXPECT_EQ(0, after.connectsPerSecond)
    << "connect attempts per second 5 s after " << clients
    << " clients of 16 threads left";
  EXPECT_LE(after.cpuPercent, idle.cpuPercent + 2.0)
    << "device CPU % idle before " << idle.cpuPercent << ", after "
    << after.cpuPercent;
}

// A stranger sends 10,000 requests, each naming a different requester
// endpoint where nothing listens, while a client calls at 100 Hz.
TEST(Requesters, StrangersUnreachableSendersCostBoundedMemoryAndTime)
{
  auto device = StartPeer({"responder", "/b/dev"});
  Advert service;
  ASSERT_TRUE(LookUp("/b/dev", true, service));

  Calls quiet;
  {
    Child caller({Peer, "caller", "/b/dev", "1", "300", "10", "1000"});
    quiet = ResultOf(caller);
    ASSERT_EQ(0, quiet.failed) << quiet.line;
  }
  Child caller({Peer, "caller", "/b/dev", "1", "0", "10", "1000"});
  ASSERT_NE("", caller.WaitForLine("FIRST"));

  RssPeak peak(device->Pid());
  {
    zmq::context_t context(1);
    zmq::socket_t stranger(context, ZMQ_DEALER);
    stranger.set(zmq::sockopt::sndhwm, 0);
    stranger.connect(service.addr);
    const std::string fqn = Qualified("/b/dev");
    for (int i = 0; i < 10000; ++i)
      SendFrames(stranger, RequestFrames(fqn, UnreachableEndpoint(i), i));
  }
  // The stranger has left; 10 s later everything it caused is over.
  std::this_thread::sleep_for(seconds(10));
  const double settled = RssMb(device->Pid());
  const double top = peak.Stop();
  const Window after = Watch(device->Pid(), milliseconds(2000));
  caller.CloseStdin();
  const Calls busy = ResultOf(caller);

  EXPECT_LT(top, PeakMb) << "device peak RSS MB";
  EXPECT_LT(settled, SettledMb) << "device RSS MB 10 s after the stranger";
  EXPECT_EQ(0, after.connectsPerSecond)
    << "connect attempts per second 10 s after the stranger";
  EXPECT_EQ(0, busy.failed) << "100 Hz client: " << busy.line;
  // The flood once made the calls many times slower and some of them time
  // out; a machine busy with other work moves a p99 of a few milliseconds
  // by as much again, so the bound has a floor well above that.
  EXPECT_LE(busy.p99, std::max(3 * quiet.p99, 30.0))
    << "100 Hz client p99 ms, quiet " << quiet.p99 << ": " << busy.line;
}

// One requester that cannot be reached calls once a second: its reply is
// kept, and the device must not wake up every millisecond meanwhile.
TEST(Requesters, KeptReplyDoesNotWakeTheDeviceEveryMillisecond)
{
  auto device = StartPeer({"responder", "/b/dev"});
  Advert service;
  ASSERT_TRUE(LookUp("/b/dev", true, service));
  const Window idle = Watch(device->Pid(), milliseconds(3000));

  std::atomic<bool> stop(false);
  std::thread stranger([&]
    {
      zmq::context_t context(1);
      zmq::socket_t socket(context, ZMQ_DEALER);
      socket.connect(service.addr);
      const std::string fqn = Qualified("/b/dev");
      for (int i = 0; !stop; ++i)
      {
        SendFrames(socket, RequestFrames(fqn, UnreachableEndpoint(1), i));
        for (int k = 0; k < 100 && !stop; ++k)
          std::this_thread::sleep_for(milliseconds(10));
      }
    });
  // Its first reply is kept from here on.
  std::this_thread::sleep_for(milliseconds(500));
  const Window calling = Watch(device->Pid(), milliseconds(5000));
  stop = true;
  stranger.join();

  EXPECT_LT(calling.wakeupsPerSecond, idle.wakeupsPerSecond + 100)
    << "device wake-ups per second, idle " << idle.wakeupsPerSecond;
}

//////////////////////////////////////////////////
// Subscriptions in a burst.

struct BurstCase
{
  const char *name;
  int topics;
  /// Subscribers one after another, each subscribing every topic at once.
  int rounds;
};

class Burst : public ::testing::TestWithParam<BurstCase>
{
};


// One process subscribes every topic of one publisher at once: each topic
// receives data, and unsubscribing them all at exit writes no error.
TEST_P(Burst, EveryTopicReceivesAndUnsubscribingIsQuiet)
{
  const int n = GetParam().topics;
  auto publisher = StartPeer({"publisher", "/b/burst", std::to_string(n),
    "100"});
  // Whether a burst overflows the publisher's accept queue depends on the
  // moment: a few rounds, each of which must be whole.
  for (int round = 0; round < GetParam().rounds; ++round)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint64_t overflows = ListenOverflows();
    Child subscriber({Peer, "subscriber", "/b/burst", std::to_string(n),
      "5000"});
    const std::string received = subscriber.WaitForLine("RECEIVED",
      milliseconds(60000));
    const std::string at2 = subscriber.WaitForLine("AT2S", milliseconds(100));
    EXPECT_NE("", subscriber.WaitForLine("UNSUBSCRIBED", milliseconds(60000)));
    const int status = subscriber.Wait(milliseconds(30000));
    subscriber.JoinReaders();

    EXPECT_EQ("RECEIVED " + std::to_string(n) + " of " + std::to_string(n),
      received.substr(0, received.rfind(" after")))
      << received << " (" << at2 << "); listen overflows in the namespace: "
      << ListenOverflows() - overflows;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<std::string> err = subscriber.ErrLines();
    EXPECT_TRUE(err.empty()) << err.size() << " lines on stderr, the first: "
      << (err.empty() ? "" : err.front());
  }
}

INSTANTIATE_TEST_SUITE_P(Topics, Burst, ::testing::Values(
  BurstCase{"Topics500", 500, 1},
  BurstCase{"Topics1000", 1000, 3},
  BurstCase{"Topics2000", 2000, 1}),
  CaseName<BurstCase>);

// A publisher that follows the protocol to the letter: it records the
// control messages it receives, in order. A subscription made and ended at
// once must reach it as NEW_CONNECTION, then END_CONNECTION.
TEST(ControlOrder, SubscribeThenUnsubscribeArriveInThatOrder)
{
  zmq::context_t context(1);
  zmq::socket_t control(context, ZMQ_ROUTER);
  control.bind("tcp://127.0.0.1:*");
  zmq::socket_t data(context, ZMQ_PUB);
  data.bind("tcp://127.0.0.1:*");
  const std::string ctrl = control.get(zmq::sockopt::last_endpoint);
  const std::string addr = data.get(zmq::sockopt::last_endpoint);
  const std::string fqn = Qualified("/b/order");
  const std::string pUuid = StrangerUuid("fa00cafe", 1);
  const std::string nUuid = StrangerUuid("fa00cafe", 2);

  std::atomic<bool> stop(false);
  std::thread discovery([&]
    {
      DiscoverySocket s;
      while (!stop)
      {
        s.Send(AdvertiseImage(pUuid, AdvType, fqn, addr, ctrl, nUuid));
        s.Send(HeaderImage(pUuid, HeartbeatType));
        std::this_thread::sleep_for(milliseconds(50));
      }
      s.Send(HeaderImage(pUuid, ByeType));
    });

  const int cycles = 360;
  Child subscriber({Peer, "subcycle", "/b/order", std::to_string(cycles)});
  // node UUID -> codes in order of arrival
  std::map<std::string, std::vector<int>> codes;
  size_t messages = 0;
  auto deadline = Clock::now() + seconds(30);
  bool done = false;
  while (Clock::now() < deadline)
  {
    zmq::pollitem_t item{control.handle(), 0, ZMQ_POLLIN, 0};
    zmq::poll(&item, 1, milliseconds(50));
    if (item.revents & ZMQ_POLLIN)
    {
      std::vector<zmq::message_t> frames;
      zmq::recv_result_t r = zmq::recv_multipart(control,
        std::back_inserter(frames));
      if (r && frames.size() == 5)
      {
        codes[frames[3].to_string()].push_back(
          std::atoi(frames[4].to_string().c_str()));
        ++messages;
      }
      continue;
    }
    if (!done && subscriber.WaitForLine("DONE", milliseconds(0)) != "")
    {
      done = true;
      // Whatever is still on its way arrives within the linger time.
      deadline = std::min(deadline, Clock::now() + seconds(3));
    }
  }
  stop = true;
  discovery.join();
  ASSERT_TRUE(done);

  int inverted = 0, missing = 0;
  for (const auto &line : subscriber.Lines())
  {
    if (line.compare(0, 5, "NODE ") != 0)
      continue;
    const std::vector<int> &got = codes[line.substr(5)];
    if (got.size() != 2)
      ++missing;
    else if (got[0] == 10 && got[1] == 9)
      ++inverted;
  }
  EXPECT_EQ(0, inverted) << "cycles whose END_CONNECTION came before their "
    << "NEW_CONNECTION, of " << cycles;
  EXPECT_EQ(0, missing) << "cycles without both messages, of " << cycles
    << " (" << messages << " messages)";
}

//////////////////////////////////////////////////
// ost topic pub reaches every subscriber already running.

class OstPub : public ::testing::TestWithParam<int>
{
};

TEST_P(OstPub, ReachesEverySubscriberAlreadyRunning)
{
  const int n = GetParam();
  std::vector<std::unique_ptr<Child>> subscribers;
  for (int i = 0; i < n; ++i)
    subscribers.push_back(StartPeer({"subscriber", "/b/pub", "1", "0"}));
  Child ost({OST_PROGRAM, "topic", "pub", "/b/pub/0", "-t",
    "zarvo.comm.msgs.zvDevice", "-m",
    "nmotor: 1 njoint: 0 ncontactsensor: 0 nIMU: 0", "--wait", "10000"});
  const int status = ost.Wait(milliseconds(30000));
  ost.JoinReaders();
  int got = 0;
  for (auto &s : subscribers)
  {
    if (s->WaitForLine("GOT /b/pub/0", milliseconds(got == 0 ? 3000 : 200))
        != "")
    {
      ++got;
    }
  }
  EXPECT_EQ(n, got) << "ost said [" << ost.Out() << "] status " << status;
  // Either every subscriber was reached, or ost says it was not.
  if (got < n)
  {
    EXPECT_NE(0, status) << ost.Out();
  }
}

INSTANTIATE_TEST_SUITE_P(Subscribers, OstPub, ::testing::Values(20, 50));

//////////////////////////////////////////////////
// Tables a peer can fill.

struct FloodCase
{
  const char *name;
  /// "duplicates", "large" or "unknown".
  const char *kind;
  int count;
};

class PublisherFlood : public ::testing::TestWithParam<FloodCase>
{
};

// A stranger makes a publisher remember things: subscriptions on its data
// socket, or subscribers of processes nobody has heard of on its control
// socket. Meanwhile a real subscriber comes. The publisher serves the
// subscriber, keeps a bounded figure and gives it back.
TEST_P(PublisherFlood, MemoryStaysBoundedAndComesBack)
{
  const FloodCase &c = GetParam();
  // It publishes every millisecond, as a busy publisher does.
  auto publisher = StartPeer({"publisher", "/b/flood", "1", "1"});
  Advert topic;
  ASSERT_TRUE(LookUp("/b/flood/0", false, topic));
  const double before = RssMb(publisher->Pid());

  RssPeak peak(publisher->Pid());
  std::atomic<int> sent(0);
  std::thread stranger([&]
    {
      const std::string kind = c.kind;
      if (kind == "unknown")
      {
        zmq::context_t context(1);
        zmq::socket_t socket(context, ZMQ_DEALER);
        socket.set(zmq::sockopt::sndhwm, 0);
        socket.connect(topic.ctrl);
        for (; sent < c.count; ++sent)
        {
          SendFrames(socket, ControlFrames(topic.topic,
            StrangerUuid("fa0000dd", static_cast<uint64_t>(sent.load())),
            StrangerUuid("fa0000ee", static_cast<uint64_t>(sent.load())), 9));
        }
        // The context ends once everything has left.
        return;
      }
      RawSubscriber socket(PortOf(topic.addr));
      const std::string sub = kind == "large" ?
        std::string(1 << 20, 'a') : topic.topic;
      // Control messages make today's publisher read its subscription
      // reports: the stranger sends one now and then (the end of a
      // subscription that never was, which changes nothing).
      zmq::context_t context(1);
      zmq::socket_t control(context, ZMQ_DEALER);
      control.connect(topic.ctrl);
      const int every = kind == "large" ? 1 : 1000;
      // A publisher may hold a stranger back (it then stops after 15 s
      // without progress); what it may not do is keep what the stranger
      // sent, or stop serving others.
      while (sent < c.count && socket.Subscribe(sub))
      {
        if (++sent % every == 0)
        {
          socket.Flush();
          SendFrames(control, ControlFrames(topic.topic,
            StrangerUuid("fa0000dd", 0), StrangerUuid("fa0000ee", 0), 10));
        }
      }
      socket.Flush();
    });
  std::this_thread::sleep_for(milliseconds(1000));
  Child subscriber({Peer, "subscriber", "/b/flood", "1", "5000"});
  const std::string received = subscriber.WaitForLine("RECEIVED");
  stranger.join();
  // The stranger has left; 10 s later.
  std::this_thread::sleep_for(seconds(10));
  const double settled = RssMb(publisher->Pid());
  const double top = peak.Stop();
  Figures("publisher RSS MB before " + std::to_string(before) + ", peak " +
    std::to_string(top) + ", 10 s after " + std::to_string(settled) +
    "; the stranger sent " + std::to_string(sent.load()) + " of " +
    std::to_string(c.count) + "; subscriber: " + received);
  EXPECT_EQ("RECEIVED 1 of 1", received.substr(0, received.rfind(" after")))
    << "a subscriber that came during the flood";
  EXPECT_LT(top, PeakMb) << "publisher peak RSS MB (" << before
    << " before); the stranger sent " << sent << " of " << c.count;
  EXPECT_LT(settled, SettledMb) << "publisher RSS MB 10 s after";
}

INSTANTIATE_TEST_SUITE_P(Strangers, PublisherFlood, ::testing::Values(
  FloodCase{"DuplicateSubscriptions2M", "duplicates", 2000000},
  FloodCase{"Subscriptions1MiBx100", "large", 100},
  FloodCase{"NewConnectionOfUnknownProcesses100k", "unknown", 100000}),
  CaseName<FloodCase>);

// Heartbeats of many processes that then fall silent: the device forgets
// them within a bound.
TEST(Silence, ManySilentProcessesCostBoundedMemory)
{
  auto device = StartPeer({"responder", "/b/dev"});
  const double before = RssMb(device->Pid());
  RssPeak peak(device->Pid());
  {
    DiscoverySocket s;
    const int n = 600000;
    for (int i = 0; i < n; ++i)
    {
      s.Send(HeaderImage(StrangerUuid("fa0000ff", static_cast<uint64_t>(i)),
        HeartbeatType));
      // Paced so that the device's socket buffer can keep up.
      if (i % 500 == 499)
        std::this_thread::sleep_for(milliseconds(2));
    }
  }
  // Past the silence interval (3 s), then the 10 s of the goal.
  std::this_thread::sleep_for(seconds(13));
  const double settled = RssMb(device->Pid());
  const double top = peak.Stop();
  EXPECT_LT(top, PeakMb) << "device peak RSS MB (" << before << " before)";
  EXPECT_LT(settled, SettledMb) << "device RSS MB after";
}

// 10,000 fake responders of the called service, sorting after the device,
// are advertised for 6 s: the client's calls go on.
TEST(Responders, FakeRespondersDoNotStopCalls)
{
  auto device = StartPeer({"responder", "/b/dev"});
  Child caller({Peer, "caller", "/b/dev", "1", "0", "10", "1000"});
  ASSERT_NE("", caller.WaitForLine("FIRST"));
  {
    DiscoverySocket s;
    const std::string fqn = Qualified("/b/dev");
    const int n = 10000;
    const auto end = Clock::now() + seconds(6);
    for (int round = 0; Clock::now() < end; ++round)
    {
      const auto next = Clock::now() + seconds(1);
      for (int i = 0; i < n; ++i)
      {
        const std::string p = StrangerUuid("ffffffff",
          static_cast<uint64_t>(i));
        if (round == 0)
        {
          s.Send(AdvertiseImage(p, AdvSrvType, fqn, UnreachableEndpoint(i),
            StrangerUuid("fa0000ab", static_cast<uint64_t>(i)),
            StrangerUuid("fa0000ac", static_cast<uint64_t>(i))));
        }
        s.Send(HeaderImage(p, HeartbeatType));
        if (i % 500 == 499)
          std::this_thread::sleep_for(milliseconds(2));
      }
      std::this_thread::sleep_until(next);
    }
  }
  // Through their silence and a little after.
  std::this_thread::sleep_for(seconds(5));
  caller.CloseStdin();
  const Calls c = ResultOf(caller);
  caller.Wait();
  caller.JoinReaders();
  EXPECT_EQ(0, c.failed) << c.line;
  size_t lines = 0;
  for (const auto &l : caller.ErrLines())
    lines += l.empty() ? 0 : 1;
  EXPECT_LT(lines, 1024u) << "lines the client wrote on stderr";
}

//////////////////////////////////////////////////
// A process ends while calls are in flight.

struct ExitCase
{
  const char *name;
  /// "return" from main or "exit".
  const char *how;
  /// Whether a (slow) responder of the service runs.
  bool responder;
};

class ExitWhileCalling : public ::testing::TestWithParam<ExitCase>
{
};

TEST_P(ExitWhileCalling, EndsWithoutACrash)
{
  const ExitCase &c = GetParam();
  std::unique_ptr<Child> responder;
  if (c.responder)
    responder = StartPeer({"responder", "/b/slow", "3000"});
  const int runs = 20;
  int crashed = 0;
  std::string last;
  for (int i = 0; i < runs; ++i)
  {
    Child p({Peer, "exitrace", c.responder ? "/b/slow" : "/b/nobody", "8",
      c.how});
    const int status = p.Wait(milliseconds(20000));
    p.JoinReaders();
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    {
      ++crashed;
      last = WIFSIGNALED(status) ? "signal " + std::to_string(
        WTERMSIG(status)) : "status " + std::to_string(status);
    }
  }
  EXPECT_EQ(0, crashed) << "of " << runs << " runs; last: " << last;
}

INSTANTIATE_TEST_SUITE_P(Runs, ExitWhileCalling, ::testing::Values(
  ExitCase{"ReturnNoResponder", "return", false},
  ExitCase{"ReturnSlowResponder", "return", true},
  ExitCase{"ExitSlowResponder", "exit", true}),
  CaseName<ExitCase>);

//////////////////////////////////////////////////
// Nested calls.

// x's responder calls y, whose responder calls x back: the inner call ends
// at once (served, or failed with a reason), not at its time-out.
TEST(NestedCalls, ACycleOfTwoProcessesDoesNotWaitForTimeOuts)
{
  auto x = StartPeer({"cycle", "x", "y"});
  auto y = StartPeer({"cycle", "y", "x"});
  Child caller({Peer, "caller", "/x/outer", "1", "5", "0", "5000"});
  const Calls c = ResultOf(caller);
  EXPECT_LT(c.max, 500) << "slowest outer call ms: " << c.line;
}

//////////////////////////////////////////////////
// Descriptors.

// A stranger opens idle TCP connections to the device until it reaches its
// descriptor limit (a soft limit of 256, under a hard limit of 4096): new
// clients still get their answers, and the device does not spin.
TEST(Descriptors, IdleStrangersDoNotLockClientsOut)
{
  std::unique_ptr<Child> device(new Child({"/usr/bin/prlimit",
    "--nofile=256:4096", Peer, "responder", "/b/fd"}));
  ASSERT_NE("", device->WaitForLine("READY", milliseconds(30000)))
    << device->Err();
  Advert service;
  ASSERT_TRUE(LookUp("/b/fd", true, service));
  const std::vector<int> idle = IdleConnections(PortOf(service.addr), 400);
  const Window w = Watch(device->Pid(), milliseconds(2000));
  Child caller({Peer, "caller", "/b/fd", "1", "3", "0", "1000"});
  const Calls c = ResultOf(caller);
  const long descriptors = Descriptors(device->Pid());
  for (int fd : idle)
    close(fd);
  EXPECT_EQ(0, c.failed) << c.line << "; " << idle.size()
    << " idle connections, device has " << descriptors << " descriptors";
  EXPECT_LT(w.cpuPercent, 20) << "device CPU % with idle strangers";
}
