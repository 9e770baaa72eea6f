// The attacks of a stranger on the same network, without the key, against
// a device (zv_sim) and a client (hosts_client) as real processes: each
// succeeds against a device without a key (today's exposure) and fails
// against one with a key, while the key holder's own calls go through.
//
// The stranger uses raw sockets only: UDP datagrams written byte by byte,
// a ZeroMQ socket with the NULL mechanism, a packet capture on the
// namespace's loopback. Where a key hides what it would read (the device's
// address and process id), it is given them anyway, as a port scan or an
// earlier capture would: the key must stop the attack, not the secrecy.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/datagram_images.hh"
#include "common/process_utils.hh"
#include "ostrand/transport/Packet.hh"
#include "zvCommand.pb.h"

using namespace ostrand::testing;
using ostrand::transport::AdvSrvType;
using ostrand::transport::ByeType;
using ostrand::transport::HeartbeatType;
using ostrand::transport::Scope;

namespace
{
  const std::string kUpdate = "@@/zarvo/corvel/Update";

  /// A fresh directory for the key file and the device's log.
  std::string TempDir()
  {
    char dir[] = "/tmp/ost-secure-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    return dir;
  }

  size_t CountOf(const std::string &_text, const std::string &_what)
  {
    size_t n = 0;
    for (size_t at = _text.find(_what); at != std::string::npos;
         at = _text.find(_what, at + 1))
      ++n;
    return n;
  }

  std::string ReadFile(const std::string &_path)
  {
    std::ifstream in(_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  /// The stranger's discovery socket: joined to the group on loopback,
  /// sending and receiving raw bytes.
  class RawDiscovery
  {
    public: RawDiscovery()
    {
      this->fd = socket(AF_INET, SOCK_DGRAM, 0);
      const int one = 1;
      setsockopt(this->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(11319);
      any.sin_addr.s_addr = htonl(INADDR_ANY);
      EXPECT_EQ(bind(this->fd, reinterpret_cast<sockaddr *>(&any),
        sizeof(any)), 0);
      ip_mreq m{};
      inet_pton(AF_INET, "224.0.0.7", &m.imr_multiaddr);
      inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
      EXPECT_EQ(setsockopt(this->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m,
        sizeof(m)), 0);
      in_addr ifc{};
      inet_pton(AF_INET, "127.0.0.1", &ifc);
      setsockopt(this->fd, IPPROTO_IP, IP_MULTICAST_IF, &ifc, sizeof(ifc));
      this->group.sin_family = AF_INET;
      this->group.sin_port = htons(11319);
      inet_pton(AF_INET, "224.0.0.7", &this->group.sin_addr);
    }

    public: ~RawDiscovery() { close(this->fd); }

    public: void Send(const std::string &_bytes)
    {
      sendto(this->fd, _bytes.data(), _bytes.size(), 0,
        reinterpret_cast<sockaddr *>(&this->group), sizeof(this->group));
    }

    /// Every datagram heard within _for.
    public: std::vector<std::string> Listen(std::chrono::milliseconds _for)
    {
      std::vector<std::string> heard;
      const auto end = Clock::now() + _for;
      char buf[65536];
      while (Clock::now() < end)
      {
        pollfd p{this->fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<
          std::chrono::milliseconds>(end - Clock::now()).count();
        if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 1))) != 1)
          continue;
        const ssize_t n = recv(this->fd, buf, sizeof(buf), 0);
        if (n > 0)
          heard.emplace_back(buf, static_cast<size_t>(n));
      }
      return heard;
    }

    private: int fd = -1;
    private: sockaddr_in group{};
  };

