// Service calls and publish/subscribe between this process and peer
// processes (node_test_peer), found through discovery; start-up of the
// transport in child processes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "err_capture.hh"
#include "node_test_utils.hh"
#include "ost_test_msgs.pb.h"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"

using namespace ostrand::transport;
using ostrand::testing::Child;
using ostrand::testing::Clock;
using ostrand::testing::ErrCapture;
using ostrand::testing::WaitUntil;
using ostrand::test::Value;
using std::chrono::milliseconds;

namespace
{
  NodeShared &Shared()
  {
    return *NodeShared::Instance();
  }

  /// Peers run beside this process, or on host 2 of a netns-hosts network
  /// when this run is host 1 of one.
  std::vector<std::string> Peer(const std::vector<std::string> &_args)
  {
    std::vector<std::string> argv;
    if (std::getenv("OST_NETNS_HOSTS"))
      argv = {NETNS_EXEC, "2"};
    argv.push_back(NODE_TEST_PEER);
    argv.insert(argv.end(), _args.begin(), _args.end());
    return argv;
  }

  Value MakeValue(int64_t _v)
  {
    Value v;
    v.set_value(_v);
    return v;
  }

  long long MsSince(Clock::time_point _start)
  {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - _start)
      .count();
  }

  /// The endpoints this process has connected to for service calls; each
  /// new one costs the requester its 300 ms pause.
  std::vector<std::string> ServiceConnections()
  {
    std::lock_guard<std::recursive_mutex> lock(Shared().mutex);
    return Shared().serviceConnections;
  }

  /// Lines in which a responder started with OST_VERBOSE=1 says that it
  /// connected back to a requester; each costs it its 100 ms pause.
  size_t ConnectionsBack(const ostrand::testing::Child &_responder)
  {
    size_t n = 0;
    for (const auto &l : _responder.Lines())
      n += l.find("] for sending a response") != std::string::npos ? 1 : 0;
    return n;
  }

  /// This process's side: quick discovery, so that processes that come and
  /// go are noticed within about a second.
  class Processes : public ::testing::Test
  {
    protected: void SetUp() override
    {
      Shared().discovery->SetHeartbeatInterval(100);
      Shared().discovery->SetActivityInterval(50);
      Shared().discovery->SetSilenceInterval(1000);
    }

    protected: Node node;
  };
}

//////////////////////////////////////////////////
TEST_F(Processes, ServiceCallThroughDiscoveryAndAgainWithoutPause)
{
  Child responder(Peer({"responder", "/proc/add"}), {"OST_VERBOSE=1"});
  ASSERT_EQ("READY", responder.WaitForLine("READY")) << responder.Err();

  Value rep;
  bool result = false;
  ASSERT_TRUE(node.Request("/proc/add", MakeValue(41), 5000u, rep, result));
  EXPECT_TRUE(result);
  EXPECT_EQ(42, rep.value());
  EXPECT_EQ("calls=1", rep.text());
  const std::vector<std::string> connected = ServiceConnections();
  EXPECT_EQ(1u, connected.size());
  ASSERT_FALSE(responder.WaitForLine("\t* Connected to [").empty());

  // Both connections are made: later calls make no new one on either side,
  // so they have no 300 ms or 100 ms pause.
  ASSERT_TRUE(node.Request("/proc/add", MakeValue(1), 5000u, rep, result));
  EXPECT_EQ(2, rep.value());

  // Executed, but failed: the response is left alone.
  Value untouched = MakeValue(1000);
  result = true;
  ASSERT_TRUE(node.Request("/proc/add", MakeValue(-5), 5000u, untouched,
    result));
  EXPECT_FALSE(result);
  EXPECT_EQ(1000, untouched.value());

  EXPECT_EQ(connected, ServiceConnections());
  EXPECT_EQ(1u, ConnectionsBack(responder));
}

