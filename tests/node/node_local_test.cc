// Node and shared node inside one process: names, partitions, local calls
// and deliveries, withdrawals, and what the shared node's sockets do with
// messages of the wrong shape or from endpoints it must not connect to.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NodeSharedFactory.hh"
#include "err_capture.hh"
#include "foundation/env.hh"
#include "node_test_utils.hh"
#include "ost_test_msgs.pb.h"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"

using namespace ostrand::transport;
using ostrand::testing::ErrCapture;
using ostrand::testing::ScopedEnv;
using ostrand::testing::WaitUntil;
using ostrand::test::Value;

namespace
{
  // Gives the process-wide instance whose tables, counters and sockets the tests inspect directly.
  // It outlives each test, so what one test leaves in its tables is still there for the next.
  NodeShared &Shared()
  {
    return *NodeShared::Instance();
  }

  /// Run _f with the shared node's mutex held (reads of its tables).
  template<typename F>
  auto Locked(F &&_f) -> decltype(_f())
  {
    // The mutex is recursive, so a thread that holds it may enter again. The result of a lambda
    // that returns by value is built before the lock is released, so a copied table or counter
    // stays consistent after the call.
    std::lock_guard<std::recursive_mutex> lock(Shared().mutex);
    return _f();
  }

  // Sets the number and leaves the message's other fields, such as the text, at their defaults.
  Value MakeValue(int64_t _v)
  {
    Value v;
    v.set_value(_v);
    return v;
  }

  std::string Serialized(const google::protobuf::Message &_msg)
  {
    std::string data;
    _msg.SerializeToString(&data);
    return data;
  }

  // Sends the strings as one multipart message. An empty list sends nothing.
  void SendAll(zmq::socket_t &_socket, const std::vector<std::string> &_frames)
  {
    for (size_t i = 0; i < _frames.size(); ++i)
    {
      // With three frames, 0 and 1 carry sndmore and 2 does not. If the last one carried it too,
      // the frames of the next call would be joined to this message.
      _socket.send(zmq::buffer(_frames[i]), i + 1 < _frames.size() ?
        zmq::send_flags::sndmore : zmq::send_flags::none);
    }
  }

  /// Receive one whole message, waiting at most 10 s for its first frame.
  std::vector<std::string> RecvAll(zmq::socket_t &_socket)
  {
    // Stays empty when the wait runs out, so callers check the number of frames before they index
    // the result.
    std::vector<std::string> frames;
    zmq::pollitem_t item{_socket.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(10000)) <= 0)
      return frames;
    bool more = true;
    // The frames after the first need no poll of their own: ZeroMQ hands over a multipart message
    // as a whole, so once its first frame can be read the rest have arrived as well.
    while (more)
    {
      zmq::message_t msg;
      if (!_socket.recv(msg, zmq::recv_flags::none))
        break;
      frames.push_back(msg.to_string());
      more = msg.more();
    }
    return frames;
  }
}

//////////////////////////////////////////////////
// Every operation that takes a name refuses an invalid one with its exact
// message and without waiting.
TEST(NodeNames, InvalidNamesAreRefusedWithTheirMessage)
{
  Node node;
  Value msg, rep;
  // One operation under test. The kind is the word its refusal message starts with, and the call
  // hides the differing signatures behind a function of the name alone.
  struct Op
  {
    const char *name;
    const char *kind;
    std::function<bool(const std::string &)> call;
  };
  // Starts as true so that a refused Request that wrote false into it would be noticed after the
  // loops.
  bool result = true;
  // Request expects the word "Topic" although it calls a service. Its 60000 ms timeout makes a
  // refusal that waited show up as a test stalled for a minute.
  const Op ops[] = {
    {"Advertise", "Topic", [&](const std::string &n) { return node.Advertise(n); }},
    {"Unadvertise", "Topic", [&](const std::string &n) { return node.Unadvertise(n); }},
    {"Publish", "Topic", [&](const std::string &n) { return node.Publish(n, msg); }},
    {"Subscribe", "Topic", [&](const std::string &n)
      { return node.Subscribe<Value>(n, [](const std::string &, const Value &) {}); }},
    {"Unsubscribe", "Topic", [&](const std::string &n) { return node.Unsubscribe(n); }},
    {"AdvertiseSrv", "Service", [&](const std::string &n)
      { return node.AdvertiseSrv<Value, Value>(n,
          [](const std::string &, const Value &, Value &, bool &) {}); }},
    {"UnadvertiseSrv", "Service", [&](const std::string &n) { return node.UnadvertiseSrv(n); }},
    {"Request", "Topic", [&](const std::string &n)
      { return node.Request(n, msg, 60000u, rep, result); }},
  };
  // A space inside, nothing at all, a lone slash, a doubled slash, a tilde and an at sign: each
  // breaks the name in a different way.
  const char *names[] = {"a b", "", "/", "a//b", "~a", "x@y"};
  for (const Op &op : ops)
  {
    for (const char *name : names)
    {
      SCOPED_TRACE(std::string(op.name) + " [" + name + "]");
      // A fresh capture for each call, so the comparison below sees the output of this call alone
      // and also fails on a second line.
      ErrCapture err;
      EXPECT_FALSE(op.call(name));
      EXPECT_EQ(std::string(op.kind) + " [" + name + "] is not valid.\n",
        err.Text());
    }
  }
  EXPECT_TRUE(result);
  // A refusal must leave no trace: a name filed before it was checked would turn up in one of
  // these lists.
  EXPECT_TRUE(node.SubscribedTopics().empty());
  EXPECT_TRUE(node.AdvertisedTopics().empty());
  EXPECT_TRUE(node.AdvertisedServices().empty());
}

//////////////////////////////////////////////////
// A name too long for a discovery datagram is refused at once, with a
// message that names the limit; so is a partition or namespace that would
// make every name too long.
TEST(NodeNames, NamesTooLongForADatagramAreRefusedNamingTheLimit)
{
  const std::string limit = "partition, namespace and name together exceed "
    "60000 bytes, the most a discovery datagram can carry";
#ifndef _WIN32
  // Not on Windows, which holds at most 32767 characters in an environment
  // variable: a 70000-byte OST_PARTITION cannot be set there.
  {
    // Set before the node is constructed, because the constructor is what reads the variable.
    ScopedEnv env("OST_PARTITION", std::string(70000, 'p').c_str());
    ErrCapture err;
    Node node;
    EXPECT_EQ("", node.Partition());
    // The message quotes the first 60 characters and gives the full size in bytes, so a huge value
    // does not flood the output.
    EXPECT_EQ("Invalid OST_PARTITION value [" + std::string(60, 'p') +
      "... (70000 bytes)]: " + limit + "; using the default partition\n",
      err.Text());
  }
#endif
  {
    ScopedEnv env("OST_PARTITION", nullptr);
    ErrCapture err;
    // Each argument is exactly 60000 bytes, the limit itself, and both are refused. The expected
    // text has the complaint about the namespace before the one about the partition.
    Node node(std::string(60000, 'p'), std::string(60000, 'n'));
    EXPECT_EQ("", node.Partition());
    EXPECT_EQ("", node.NameSpace());
    EXPECT_EQ("Namespace [" + std::string(60, 'n') + "... (60000 bytes)] "
      "is not valid: " + limit + ".\nUsing default namespace.\n"
      "Partition [" + std::string(60, 'p') + "... (60000 bytes)] is not "
      "valid: " + limit + ".\nUsing default partition.\n", err.Text());
  }

  // Stays in scope to the end of the test, so the node below is built in the default partition
  // whatever the caller's environment holds.
  ScopedEnv env("OST_PARTITION", nullptr);
  Node node;
  Value msg, rep;
  bool result = true;
  const std::string topic = "/" + std::string(60000, 't');
  // The slash counts: it and 59 letters make up the 60 characters shown, and it and 60000 letters
  // make the 60001 bytes reported.
  const std::string shown = "/" + std::string(59, 't') + "... (60001 bytes)";
  {
    ErrCapture err;
    EXPECT_FALSE(node.Advertise(topic));
    EXPECT_EQ("Topic [" + shown + "] is not valid: " + limit + "\n",
      err.Text());
  }
  {
    ErrCapture err;
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument in two.
    EXPECT_FALSE((node.AdvertiseSrv<Value, Value>(topic,
      [](const std::string &, const Value &, Value &, bool &) {})));
    EXPECT_EQ("Service [" + shown + "] is not valid: " + limit + "\n",
      err.Text());
  }
  {
    ErrCapture err;
    EXPECT_FALSE(node.Request(topic, msg, 60000u, rep, result));
    EXPECT_EQ("Topic [" + shown + "] is not valid: " + limit + "\n",
      err.Text());
    // The false returned by Request does not say why it failed. The status of the last request
    // tells a refused name from a call that ran out of time.
    EXPECT_EQ(RequestStatus::InvalidName, Node::LastRequestStatus());
  }
  EXPECT_TRUE(result);
  EXPECT_TRUE(node.AdvertisedTopics().empty());
  EXPECT_TRUE(node.AdvertisedServices().empty());
}

