// Publish/subscribe between this process and scripted peer processes
// (node_test_peer script) while topics, subscriptions and whole processes
// come and go: the data of a subscription that is still live keeps
// flowing, and what nobody here subscribes to arrives neither as data nor
// as lines on stderr.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "err_capture.hh"
#include "node_test_utils.hh"
#include "ost_test_msgs.pb.h"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"
#include "ostrand/transport/TopicUtils.hh"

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

  /// Discovery intervals of every process here (heartbeat, activity,
  /// silence): a silent process is given up after one second.
  const char *const QuickDiscovery = "discovery 100 50 1000";

  /// The same, but the peer never gives this process up within a test.
  const char *const PatientDiscovery = "discovery 100 50 10000";

  /// How long a frozen peer stays stopped: three silence intervals of this
  /// process, so that it has certainly been given up as silent.
  const milliseconds Freeze(3000);

  /// Values received per topic, in arrival order.
  class Received
  {
    public: std::function<void(const std::string &, const Value &)> Callback()
    {
      return [this](const std::string &_topic, const Value &_msg)
      {
        std::lock_guard<std::mutex> lock(this->mutex);
        this->values[_topic].push_back(_msg.value());
      };
    }

    public: std::vector<int64_t> Of(const std::string &_topic) const
    {
      std::lock_guard<std::mutex> lock(this->mutex);
      auto it = this->values.find(_topic);
      return it == this->values.end() ? std::vector<int64_t>() : it->second;
    }

    /// Guards values.
    private: mutable std::mutex mutex;
    private: std::map<std::string, std::vector<int64_t>> values;
  };

  /// True if _got holds every value of [_first, _last].
  bool HasAll(const std::vector<int64_t> &_got, int64_t _first, int64_t _last)
  {
    for (int64_t v = _first; v <= _last; ++v)
    {
      if (std::find(_got.begin(), _got.end(), v) == _got.end())
        return false;
    }
    return true;
  }

  /// "" if _got rises by one from each value to the next; otherwise where
  /// it does not.
  std::string Gaps(const std::vector<int64_t> &_got)
  {
    std::ostringstream out;
    for (size_t i = 1; i < _got.size(); ++i)
    {
      if (_got[i] != _got[i - 1] + 1)
        out << _got[i - 1] << " -> " << _got[i] << "; ";
    }
    return out.str();
  }

  /// Number of lines of _text, and its first line for the failure message.
  size_t LineCount(const std::string &_text)
  {
    return static_cast<size_t>(std::count(_text.begin(), _text.end(), '\n'));
  }
  std::string FirstLine(const std::string &_text)
  {
    return _text.substr(0, _text.find('\n'));
  }

  /// A node_test_peer in script mode: one command per line on its stdin.
  /// It leaves by closing stdin (so it says goodbye to the others) before
  /// the Child destructor kills what is left.
  class Peer : public Child
  {
    public: Peer()
      : Child({NODE_TEST_PEER, "script"})
    {
    }

    public: ~Peer()
    {
      this->CloseStdin();
      this->Wait(milliseconds(5000));
    }

    /// \brief Send one command and wait for its answer, the next line that
    /// begins with _answer ("OK " and the command's verb by default).
    /// Returns the answer, "" at the deadline.
    public: std::string Do(const std::string &_cmd,
      std::string _answer = "")
    {
      if (_answer.empty())
        _answer = "OK " + _cmd.substr(0, _cmd.find(' '));
      const size_t before = this->Count(_answer);
      if (!this->Send(_cmd + "\n"))
        return "";
      std::string found;
      WaitUntil([&]
        {
          size_t n = 0;
          for (const auto &l : this->Lines())
          {
            if (l.compare(0, _answer.size(), _answer) == 0 && ++n > before)
            {
              found = l;
              return true;
            }
          }
          return false;
        });
      return found;
    }

    /// \brief Publish _n messages on _topic from node _i; returns the first
    /// and last value sent (-1 -1 if none was).
    public: std::pair<int64_t, int64_t> Burst(int _i, const std::string &_topic,
      int _n)
    {
      std::istringstream in(this->Do("burst " + std::to_string(_i) + " " +
        _topic + " " + std::to_string(_n), "SENT " + _topic + " ")
        .substr(6 + _topic.size()));
      std::pair<int64_t, int64_t> range(-1, -1);
      in >> range.first >> range.second;
      return range;
    }

    /// \brief The values the peer received on _topic, in order.
    public: std::vector<int64_t> Got(const std::string &_topic) const
    {
      const std::string head = "GOT " + _topic + " ";
      std::vector<int64_t> got;
      for (const auto &l : this->Lines())
      {
        if (l.compare(0, head.size(), head) == 0)
          got.push_back(std::stoll(l.substr(head.size())));
      }
      return got;
    }

    private: size_t Count(const std::string &_prefix) const
    {
      size_t n = 0;
      for (const auto &l : this->Lines())
        n += l.compare(0, _prefix.size(), _prefix) == 0 ? 1 : 0;
      return n;
    }
  };

  class PubSub : public ::testing::Test
  {
    protected: void SetUp() override
    {
      // A peer that died must fail the test, not end it with SIGPIPE.
      signal(SIGPIPE, SIG_IGN);
      Shared().discovery->SetHeartbeatInterval(100);
      Shared().discovery->SetActivityInterval(50);
      Shared().discovery->SetSilenceInterval(1000);
    }

    /// \brief Have _peer publish one message on _topic at a time until
    /// _arrived says it came through: the subscription is then in place
    /// at both ends of the data connection.
    protected: static bool Prime(Peer &_peer, int _node,
      const std::string &_topic, const std::function<bool()> &_arrived)
    {
      const auto deadline = Clock::now() + ostrand::testing::Soon;
      while (Clock::now() < deadline)
      {
        _peer.Burst(_node, _topic, 1);
        if (WaitUntil(_arrived, milliseconds(200)))
          return true;
      }
      return false;
    }

    protected: static uint64_t DataMessagesReceived()
    {
      std::lock_guard<std::recursive_mutex> lock(Shared().mutex);
      return Shared().dataMessagesReceived;
    }

    protected: Node node;
    protected: Received got;
  };
}