TEST_F(Processes, ResponderKnownBeforeItsCallbackRanIsConnectedOnFirstCall)
{
  // As for a responder heard of while the shared node was still starting:
  // discovery records it, but no connection callback runs.
  Shared().discovery->SetSrvConnectionCallback(nullptr);
  Child responder(Peer({"responder", "/proc/early"}));
  ASSERT_EQ("READY", responder.WaitForLine("READY")) << responder.Err();
  ASSERT_TRUE(WaitUntil([]
    {
      std::lock_guard<std::recursive_mutex> lock(Shared().mutex);
      ProcessAddresses addresses;
      return Shared().discovery->ServiceAddresses("@@/proc/early", addresses);
    }));
  using namespace std::placeholders;
  Shared().discovery->SetSrvConnectionCallback(std::bind(
    &NodeShared::OnSrvConnection, &Shared(), _1, _2, _3, _4, _5, _6));

  Value rep;
  bool result = false;
  ASSERT_TRUE(node.Request("/proc/early", MakeValue(1), 5000u, rep, result));
  EXPECT_TRUE(result);
  EXPECT_EQ(2, rep.value());
}

TEST_F(Processes, CallWithoutResponderTimesOutAndTouchesNothing)
{
  Value rep = MakeValue(7);
  bool result = true;
  const auto start = Clock::now();
  EXPECT_FALSE(node.Request("/proc/nobody", MakeValue(1), 300u, rep, result));
  EXPECT_GE(MsSince(start), 300);
  EXPECT_EQ(7, rep.value());
  EXPECT_TRUE(result);
}

TEST_F(Processes, TimedOutCallsAreNeverSentLater)
{
  for (int i = 0; i < 3; ++i)
  {
    Value rep;
    bool result = false;
    EXPECT_FALSE(node.Request("/proc/late", MakeValue(i), 150u, rep, result));
  }

  Child responder(Peer({"responder", "/proc/late"}));
  ASSERT_EQ("READY", responder.WaitForLine("READY")) << responder.Err();

  // The responder numbers the calls it gets; the old ones must not be
  // among them, not even after a second call has gone through.
  for (const char *expected : {"calls=1", "calls=2"})
  {
    Value rep;
    bool result = false;
    ASSERT_TRUE(node.Request("/proc/late", MakeValue(10), 5000u, rep, result));
    EXPECT_EQ(expected, rep.text());
  }
  EXPECT_EQ(0u, [] {
    std::lock_guard<std::recursive_mutex> lock(Shared().mutex);
    return Shared().requestHandlers.Size(); }());
}

TEST_F(Processes, ReplyThatDoesNotParseFailsTheCall)
{
  Child responder(Peer({"garbage", "/proc/garbage"}));
  ASSERT_EQ("READY", responder.WaitForLine("READY")) << responder.Err();

  ErrCapture err;
  Value rep = MakeValue(77);
  bool result = true;
  EXPECT_TRUE(node.Request("/proc/garbage", MakeValue(1), 5000u, rep, result));
  EXPECT_FALSE(result);
  EXPECT_EQ(77, rep.value());
  EXPECT_EQ("Node::Request() error: the response of [/proc/garbage] does not "
    "parse as ostrand.test.Value\n", err.Text());
}

// Replies of one type are parsed into a message kept by the calling thread
// and swapped in: every caller's message must still hold its own reply, and
// a reply that does not parse must leave the previous one in place.
TEST_F(Processes, RepliesOfOneTypeStayApartAndAFailedParseKeepsThePrevious)
{
  Child responder(Peer({"responder", "/proc/apart"}));
  ASSERT_EQ("READY", responder.WaitForLine("READY")) << responder.Err();
  Child garbage(Peer({"garbage", "/proc/apart-garbage"}));
  ASSERT_EQ("READY", garbage.WaitForLine("READY")) << garbage.Err();

  Value first;
  Value second;
  bool result = false;
  ASSERT_TRUE(node.Request("/proc/apart", MakeValue(10), 5000u, first,
    result));
  ASSERT_TRUE(result);
  ASSERT_TRUE(node.Request("/proc/apart", MakeValue(20), 5000u, second,
    result));
  ASSERT_TRUE(result);

  ErrCapture err;
  ASSERT_TRUE(node.Request("/proc/apart-garbage", MakeValue(1), 5000u, second,
    result));
  EXPECT_FALSE(result);

  ASSERT_TRUE(node.Request("/proc/apart", MakeValue(30), 5000u, first,
    result));
  EXPECT_TRUE(result);

  EXPECT_EQ(31, first.value());
  EXPECT_EQ("calls=3", first.text());
  EXPECT_EQ(21, second.value());
  EXPECT_EQ("calls=2", second.text());
  EXPECT_EQ("Node::Request() error: the response of [/proc/apart-garbage] "
    "does not parse as ostrand.test.Value\n", err.Text());
}

