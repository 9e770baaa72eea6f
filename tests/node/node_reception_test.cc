// The reception loop between two shared nodes of the test's own (the
// internal seam; each is a process of its own to the transport), whose
// loops wait up to a minute when nothing comes: every message must be
// served because the loop saw it, never because a poll period ran out.
// Calls and data come in bursts on every socket the loop reads, and data
// messages of every size around the boundaries of the copy-free paths
// reach several subscribers whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NodeSharedFactory.hh"
#include "common/process_utils.hh"
#include "ost_test_msgs.pb.h"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"

using namespace ostrand::transport;
using ostrand::testing::WaitUntil;
using ostrand::test::Value;

namespace
{
  /// Longer than any deadline below: a message served only when the wait
  /// runs out makes the test fail.
  constexpr int LongPollMs = 60000;

  /// A call's time-out.
  constexpr unsigned int CallMs = 3000;

  Value MakeValue(const int64_t _v, const std::string &_text = "")
  {
    Value v;
    v.set_value(_v);
    if (!_text.empty())
      v.set_text(_text);
    return v;
  }

  /// \brief A Value whose serialized form is exactly _bytes long (at least
  /// 5): value 1 and a text of letters that vary, so that a byte moved or
  /// lost shows.
  Value SizedValue(const size_t _bytes)
  {
    Value v = MakeValue(1);
    for (size_t header = 3; header <= 8; ++header)
    {
      std::string text(_bytes - header, 'a');
      for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + (i * 7) % 26);
      v.set_text(text);
      if (v.ByteSizeLong() == _bytes)
        return v;
    }
    ADD_FAILURE() << "no Value of " << _bytes << " bytes";
    return v;
  }

  /// Two shared nodes: `far` offers "/reception/add" (value plus one) and
  /// advertises "/reception/data"; `near` calls and subscribes.
  class Reception : public ::testing::Test
  {
    protected: void SetUp() override
    {
      ASSERT_TRUE(this->farShared->Usable());
      ASSERT_TRUE(this->nearShared->Usable());
      ASSERT_TRUE((this->far->AdvertiseSrv<Value, Value>("/reception/add",
        [](const std::string &, const Value &_req, Value &_rep, bool &_result)
        {
          _rep.set_value(_req.value() + 1);
          _result = true;
        })));
      ASSERT_TRUE(this->far->Advertise("/reception/data"));
      ASSERT_TRUE(WaitUntil([this]
        {
          std::lock_guard<std::recursive_mutex> lock(this->nearShared->mutex);
          ProcessAddresses addresses;
          return this->nearShared->discovery->ServiceAddresses(
            "@@/reception/add", addresses);
        }));
    }

    /// The subscribers' callbacks use `received`, which goes first.
    protected: void TearDown() override
    {
      this->subscribers.clear();
    }

    /// \brief _n calls from each of _threads threads of near at once.
    /// \return The calls that failed.
    protected: int CallInBursts(const int _threads, const int _n)
    {
      std::atomic<int> failed{0};
      std::vector<std::thread> callers;
      for (int t = 0; t < _threads; ++t)
      {
        callers.emplace_back([&, t]
          {
            for (int i = 0; i < _n; ++i)
            {
              Value rep;
              bool result = false;
              const int64_t v = 1000 * t + i;
              if (!this->near->Request("/reception/add", MakeValue(v), CallMs,
                    rep, result) || !result || rep.value() != v + 1)
              {
                ++failed;
              }
            }
          });
      }
      for (std::thread &caller : callers)
        caller.join();
      return failed.load();
    }

    /// \brief Subscribe _n nodes of near to "/reception/data", typed or
    /// raw by turns, and publish from far until each has had a message.
    protected: void SubscribeAndWarmUp(const size_t _n)
    {
      for (size_t i = 0; i < _n; ++i)
      {
        this->subscribers.emplace_back(
          NodeSharedFactory::MakeNode(*this->nearShared));
        const size_t at = i;
        Node &node = *this->subscribers.back();
        if (i % 3 == 2)
        {
          ASSERT_TRUE(node.SubscribeRaw("/reception/data",
            [this, at](const std::string &, const std::string &_data)
            {
              Value v;
              ASSERT_TRUE(v.ParseFromString(_data));
              this->Got(at, v);
            }));
        }
        else
        {
          ASSERT_TRUE(node.Subscribe<Value>("/reception/data",
            [this, at](const std::string &, const Value &_v)
            { this->Got(at, _v); }));
        }
      }
      this->received.assign(_n, {});
      ASSERT_TRUE(WaitUntil([&]
        {
          EXPECT_TRUE(this->far->Publish("/reception/data", MakeValue(-1)));
          std::lock_guard<std::mutex> lock(this->receivedMutex);
          for (const auto &got : this->received)
          {
            if (got.empty())
              return false;
          }
          return true;
        }));
      std::lock_guard<std::mutex> lock(this->receivedMutex);
      for (auto &got : this->received)
        got.clear();
    }

    /// \brief What subscriber _at received: warm-up messages (value -1)
    /// are counted once.
    private: void Got(const size_t _at, const Value &_v)
    {
      std::lock_guard<std::mutex> lock(this->receivedMutex);
      auto &got = this->received[_at];
      if (_v.value() == -1 && !got.empty() && got.back().value() == -1)
        return;
      got.push_back(_v);
    }

    /// \brief How many messages other than warm-up ones subscriber _at has
    /// received.
    protected: size_t CountOf(const size_t _at)
    {
      std::lock_guard<std::mutex> lock(this->receivedMutex);
      size_t n = 0;
      for (const Value &v : this->received[_at])
        n += v.value() >= 0 ? 1 : 0;
      return n;
    }

    protected: std::unique_ptr<NodeShared> farShared =
      NodeSharedFactory::MakeShared(LongPollMs);
    protected: std::unique_ptr<NodeShared> nearShared =
      NodeSharedFactory::MakeShared(LongPollMs);
    protected: std::unique_ptr<Node> far =
      NodeSharedFactory::MakeNode(*farShared);
    protected: std::unique_ptr<Node> near =
      NodeSharedFactory::MakeNode(*nearShared);
    protected: std::vector<std::unique_ptr<Node>> subscribers;
    /// Guards received, written by near's reception thread.
    protected: std::mutex receivedMutex;
    protected: std::vector<std::vector<Value>> received;
  };
}