//////////////////////////////////////////////////
// A publisher process withdraws one of its two topics: the other one keeps
// using the same data connection.
TEST_F(PubSub, WithdrawingOneTopicKeepsTheOthersOfItsProcessFlowing)
{
  Peer pub;
  ASSERT_NE("", pub.Do(QuickDiscovery)) << pub.Err();
  ASSERT_NE("", pub.Do("adv 0 /w/a"));
  ASSERT_NE("", pub.Do("adv 0 /w/b"));
  ASSERT_TRUE(node.Subscribe<Value>("/w/a", got.Callback()));
  ASSERT_TRUE(node.Subscribe<Value>("/w/b", got.Callback()));
  for (const char *topic : {"/w/a", "/w/b"})
  {
    ASSERT_TRUE(Prime(pub, 0, topic, [&] { return !got.Of(topic).empty(); }))
      << topic;
  }

  ErrCapture err;
  ASSERT_NE("", pub.Do("unadv 0 /w/a"));
  // This process has taken the withdrawal in.
  ASSERT_TRUE(WaitUntil([]
    {
      std::lock_guard<std::recursive_mutex> lock(Shared().mutex);
      return !Shared().publisherConnections.ContainsTopic("@@/w/a");
    }));

  const auto sent = pub.Burst(0, "/w/b", 30);
  ASSERT_LE(0, sent.first);
  EXPECT_TRUE(WaitUntil([&] { return HasAll(got.Of("/w/b"), sent.first,
    sent.second); })) << sent.first << ".." << sent.second << " got "
    << got.Of("/w/b").size();
  EXPECT_EQ("", Gaps(got.Of("/w/b")));
  EXPECT_EQ(0u, LineCount(err.Text())) << FirstLine(err.Text());
}