TEST_F(Processes, KilledResponderBlocksNoCallAndANewOneTakesOver)
{
  const unsigned int timeout = 300;
  // OnSrvConnection holds the shared mutex through its 300 ms connection
  // pause, which a call may have to wait out before its own time-out runs.
  const long long margin = 1500;

  std::unique_ptr<Child> responder(new Child(Peer({"responder", "/proc/kill"})));
  ASSERT_EQ("READY", responder->WaitForLine("READY")) << responder->Err();

  int succeeded = 0;
  bool restarted = false;
  bool recovered = false;
  const auto deadline = Clock::now() + milliseconds(30000);
  for (int i = 0; Clock::now() < deadline && !recovered; ++i)
  {
    SCOPED_TRACE(i);
    Value rep;
    bool result = false;
    const auto start = Clock::now();
    const bool executed = node.Request("/proc/kill", MakeValue(i), timeout,
      rep, result);
    EXPECT_LE(MsSince(start), timeout + margin);
    if (!executed)
      continue;
    EXPECT_TRUE(result);
    EXPECT_EQ(i + 1, rep.value());
    ++succeeded;
    if (succeeded == 5)
    {
      responder->Kill(SIGKILL);
      ASSERT_NE(-1, responder->Wait());
      responder.reset(new Child(Peer({"responder", "/proc/kill"})));
      ASSERT_EQ("READY", responder->WaitForLine("READY")) << responder->Err();
      restarted = true;
    }
    else if (restarted && rep.text() == "calls=1")
    {
      recovered = true;
    }
  }
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(recovered);
}

//////////////////////////////////////////////////
// A responder that was connected and is then killed (still listed until its
// silence is noticed) takes no call: the first call once its successor is
// known goes to the successor, also when the order of the process UUIDs
// puts the dead one first.
TEST_F(Processes, CallAfterARestartGoesToTheSuccessorWhateverTheOrder)
{
  // The dead responder must stay listed for two calls (see below).
  Shared().discovery->SetSilenceInterval(3000);
  const std::string fqn = "@@/proc/restart";
  auto listed = [&]
  {
    ProcessAddresses addrs;
    Shared().discovery->ServiceAddresses(fqn, addrs);
    return addrs.size();
  };
  // Each says its process UUID (verbose start-up lines).
  std::unique_ptr<Child> peers[2];
  std::string uuids[2];
  for (int i = 0; i < 2; ++i)
  {
    peers[i].reset(new Child(Peer({"responder", "/proc/restart"}),
      {"OST_VERBOSE=1"}));
    ASSERT_EQ("READY", peers[i]->WaitForLine("READY")) << peers[i]->Err();
    const std::string line = peers[i]->WaitForLine("Process UUID: ");
    ASSERT_FALSE(line.empty());
    uuids[i] = line.substr(std::string("Process UUID: ").size());
  }
  ASSERT_TRUE(WaitUntil([&] { return listed() == 2u; }, milliseconds(10000)));

  // The first in the order of process UUIDs takes the first call and is
  // then killed; it stays listed for the silence interval.
  const int dead = uuids[0] < uuids[1] ? 0 : 1;
  Value rep;
  bool result = false;
  ASSERT_TRUE(node.Request("/proc/restart", MakeValue(1), 5000u, rep,
    result));
  peers[dead]->Kill(SIGKILL);
  ASSERT_NE(-1, peers[dead]->Wait());
  ASSERT_EQ(2u, listed()) << "the dead one is still listed";

  // ZeroMQ learns of the closed connection on its own I/O thread: a call
  // made before that has run (a loaded machine) can still be queued on the
  // dying connection and time out. The call after it cannot, and the dead
  // one is still listed, still first in the order.
  bool answered = false;
  for (int attempt = 0; attempt < 2 && !answered; ++attempt)
  {
    rep.Clear();
    result = false;
    answered = node.Request("/proc/restart", MakeValue(10), 900u, rep,
      result);
  }
  ASSERT_TRUE(answered);
  ASSERT_EQ(2u, listed()) << "the dead one is still listed";
  EXPECT_TRUE(result);
  EXPECT_EQ(11, rep.value());
  EXPECT_EQ("calls=1", rep.text()) << "answered by the successor";
}