//////////////////////////////////////////////////
// Requests that queue up on the responder's service socket while it
// answers one (many callers at once) are all answered, each in time.
TEST_F(Reception, BurstsOfCallsAreAllAnswered)
{
  EXPECT_EQ(0, this->CallInBursts(8, 25));
}

//////////////////////////////////////////////////
// With every reply socket of near taken, replies come on near's shared
// response socket and the reception thread hands them over: bursts of them
// are all delivered.
TEST_F(Reception, BurstsOfRepliesThroughTheReceptionThreadAreAllDelivered)
{
  std::vector<std::shared_ptr<RawReqHandler>> holders;
  {
    std::lock_guard<std::recursive_mutex> lock(this->nearShared->mutex);
    for (;;)
    {
      auto holder = std::make_shared<RawReqHandler>("holder", "");
      if (!NodeSharedFactory::ReplySocketsOf(*this->nearShared).Take(*holder))
        break;
      holders.push_back(holder);
    }
  }
  ASSERT_FALSE(holders.empty());
  EXPECT_EQ(0, this->CallInBursts(8, 25));
  std::lock_guard<std::recursive_mutex> lock(this->nearShared->mutex);
  for (const auto &holder : holders)
    NodeSharedFactory::ReplySocketsOf(*this->nearShared).Release(*holder);
}

//////////////////////////////////////////////////
// A burst of data many times longer than the loop reads in one cycle
// reaches every subscriber whole and in order, while calls come and go on
// the other sockets: neither keeps the other waiting.
TEST_F(Reception, DataBurstAndCallsAreAllServedTogether)
{
  const size_t subscribers = 3;
  this->SubscribeAndWarmUp(subscribers);
  const int messages = 600;
  std::thread calls([this] { EXPECT_EQ(0, this->CallInBursts(2, 50)); });
  for (int i = 0; i < messages; ++i)
  {
    ASSERT_TRUE(this->far->Publish("/reception/data", MakeValue(i)));
    // The publisher's queue holds a thousand messages; a short pause now
    // and then keeps a slow machine from dropping any.
    if (i % 100 == 99)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  calls.join();
  for (size_t s = 0; s < subscribers; ++s)
  {
    SCOPED_TRACE(s);
    EXPECT_TRUE(WaitUntil([&] { return this->CountOf(s) == messages; }))
      << this->CountOf(s) << " of " << messages;
    std::lock_guard<std::mutex> lock(this->receivedMutex);
    int64_t next = 0;
    for (const Value &v : this->received[s])
    {
      if (v.value() >= 0)
      {
        EXPECT_EQ(next++, v.value());
      }
    }
  }
}

//////////////////////////////////////////////////
// Data messages serialised straight into the frame that is sent and parsed
// where they are received arrive intact at every subscriber of the process
// (typed ones parse the frame in place, raw ones get a copy), at every
// size around the boundaries of those paths: ZeroMQ keeps messages of up to
// 33 bytes inside the message object, frames of 256 bytes and more need a
// long length, and frames above 8 KB are read straight into a buffer of
// their own; 64 KB and a megabyte are large.
TEST_F(Reception, MessagesOfEverySizeReachEverySubscriberIntact)
{
  const size_t subscribers = 3;
  this->SubscribeAndWarmUp(subscribers);
  const size_t sizes[] = {33, 34, 255, 256, 8191, 8192, 8193, 65535, 65536,
    65537, 1024 * 1024 + 1};
  for (const size_t bytes : sizes)
  {
    SCOPED_TRACE(bytes);
    {
      std::lock_guard<std::mutex> lock(this->receivedMutex);
      for (auto &got : this->received)
        got.clear();
    }
    const Value sent = SizedValue(bytes);
    ASSERT_EQ(bytes, sent.ByteSizeLong());
    ASSERT_TRUE(this->far->Publish("/reception/data", sent));
    for (size_t s = 0; s < subscribers; ++s)
    {
      SCOPED_TRACE(s);
      ASSERT_TRUE(WaitUntil([&] { return this->CountOf(s) == 1; }));
      std::lock_guard<std::mutex> lock(this->receivedMutex);
      const Value &got = this->received[s].back();
      EXPECT_EQ(1, got.value());
      EXPECT_TRUE(got.text() == sent.text()) << "text of "
        << got.text().size() << " bytes differs";
    }
  }
}
