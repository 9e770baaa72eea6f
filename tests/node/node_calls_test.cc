// Service calls that keep their promise: a call returns within its time-out
// whatever the transport meets meanwhile. The process's shared node calls a
// shared node of the test's own (the internal seam), which is a process of
// its own to the transport: discovery, sockets and reception thread.
#include <gtest/gtest.h>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NodeSharedFactory.hh"
#include "common/capture.hh"
#include "node_test_utils.hh"
#include "ost_test_msgs.pb.h"
#include "ostrand/transport/Discovery.hh"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"

using namespace ostrand::transport;
using ostrand::testing::LockedCapture;
using ostrand::testing::WaitUntil;
using ostrand::test::Value;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace
{
  NodeShared &Shared()
  {
    return *NodeShared::Instance();
  }

  long long MsSince(const Clock::time_point _start)
  {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - _start)
      .count();
  }

  Value MakeValue(int64_t _v)
  {
    Value v;
    v.set_value(_v);
    return v;
  }

  /// \brief Advertise _service on _node with a Value responder.
  bool Offer(Node &_node, const std::string &_service,
    const std::function<void(Value &_rep)> &_answer)
  {
    return _node.AdvertiseSrv<Value, Value>(_service,
      [_answer](const std::string &, const Value &, Value &_rep, bool &_result)
      {
        _answer(_rep);
        _result = true;
      });
  }

  /// A tcp:// endpoint on loopback where nothing listens: connections to it
  /// are refused.
  std::string RefusingEndpoint()
  {
    zmq::context_t context;
    zmq::socket_t socket(context, ZMQ_ROUTER);
    socket.set(zmq::sockopt::linger, 0);
    socket.bind("tcp://127.0.0.1:*");
    return socket.get(zmq::sockopt::last_endpoint);
  }

  /// \brief Captures std::cerr, also what the reception threads of both
  /// shared nodes write: the swap and every read take both mutexes.
  class ErrOfBoth
    : public LockedCapture<std::recursive_mutex, std::recursive_mutex>
  {
    public: explicit ErrOfBoth(NodeShared &_other)
      : LockedCapture(std::cerr, Shared().mutex, _other.mutex)
    {
    }
  };

  /// The process's node calls; `far`, a node of the test's own shared
  /// node, answers "/calls/add" (the value plus one).
  class Calls : public ::testing::Test
  {
    protected: void SetUp() override
    {
      ASSERT_TRUE(this->shared->Usable());
      const bool advertised = this->far->AdvertiseSrv<Value, Value>(
        "/calls/add",
        [](const std::string &, const Value &_req, Value &_rep, bool &_result)
        {
          _rep.set_value(_req.value() + 1);
          _result = true;
        });
      ASSERT_TRUE(advertised);
      ASSERT_TRUE(this->Known("@@/calls/add", 1));
    }

    /// \brief Wait until this process's discovery knows _processes
    /// responders of _fqn.
    protected: bool Known(const std::string &_fqn, const size_t _processes)
    {
      return WaitUntil([&]
        {
          std::lock_guard<std::recursive_mutex> lock(Shared().mutex);
          ProcessAddresses addresses;
          return Shared().discovery->ServiceAddresses(_fqn, addresses) &&
            addresses.size() == _processes;
        });
    }

    /// \brief One call of "/calls/add" by _caller (near by default) that
    /// must succeed within _timeout.
    protected: void CallWithin(const unsigned int _timeout,
      Node *_caller = nullptr)
    {
      Node &caller = _caller ? *_caller : this->near;
      Value rep;
      bool result = false;
      const auto start = Clock::now();
      EXPECT_TRUE(caller.Request("/calls/add", MakeValue(41), _timeout,
        rep, result));
      EXPECT_LE(MsSince(start), static_cast<long long>(_timeout));
      EXPECT_TRUE(result);
      EXPECT_EQ(42, rep.value());
    }

    protected: std::unique_ptr<NodeShared> shared =
      NodeSharedFactory::MakeShared();
    protected: std::unique_ptr<Node> far =
      NodeSharedFactory::MakeNode(*shared);
    protected: Node near;
  };
}