//////////////////////////////////////////////////
// Two processes, each with one node that publishes and subscribes a topic:
// one stops publishing and must still receive the other's messages.
TEST_F(PubSub, WithdrawnPublicationLeavesTheSubscriptionOfItsNode)
{
  Peer other;
  ASSERT_NE("", other.Do(QuickDiscovery)) << other.Err();
  ASSERT_NE("", other.Do("adv 0 /c/chat"));
  ASSERT_NE("", other.Do("sub 0 /c/chat"));
  ASSERT_TRUE(node.Advertise("/c/chat"));
  ASSERT_TRUE(node.Subscribe<Value>("/c/chat", got.Callback()));
  ASSERT_TRUE(Prime(other, 0, "/c/chat",
    [&] { return !got.Of("/c/chat").empty(); }));

  ASSERT_TRUE(node.Unadvertise("/c/chat"));
  ASSERT_NE("", other.Do("waitgone /c/chat", "GONE /c/chat"));

  const auto sent = other.Burst(0, "/c/chat", 30);
  ASSERT_LE(0, sent.first);
  EXPECT_TRUE(WaitUntil([&] { return HasAll(got.Of("/c/chat"), sent.first,
    sent.second); })) << sent.first << ".." << sent.second << " got "
    << got.Of("/c/chat").size();
  EXPECT_EQ("", Gaps(got.Of("/c/chat")));
  EXPECT_EQ(0u, LineCount(other.Err())) << FirstLine(other.Err());
}

//////////////////////////////////////////////////
// One side of a subscription is stopped (SIGSTOP: a debugger, a suspended
// job, a paused machine) long enough to be given up as silent by the other,
// then resumes: everything published once both run again arrives. With a
// short keep time here, this process has forgotten the stopped subscriber
// altogether by the time it resumes (as a peer that keeps nothing would):
// the stream still comes back, and nothing is lost once it has.
struct FrozenCase
{
  const char *name;
  /// True: the peer subscribes and this process publishes; false: the
  /// other way round.
  bool peerSubscribes;
  /// How long this process keeps a silent peer (ms); 0: as it is.
  unsigned int keepMs;
};

class FrozenPeer : public PubSub,
  public ::testing::WithParamInterface<FrozenCase>
{
};