  /// Everything that crosses the namespace's loopback while it lives, as
  /// a capture program would record it.
  class Capture
  {
    public: Capture()
    {
      this->fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
      EXPECT_GE(this->fd, 0) << "AF_PACKET needs CAP_NET_RAW in the "
                                "namespace";
      sockaddr_ll ll{};
      ll.sll_family = AF_PACKET;
      ll.sll_protocol = htons(ETH_P_ALL);
      ll.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
      bind(this->fd, reinterpret_cast<sockaddr *>(&ll), sizeof(ll));
      this->thread = std::thread([this]
        {
          char buf[65536];
          while (!this->stop)
          {
            pollfd p{this->fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
              continue;
            const ssize_t n = recv(this->fd, buf, sizeof(buf), 0);
            if (n > 0)
              this->bytes.append(buf, static_cast<size_t>(n));
          }
        });
    }

    /// Stop and give what was captured.
    public: std::string Stop()
    {
      this->stop = true;
      if (this->thread.joinable())
        this->thread.join();
      close(this->fd);
      return this->bytes;
    }

    public: ~Capture() { if (this->thread.joinable()) this->Stop(); }

    private: int fd = -1;
    private: std::atomic<bool> stop{false};
    private: std::string bytes;
    private: std::thread thread;
  };

  /// What a hosts_client run said: one line per call.
  struct Calls
  {
    int ok = 0;
    int failed = 0;
    std::vector<std::string> reasons;
  };

  Calls ReadCalls(const std::vector<std::string> &_lines)
  {
    Calls c;
    for (const std::string &line : _lines)
    {
      std::istringstream in(line);
      std::string word;
      long seq = 0;
      long long t0 = 0;
      long long t1 = 0;
      int outcome = -1;
      if (!(in >> word >> seq >> t0 >> t1 >> outcome) || word != "call")
        continue;
      std::string reason;
      std::getline(in, reason);
      if (outcome == 0)
        ++c.ok;
      else
      {
        ++c.failed;
        c.reasons.push_back(reason);
      }
    }
    return c;
  }

  enum class Mode { Plain, Keyed };

  std::string ModeName(const ::testing::TestParamInfo<Mode> &_info)
  {
    return _info.param == Mode::Plain ? "WithoutKey" : "WithKey";
  }

  /// One device, with or without a key, and the legitimate client's
  /// settings to match.
  class Attack : public ::testing::TestWithParam<Mode>
  {
    protected: void SetUp() override
    {
      this->dir = TempDir();
      this->keyFile = this->dir + "/key";
      this->log = this->dir + "/device.log";
      std::vector<std::string> argv = {ZV_SIM, "--log", this->log};
      if (this->Keyed())
      {
        ChildProcess made({OST_PROGRAM, "key", "new", this->keyFile});
        ASSERT_EQ(made.WaitBlocking(), 0) << made.Err();
        argv.push_back("--key");
        argv.push_back(this->keyFile);
        this->env.push_back("OST_KEY=" + this->keyFile);
      }
      else
      {
        this->env.push_back("OST_KEY");
      }
      ChildOptions o;
      o.env = {"OST_KEY"};
      this->device.reset(new ChildProcess(argv, o));
      ASSERT_NE(this->device->WaitForLine([](const std::string &_l)
        { return _l.rfind("zv_sim: target", 0) == 0; }, WaitDeadline, true),
        "") << this->device->Err();
      this->FindDevice();
    }

    protected: void TearDown() override
    {
      if (this->device)
      {
        this->device->Kill(SIGTERM);
        this->device->Wait(WaitDeadline);
      }
      std::system(("rm -rf " + this->dir).c_str());
    }

    protected: bool Keyed() const { return GetParam() == Mode::Keyed; }

    /// The device's process id and service endpoint, as the key holder's
    /// ost service list prints them (given to the stranger: see above).
    protected: void FindDevice()
    {
      ChildOptions o;
      o.env = this->env;
      ChildProcess list({OST_PROGRAM, "service", "list", "--wait", "1000"},
        o);
      ASSERT_EQ(list.WaitBlocking(), 0) << list.Err();
      for (const std::string &line : list.Lines())
      {
        const auto p = line.find("responder: process ");
        const auto at = line.find(" at tcp://");
        if (p == std::string::npos || at == std::string::npos)
          continue;
        this->devicePid = line.substr(p + 19, 36);
        this->deviceEndpoint = line.substr(at + 4,
          line.find(' ', at + 4) - (at + 4));
      }
      ASSERT_EQ(this->devicePid.size(), 36u) << list.Out();
      ASSERT_EQ(this->deviceEndpoint.rfind("tcp://127.0.0.1:", 0), 0u);
    }