//////////////////////////////////////////////////
struct PartitionCase
{
  // Becomes the suffix of the generated test's name, so it has to be unique among the cases and
  // made of characters gtest accepts there.
  const char *name;
  /// OST_PARTITION, or nullptr for unset.
  const char *env;
  /// Constructor arguments; useDefault picks Node().
  bool useDefault;
  // Read with the namespace below when useDefault is false; the default constructor takes neither.
  const char *partition;
  const char *ns;
  const char *expectedPartition;
  const char *expectedNs;
  // The complete error output, compared for equality. An empty string means that the constructor
  // must print nothing.
  const char *expectedErr;
};

// Carries no state of its own; it ties the parameter type to the test below, which runs once for
// each case.
class NodePartition : public ::testing::TestWithParam<PartitionCase> {};

TEST_P(NodePartition, ConstructorPicksPartitionAndNamespace)
{
  const PartitionCase &c = GetParam();
  // Makes sure the shared node exists before the variable is changed and the output captured, so
  // its startup neither sees the case's partition nor adds text to the comparison.
  Shared();
  ScopedEnv env("OST_PARTITION", c.env);
  ErrCapture err;
  // Held by pointer because the case decides at run time which of the two constructors builds the
  // node.
  std::unique_ptr<Node> node(c.useDefault ? new Node() :
    new Node(c.partition, c.ns));
  EXPECT_EQ(c.expectedPartition, node->Partition());
  EXPECT_EQ(c.expectedNs, node->NameSpace());
  EXPECT_EQ(c.expectedErr, err.Text());
  // The length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(36u, node->NodeUuid().size());
}

// An explicit partition wins over the environment even when it is empty, while an invalid one
// falls back to the environment's value: "/" with OST_PARTITION=team gives "team". With everything
// invalid, the complaints come in the order environment, namespace, partition. The last argument
// turns each case's name into its test's suffix.
INSTANTIATE_TEST_SUITE_P(Cases, NodePartition, ::testing::Values(
  PartitionCase{"Unset", nullptr, true, "", "", "", "", ""},
  PartitionCase{"FromEnv", "team", true, "", "", "team", "", ""},
  PartitionCase{"EmptyEnv", "", true, "", "", "", "", ""},
  PartitionCase{"InvalidEnv", "x@y", true, "", "", "", "",
    "Invalid OST_PARTITION value [x@y]\n"},
  PartitionCase{"EmptyArgumentWins", "team", false, "", "", "", "", ""},
  PartitionCase{"ArgumentWins", "team", false, "mine", "ns", "mine", "ns", ""},
  PartitionCase{"InvalidPartitionKeepsEnv", "team", false, "/", "ns", "team",
    "ns", "Partition [/] is not valid.\nUsing default partition.\n"},
  PartitionCase{"InvalidNamespace", nullptr, false, "p", "a b", "p", "",
    "Namespace [a b] is not valid.\nUsing default namespace.\n"},
  PartitionCase{"BothInvalid", "x@y", false, "a//b", "~", "", "",
    "Invalid OST_PARTITION value [x@y]\nNamespace [~] is not valid.\n"
    "Using default namespace.\nPartition [a//b] is not valid.\n"
    "Using default partition.\n"}),
  [](const ::testing::TestParamInfo<PartitionCase> &_info)
  { return std::string(_info.param.name); });

TEST(NodePartition, NodesOfTwoPartitionsDoNotSeeEachOthersServices)
{
  Node offer("p1", "");
  Node same("p1", "");
  // Lives in the same process and uses the same shared node as the two above, so the partition is
  // all that keeps it from the service.
  Node other("p2", "");
  ASSERT_TRUE((offer.AdvertiseSrv<Value, Value>("/echo",
    [](const std::string &, const Value &_req, Value &_rep, bool &_result)
    {
      _rep = _req;
      _result = true;
    })));
  Value rep;
  bool result = false;
  EXPECT_TRUE(same.Request("/echo", MakeValue(3), 1000u, rep, result));
  EXPECT_TRUE(result);
  EXPECT_EQ(3, rep.value());

  // The service would answer 4 with 4, so finding -9 afterwards shows that the reply object was
  // not written. The 50 ms bound the wait for an answer that does not come.
  Value untouched = MakeValue(-9);
  result = true;
  EXPECT_FALSE(other.Request("/echo", MakeValue(4), 50u, untouched, result));
  EXPECT_EQ(-9, untouched.value());
  EXPECT_TRUE(result);
}

//////////////////////////////////////////////////
TEST(NodeLists, OwnListsHoldPathsWithoutPartition)
{
  // The namespace goes in front of relative names, so "foo" becomes "/ns/foo", while "/abs" begins
  // with a slash and stays as it is. The partition "part" must not appear in the node's own lists.
  Node node("part", "ns");
  ASSERT_TRUE(node.Advertise("foo"));
  ASSERT_TRUE(node.Advertise("/abs"));
  // The trailing slash is dropped: the subscription is listed as "/ns/sub".
  ASSERT_TRUE(node.Subscribe<Value>("sub/",
    [](const std::string &, const Value &) {}));
  ASSERT_TRUE((node.AdvertiseSrv<Value, Value>("srv",
    [](const std::string &, const Value &, Value &, bool &) {})));

  // Sorted so that the comparison does not depend on the order in which the node lists its topics.
  auto topics = node.AdvertisedTopics();
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ((std::vector<std::string>{"/abs", "/ns/foo"}), topics);
  EXPECT_EQ((std::vector<std::string>{"/ns/sub"}), node.SubscribedTopics());
  EXPECT_EQ((std::vector<std::string>{"/ns/srv"}), node.AdvertisedServices());

  // Discovery knows the node's own endpoints; the list is not cleared.
  std::vector<std::string> known{"keep"};
  node.TopicList(known);
  // The entry put in beforehand must still be the first. The names after it are looked up one by
  // one, since discovery may know others besides this node's.
  EXPECT_EQ("keep", known[0]);
  EXPECT_NE(known.end(), std::find(known.begin(), known.end(), "/ns/foo"));
  EXPECT_NE(known.end(), std::find(known.begin(), known.end(), "/abs"));
  std::vector<std::string> services;
  node.ServiceList(services);
  EXPECT_NE(services.end(),
    std::find(services.begin(), services.end(), "/ns/srv"));
}