//////////////////////////////////////////////////
TEST_F(Processes, SubscriberGetsEveryMessageInOrderUntilItUnsubscribes)
{
  Child publisher(Peer({"publisher", "/proc/counter"}));
  ASSERT_EQ("READY", publisher.WaitForLine("READY")) << publisher.Err();

  // Guards got.
  std::mutex gotMutex;
  std::vector<int64_t> got;
  ASSERT_TRUE(node.Subscribe<Value>("/proc/counter",
    [&](const std::string &_topic, const Value &_msg)
    {
      EXPECT_EQ("/proc/counter", _topic);
      std::lock_guard<std::mutex> lock(gotMutex);
      got.push_back(_msg.value());
    }));
  ASSERT_EQ("SUBSCRIBED", publisher.WaitForLine("SUBSCRIBED"));
  ASSERT_TRUE(WaitUntil([&]
    {
      std::lock_guard<std::mutex> lock(gotMutex);
      return got.size() >= 100;
    }));
  {
    std::lock_guard<std::mutex> lock(gotMutex);
    for (size_t i = 1; i < got.size(); ++i)
      ASSERT_EQ(got[i - 1] + 1, got[i]) << "at " << i;
  }

  EXPECT_TRUE(node.Unsubscribe("/proc/counter"));
  EXPECT_TRUE(node.SubscribedTopics().empty());
  const std::string ended = publisher.WaitForLine("UNSUBSCRIBED sent=");
  ASSERT_NE("", ended) << publisher.Err();
  const std::string after = publisher.WaitForLine("AFTER sent=");
  ASSERT_NE("", after) << publisher.Err();
  // The publisher sent nothing more once its only subscriber had gone.
  EXPECT_EQ(ended.substr(ended.find('=')), after.substr(after.find('=')));
}

//////////////////////////////////////////////////
// Start-up in child processes: the environment is read once, at start.
TEST(Startup, ZeroMQErrorLeavesTheProcessRunningAndOperationsFail)
{
  // An address this network namespace does not have: binding fails.
  Child child({NODE_TEST_PEER, "startup"}, {"OST_IP=198.18.0.200"});
  ASSERT_TRUE(child.WaitForOutputEnd());
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << child.Err();
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("usable=0 advertise=0 request=0\n", child.Out());
  const std::string err = child.Err();
  for (const char *line : {
         "NodeShared() Error: Cannot assign requested address\n",
         "Node::Advertise() error: the transport did not start (Cannot "
         "assign requested address)\n",
         "Node::Request() error: the transport did not start (Cannot "
         "assign requested address)\n"})
  {
    EXPECT_NE(std::string::npos, err.find(line)) << line << "in:\n" << err;
  }
}

struct VerboseCase
{
  const char *name;
  /// OST_VERBOSE setting for the child ("OST_VERBOSE" alone unsets it).
  const char *env;
  bool verbose;
};

class StartupVerbose : public ::testing::TestWithParam<VerboseCase> {};