//////////////////////////////////////////////////
// The first call of a fresh process to a running responder finds it,
// makes both connections (requester to responder, responder back to
// requester) and still returns within its time-out, which is shorter than
// fixed connection pauses would be.
TEST_F(Calls, FirstCallOfAFreshProcessReturnsWithinItsTimeOut)
{
  std::unique_ptr<NodeShared> fresh = NodeSharedFactory::MakeShared();
  ASSERT_TRUE(fresh->Usable());
  {
    std::unique_ptr<Node> caller = NodeSharedFactory::MakeNode(*fresh);
    this->CallWithin(250u, caller.get());
    this->CallWithin(250u, caller.get());
  }
}

//////////////////////////////////////////////////
// A reply whose requester never becomes routable is kept for a second and
// then dropped with one line; meanwhile the responder's reception loop
// goes on answering others.
TEST_F(Calls, ReplyToAnUnreachableRequesterIsKeptThenDroppedAlone)
{
  const std::string nowhere = RefusingEndpoint();
  ErrOfBoth err(*this->shared);
  zmq::context_t context;
  zmq::socket_t dealer(context, ZMQ_DEALER);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.connect(this->shared->serviceEndpoint);
  const std::string data = MakeValue(1).SerializeAsString();
  const std::vector<std::string> request = {"@@/calls/add", nowhere,
    "nobody", "node-x", "req-x", data};
  for (size_t i = 0; i < request.size(); ++i)
  {
    dealer.send(zmq::buffer(request[i]), i + 1 < request.size() ?
      zmq::send_flags::sndmore : zmq::send_flags::none);
  }
  ASSERT_TRUE(WaitUntil([&]
    {
      std::lock_guard<std::recursive_mutex> lock(this->shared->mutex);
      return this->shared->requestsReceived == 1;
    }));

  const auto kept = Clock::now();
  this->CallWithin(500u);
  this->CallWithin(500u);

  const std::string expected = "NodeShared::RecvSrvRequest() error sending "
    "response: requester [" + nowhere + "] not reachable within 1000 ms; "
    "dropped\n";
  EXPECT_TRUE(WaitUntil([&] { return err.Text() == expected; }))
    << err.Text();
  EXPECT_GE(MsSince(kept), 900);
}

//////////////////////////////////////////////////
// Publishers and responders announced by processes that cannot be reached
// (and services nobody here calls) hold no call up: each row announces ten
// of them from another thread, as the discovery thread would, while calls
// run; none of them may exceed its time-out. Services nobody calls are not
// connected at all.
TEST_F(Calls, AnnouncementsNobodyNeedsHoldNoCallUp)
{
  ASSERT_TRUE(this->near.Subscribe<Value>("/calls/announced",
    [](const std::string &, const Value &) {}));
  this->CallWithin(1000u);

  const std::string nowhere = RefusingEndpoint();
  struct Row
  {
    const char *name;
    std::function<void(const std::string &)> announce;
  };
  const Row rows[] = {
    {"publishers", [&](const std::string &_proc)
      {
        Shared().OnConnection("@@/calls/announced", nowhere, nowhere, _proc,
          "node-" + _proc, Scope::All);
      }},
    {"services", [&](const std::string &_proc)
      {
        Shared().OnSrvConnection("@@/calls/uncalled/" + _proc, nowhere,
          "id-" + _proc, _proc, "node-" + _proc, Scope::All);
      }},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    std::thread announcer([&]
      {
        for (int i = 0; i < 10; ++i)
          row.announce(std::string(row.name) + "-" + std::to_string(i));
      });
    for (int i = 0; i < 5; ++i)
      this->CallWithin(300u);
    announcer.join();
  }

  std::lock_guard<std::recursive_mutex> lock(Shared().mutex);
  const auto &c = Shared().serviceConnections;
  EXPECT_EQ(c.end(), std::find(c.begin(), c.end(), nowhere));
  for (int i = 0; i < 10; ++i)
  {
    const std::string proc = "publishers-" + std::to_string(i);
    Shared().OnDisconnection("", "", "", proc, "", Scope::All);
  }
}