TEST(NodeLists, DestructorWithdrawsEverything)
{
  {
    // The inner scope ends the node's life before the checks below, without any explicit
    // withdrawal.
    Node node;
    ASSERT_TRUE(node.Advertise("/d/one"));
    ASSERT_TRUE(node.Advertise("/d/two"));
    ASSERT_TRUE(node.Subscribe<Value>("/d/sub",
      [](const std::string &, const Value &) {}));
    ASSERT_TRUE((node.AdvertiseSrv<Value, Value>("/d/srv",
      [](const std::string &, const Value &, Value &, bool &) {})));
    ProcessAddresses addresses;
    ASSERT_TRUE(Locked([&] {
      // The shared tables are keyed by the full name. For the empty partition that is "@@"
      // followed by the path. Finding the topic here gives the later check meaning: an entry that
      // had never been there would pass it too.
      return Shared().discovery->TopicAddresses("@@/d/one", addresses); }));
  }
  // Looks for leftovers of each kind of registration: the two topics and the service in discovery,
  // the subscription's handler and the service's responder.
  Locked([&]
    {
      ProcessAddresses addresses;
      EXPECT_FALSE(Shared().discovery->TopicAddresses("@@/d/one", addresses));
      EXPECT_FALSE(Shared().discovery->TopicAddresses("@@/d/two", addresses));
      EXPECT_FALSE(Shared().discovery->ServiceAddresses("@@/d/srv",
        addresses));
      EXPECT_FALSE(Shared().subscriptionHandlers.HasTopicHandlers("@@/d/sub"));
      std::shared_ptr<IRepHandler> rep;
      EXPECT_FALSE(Shared().replyHandlers.FirstHandler("@@/d/srv", rep));
      return 0;
    });
}

//////////////////////////////////////////////////
// Calls answered inside the process.
class LocalService : public ::testing::Test
{
  protected: void SetUp() override
  {
    // The responder doubles the value and reports failure for negative input, so a test can tell
    // an answer with a false result from no answer at all.
    ASSERT_TRUE((this->server.AdvertiseSrv<Value, Value>("/local/twice",
      [this](const std::string &_srv, const Value &_req, Value &_rep,
        bool &_result)
      {
        // Keeps the name as the responder is given it: the path without the "@@" that the shared
        // tables put in front.
        this->seen.push_back(_srv);
        _rep.set_value(_req.value() * 2);
        _result = _req.value() >= 0;
      })));
  }

  protected: Node server;
  protected: Node client;
  protected: std::vector<std::string> seen;
};

TEST_F(LocalService, AnsweredByTheLocalResponderWithoutTraffic)
{
  // The counter belongs to the process and grows from test to test, so the test compares it with
  // its earlier value and not with zero.
  const uint64_t before = Locked([] { return Shared().requestsReceived; });
  struct Row { int64_t in; int64_t out; bool result; };
  const Row rows[] = {{21, 42, true}, {-1, -2, false}};
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.in);
    Value rep;
    // Starts as the opposite of what is expected, so a result the call failed to write cannot
    // pass.
    bool result = !row.result;
    // True in both rows: the return value says that an answer came, and the last argument carries
    // the responder's own verdict. For -1 the call succeeds with the reply -2 and the result
    // false.
    EXPECT_TRUE(client.Request("/local/twice", MakeValue(row.in), 5000u, rep,
      result));
    EXPECT_EQ(row.result, result);
    EXPECT_EQ(row.out, rep.value());
  }
  EXPECT_EQ((std::vector<std::string>(2, "/local/twice")), seen);
  Locked([&]
    {
      // An unchanged count means that no request came in through the service socket: the calls
      // went straight to the responder.
      EXPECT_EQ(before, Shared().requestsReceived);
      HandlerStorage<IReqHandler>::HandlersByNode pending;
      // False means that no request is still filed as pending for this service.
      EXPECT_FALSE(Shared().requestHandlers.HandlersOf("@@/local/twice",
        pending));
      return 0;
    });
}

TEST_F(LocalService, RawCallIsAnsweredLocallyToo)
{
  std::string rep;
  bool result = false;
  // The raw form takes and gives serialized bytes, so the request is serialized here and the reply
  // parsed below: 5 goes in and 10 comes out.
  EXPECT_TRUE(client.RequestRaw("/local/twice", Serialized(MakeValue(5)),
    1000u, rep, result));
  EXPECT_TRUE(result);
  Value out;
  ASSERT_TRUE(out.ParseFromString(rep));
  EXPECT_EQ(10, out.value());
}

TEST_F(LocalService, WithdrawnServiceIsNoLongerAnswered)
{
  ASSERT_TRUE(server.UnadvertiseSrv("/local/twice"));
  EXPECT_TRUE(server.AdvertisedServices().empty());
  // Neither 77 nor the true below may change: a call that gets no answer leaves the caller's
  // variables as they were.
  Value rep = MakeValue(77);
  bool result = true;
  EXPECT_FALSE(client.Request("/local/twice", MakeValue(1), 20u, rep, result));
  EXPECT_EQ(77, rep.value());
  EXPECT_TRUE(result);
  // Shows that the responder was not run at all, which a lost reply alone would not prove.
  EXPECT_TRUE(seen.empty());
}

TEST(NodeRequestReentry, ResponderCallingItsOwnServiceKeepsItsMessages)
{
  // A responder that answers n by calling its own service for n - 1 on the
  // same thread, through the shared mutex it already holds: the outer
  // request and response must survive the inner calls.
  Node node;
  ASSERT_TRUE((node.AdvertiseSrv<Value, Value>("/local/countdown",
    [&node](const std::string &, const Value &_req, Value &_rep,
      bool &_result)
    {
      // Written before the inner call on purpose. If that call reused this level's request or
      // reply object, the comparison at the end would find the two values apart.
      _rep.set_value(_req.value());
      int64_t below = 0;
      if (_req.value() > 0)
      {
        std::string data;
        bool innerResult = false;
        Value inner;
        if (!node.RequestRaw("/local/countdown",
              Serialized(MakeValue(_req.value() - 1)), 1000u, data,
              innerResult) ||
            !innerResult || !inner.ParseFromString(data))
        {
          return;
        }
        // Adds the inner value and the length of the inner text. For 3 the levels 0 to 3 have
        // texts of 0, 0, 0 + 1 = 1 and 1 + 2 = 3 characters, so damage at any level changes the
        // outermost size.
        below = inner.value() + inner.text().size();
      }
      _rep.set_text(std::string(below, '+'));
      _result = _req.value() == _rep.value();
    })));
  // Each level's text is one '+' per unit of the inner value plus the inner
  // text: 0 + 1 + ... + (n - 1) of them when every level kept its own
  // messages.
  struct Row { int64_t in; size_t textSize; };
  // For 5 the sum is 0 + 1 + 2 + 3 + 4 = 10, and the six nested levels all run on this thread.
  const Row rows[] = {{0, 0}, {1, 0}, {3, 3}, {5, 10}};
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.in);
    std::string data;
    bool result = false;
    ASSERT_TRUE(node.RequestRaw("/local/countdown",
      Serialized(MakeValue(row.in)), 1000u, data, result));
    EXPECT_TRUE(result);
    Value out;
    ASSERT_TRUE(out.ParseFromString(data));
    EXPECT_EQ(row.in, out.value());
    EXPECT_EQ(row.textSize, out.text().size());
  }
}