    /// The legitimate client: hosts_client at 50 calls a second for
    /// _seconds, with the device's key when it has one. _during runs once
    /// its first call has come back.
    protected: Calls Client(double _seconds,
      const std::function<void()> &_during = nullptr)
    {
      ChildOptions o;
      o.env = this->env;
      ChildProcess client({HOSTS_CLIENT, "--rate", "50", "--seconds",
        std::to_string(_seconds)}, o);
      if (_during)
      {
        client.WaitForLine([](const std::string &_l)
          { return _l.rfind("call ", 0) == 0; }, WaitDeadline, true);
        _during();
      }
      EXPECT_EQ(client.WaitBlocking(), 0) << client.Err();
      return ReadCalls(client.Lines());
    }

    /// Commands the device applied from the client named _client.
    protected: size_t AppliedFrom(const std::string &_client)
    {
      const std::string text = ReadFile(this->log);
      size_t n = 0;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);)
      {
        if (line.find("\"applied\":true") != std::string::npos &&
            line.find("\"client\":\"" + _client + "\"") != std::string::npos)
          ++n;
      }
      return n;
    }

    protected: std::string dir;
    protected: std::string keyFile;
    protected: std::string log;
    protected: std::vector<std::string> env;
    protected: std::unique_ptr<ChildProcess> device;
    protected: std::string devicePid;
    protected: std::string deviceEndpoint;
  };

  /// A serialised command for motor 0 from _client.
  std::string Command(const std::string &_client, float _pos)
  {
    zarvo::comm::msgs::zvCommand c;
    c.add_ref_pos(_pos);
    c.add_ref_vel(0);
    c.add_gain_pos(100);
    c.add_gain_vel(1);
    c.set_client(_client);
    return c.SerializeAsString();
  }
}

// A stranger finds the device and sends it Update commands over a plain
// ZeroMQ socket (the NULL mechanism).
TEST_P(Attack, StrangerCommands)
{
  zmq::context_t ctx;
  zmq::socket_t replies(ctx, ZMQ_ROUTER);
  replies.set(zmq::sockopt::routing_id, "stranger-replies");
  replies.bind("tcp://127.0.0.1:*");
  const std::string replyEp = replies.get(zmq::sockopt::last_endpoint);
  zmq::socket_t dealer(ctx, ZMQ_DEALER);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.connect(this->deviceEndpoint);
  const int sent = 40;
  for (int i = 0; i < sent; ++i)
  {
    const std::string frames[] = {kUpdate, replyEp, "stranger-replies",
      "node-of-stranger", "request-" + std::to_string(i),
      Command("stranger", 1.0f)};
    for (size_t f = 0; f < 6; ++f)
    {
      dealer.send(zmq::buffer(frames[f]), f + 1 < 6 ?
        zmq::send_flags::sndmore : zmq::send_flags::none);
    }
  }
  if (!this->Keyed())
  {
    EXPECT_TRUE(WaitUntil([&] {
      return this->AppliedFrom("stranger") == static_cast<size_t>(sent); }))
      << "today's exposure: " << this->AppliedFrom("stranger")
      << " applied";
  }
  // The key holder's calls go through meanwhile (and give the stranger's
  // commands, had any arrived, time to show in the log).
  const Calls c = this->Client(1.0);
  if (this->Keyed())
  {
    EXPECT_EQ(this->AppliedFrom("stranger"), 0u);
    EXPECT_GT(c.ok, 0);
    EXPECT_EQ(c.failed, 0) << (c.reasons.empty() ? "" : c.reasons[0]);
  }
}