//////////////////////////////////////////////////
// The responder that comes first in the order (smallest process UUID)
// refuses connections: calls go to the next one while it keeps refusing.
TEST_F(Calls, RefusingResponderIsPassedOverForTheNextInOrder)
{
  Discovery fake("00000000-0000-0000-0000-000000000000", false);
  fake.Advertise(ServiceKind, "@@/calls/add", RefusingEndpoint(), "fake-id",
    "fake-node", Scope::All);
  ASSERT_TRUE(this->Known("@@/calls/add", 2));

  for (int i = 0; i < 3; ++i)
  {
    SCOPED_TRACE(i);
    this->CallWithin(1000u);
  }
}

//////////////////////////////////////////////////
// Each reply of a series of calls becomes the whole of the caller's message:
// a field the previous reply set and this one does not is gone, whatever
// the message held before the call.
TEST_F(Calls, EachReplyReplacesTheWholeMessage)
{
  const bool advertised = this->far->AdvertiseSrv<Value, Value>(
    "/calls/odd",
    [](const std::string &, const Value &_req, Value &_rep, bool &_result)
    {
      _rep.set_value(_req.value() * 10);
      if (_req.value() % 2 != 0)
        _rep.set_text("odd " + std::to_string(_req.value()));
      _result = true;
    });
  ASSERT_TRUE(advertised);
  ASSERT_TRUE(this->Known("@@/calls/odd", 1));

  Value rep;
  rep.set_text("before the calls");
  for (int64_t i = 1; i <= 4; ++i)
  {
    SCOPED_TRACE(i);
    bool result = false;
    ASSERT_TRUE(this->near.Request("/calls/odd", MakeValue(i), 2000u, rep,
      result));
    EXPECT_TRUE(result);
    EXPECT_EQ(i * 10, rep.value());
    EXPECT_EQ(i % 2 != 0, rep.has_text());
    EXPECT_EQ(i % 2 != 0 ? "odd " + std::to_string(i) : "", rep.text());
  }
}

//////////////////////////////////////////////////
// A reply of the wrong shape on the caller's own reply socket is dropped
// with one line that names the function that read it, and the right reply
// behind it still ends the call. The responder is played by hand: a ROUTER
// with the identity it advertises, answering on a socket of its own.
TEST_F(Calls, MisshapenReplyOnTheCallersOwnSocketIsDroppedAndNamed)
{
  zmq::context_t context;
  zmq::socket_t responder(context, ZMQ_ROUTER);
  responder.set(zmq::sockopt::linger, 0);
  responder.set(zmq::sockopt::routing_id, "odd-id");
  responder.bind("tcp://127.0.0.1:*");
  Discovery fake("00000000-0000-4000-8000-0000000000dd", false);
  fake.Advertise(ServiceKind, "@@/calls/odd",
    responder.get(zmq::sockopt::last_endpoint), "odd-id", "odd-node",
    Scope::All);
  ASSERT_TRUE(this->Known("@@/calls/odd", 1));

  std::thread answer([&]
    {
      std::vector<zmq::message_t> request;
      zmq::pollitem_t item = {responder.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, std::chrono::milliseconds(5000)) != 1 ||
          !zmq::recv_multipart(responder, std::back_inserter(request)) ||
          request.size() != 7)
      {
        return;
      }
      const std::string topic = request[1].to_string();
      const std::string sender = request[2].to_string();
      const std::string senderId = request[3].to_string();
      const std::string nodeUuid = request[4].to_string();
      const std::string reqUuid = request[5].to_string();
      zmq::socket_t back(context, ZMQ_ROUTER);
      back.set(zmq::sockopt::linger, 0);
      back.set(zmq::sockopt::router_mandatory, 1);
      back.connect(sender);
      const std::string rep = MakeValue(7).SerializeAsString();
      const std::vector<std::vector<std::string>> replies = {
        {senderId, topic, nodeUuid, reqUuid, rep},
        {senderId, topic, nodeUuid, reqUuid, rep, "1"}};
      for (const auto &reply : replies)
      {
        // Not routable until the connection is up.
        WaitUntil([&]
          {
            try
            {
              for (size_t i = 0; i < reply.size(); ++i)
              {
                back.send(zmq::buffer(reply[i]), i + 1 < reply.size() ?
                  zmq::send_flags::sndmore : zmq::send_flags::none);
              }
              return true;
            }
            catch (const zmq::error_t &)
            {
              return false;
            }
          }, milliseconds(5000));
      }
    });

  Value rep;
  bool result = false;
  LockedCapture<std::recursive_mutex> err(std::cerr, Shared().mutex);
  EXPECT_TRUE(this->near.Request("/calls/odd", MakeValue(1), 5000u, rep,
    result));
  answer.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(7, rep.value());
  EXPECT_EQ("ServiceCall::AwaitOwnReply() error: response of 5 frames "
    "instead of 6; dropped\n", err.Text());
}