TEST(NodeRequest, TimedOutCallsAreWithdrawnAndTouchNothing)
{
  Node node;
  // Many short calls in a row, so that even a rare failure to withdraw a timed-out request would
  // leave something in the table checked at the end.
  for (int i = 0; i < 20; ++i)
  {
    Value rep = MakeValue(5);
    bool result = true;
    EXPECT_FALSE(node.Request("/nobody/home", MakeValue(i), 1u, rep, result));
    EXPECT_EQ(5, rep.value());
    EXPECT_TRUE(result);
  }
  // The raw form has to keep the same promise: its string and its result stay as they were after a
  // timeout.
  std::string raw = "untouched";
  bool result = true;
  EXPECT_FALSE(node.RequestRaw("/nobody/home", "x", 1u, raw, result));
  EXPECT_EQ("untouched", raw);
  // The table is shared by the whole process, so this also relies on earlier tests having left no
  // request pending.
  EXPECT_EQ(0u, Locked([] { return Shared().requestHandlers.Size(); }));
}

//////////////////////////////////////////////////
// Publication inside the process.
TEST(NodePublish, OnlyAdvertisedTopicsArePublished)
{
  Node node;
  // Taken before the first publish and compared at the end, because the counter covers the whole
  // life of the process.
  const uint64_t sentBefore = Locked([] { return Shared().dataMessagesSent; });
  // The publish is refused both before the topic is advertised and after it is withdrawn; the call
  // between the two is the one that succeeds.
  EXPECT_FALSE(node.Publish("/pub/plain", MakeValue(1)));
  ASSERT_TRUE(node.Advertise("/pub/plain"));
  EXPECT_TRUE(node.Publish("/pub/plain", MakeValue(1)));
  ASSERT_TRUE(node.Unadvertise("/pub/plain"));
  EXPECT_FALSE(node.Publish("/pub/plain", MakeValue(1)));
  // Nobody outside the process subscribes: nothing went on the network.
  EXPECT_EQ(sentBefore, Locked([] { return Shared().dataMessagesSent; }));
}

// A publish keeps the full name of the topic under the name it was given:
// every spelling of one topic follows its advertisement, and a local
// subscriber that withdraws the topic while the publish runs leaves that
// publish whole (its name still alive) and the next one refused.
TEST(NodePublish, KeptNamesFollowTheAdvertisement)
{
  Node publisher;
  Node subscriber;
  std::vector<int64_t> got;
  // When set, the subscriber's callback withdraws the topic while the publish that called it is
  // still on the stack.
  bool withdraw = false;
  ASSERT_TRUE(subscriber.Subscribe<Value>("/pub/kept",
    [&](const std::string &, const Value &_m)
    {
      got.push_back(_m.value());
      if (withdraw)
      {
        EXPECT_TRUE(publisher.Unadvertise("/pub/kept"));
      }
    }));
  ASSERT_TRUE(publisher.Advertise("/pub/kept"));
  EXPECT_TRUE(publisher.Publish("/pub/kept", MakeValue(1)));
  // Without a namespace, "pub/kept" and "/pub/kept" name the same topic, so both must pass on one
  // advertisement.
  EXPECT_TRUE(publisher.Publish("pub/kept", MakeValue(2)));
  EXPECT_TRUE(publisher.Publish("/pub/kept", MakeValue(3)));

  // Withdrawn under one spelling, the topic must be refused under both; a name kept for the other
  // spelling must not outlive the advertisement.
  ASSERT_TRUE(publisher.Unadvertise("pub/kept"));
  EXPECT_FALSE(publisher.Publish("/pub/kept", MakeValue(4)));
  EXPECT_FALSE(publisher.Publish("pub/kept", MakeValue(5)));

  ASSERT_TRUE(publisher.Advertise("/pub/kept"));
  EXPECT_TRUE(publisher.Publish("pub/kept", MakeValue(6)));
  withdraw = true;
  // The callback withdraws the topic during this call. The value 7 is still delivered and the call
  // returns true; the withdrawal takes effect from the next publish on.
  EXPECT_TRUE(publisher.Publish("pub/kept", MakeValue(7)));
  withdraw = false;
  EXPECT_FALSE(publisher.Publish("pub/kept", MakeValue(8)));
  EXPECT_FALSE(publisher.Publish("/pub/kept", MakeValue(9)));
  // The refused values 4, 5, 8 and 9 must be missing: a refused publish may not reach local
  // subscribers either.
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 6, 7}), got);

  // A name that is not valid is still refused with its message, also
  // after valid ones were kept.
  ErrCapture err;
  EXPECT_FALSE(publisher.Publish("/pub/bad name", MakeValue(10)));
  EXPECT_NE(std::string::npos,
    err.Text().find("Topic [/pub/bad name] is not valid."));
}

TEST(NodePublish, LocalSubscribersGetEveryMessageOnThePublishersThread)
{
  Node publisher;
  Node first;
  Node second;
  // One delivery: the thread the callback ran on, the topic name it was given and the value.
  struct Got { std::thread::id thread; std::string topic; int64_t value; };
  std::vector<Got> got1, got2;
  ASSERT_TRUE(first.Subscribe<Value>("/pub/local",
    [&](const std::string &_t, const Value &_m)
    { got1.push_back({std::this_thread::get_id(), _t, _m.value()}); }));
  ASSERT_TRUE(second.Subscribe<Value>("/pub/local",
    [&](const std::string &_t, const Value &_m)
    { got2.push_back({std::this_thread::get_id(), _t, _m.value()}); }));
  ASSERT_TRUE(publisher.Advertise("/pub/local"));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(publisher.Publish("/pub/local", MakeValue(i)));

  // The records are read without a lock and without waiting, because each callback ran on this
  // thread and had finished before its Publish returned.
  for (const auto *got : {&got1, &got2})
  {
    ASSERT_EQ(5u, got->size());
    for (int i = 0; i < 5; ++i)
    {
      EXPECT_EQ(i, (*got)[i].value);
      EXPECT_EQ("/pub/local", (*got)[i].topic);
      EXPECT_EQ(std::this_thread::get_id(), (*got)[i].thread);
    }
  }

  // The own process's publisher is known to discovery: the unsubscription
  // finds it; the other local subscriber still receives.
  EXPECT_TRUE(first.Unsubscribe("/pub/local"));
  // The node's own list is emptied at once, and the next publish reaches the other node alone: 5
  // deliveries stay 5 here while the second node goes to 6.
  EXPECT_TRUE(first.SubscribedTopics().empty());
  ASSERT_TRUE(publisher.Publish("/pub/local", MakeValue(5)));
  EXPECT_EQ(5u, got1.size());
  EXPECT_EQ(6u, got2.size());
}

TEST(NodePublish, UnsubscribeWithoutKnownPublishersReturnsFalse)
{
  Node node;
  ASSERT_TRUE(node.Subscribe<Value>("/pub/none",
    [](const std::string &, const Value &) {}));
  // False does not mean that the subscription stayed. The return value tells whether discovery
  // knew a publisher of the topic; the subscription is removed either way, as the checks below
  // show.
  EXPECT_FALSE(node.Unsubscribe("/pub/none"));
  EXPECT_TRUE(node.SubscribedTopics().empty());
  EXPECT_FALSE(Locked([] {
    return Shared().subscriptionHandlers.HasTopicHandlers("@@/pub/none"); }));
}

//////////////////////////////////////////////////
// Messages sent straight to the shared node's sockets.
class SharedSockets : public ::testing::Test
{
  protected: zmq::context_t context{1};
};

// The subscriptions of a process discovery has not heard wait apart: the
// control messages below come from this process, one it knows.
static std::string Known()
{
  // This process's identifier, used as the second frame of the control messages.
  return Shared().processUuid;
}

