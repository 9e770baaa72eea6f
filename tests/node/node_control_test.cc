// Control messages that a broken connection loses are sent again: a
// scripted publisher (its advertisement and heartbeats as raw discovery
// datagrams, its control endpoint a hand-written ZMTP listener) breaks the
// connection after this process wrote a NEW_CONNECTION or END_CONNECTION
// into it and before reading it, as a cut link does. When the connection
// is made again, the publisher must end up with this process's state: the
// subscriptions still taken announced, the ended ones ended.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "common/datagram_images.hh"
#include "common/zmtp_listener.hh"
#include "ost_test_msgs.pb.h"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"
#include "ostrand/transport/Packet.hh"

using namespace ostrand::transport;
using ostrand::testing::ZmtpListener;
using ostrand::test::Value;
using std::chrono::milliseconds;

namespace
{
  /// Least bytes of one control message as written: four frames of
  /// which two are UUID texts.
  constexpr int ControlMessageBytes = 80;

  /// Sends datagrams to the discovery group through loopback.
  class GroupSender
  {
    public: GroupSender()
    {
      this->fd = socket(AF_INET, SOCK_DGRAM, 0);
      in_addr lo{};
      inet_pton(AF_INET, "127.0.0.1", &lo);
      setsockopt(this->fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo));
      this->group.sin_family = AF_INET;
      this->group.sin_port = htons(DiscoveryPort);
      inet_pton(AF_INET, "224.0.0.7", &this->group.sin_addr);
    }

    public: ~GroupSender()
    {
      if (this->fd >= 0)
        close(this->fd);
    }

    public: void Send(const std::string &_bytes)
    {
      sendto(this->fd, _bytes.data(), _bytes.size(), 0,
        reinterpret_cast<const sockaddr *>(&this->group), sizeof(this->group));
    }

    private: int fd = -1;
    private: sockaddr_in group{};
  };

  /// A publisher of a topic of its own: a real data socket, a scripted
  /// control endpoint, and its advertisement with a heartbeat every 200 ms
  /// (so that it is never taken as silent) until the fixture ends. Each
  /// test has its own topic and publisher process, so that what the shared
  /// node keeps of one test's publisher does not meet the next.
  class BrokenControl : public ::testing::Test
  {
    protected: void SetUp() override
    {
      static int tests = 0;
      ++tests;
      this->Topic = "/control/t" + std::to_string(tests);
      this->Fqn = "@@" + this->Topic;
      const std::string pUuid = ostrand::testing::FakeUuid(2 * tests);
      const std::string nUuid =
        ostrand::testing::FakeUuid(2 * tests + 1);
      this->PublisherUuid = pUuid;
      this->PublisherNode = nUuid;
      ASSERT_TRUE(this->control.ok);
      this->data.bind("tcp://127.0.0.1:*");
      const std::string addr =
        this->data.get(zmq::sockopt::last_endpoint);
      this->DataEndpoint = addr;
      this->beat = std::thread([this, addr, pUuid, nUuid]
        {
          GroupSender group;
          const std::string advert = ostrand::testing::AdvertiseImage(
            pUuid, AdvType, this->Fqn, addr, this->control.Endpoint(),
            nUuid, Scope::All);
          const std::string heartbeat = ostrand::testing::HeaderImage(
            pUuid, HeartbeatType);
          while (!this->stop)
          {
            group.Send(heartbeat);
            group.Send(advert);
            std::this_thread::sleep_for(milliseconds(200));
          }
        });
    }

    protected: void TearDown() override
    {
      this->stop = true;
      if (this->beat.joinable())
        this->beat.join();
    }

    /// \brief Read control messages until one for Fqn from this process
    /// with _code, within _timeout; the codes of those read are appended to
    /// _seen, and the node UUID of the one found is in _node.
    protected: bool ReadUntil(int _code, milliseconds _timeout,
      std::vector<std::string> &_seen)
    {
      std::string node;
      return this->ReadUntil(_code, _timeout, _seen, node);
    }

    protected: bool ReadUntil(int _code, milliseconds _timeout,
      std::vector<std::string> &_seen, std::string &_node)
    {
      const auto deadline = ZmtpListener::Clock::now() + _timeout;
      for (;;)
      {
        const auto left = std::chrono::duration_cast<milliseconds>(
          deadline - ZmtpListener::Clock::now());
        std::vector<std::string> frames;
        if (left.count() <= 0 || !this->control.ReadMessage(frames, left))
          return false;
        if (frames.size() != 4 || frames[0] != this->Fqn ||
            frames[1] != NodeShared::Instance()->processUuid)
        {
          continue;
        }
        _seen.push_back(frames[3]);
        if (frames[3] == std::to_string(_code))
        {
          _node = frames[2];
          return true;
        }
      }
    }

    /// \brief Subscribe _node to Topic, accept the control connection and
    /// read its NEW_CONNECTION.
    protected: void SubscribeAndReadAnnouncement(Node &_node)
    {
      ASSERT_TRUE(_node.Subscribe<Value>(this->Topic,
        [](const std::string &, const Value &) {}));
      ASSERT_TRUE(this->control.Accept(milliseconds(10000)));
      std::vector<std::string> seen;
      std::string announced;
      ASSERT_TRUE(this->ReadUntil(NewConnection, milliseconds(5000), seen,
        announced));
      EXPECT_EQ(_node.NodeUuid(), announced);
    }

    protected: std::string Topic;
    protected: std::string Fqn;
    protected: std::string PublisherUuid;
    protected: std::string PublisherNode;
    protected: std::string DataEndpoint;
    protected: ZmtpListener control;
    protected: zmq::context_t context{1};
    protected: zmq::socket_t data{context, ZMQ_XPUB};
    private: std::atomic<bool> stop{false};
    private: std::thread beat;
  };
}