//////////////////////////////////////////////////
// Destroying a node that subscribes, and then its shared node, returns
// promptly: the reception loop, back in its poll after answering a call,
// is woken instead of left to its poll time-out (ten seconds here).
TEST(NodeShutdown, SubscribedNodeAndItsSharedNodeAreDestroyedPromptly)
{
  std::unique_ptr<NodeShared> shared = NodeSharedFactory::MakeShared(10000);
  ASSERT_TRUE(shared->Usable());
  std::unique_ptr<Node> node = NodeSharedFactory::MakeNode(*shared);
  ASSERT_TRUE(node->Subscribe<Value>("/shutdown/topic",
    [](const std::string &, const Value &) {}));
  ASSERT_TRUE(Offer(*node, "/shutdown/srv",
    [](Value &_rep) { _rep.set_value(3); }));
  Node near;
  Value rep;
  bool result = false;
  ASSERT_TRUE(near.Request("/shutdown/srv", MakeValue(0), 5000u, rep,
    result));
  EXPECT_EQ(3, rep.value());

  const auto start = Clock::now();
  node.reset();
  EXPECT_LE(MsSince(start), 2000);
  shared.reset();
  EXPECT_LE(MsSince(start), 4000);
}

//////////////////////////////////////////////////
// Calls of many threads at once, in waves of new threads, are all answered:
// those beyond the reply sockets through the shared response socket. The
// responder meanwhile meets only the few requester endpoints of the
// process (the reply sockets and the shared one), not one per thread.
TEST_F(Calls, CallsOfManyThreadsAreAnsweredOverAFewLastingEndpoints)
{
  const int waves = 3;
  const int threads = 12;
  const int calls = 10;
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  for (int wave = 0; wave < waves; ++wave)
  {
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t)
    {
      callers.emplace_back([&, t]
        {
          for (int i = 0; i < calls; ++i)
          {
            Value rep;
            bool result = false;
            const int64_t value = 1000 * t + i;
            const bool executed = this->near.Request("/calls/add",
              MakeValue(value), 2000u, rep, result);
            if (!executed || !result || rep.value() != value + 1)
            {
              std::lock_guard<std::mutex> lock(failuresMutex);
              failures.push_back("thread " + std::to_string(t) + " call " +
                std::to_string(i));
            }
          }
        });
    }
    for (std::thread &caller : callers)
      caller.join();
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: "
    << (failures.empty() ? "" : failures.front());
  // Far connects back to each requester endpoint it answers.
  EXPECT_LE(this->shared->RequesterEndpointCount(), 9u);
  EXPECT_GE(this->shared->RequesterEndpointCount(), 1u);
}