TEST_F(SharedSockets, ControlMessagesOfTheWrongShapeDoNotEatTheNext)
{
  zmq::socket_t dealer(context, ZMQ_DEALER);
  // With no linger, closing the socket discards unsent messages, so destroying the context cannot
  // hang on them.
  dealer.set(zmq::sockopt::linger, 0);
  dealer.connect(Shared().controlEndpoint);

  ErrCapture err;
  // A well-formed message has four frames: topic, process, node and a code. The bad ones go first
  // over the same connection, which keeps the order, so once the good ones have taken effect the
  // bad ones have been handled too.
  SendAll(dealer, {"@@/ctl/three", Known(), "node-a"});
  SendAll(dealer, {"@@/ctl/five", Known(), "node-a", "9", "extra"});
  // Three messages of the right length whose code is not known. They must change no table and
  // print nothing: the expected output below has lines for the two wrong lengths alone.
  SendAll(dealer, {"@@/ctl/code", Known(), "node-a", "11"});
  SendAll(dealer, {"@@/ctl/code", Known(), "node-a", "x"});
  SendAll(dealer, {"@@/ctl/code", Known(), "node-a", ""});
  SendAll(dealer, {"@@/ctl/good", Known(), "node-a", "9"});
  // The same subscription again: a duplicate must not be stored twice, so the topic ends with two
  // nodes and not three.
  SendAll(dealer, {"@@/ctl/good", Known(), "node-a", "9"});
  SendAll(dealer, {"@@/ctl/good", Known(), "node-b", "9"});

  // The messages are handled on another thread, so the test polls the table, starting from a fresh
  // result each time.
  ASSERT_TRUE(WaitUntil([] { return Locked([] {
    ProcessAddresses a;
    return Shared().remoteSubscriptions.AddressesOfTopic("@@/ctl/good", a) &&
      a[Known()].size() == 2; }); }));
  Locked([&]
    {
      ProcessAddresses a;
      EXPECT_TRUE(Shared().remoteSubscriptions.AddressesOfTopic("@@/ctl/good",
        a));
      EXPECT_EQ(2u, a[Known()].size());
      // A failed EXPECT does not end the test, so the entry is checked for before it is indexed.
      if (!a[Known()].empty())
      {
        EXPECT_EQ("node-a", a[Known()][0].nUuid);
        // The control message carries no endpoints, so a subscription learnt this way is filed
        // with empty ones and with the scope All.
        EXPECT_EQ("", a[Known()][0].addr);
        EXPECT_EQ("", a[Known()][0].ctrl);
        EXPECT_EQ(Scope::All, a[Known()][0].scope);
      }
      EXPECT_FALSE(Shared().remoteSubscriptions.ContainsTopic("@@/ctl/three"));
      EXPECT_FALSE(Shared().remoteSubscriptions.ContainsTopic("@@/ctl/five"));
      EXPECT_FALSE(Shared().remoteSubscriptions.ContainsTopic("@@/ctl/code"));
      return 0;
    });
  EXPECT_EQ(
    "NodeShared::RecvControlUpdate() error: control message of 3 frames "
    "instead of 4; dropped\n"
    "NodeShared::RecvControlUpdate() error: control message of 5 frames "
    "instead of 4; dropped\n", err.Text());

  // The code "10" takes a subscription back where "9" files one. It names node-a, so node-b has to
  // stay.
  SendAll(dealer, {"@@/ctl/good", Known(), "node-a", "10"});
  // Copies the node identifiers under the lock, so the comparison can run after it is released.
  const auto remaining = [] { return Locked([] {
    ProcessAddresses a;
    Shared().remoteSubscriptions.AddressesOfTopic("@@/ctl/good", a);
    std::vector<std::string> nodes;
    for (const auto &address : a[Known()])
      nodes.push_back(address.nUuid);
    return nodes; }); };
  EXPECT_TRUE(WaitUntil([&] {
    return remaining() == std::vector<std::string>{"node-b"}; }));
}

class SharedServiceSocket : public SharedSockets
{
  protected: void SetUp() override
  {
    // Adds 100 to the value, so a reply shows that this responder computed it, and counts its
    // calls to reveal requests that should have been dropped.
    ASSERT_TRUE((this->server.AdvertiseSrv<Value, Value>("/frames/svc",
      [this](const std::string &, const Value &_req, Value &_rep,
        bool &_result)
      {
        ++this->calls;
        _rep.set_value(_req.value() + 100);
        _result = true;
      })));
    // Set before the socket is bound, since a routing id applies to connections made afterwards.
    // The shared node addresses its reply to this name, which each request carries as its third
    // frame.
    this->back.set(zmq::sockopt::routing_id, "test-back");
    this->back.set(zmq::sockopt::linger, 0);
    this->back.bind("tcp://127.0.0.1:*");
    // The wildcard lets the system choose a free port, so the real endpoint has to be read back
    // before it can be put in a request.
    this->backEndpoint = this->back.get(zmq::sockopt::last_endpoint);
    this->dealer.set(zmq::sockopt::linger, 0);
    this->dealer.connect(Shared().serviceEndpoint);
  }

  /// The six frames a requester's ROUTER sends after the routing frame.
  protected: std::vector<std::string> Request(const std::string &_topic,
    const std::string &_sender, const std::string &_reqUuid, int64_t _v)
  {
    // In order: the service, the endpoint to reply to, the routing id there, the asking node, the
    // request's identifier and the serialized value.
    return {_topic, _sender, "test-back", "node-x", _reqUuid,
      Serialized(MakeValue(_v))};
  }

  protected: Node server;
  protected: int calls = 0;
  protected: zmq::socket_t back{context, ZMQ_ROUTER};
  protected: std::string backEndpoint;
  protected: zmq::socket_t dealer{context, ZMQ_DEALER};
};

TEST_F(SharedServiceSocket, RequestsOfTheWrongShapeOrSenderAreDropped)
{
  ErrCapture err;
  // Without its last frame the request has five. The shared node's socket adds a routing frame in
  // front, hence "6 frames instead of 7" in the expected output.
  auto shortOne = Request("@@/frames/svc", backEndpoint, "r0", 0);
  shortOne.pop_back();
  SendAll(dealer, shortOne);
  SendAll(dealer, Request("@@/frames/svc", "ipc:///tmp/ost-node-test", "r1", 1));
  SendAll(dealer, Request("@@/frames/none", backEndpoint, "r2", 2));
  // The one valid request goes last: all four share a connection, so its reply shows that the
  // three before it have been dealt with.
  SendAll(dealer, Request("@@/frames/svc", backEndpoint, "r3", 3));

  const auto reply = RecvAll(back);
  // Our own ROUTER puts the sender's identity in front of the five frames sent: service, node,
  // request identifier, payload and result. The value 3 comes back as 103.
  ASSERT_EQ(6u, reply.size());
  EXPECT_EQ(Shared().serviceIdentity.Text(), reply[0]);
  EXPECT_EQ("@@/frames/svc", reply[1]);
  EXPECT_EQ("node-x", reply[2]);
  EXPECT_EQ("r3", reply[3]);
  Value rep;
  ASSERT_TRUE(rep.ParseFromString(reply[4]));
  EXPECT_EQ(103, rep.value());
  EXPECT_EQ("1", reply[5]);

  // One call for four requests: none of the dropped ones reached the responder.
  EXPECT_EQ(1, Locked([this] { return this->calls; }));
  EXPECT_EQ(
    "NodeShared::RecvSrvRequest() error parsing request: 6 frames instead "
    "of 7; dropped\n"
    "NodeShared::RecvSrvRequest() error: endpoint [ipc:///tmp/ost-node-test] "
    "is not a tcp:// endpoint; not connected\n"
    "I do not have a service call registered for topic [@@/frames/none]\n",
    err.Text());
  Locked([]
    {
      const auto &c = Shared().serviceConnections;
      EXPECT_EQ(c.end(),
        std::find(c.begin(), c.end(), "ipc:///tmp/ost-node-test"));
      return 0;
    });
}