TEST_P(StartupVerbose, OnlyExactlyOneSwitchesTheStartupLinesOn)
{
  Child child({NODE_TEST_PEER, "quiet"}, {GetParam().env});
  ASSERT_TRUE(child.WaitForOutputEnd());
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << child.Err();
  EXPECT_EQ(0, WEXITSTATUS(status));
  if (!GetParam().verbose)
  {
    EXPECT_EQ("", child.Out());
    return;
  }
  // Each line: a fixed text, a variable part of a known form, a fixed end.
  const auto isUuid = [](const std::string &_t)
  {
    if (_t.size() != 36)
      return false;
    for (size_t i = 0; i < _t.size(); ++i)
    {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? _t[i] != '-' :
          !((_t[i] >= '0' && _t[i] <= '9') || (_t[i] >= 'a' && _t[i] <= 'f')))
      {
        return false;
      }
    }
    return true;
  };
  const auto isEndpoint = [](const std::string &_t)
  {
    const std::string head = "tcp://127.0.0.1:";
    return _t.compare(0, head.size(), head) == 0 && _t.size() > head.size() &&
      _t.find_first_not_of("0123456789", head.size()) == std::string::npos;
  };
  const auto isAddress = [](const std::string &_t) { return _t == "127.0.0.1"; };
  struct Form
  {
    std::string head;
    std::function<bool(const std::string &)> middle;
    std::string tail;
  };
  const std::vector<Form> expected = {
    {"Current host address: ", isAddress, ""},
    {"Process UUID: ", isUuid, ""},
    {"Bind at: [", isEndpoint, "] for pub/sub"},
    {"Bind at: [", isEndpoint, "] for control"},
    {"Bind at: [", isEndpoint, "] for srv. calls"},
    {"Identity for receiving srv. requests: [", isUuid, "]"},
    {"Identity for receiving srv. responses: [", isUuid, "]"}};
  const auto lines = child.Lines();
  ASSERT_EQ(expected.size(), lines.size()) << child.Out();
  for (size_t i = 0; i < lines.size(); ++i)
  {
    SCOPED_TRACE(lines[i]);
    const Form &f = expected[i];
    const std::string &l = lines[i];
    ASSERT_GE(l.size(), f.head.size() + f.tail.size());
    EXPECT_EQ(f.head, l.substr(0, f.head.size()));
    EXPECT_EQ(f.tail, l.substr(l.size() - f.tail.size()));
    EXPECT_TRUE(f.middle(l.substr(f.head.size(),
      l.size() - f.head.size() - f.tail.size())));
  }
  // Three different endpoints and three different identities.
  const auto inBrackets = [&](size_t _i)
  {
    const auto open = lines[_i].find('[');
    return lines[_i].substr(open + 1, lines[_i].find(']') - open - 1);
  };
  EXPECT_NE(inBrackets(2), inBrackets(3));
  EXPECT_NE(inBrackets(3), inBrackets(4));
  EXPECT_NE(inBrackets(2), inBrackets(4));
  const std::string processUuid = lines[1].substr(14);
  EXPECT_NE(processUuid, inBrackets(5));
  EXPECT_NE(processUuid, inBrackets(6));
  EXPECT_NE(inBrackets(5), inBrackets(6));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupVerbose, ::testing::Values(
  VerboseCase{"Unset", "OST_VERBOSE", false},
  VerboseCase{"Empty", "OST_VERBOSE=", false},
  VerboseCase{"Zero", "OST_VERBOSE=0", false},
  VerboseCase{"True", "OST_VERBOSE=true", false},
  VerboseCase{"OneAndBlank", "OST_VERBOSE=1 ", false},
  VerboseCase{"One", "OST_VERBOSE=1", true}),
  [](const ::testing::TestParamInfo<VerboseCase> &_info)
  { return std::string(_info.param.name); });

//////////////////////////////////////////////////
// Run by the two-host entry only: this process is host 1, the peer host 2.
TEST_F(Processes, TwoHostsCallAndPublishAsOnOne)
{
  if (!std::getenv("OST_NETNS_HOSTS"))
    GTEST_SKIP() << "only inside scripts/netns-hosts";
  EXPECT_EQ("198.18.0.1", Shared().hostAddress);

  Child responder(Peer({"responder", "/hosts/add"}), {"OST_VERBOSE=1"});
  ASSERT_EQ("READY", responder.WaitForLine("READY")) << responder.Err();
  Value rep;
  bool result = false;
  ASSERT_TRUE(node.Request("/hosts/add", MakeValue(1), 5000u, rep, result));
  EXPECT_TRUE(result);
  EXPECT_EQ(2, rep.value());
  const std::vector<std::string> connected = ServiceConnections();
  ASSERT_FALSE(responder.WaitForLine("\t* Connected to [").empty());
  // The second call makes no new connection on either host.
  ASSERT_TRUE(node.Request("/hosts/add", MakeValue(2), 5000u, rep, result));
  EXPECT_EQ(3, rep.value());
  EXPECT_EQ(connected, ServiceConnections());
  EXPECT_EQ(1u, ConnectionsBack(responder));

  ProcessAddresses addresses;
  {
    std::lock_guard<std::recursive_mutex> lock(Shared().mutex);
    ASSERT_TRUE(Shared().discovery->ServiceAddresses("@@/hosts/add",
      addresses));
  }
  ASSERT_EQ(1u, addresses.size());
  EXPECT_EQ(0u, addresses.begin()->second.at(0).addr.find("tcp://198.18.0.2:"));
}