//////////////////////////////////////////////////
TEST_F(BrokenControl, NewConnectionLostInABrokenConnectionIsSentAgain)
{
  Node node;
  ASSERT_TRUE(node.Subscribe<Value>(Topic,
    [](const std::string &, const Value &) {}));

  // The announcement is written into the first connection, which breaks
  // before the publisher reads it.
  ASSERT_TRUE(this->control.Accept(milliseconds(10000)));
  ASSERT_TRUE(this->control.WaitForBytes(milliseconds(5000),
    ControlMessageBytes));
  this->control.Break();

  ASSERT_TRUE(this->control.Accept(milliseconds(10000)))
    << "the control connection was not made again";
  std::vector<std::string> seen;
  EXPECT_TRUE(this->ReadUntil(NewConnection, milliseconds(5000), seen))
    << "no NEW_CONNECTION on the new connection; " << seen.size()
    << " control messages of the topic";
}

//////////////////////////////////////////////////
TEST_F(BrokenControl, EndConnectionLostInABrokenConnectionIsSentAgain)
{
  Node node;
  ASSERT_TRUE(node.Subscribe<Value>(Topic,
    [](const std::string &, const Value &) {}));
  ASSERT_TRUE(this->control.Accept(milliseconds(10000)));
  std::vector<std::string> seen;
  ASSERT_TRUE(this->ReadUntil(NewConnection, milliseconds(5000), seen));

  // The end is written into the connection, which breaks before the
  // publisher reads it: the publisher would keep a subscriber that left.
  ASSERT_TRUE(node.Unsubscribe(Topic));
  ASSERT_TRUE(this->control.WaitForBytes(milliseconds(5000),
    ControlMessageBytes));
  this->control.Break();

  ASSERT_TRUE(this->control.Accept(milliseconds(10000)))
    << "the control connection was not made again";
  seen.clear();
  EXPECT_TRUE(this->ReadUntil(EndConnection, milliseconds(5000), seen))
    << "no END_CONNECTION on the new connection; " << seen.size()
    << " control messages of the topic";
  // Nothing announces the subscription that ended.
  EXPECT_FALSE(this->ReadUntil(NewConnection, milliseconds(1000), seen));
}

//////////////////////////////////////////////////
TEST_F(BrokenControl, DeliveredAnnouncementIsNotRepeatedWithoutABreak)
{
  Node node;
  ASSERT_NO_FATAL_FAILURE(this->SubscribeAndReadAnnouncement(node));
  // The connection stays: heartbeats answered, no second announcement.
  std::vector<std::string> seen;
  EXPECT_FALSE(this->ReadUntil(NewConnection, milliseconds(2000), seen));
  EXPECT_TRUE(seen.empty());
}

//////////////////////////////////////////////////
// Discovery can report a publisher twice: Subscribe reports what discovery
// knows, and the discovery thread that heard the publisher a moment before
// reports it again once Subscribe lets go of the lock. The second report
// announces nothing more.
TEST_F(BrokenControl, PublisherReportedTwiceIsAnnouncedOnce)
{
  Node node;
  ASSERT_NO_FATAL_FAILURE(this->SubscribeAndReadAnnouncement(node));

  NodeShared::Instance()->OnConnection(this->Fqn, this->DataEndpoint,
    this->control.Endpoint(), this->PublisherUuid, this->PublisherNode,
    Scope::All);
  std::vector<std::string> seen;
  EXPECT_FALSE(this->ReadUntil(NewConnection, milliseconds(1000), seen));
}

//////////////////////////////////////////////////
// Each node that subscribes is announced once, also when the publisher is
// connected already for another node or for an earlier subscription.
TEST_F(BrokenControl, EveryLaterSubscriptionIsAnnounced)
{
  Node first;
  ASSERT_NO_FATAL_FAILURE(this->SubscribeAndReadAnnouncement(first));

  std::vector<std::string> seen;
  std::string announced;
  Node second;
  ASSERT_TRUE(second.Subscribe<Value>(Topic,
    [](const std::string &, const Value &) {}));
  ASSERT_TRUE(this->ReadUntil(NewConnection, milliseconds(5000), seen,
    announced)) << "the second node was not announced";
  EXPECT_EQ(second.NodeUuid(), announced);

  ASSERT_TRUE(first.Unsubscribe(Topic));
  ASSERT_TRUE(this->ReadUntil(EndConnection, milliseconds(5000), seen,
    announced));
  EXPECT_EQ(first.NodeUuid(), announced);
  ASSERT_TRUE(first.Subscribe<Value>(Topic,
    [](const std::string &, const Value &) {}));
  ASSERT_TRUE(this->ReadUntil(NewConnection, milliseconds(5000), seen,
    announced)) << "the subscription taken again was not announced";
  EXPECT_EQ(first.NodeUuid(), announced);

  // Nothing more: not the other node again.
  seen.clear();
  EXPECT_FALSE(this->ReadUntil(NewConnection, milliseconds(1000), seen));
}