TEST_F(SharedSockets, ResponsesCompleteTheirPendingRequest)
{
  zmq::socket_t dealer(context, ZMQ_DEALER);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.connect(Shared().responseEndpoint);

  struct Row { const char *resultStr; bool outcome; };
  // Exactly "1" counts as success. Other texts, even "true" or "11", complete the request with a
  // false outcome instead of leaving it pending.
  const Row rows[] = {{"1", true}, {"0", false}, {"true", false}, {"", false},
    {"11", false}};
  for (const Row &row : rows)
  {
    SCOPED_TRACE(std::string("[") + row.resultStr + "]");
    auto handler = std::make_shared<RawReqHandler>("node-r", "req");
    // Filed as a call without a reply socket of its own files it: its
    // reply comes on the shared response socket.
    Locked([&] {
      // The request is filed before any response is sent; one that arrived earlier would find no
      // handler and be dropped.
      Shared().requestHandlers.Add("@@/resp", "node-r", handler);
      Shared().PollResponseSocket();
      return 0; });
    ErrCapture err;
    // A message of four frames first: it must not swallow the real one.
    SendAll(dealer, {"@@/resp", "node-r", handler->ReqUuid(), "rep"});
    SendAll(dealer, {"@@/resp", "node-r", handler->ReqUuid(), "rep-bytes",
      row.resultStr});
    ASSERT_TRUE(WaitUntil([&] { return Locked([&] { return handler->Ready(); }); }));
    Locked([&]
      {
        EXPECT_EQ(row.outcome, handler->Outcome());
        // The payload is kept whatever the outcome, so a failed call's reply bytes can still be
        // read.
        EXPECT_EQ("rep-bytes", handler->ResponseData());
        std::shared_ptr<IReqHandler> found;
        // A completed request leaves the table, so a second response with the same identifier
        // would find nothing.
        EXPECT_FALSE(Shared().requestHandlers.FindHandler("@@/resp", "node-r",
          handler->ReqUuid(), found));
        return 0;
      });
    // Four frames were sent and the routing frame makes five. The equality also shows that the
    // good response printed nothing.
    EXPECT_EQ("NodeShared::RecvSrvResponse() error: response of 5 frames "
      "instead of 6; dropped\n", err.Text());
  }

  // A response that matches no pending request changes nothing.
  auto pending = std::make_shared<RawReqHandler>("node-r", "req");
  Locked([&] {
    Shared().requestHandlers.Add("@@/resp", "node-r", pending); return 0; });
  ErrCapture err;
  SendAll(dealer, {"@@/resp", "node-r", "no-such-request", "rep", "1"});
  // An unmatched response changes no table that could be polled, so the error line is the sign
  // that it was handled.
  ASSERT_TRUE(WaitUntil([&] { return !err.Text().empty(); }));
  EXPECT_EQ("Received a service call response but I don't have a handler "
    "for it\n", err.Text());
  Locked([&]
    {
      EXPECT_FALSE(pending->Ready());
      // Removing it shows that it was still filed, and also clears the process-wide table, which
      // another test expects to find empty.
      EXPECT_TRUE(Shared().requestHandlers.Remove("@@/resp", "node-r",
        pending->ReqUuid()));
      return 0;
    });
}

//////////////////////////////////////////////////
// Endpoints learnt from the network that are not tcp:// are never used.
TEST(SharedEndpoints, NonTcpPublisherEndpointsAreNotConnected)
{
  Node node;
  // Needed for the test to mean anything: a publisher of a topic nobody here subscribes to is
  // passed over before its endpoints are looked at.
  ASSERT_TRUE(node.Subscribe<Value>("/ep/topic",
    [](const std::string &, const Value &) {}));
  struct Row { const char *addr; const char *ctrl; const char *named; };
  const Row rows[] = {
    {"ipc:///tmp/ost-data", "tcp://127.0.0.1:9", "ipc:///tmp/ost-data"},
    {"tcp://127.0.0.1:9", "inproc://ctrl", "inproc://ctrl"},
    {"", "tcp://127.0.0.1:9", ""},
    {"tcp://", "tcp://127.0.0.1:9", "tcp://"}};
  for (const Row &row : rows)
  {
    SCOPED_TRACE(std::string(row.addr) + " " + row.ctrl);
    ErrCapture err;
    Shared().OnConnection("@@/ep/topic", row.addr, row.ctrl, "other-process",
      "other-node", Scope::All);
    EXPECT_EQ(std::string("NodeShared::OnConnection() error: endpoint [") +
      row.named + "] is not a tcp:// endpoint; not connected\n", err.Text());
    EXPECT_FALSE(Locked([] {
      return Shared().publisherConnections.ContainsTopic("@@/ep/topic"); }));
  }
}

TEST(SharedEndpoints, OwnPublishersAndUnsubscribedTopicsAreNotConnected)
{
  Node node;
  ASSERT_TRUE(node.Subscribe<Value>("/ep/own",
    [](const std::string &, const Value &) {}));
  ErrCapture err;
  // The ipc endpoints are bait: looking at them would print an error, so the empty output shows
  // that both calls ended before that check. The first carries this process's own identifier, the
  // second a topic without a local subscriber.
  Shared().OnConnection("@@/ep/own", "ipc:///x", "ipc:///y",
    Shared().processUuid, "n", Scope::All);
  Shared().OnConnection("@@/ep/nobody", "ipc:///x", "ipc:///y", "other",
    "n", Scope::All);
  EXPECT_EQ("", err.Text());
  Locked([]
    {
      EXPECT_FALSE(Shared().publisherConnections.ContainsTopic("@@/ep/own"));
      EXPECT_FALSE(Shared().publisherConnections.ContainsTopic("@@/ep/nobody"));
      return 0;
    });
}

TEST(SharedEndpoints, NonTcpResponderIsNotConnectedNorSentTo)
{
  // A copy of the whole list, so the comparison at the end notices an added entry as well as a
  // lost one.
  const auto before = Locked([] { return Shared().serviceConnections; });
  ErrCapture err;
  Shared().OnSrvConnection("@@/ep/srv", "ipc:///tmp/ost-srv", "some-id",
    "other-process", "other-node", Scope::All);
  EXPECT_EQ("NodeShared::OnSrvConnection() error: endpoint "
    "[ipc:///tmp/ost-srv] is not a tcp:// endpoint; not connected\n",
    err.Text());
  EXPECT_EQ(before, Locked([] { return Shared().serviceConnections; }));
}

//////////////////////////////////////////////////
TEST(SharedStartup, OneInstanceWithFourEndpointsAndThreeIdentities)
{
  NodeShared *first = NodeShared::Instance();
  const std::string data = first->dataEndpoint;
  EXPECT_EQ(first, NodeShared::Instance());
  EXPECT_EQ(data, NodeShared::Instance()->dataEndpoint);
  EXPECT_TRUE(first->Usable());
  EXPECT_EQ("", first->StartupError());

  const std::vector<std::string> endpoints = {first->dataEndpoint,
    first->controlEndpoint, first->responseEndpoint, first->serviceEndpoint};
  for (size_t i = 0; i < endpoints.size(); ++i)
  {
    SCOPED_TRACE(endpoints[i]);
    // A position of 0 means that the endpoint begins with the host address. All four share that
    // host, so being different means having different ports.
    EXPECT_EQ(0u, endpoints[i].find("tcp://" + first->hostAddress + ":"));
    for (size_t j = i + 1; j < endpoints.size(); ++j)
      EXPECT_NE(endpoints[i], endpoints[j]);
  }
  const std::string ids[] = {first->processUuid,
    first->responseIdentity.Text(), first->serviceIdentity.Text()};
  for (const auto &id : ids)
    EXPECT_EQ(36u, id.size());
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);
}