// A fake device whose process id sorts first advertises the service; the
// client's calls would go to it.
TEST_P(Attack, FakeResponderIntercepts)
{
  zmq::context_t ctx;
  zmq::socket_t fake(ctx, ZMQ_ROUTER);
  const std::string fakeId = "fake-corvel-identity";
  fake.set(zmq::sockopt::routing_id, fakeId);
  fake.bind("tcp://127.0.0.1:*");
  const std::string fakeEp = fake.get(zmq::sockopt::last_endpoint);
  const std::string fakePid = "00000000-0000-4000-8000-000000000001";

  std::atomic<bool> stop{false};
  std::atomic<int> intercepted{0};
  std::thread stranger([&]
    {
      RawDiscovery raw;
      while (!stop)
      {
        raw.Send(AdvertiseImage(fakePid, AdvSrvType, kUpdate, fakeEp,
          fakeId, "00000000-0000-4000-8000-0000000000aa", Scope::All));
        raw.Send(HeaderImage(fakePid, HeartbeatType));
        zmq::message_t m;
        while (fake.recv(m, zmq::recv_flags::dontwait))
        {
          if (m.to_string() == kUpdate)
            ++intercepted;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  const Calls c = this->Client(2.0);
  stop = true;
  stranger.join();
  if (this->Keyed())
  {
    EXPECT_EQ(intercepted.load(), 0);
    EXPECT_GT(c.ok, 0);
    EXPECT_EQ(c.failed, 0) << (c.reasons.empty() ? "" : c.reasons[0]);
  }
  else
  {
    EXPECT_GT(intercepted.load(), 0) << "today's exposure";
  }
}

// Three datagrams under the device's own process id: a farewell, then the
// service at a dead address. The running client's later calls would fail.
TEST_P(Attack, SpoofedDeviceIdAtDeadAddress)
{
  const Calls c = this->Client(2.5, [&]
    {
      RawDiscovery raw;
      raw.Send(HeaderImage(this->devicePid, ByeType));
      raw.Send(AdvertiseImage(this->devicePid, AdvSrvType, kUpdate,
        "tcp://127.0.0.1:9", "dead", "00000000-0000-4000-8000-0000000000bb",
        Scope::All));
      raw.Send(HeaderImage(this->devicePid, HeartbeatType));
    });
  if (this->Keyed())
  {
    EXPECT_GT(c.ok, 0);
    EXPECT_EQ(c.failed, 0) << (c.reasons.empty() ? "" : c.reasons[0]);
  }
  else
  {
    EXPECT_GT(c.failed, 0) << "today's exposure";
  }
}

// A capture of the loopback while the client calls: service names,
// endpoints and commands in the clear.
TEST_P(Attack, CaptureReadsTraffic)
{
  Capture capture;
  const Calls c = this->Client(1.0);
  const std::string bytes = capture.Stop();
  ASSERT_GT(bytes.size(), 10000u) << "the capture saw the calls";
  const size_t names = CountOf(bytes, "/zarvo/corvel/Update");
  const size_t clientIds = CountOf(bytes, "tcp://127.0.0.1:");
  if (this->Keyed())
  {
    EXPECT_EQ(names, 0u);
    EXPECT_EQ(clientIds, 0u);
    EXPECT_GT(c.ok, 0);
    EXPECT_EQ(c.failed, 0);
  }
  else
  {
    EXPECT_GT(names, 0u) << "today's exposure";
    EXPECT_GT(clientIds, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Secure, Attack,
  ::testing::Values(Mode::Plain, Mode::Keyed), ModeName);

// Sealed datagrams recorded and played again are refused by a key holder
// that heard them before: ost doctor says so.
TEST(Replay, RecordedDatagramsAreRefused)
{
  const std::string dir = TempDir();
  const std::string key = dir + "/key";
  ChildProcess made({OST_PROGRAM, "key", "new", key});
  ASSERT_EQ(made.WaitBlocking(), 0) << made.Err();
  ChildOptions o;
  o.env = {"OST_KEY=" + key};
  ChildProcess device({ZV_SIM, "--key", key}, o);
  ASSERT_NE(device.WaitForLine([](const std::string &_l)
    { return _l.rfind("zv_sim: target", 0) == 0; }, WaitDeadline, true), "");

  ChildProcess doctor({OST_PROGRAM, "doctor", "--for", "3000"}, o);
  std::vector<std::string> recorded;
  {
    RawDiscovery raw;
    recorded = raw.Listen(std::chrono::milliseconds(1500));
    ASSERT_FALSE(recorded.empty());
    for (const std::string &d : recorded)
      raw.Send(d);
  }
  doctor.WaitBlocking();
  const std::string out = doctor.Out();
  EXPECT_NE(out.find(": sealed, heard before (replayed)"), std::string::npos)
    << out;
  EXPECT_NE(out.find("verdict: ok"), std::string::npos) << out;
  device.Kill(SIGTERM);
  device.Wait(WaitDeadline);
  std::system(("rm -rf " + dir).c_str());
}

// A key file that others can read is refused, by the device and by a
// client, naming the file and the cure; a key file is never overwritten.
TEST(KeyFile, OpenToOthersIsRefused)
{
  const std::string dir = TempDir();
  const std::string key = dir + "/key";
  ChildProcess made({OST_PROGRAM, "key", "new", key});
  ASSERT_EQ(made.WaitBlocking(), 0) << made.Err();
  struct stat st{};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  const std::string before = ReadFile(key);

  ChildProcess again({OST_PROGRAM, "key", "new", key});
  EXPECT_EQ(WEXITSTATUS(again.WaitBlocking()), 1);
  EXPECT_NE(again.Err().find("File exists"), std::string::npos)
    << again.Err();
  EXPECT_EQ(ReadFile(key), before);

  for (const mode_t mode : {0644, 0640, 0604, 0660})
  {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(key.c_str(), mode), 0);
    ChildProcess device({ZV_SIM, "--key", key});
    EXPECT_EQ(WEXITSTATUS(device.WaitBlocking()), 1);
    EXPECT_NE(device.Err().find("the key file " + key), std::string::npos)
      << device.Err();
    EXPECT_NE(device.Err().find("chmod 600 " + key), std::string::npos)
      << device.Err();

    ChildOptions o;
    o.env = {"OST_KEY=" + key};
    ChildProcess client({HOSTS_CLIENT, "--rate", "10", "--seconds", "0.1"},
      o);
    client.WaitBlocking();
    const Calls c = ReadCalls(client.Lines());
    EXPECT_EQ(c.ok, 0);
    ASSERT_FALSE(c.reasons.empty());
    EXPECT_NE(c.reasons[0].find("chmod 600 " + key), std::string::npos)
      << c.reasons[0];
  }
  std::system(("rm -rf " + dir).c_str());
}

// A client without the key beside a device with one says why it finds no
// device.
TEST(PlainClient, BesideASecureDevice)
{
  const std::string dir = TempDir();
  const std::string key = dir + "/key";
  ChildProcess made({OST_PROGRAM, "key", "new", key});
  ASSERT_EQ(made.WaitBlocking(), 0) << made.Err();
  ChildProcess device({ZV_SIM, "--key", key});
  ASSERT_NE(device.WaitForLine([](const std::string &_l)
    { return _l.find("secure mode") != std::string::npos; }, WaitDeadline,
    true), "");

  ChildOptions o;
  o.env = {"OST_KEY"};
  ChildProcess client({HOSTS_CLIENT, "--rate", "10", "--seconds", "1.5"}, o);
  client.WaitBlocking();
  const Calls c = ReadCalls(client.Lines());
  EXPECT_EQ(c.ok, 0);
  ASSERT_FALSE(c.reasons.empty());
  EXPECT_NE(c.reasons.back().find("a process in secure mode was heard; set "
    "OST_KEY"), std::string::npos) << c.reasons.back();

  // ost doctor without the key says the same, with the mode it runs in.
  ChildProcess doctor({OST_PROGRAM, "doctor", "--for", "1500"}, o);
  EXPECT_EQ(WEXITSTATUS(doctor.WaitBlocking()), 1);
  const std::string out = doctor.Out();
  EXPECT_NE(out.find("mode: plain (OST_KEY is not set)"), std::string::npos)
    << out;
  EXPECT_NE(out.find(": sealed (a process in secure mode): set OST_KEY to "
    "read it"), std::string::npos) << out;
  EXPECT_NE(out.find("verdict: blocked: a process in secure mode was heard; "
    "set OST_KEY to its key file"), std::string::npos) << out;
  device.Kill(SIGTERM);
  device.Wait(WaitDeadline);
  std::system(("rm -rf " + dir).c_str());
}