//////////////////////////////////////////////////
// A remote call made inside a responder callback on the reception thread,
// or inside a local callback of an outer node operation, receives its reply
// on a reply socket of its own. When every reply socket is taken, such a
// call could not receive its reply (the reception thread would have to hand
// it over): it fails at once, naming the cause, instead of holding every
// node operation of the process for its whole time-out.
TEST_F(Calls, NestedRemoteCallsAreAnsweredOrFailAtOnceNamingTheCause)
{
  const unsigned int inner = 5000;
  // Guards innerExecuted, innerResult, innerValue and innerMs, written by
  // the callbacks.
  std::mutex innerMutex;
  bool innerExecuted = true;
  bool innerResult = false;
  int64_t innerValue = -1;
  long long innerMs = -1;
  auto nested = [&](Node &_caller, const std::string &_service)
  {
    Value rep;
    bool result = false;
    const auto start = Clock::now();
    const bool executed = _caller.Request(_service, MakeValue(1), inner, rep,
      result);
    std::lock_guard<std::mutex> lock(innerMutex);
    innerExecuted = executed;
    innerResult = result;
    innerValue = rep.value();
    innerMs = MsSince(start);
  };

  // Far's responder, on far's reception thread, calls near's service.
  ASSERT_TRUE(Offer(this->near, "/calls/near",
    [](Value &_rep) { _rep.set_value(7); }));
  ASSERT_TRUE(Offer(*this->far, "/calls/outer", [&](Value &_rep)
    {
      nested(*this->far, "/calls/near");
      _rep.set_value(1);
    }));
  // Near's own responder, answered locally, calls far's service.
  ASSERT_TRUE(Offer(this->near, "/calls/local", [&](Value &_rep)
    {
      nested(this->near, "/calls/add");
      _rep.set_value(2);
    }));
  ASSERT_TRUE(this->Known("@@/calls/outer", 1));

  // Takes every reply socket of both shared nodes while it lives.
  class AllTaken
  {
    public: explicit AllTaken(std::vector<NodeShared *> _nodes)
      : nodes(std::move(_nodes))
    {
      for (NodeShared *node : this->nodes)
      {
        std::lock_guard<std::recursive_mutex> lock(node->mutex);
        while (true)
        {
          auto holder = std::make_shared<RawReqHandler>("holder", "");
          if (!NodeSharedFactory::ReplySocketsOf(*node).Take(*holder))
            break;
          this->holders.emplace_back(node, holder);
        }
      }
    }
    public: ~AllTaken()
    {
      for (auto &held : this->holders)
      {
        std::lock_guard<std::recursive_mutex> lock(held.first->mutex);
        NodeSharedFactory::ReplySocketsOf(*held.first).Release(*held.second);
      }
    }
    private: std::vector<NodeShared *> nodes;
    private: std::vector<std::pair<NodeShared *,
      std::shared_ptr<RawReqHandler>>> holders;
  };

  struct Row
  {
    const char *outer;
    int64_t value;
    /// Whether every reply socket is taken during the call.
    bool taken;
    std::string error;
    /// The inner call's reply value when it is answered.
    int64_t innerReply;
  };
  const Row rows[] = {
    {"/calls/outer", 1, false, "", 7},
    {"/calls/local", 2, false, "", 2},
    {"/calls/outer", 1, true, "Node::Request() error: [/calls/near] was "
      "called on the reception thread (in a subscriber or responder "
      "callback), which could not receive its reply; not sent\n", 0},
    {"/calls/local", 2, true, "Node::Request() error: [/calls/add] was "
      "called in a local callback of another node operation, which holds "
      "the shared mutex that receiving its reply needs; not sent\n", 0},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(std::string(row.outer) + (row.taken ? " taken" : " free"));
    std::unique_ptr<AllTaken> taken;
    if (row.taken)
    {
      taken.reset(new AllTaken({&Shared(), this->shared.get()}));
    }
    ErrOfBoth err(*this->shared);
    {
      std::lock_guard<std::mutex> lock(innerMutex);
      innerExecuted = !row.error.empty();
      innerResult = false;
      innerValue = -1;
      innerMs = -1;
    }
    Value rep;
    bool result = false;
    ASSERT_TRUE(this->near.Request(row.outer, MakeValue(0), 2 * inner, rep,
      result));
    EXPECT_TRUE(result);
    EXPECT_EQ(row.value, rep.value());
    EXPECT_EQ(row.error, err.Text());
    std::lock_guard<std::mutex> lock(innerMutex);
    if (row.taken)
    {
      EXPECT_FALSE(innerExecuted);
    }
    else
    {
      EXPECT_TRUE(innerExecuted);
      EXPECT_TRUE(innerResult);
      EXPECT_EQ(row.innerReply, innerValue);
    }
    EXPECT_GE(innerMs, 0);
    EXPECT_LT(innerMs, 1000);
  }
}