TEST_P(FrozenPeer, StreamResumesWithNothingLostOnceBothRun)
{
  const std::string topic = std::string("/f/") + GetParam().name;
  Peer peer;
  // The peer does not give this process up in time; this process does
  // give the peer up: only one side has forgotten the other.
  ASSERT_NE("", peer.Do(PatientDiscovery)) << peer.Err();

  const unsigned int keptBefore = Shared().SilentPeerKeep();
  struct RestoreKeep
  {
    unsigned int ms;
    ~RestoreKeep()
    {
      std::lock_guard<std::recursive_mutex> lock(Shared().mutex);
      Shared().SetSilentPeerKeep(this->ms);
    }
  } restoreKeep{keptBefore};
  if (GetParam().keepMs > 0)
  {
    std::lock_guard<std::recursive_mutex> lock(Shared().mutex);
    Shared().SetSilentPeerKeep(GetParam().keepMs);
  }
  const bool forgotten = GetParam().keepMs > 0;

  if (GetParam().peerSubscribes)
  {
    ASSERT_NE("", peer.Do("sub 0 " + topic));
    ASSERT_TRUE(node.Advertise(topic));
    std::atomic<bool> stop(false);
    // Guards sentAfter and resumed.
    std::mutex sentMutex;
    std::vector<int64_t> sentAfter;
    bool resumed = false;
    std::thread publisher([&]
      {
        Value msg;
        for (int64_t i = 0; !stop; ++i)
        {
          msg.set_value(i);
          node.Publish(topic, msg);
          {
            std::lock_guard<std::mutex> lock(sentMutex);
            if (resumed)
              sentAfter.push_back(i);
          }
          std::this_thread::sleep_for(milliseconds(10));
        }
      });
    const bool flowing = WaitUntil([&] { return peer.Got(topic).size() >= 10; });
    if (flowing)
    {
      peer.Kill(SIGSTOP);
      std::this_thread::sleep_for(Freeze);
      {
        std::lock_guard<std::mutex> lock(sentMutex);
        peer.Kill(SIGCONT);
        resumed = true;
      }
      // A second and a half of messages after the peer runs again.
      WaitUntil([&]
        {
          std::lock_guard<std::mutex> lock(sentMutex);
          return sentAfter.size() >= 150;
        });
    }
    stop = true;
    publisher.join();
    ASSERT_TRUE(flowing) << peer.Err();
    ASSERT_FALSE(sentAfter.empty());
    // A forgotten subscriber is not sent to until its announcement is back
    // here: count from the first message it had after it resumed.
    int64_t first = sentAfter.front();
    if (forgotten)
    {
      const auto got = peer.Got(topic);
      const auto back = std::find_if(got.begin(), got.end(),
        [&](int64_t _v) { return _v >= sentAfter.front(); });
      ASSERT_TRUE(back != got.end()) << "the stream stayed cut";
      first = *back;
      EXPECT_LT(first, sentAfter.front() + 100)
        << "more than a second to come back";
    }
    EXPECT_TRUE(WaitUntil([&] { return HasAll(peer.Got(topic),
      first, sentAfter.back()); }));
    const auto all = peer.Got(topic);
    EXPECT_TRUE(HasAll(all, first, sentAfter.back()))
      << first << ".." << sentAfter.back() << "; got after: "
      << std::count_if(all.begin(), all.end(),
           [&](int64_t _v) { return _v >= first; });
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()) &&
      std::adjacent_find(all.begin(), all.end()) == all.end());
  }
  else
  {
    ASSERT_NE("", peer.Do("adv 0 " + topic));
    ASSERT_TRUE(node.Subscribe<Value>(topic, got.Callback()));
    ASSERT_NE("", peer.Do("stream 0 " + topic + " 10"));
    ASSERT_TRUE(WaitUntil([&] { return got.Of(topic).size() >= 10; }));
    peer.Kill(SIGSTOP);
    std::this_thread::sleep_for(Freeze);
    peer.Kill(SIGCONT);
    const int64_t before = got.Of(topic).back();
    ASSERT_TRUE(WaitUntil([&]
      {
        const auto v = got.Of(topic);
        return !v.empty() && v.back() >= before + 150;
      }));
    ASSERT_NE("", peer.Do("halt"));
    // Nothing is published while the peer is stopped: every value from the
    // first one received on must be there, once and in order.
    EXPECT_EQ("", Gaps(got.Of(topic)));
  }
  EXPECT_EQ(0u, LineCount(peer.Err())) << FirstLine(peer.Err());
}

INSTANTIATE_TEST_SUITE_P(Cases, FrozenPeer, ::testing::Values(
  FrozenCase{"Subscriber", true, 0},
  FrozenCase{"Publisher", false, 0},
  FrozenCase{"SubscriberForgotten", true, 500}),
  [](const ::testing::TestParamInfo<FrozenCase> &_info)
  { return std::string(_info.param.name); });

//////////////////////////////////////////////////
// A publisher process with two nodes on one topic; another process keeps
// subscribing it, so the publisher keeps sending. After Unsubscribe here,
// none of it reaches this process, and nothing is written to stderr.
TEST_F(PubSub, AfterUnsubscribeNothingArrivesFromAnyPublisher)
{
  Peer pub;
  ASSERT_NE("", pub.Do(QuickDiscovery)) << pub.Err();
  ASSERT_NE("", pub.Do("node"));
  ASSERT_NE("", pub.Do("adv 0 /u/t"));
  ASSERT_NE("", pub.Do("adv 1 /u/t"));
  Peer sub;
  ASSERT_NE("", sub.Do(QuickDiscovery)) << sub.Err();
  ASSERT_NE("", sub.Do("sub 0 /u/t"));
  ASSERT_TRUE(node.Subscribe<Value>("/u/t", got.Callback()));
  ASSERT_TRUE(Prime(pub, 0, "/u/t", [&]
    { return !got.Of("/u/t").empty() && !sub.Got("/u/t").empty(); }));

  ErrCapture err;
  EXPECT_TRUE(node.Unsubscribe("/u/t"));
  const size_t delivered = got.Of("/u/t").size();
  // The first burst lets whatever was on its way when the filter went
  // arrive; the second must not reach this process at all.
  uint64_t received = 0;
  for (int round = 0; round < 2; ++round)
  {
    SCOPED_TRACE(round);
    received = DataMessagesReceived();
    for (int n = 0; n < 2; ++n)
    {
      const auto sent = pub.Burst(n, "/u/t", 30);
      ASSERT_LE(0, sent.first);
      ASSERT_TRUE(WaitUntil([&] { return HasAll(sub.Got("/u/t"), sent.first,
        sent.second); }));
    }
  }
  EXPECT_EQ(received, DataMessagesReceived());
  EXPECT_EQ(delivered, got.Of("/u/t").size());
  EXPECT_EQ(0u, LineCount(err.Text())) << FirstLine(err.Text());
}

