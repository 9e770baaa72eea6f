// The reception loop's wait on its sockets alone, over in-process socket
// pairs: it finds every message whoever sent it and whenever, lets no busy
// socket hide another, and blocks only while nothing waits.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ReceptionPoll.hh"

using namespace ostrand::transport;

namespace
{
  /// A long wait: a test that needs it to end sooner fails on its result,
  /// not on the clock.
  constexpr int LongWaitMs = 10000;

  /// \brief _n pairs of connected in-process sockets: the loop reads the
  /// first of each (added to `poll` in order), the test sends on the
  /// second.
  class Pairs
  {
    public: explicit Pairs(const size_t _n)
    {
      for (size_t i = 0; i < _n; ++i)
      {
        const std::string ep = "inproc://reception-poll-" + std::to_string(i);
        this->readers.emplace_back(new zmq::socket_t(this->context, ZMQ_PAIR));
        this->writers.emplace_back(new zmq::socket_t(this->context, ZMQ_PAIR));
        this->readers.back()->bind(ep);
        this->writers.back()->connect(ep);
        this->ids.push_back(this->poll.Add(*this->readers.back()));
      }
    }

    public: void Send(const size_t _i, const std::string &_text)
    {
      this->writers[_i]->send(zmq::buffer(_text), zmq::send_flags::none);
    }

    /// \brief Read one message from reader _i, as the loop does after a
    /// wait found it readable, and look at the socket again.
    public: std::string Read(const size_t _i)
    {
      zmq::message_t msg;
      if (!this->readers[_i]->recv(msg, zmq::recv_flags::dontwait))
        return "<none>";
      this->poll.Look(this->ids[_i]);
      return msg.to_string();
    }

    public: zmq::context_t context;
    public: std::vector<std::unique_ptr<zmq::socket_t>> readers;
    public: std::vector<std::unique_ptr<zmq::socket_t>> writers;
    public: ReceptionPoll poll;
    public: std::vector<ReceptionPoll::Id> ids;
  };
}

//////////////////////////////////////////////////
// Messages queued behind one another (they make the socket's descriptor
// signal once) are all found, each without a blocking wait, once the reader
// looks at the socket again after each read; then the wait times out.
TEST(ReceptionPoll, QueuedMessagesAreFoundOneAfterAnother)
{
  Pairs pairs(2);
  for (int i = 0; i < 5; ++i)
    pairs.Send(0, "m" + std::to_string(i));
  for (int i = 0; i < 5; ++i)
  {
    SCOPED_TRACE(i);
    ASSERT_EQ(1, pairs.poll.Wait(LongWaitMs));
    ASSERT_TRUE(pairs.poll.Readable(pairs.ids[0]));
    EXPECT_FALSE(pairs.poll.Readable(pairs.ids[1]));
    EXPECT_EQ("m" + std::to_string(i), pairs.Read(0));
  }
  EXPECT_EQ(0, pairs.poll.Wait(20));
  EXPECT_FALSE(pairs.poll.Readable(pairs.ids[0]));
}

//////////////////////////////////////////////////
// A blocking wait ends as soon as another thread sends to any socket,
// whichever it is.
TEST(ReceptionPoll, BlockingWaitEndsWithAMessageFromAnotherThread)
{
  for (size_t which = 0; which < 3; ++which)
  {
    SCOPED_TRACE(which);
    Pairs pairs(3);
    // Nothing waits: every socket has been asked about.
    ASSERT_EQ(0, pairs.poll.Wait(0));
    std::thread sender([&] { pairs.Send(which, "late"); });
    const int ready = pairs.poll.Wait(LongWaitMs);
    sender.join();
    ASSERT_EQ(1, ready);
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(i == which, pairs.poll.Readable(pairs.ids[i]));
    EXPECT_EQ("late", pairs.Read(which));
  }
}

//////////////////////////////////////////////////
// A socket that always has input (it is looked at after every read, so it
// is found without a blocking wait) does not hide a message that comes to
// another one: that is found at the same wait.
TEST(ReceptionPoll, BusySocketDoesNotHideTheOthers)
{
  Pairs pairs(3);
  for (int i = 0; i < 50; ++i)
    pairs.Send(0, "busy");
  ASSERT_EQ(1, pairs.poll.Wait(LongWaitMs));
  EXPECT_EQ("busy", pairs.Read(0));
  pairs.Send(2, "other");
  ASSERT_EQ(2, pairs.poll.Wait(LongWaitMs));
  EXPECT_TRUE(pairs.poll.Readable(pairs.ids[0]));
  EXPECT_FALSE(pairs.poll.Readable(pairs.ids[1]));
  EXPECT_TRUE(pairs.poll.Readable(pairs.ids[2]));
  EXPECT_EQ("other", pairs.Read(2));
}

//////////////////////////////////////////////////
// A socket that does not take part is neither reported nor waited on: what
// comes for it waits in it, and is found as soon as it joins.
TEST(ReceptionPoll, DisabledSocketKeepsItsInputUntilItJoins)
{
  Pairs pairs(2);
  pairs.poll.Enable(pairs.ids[1], false);
  pairs.Send(1, "kept");
  EXPECT_EQ(0, pairs.poll.Wait(20));
  EXPECT_FALSE(pairs.poll.Readable(pairs.ids[1]));
  pairs.poll.Enable(pairs.ids[1], true);
  ASSERT_EQ(1, pairs.poll.Wait(LongWaitMs));
  EXPECT_TRUE(pairs.poll.Readable(pairs.ids[1]));
  EXPECT_EQ("kept", pairs.Read(1));
}

//////////////////////////////////////////////////
// A socket used since it was last asked about (here: a message read that
// the wait did not report) is found again once looked at, whatever its
// descriptor says; LookAll does it for every socket.
TEST(ReceptionPoll, LookAllFindsWhatOtherUsesLeftWaiting)
{
  Pairs pairs(2);
  pairs.Send(0, "first");
  pairs.Send(0, "second");
  ASSERT_EQ(1, pairs.poll.Wait(LongWaitMs));
  // Read without looking again, as code outside the loop would.
  zmq::message_t msg;
  ASSERT_TRUE(pairs.readers[0]->recv(msg, zmq::recv_flags::dontwait));
  pairs.poll.LookAll();
  ASSERT_EQ(1, pairs.poll.Wait(LongWaitMs));
  EXPECT_TRUE(pairs.poll.Readable(pairs.ids[0]));
  EXPECT_EQ("second", pairs.Read(0));
}