//////////////////////////////////////////////////
// A remote publisher, played by plain sockets of the test.
class SharedPublisher : public SharedSockets
{
  protected: void SetUp() override
  {
    // The PUB socket plays the publisher's data side, and the DEALER below receives the
    // announcements of subscriptions that the shared node sends to a publisher's control endpoint.
    this->pub.set(zmq::sockopt::linger, 0);
    this->pub.bind("tcp://127.0.0.1:*");
    this->pubEp = this->pub.get(zmq::sockopt::last_endpoint);
    this->ctrl.set(zmq::sockopt::linger, 0);
    this->ctrl.bind("tcp://127.0.0.1:*");
    this->ctrlEp = this->ctrl.get(zmq::sockopt::last_endpoint);
    // Both nodes subscribe before any test reports a connection, so each connection yields two
    // announcements and each message two deliveries.
    for (Node *node : {&this->first, &this->second})
    {
      ASSERT_TRUE(node->Subscribe<Value>("/remote/t",
        [this](const std::string &, const Value &_msg)
        { this->got.push_back(_msg.value()); }));
    }
  }

  protected: size_t Got()
  {
    // Takes the lock because the callbacks append to the vector on the reception thread.
    return Locked([this] { return this->got.size(); });
  }

  protected: zmq::socket_t pub{context, ZMQ_PUB};
  protected: zmq::socket_t ctrl{context, ZMQ_DEALER};
  protected: std::string pubEp;
  protected: std::string ctrlEp;
  protected: Node first;
  protected: Node second;
  /// Values delivered to either node; written with the shared mutex held.
  protected: std::vector<int64_t> got;
};

// A fixture's own shared node (the internal seam) is a process of its own to
// the transport: a call from the process instance crosses the network to
// it, and each instance keeps its own tables.
TEST(SharedSeam, OwnSharedNodeAnswersTheProcessInstanceOverTheNetwork)
{
  std::unique_ptr<NodeShared> own = NodeSharedFactory::MakeShared();
  ASSERT_TRUE(own->Usable());
  EXPECT_NE(Shared().processUuid, own->processUuid);
  EXPECT_NE(Shared().serviceEndpoint, own->serviceEndpoint);
  {
    // Declared after the shared node it uses and in an inner scope, so it is destroyed first.
    std::unique_ptr<Node> server = NodeSharedFactory::MakeNode(*own);
    // Kept in a variable so that the commas of the template arguments stay out of the macro.
    const bool advertised = server->AdvertiseSrv<Value, Value>("/seam/twice",
      [](const std::string &, const Value &_req, Value &_rep, bool &_result)
      {
        _rep.set_value(2 * _req.value());
        _result = true;
      });
    ASSERT_TRUE(advertised);
    Node client;
    Value rep;
    bool result = false;
    EXPECT_TRUE(client.Request("/seam/twice", MakeValue(21), 5000u, rep,
      result));
    EXPECT_TRUE(result);
    EXPECT_EQ(42, rep.value());
    {
      std::lock_guard<std::recursive_mutex> lock(own->mutex);
      // Exactly one request came in through this instance's socket. In the LocalService tests the
      // same kind of call leaves the counter alone.
      EXPECT_EQ(1u, own->requestsReceived);
    }
    Locked([]
      {
        std::shared_ptr<IRepHandler> rep;
        EXPECT_FALSE(Shared().replyHandlers.FirstHandler("@@/seam/twice",
          rep));
        return 0;
      });
  }
}

// A publisher that follows the protocol takes this process's withdrawal of
// its own advertisement of a topic for the end of its subscription to it as
// well: each node's subscription is announced again at once, and once more
// a little later, past the withdrawal's datagram.
TEST_F(SharedPublisher, WithdrawingAnAdvertisementAnnouncesTheSubscriptionAgain)
{
  Shared().OnConnection("@@/remote/t", pubEp, ctrlEp, "proc-w", "node-w",
    Scope::All);
  // Takes the announcements caused by the connection itself off the socket, one per node, so that
  // the loop below counts just those that follow the withdrawal.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(4u, RecvAll(ctrl).size());
  ASSERT_TRUE(first.Advertise("/remote/t"));
  ASSERT_TRUE(first.Unadvertise("/remote/t"));

  // Counted by node because the order of arrival is not part of the rule: two nodes announced
  // twice each make four messages.
  std::map<std::string, int> announced;
  for (int i = 0; i < 4; ++i)
  {
    const auto msg = RecvAll(ctrl);
    ASSERT_EQ(4u, msg.size()) << "announcement " << i;
    EXPECT_EQ("@@/remote/t", msg[0]);
    EXPECT_EQ("9", msg[3]);
    ++announced[msg[2]];
  }
  EXPECT_EQ(2, announced[first.NodeUuid()]);
  EXPECT_EQ(2, announced[second.NodeUuid()]);
  // The empty topic with a process identifier removes the whole process, so the shared tables do
  // not carry this publisher into the next test.
  Shared().OnDisconnection("", "", "", "proc-w", "", Scope::All);
}

TEST_F(SharedPublisher, ConnectionAnnouncesEveryLocalNodeAndDataArrives)
{
  Shared().OnConnection("@@/remote/t", pubEp, ctrlEp, "proc-x", "node-x",
    Scope::All);

  std::vector<std::string> announced;
  for (int i = 0; i < 2; ++i)
  {
    const auto msg = RecvAll(ctrl);
    ASSERT_EQ(4u, msg.size());
    EXPECT_EQ("@@/remote/t", msg[0]);
    EXPECT_EQ(Shared().processUuid, msg[1]);
    EXPECT_EQ("9", msg[3]);
    announced.push_back(msg[2]);
  }
  std::vector<std::string> nodes = {first.NodeUuid(), second.NodeUuid()};
  std::sort(nodes.begin(), nodes.end());
  // The received list is compared as it came, so this also checks that the nodes are announced in
  // ascending order of their identifiers.
  EXPECT_EQ(nodes, announced);
  Locked([this]
    {
      Address_t found;
      EXPECT_TRUE(Shared().publisherConnections.FindAddress("@@/remote/t",
        "proc-x", "node-x", found));
      EXPECT_EQ(pubEp, found.addr);
      EXPECT_EQ(ctrlEp, found.ctrl);
      return 0;
    });

  // The filter reaches the publisher some time after the connection: send
  // until something arrives. Each good message reaches both nodes.
  ErrCapture err;
  const uint64_t dropped = Locked([] {
    return Shared().dataMessagesDropped; });
  // A PUB socket drops what it sends before a subscription has reached it, so all three messages
  // are repeated in each round. Two deliveries are enough to stop, one for each node.
  ASSERT_TRUE(WaitUntil([&]
    {
      SendAll(pub, {"@@/remote/t", pubEp});
      SendAll(pub, {"@@/remote/tail", pubEp, Serialized(MakeValue(1))});
      SendAll(pub, {"@@/remote/t", pubEp, Serialized(MakeValue(7))});
      return this->Got() >= 2;
    }));
  Locked([this]
    {
      // A 1 here would mean that the message for the longer topic had been taken for the
      // subscribed one.
      for (const int64_t v : this->got)
        EXPECT_EQ(7, v);
      return 0;
    });
  const std::string text = err.Text();
  // Searched for and not compared, since the number of rounds, and so of repeated lines, is not
  // fixed.
  EXPECT_NE(std::string::npos, text.find("NodeShared::RecvDataUpdate() "
    "error: data message of 2 frames instead of 3; dropped\n")) << text;
  // The topic that only begins with the subscribed one passes the prefix
  // filter; it is dropped and counted, without a line.
  EXPECT_EQ(std::string::npos, text.find("@@/remote/tail")) << text;
  EXPECT_LT(dropped, Locked([] { return Shared().dataMessagesDropped; }));

  // The publisher withdraws its topic: the connection is forgotten.
  Shared().OnDisconnection("@@/remote/t", pubEp, ctrlEp, "proc-x", "node-x",
    Scope::All);
  EXPECT_FALSE(Locked([] {
    return Shared().publisherConnections.ContainsTopic("@@/remote/t"); }));

  // A whole process going away removes it from both tables.
  Shared().OnConnection("@@/remote/t", pubEp, ctrlEp, "proc-x", "node-y",
    Scope::All);
  Locked([] {
    // Filed by hand to stand for a subscription of the remote process, so the disconnection below
    // has something to remove from both tables.
    Shared().remoteSubscriptions.Insert("@@/own", "", "", "proc-x", "n");
    return 0; });
  Shared().OnDisconnection("", "", "", "proc-x", "", Scope::All);
  Locked([]
    {
      EXPECT_FALSE(Shared().publisherConnections.ContainsTopic("@@/remote/t"));
      EXPECT_FALSE(Shared().remoteSubscriptions.ContainsTopic("@@/own"));
      return 0;
    });
}