//////////////////////////////////////////////////
// A topic whose name begins with the subscribed one passes the socket's
// prefix filter: it is dropped here without a line on stderr, and the
// subscribed topic is received whole.
TEST_F(PubSub, TopicSharingThePrefixIsDroppedSilently)
{
  Peer pub;
  ASSERT_NE("", pub.Do(QuickDiscovery)) << pub.Err();
  ASSERT_NE("", pub.Do("adv 0 /p/pose"));
  ASSERT_NE("", pub.Do("adv 0 /p/pose_cov"));
  Peer sub;
  ASSERT_NE("", sub.Do(QuickDiscovery)) << sub.Err();
  ASSERT_NE("", sub.Do("sub 0 /p/pose_cov"));
  ASSERT_TRUE(node.Subscribe<Value>("/p/pose", got.Callback()));
  ASSERT_TRUE(Prime(pub, 0, "/p/pose", [&]
    { return !got.Of("/p/pose").empty(); }));
  ASSERT_TRUE(Prime(pub, 0, "/p/pose_cov", [&]
    { return !sub.Got("/p/pose_cov").empty(); }));

  ErrCapture err;
  const uint64_t before = DataMessagesReceived();
  const auto pose = pub.Burst(0, "/p/pose", 30);
  const auto cov = pub.Burst(0, "/p/pose_cov", 30);
  ASSERT_LE(0, pose.first);
  ASSERT_LE(0, cov.first);
  EXPECT_TRUE(WaitUntil([&] { return HasAll(got.Of("/p/pose"), pose.first,
    pose.second); }));
  ASSERT_TRUE(WaitUntil([&] { return HasAll(sub.Got("/p/pose_cov"),
    cov.first, cov.second); }));
  // The prefix sharer did reach this process's socket.
  EXPECT_TRUE(WaitUntil([&] { return DataMessagesReceived() >= before + 60; }));
  EXPECT_EQ("", Gaps(got.Of("/p/pose")));
  EXPECT_EQ(0u, LineCount(err.Text())) << FirstLine(err.Text());
}

//////////////////////////////////////////////////
// A message published after a subscriber has announced itself, but before
// its subscription has reached this process's data socket (the moments
// after a subscriber's connection is replaced, say after a cut link), is
// held for it, and reaches it once it subscribes.
TEST_F(PubSub, MessagePublishedBeforeTheSubscriptionArrivesReachesIt)
{
  const std::string topic = "/held/late";
  ASSERT_TRUE(node.Advertise(topic));
  std::string fqn;
  ASSERT_TRUE(FullyQualifiedName(node.Partition(), node.NameSpace(), topic,
    fqn));
  // It subscribes 5 s after its announcement: far longer than the publish
  // below takes, even on a loaded machine.
  Child late({NODE_LATE_SUBSCRIBER, topic, "5000"});
  ASSERT_EQ("ANNOUNCED", late.WaitForLine("ANNOUNCED")) << late.Err();
  ASSERT_TRUE(WaitUntil([&] { return Shared().HasRemoteSubscriber(fqn); }));

  Value msg;
  msg.set_value(7);
  ASSERT_TRUE(node.Publish(topic, msg));
  EXPECT_EQ(1u, Shared().HeldMessageCount());
  EXPECT_EQ("RECEIVED 2", late.WaitForLine("RECEIVED")) << late.Out();
  EXPECT_TRUE(WaitUntil([&] { return Shared().HeldMessageCount() == 0; }));
  EXPECT_EQ(0u, Shared().HeldMessagesDropped());
}