// A process given up as silent (stopped, paused) may come back: what it had
// stays, data keeps flowing, and once heard again it is told of this
// process's subscriptions anew; silent for too long, it is let go.
TEST_F(SharedPublisher, SilentProcessKeepsItsPlaceUntilLetGo)
{
  Shared().OnConnection("@@/remote/t", pubEp, ctrlEp, "proc-s", "node-s",
    Scope::All);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(4u, RecvAll(ctrl).size());
  Locked([] {
    Shared().remoteSubscriptions.Insert("@@/own", "", "", "proc-s", "n");
    return 0; });

  // Must come before the disconnection: the mark is what makes the call below spare the process
  // instead of clearing its entries.
  Shared().OnSilence("proc-s", true);
  Shared().OnDisconnection("", "", "", "proc-s", "", Scope::All);
  Locked([]
    {
      EXPECT_TRUE(Shared().publisherConnections.ContainsTopic("@@/remote/t"));
      EXPECT_TRUE(Shared().remoteSubscriptions.ContainsTopic("@@/own"));
      return 0;
    });
  // The entries alone do not prove a working connection, so a value must also still arrive at both
  // nodes.
  ASSERT_TRUE(WaitUntil([&]
    {
      SendAll(pub, {"@@/remote/t", pubEp, Serialized(MakeValue(5))});
      return Locked([this]
        { return std::count(this->got.begin(), this->got.end(), 5) >= 2; });
    }));

  // Being heard again triggers a new announcement for each node, without another OnConnection.
  Shared().OnSilence("proc-s", false);
  std::vector<std::string> announced;
  for (int i = 0; i < 2; ++i)
  {
    const auto msg = RecvAll(ctrl);
    ASSERT_EQ(4u, msg.size());
    EXPECT_EQ("@@/remote/t", msg[0]);
    EXPECT_EQ("9", msg[3]);
    announced.push_back(msg[2]);
  }
  std::vector<std::string> nodes = {first.NodeUuid(), second.NodeUuid()};
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, announced);

  // Heard again, it is no longer spared: a disconnection removes it at once.
  Shared().OnDisconnection("", "", "", "proc-s", "", Scope::All);
  EXPECT_FALSE(Locked([] {
    return Shared().publisherConnections.ContainsTopic("@@/remote/t"); }));

  Shared().OnConnection("@@/remote/t", pubEp, ctrlEp, "proc-s", "node-s",
    Scope::All);
  Locked([] {
    Shared().remoteSubscriptions.Insert("@@/own", "", "", "proc-s", "n");
    return 0; });
  // Silent again, this time to show the end of the grace period and not the return.
  Shared().OnSilence("proc-s", true);
  // The setting belongs to the process-wide instance, so the old value is kept here and put back
  // right after the call that needs it changed.
  const unsigned int keep = Locked([] { return Shared().SilentPeerKeep(); });
  // With a keep time of zero the next ForgetSilentPeers lets the process go at once, so the test
  // need not wait for a real period to pass.
  Locked([] { Shared().SetSilentPeerKeep(0); return 0; });
  Shared().ForgetSilentPeers();
  Locked([keep]
    {
      Shared().SetSilentPeerKeep(keep);
      EXPECT_FALSE(Shared().publisherConnections.ContainsTopic("@@/remote/t"));
      EXPECT_FALSE(Shared().remoteSubscriptions.ContainsTopic("@@/own"));
      EXPECT_EQ(0u, Shared().SilentPeerCount());
      return 0;
    });
}

TEST_F(SharedPublisher, WithdrawalWhileAMessageIsHalfTakenDeliversItWhole)
{
  Shared().OnConnection("@@/remote/t", pubEp, ctrlEp, "proc-x", "node-x",
    Scope::All);
  // Repeated until the filter has reached the publisher. The last rounds may send more copies than
  // the condition needed.
  ASSERT_TRUE(WaitUntil([&]
    {
      SendAll(pub, {"@@/remote/t", pubEp, Serialized(MakeValue(1))});
      return this->Got() >= 2;
    }));
  // Let every message sent so far be handled. Copies of 1 may still be on
  // their way, so send a marker and wait until both nodes have it: the one
  // connection keeps the order, so nothing sent before it is left.
  SendAll(pub, {"@@/remote/t", pubEp, Serialized(MakeValue(3))});
  // Exactly two, one per node: unlike the value 1, the marker is sent once, over a connection
  // already known to work.
  ASSERT_TRUE(WaitUntil([&]
    {
      return Locked([this]
        {
          return std::count(this->got.begin(), this->got.end(), 3) == 2;
        });
    }));
  // Reads whatever is still waiting on this thread until the socket reports nothing more, so the
  // next message is the one the test sends itself.
  ASSERT_TRUE(WaitUntil([&]
    {
      bool pending = true;
      Locked([&] { Shared().WithSubscriberSocket([&] {
        pending = Shared().subscriberSocket.get(zmq::sockopt::events) &
          ZMQ_POLLIN; }); return 0; });
      if (pending)
        Locked([] { Shared().RecvDataUpdate(); return 0; });
      return !pending;
    }));

  {
    // With the mutex held nothing reads: a poll of the socket (here our
    // own) takes the first frame of the next message out of its pipe...
    std::lock_guard<std::recursive_mutex> lock(Shared().mutex);
    const size_t before = this->got.size();
    SendAll(pub, {"@@/remote/t", pubEp, Serialized(MakeValue(2))});
    ASSERT_TRUE(WaitUntil([&]
      {
        bool pending = false;
        // Asking the socket for its events is the poll that pulls the first frame in; the message
        // itself is not received here.
        Shared().WithSubscriberSocket([&] {
          pending = Shared().subscriberSocket.get(zmq::sockopt::events) &
            ZMQ_POLLIN; });
        return pending;
      }));
    // ...and then the publisher goes. The message must arrive whole (to
    // both nodes), not be cut in two.
    Shared().OnDisconnection("@@/remote/t", pubEp, ctrlEp, "proc-x",
      "node-x", Scope::All);
    // Checked without waiting: this thread has held the lock throughout, so the two deliveries of
    // 2, one per node, must have happened inside OnDisconnection.
    EXPECT_EQ(before + 2, this->got.size());
    EXPECT_EQ(2, this->got.back());
  }
  // The reception thread reads on, and the process is still alive to say so.
  Node probe;
  ASSERT_TRUE(probe.Advertise("/remote/alive"));
  EXPECT_TRUE(probe.Publish("/remote/alive", MakeValue(0)));
}
