// What a publisher holds for subscribers whose subscription has not
// reached its data socket: the order it gives them back in and the bounds
// it keeps, alone (no sockets).
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <string>
#include <vector>

#include "HeldMessages.hh"

using namespace ostrand::transport;

namespace
{
  zmq::message_t Frame(const std::string &_text)
  {
    return zmq::message_t(_text.data(), _text.size());
  }

  /// The texts of _frames, in order.
  std::vector<std::string> Texts(const std::vector<zmq::message_t> &_frames)
  {
    std::vector<std::string> out;
    for (const auto &f : _frames)
      out.push_back(f.to_string());
    return out;
  }

  using Texts_t = std::vector<std::string>;
}

//////////////////////////////////////////////////
// Each topic gives back its own messages, oldest first, and only once; the
// counts follow.
TEST(HeldMessages, GivesEachTopicItsMessagesInOrderOnce)
{
  HeldMessages held(10, 1000);
  EXPECT_TRUE(held.Empty());
  EXPECT_EQ(0u, held.Hold("/a", Frame("a1")));
  EXPECT_EQ(0u, held.Hold("/b", Frame("b1")));
  EXPECT_EQ(0u, held.Hold("/a", Frame("a2")));
  EXPECT_EQ(3u, held.Count());
  EXPECT_EQ(6u, held.Bytes());
  EXPECT_EQ((Texts_t{"/a", "/b"}), held.Topics());
  EXPECT_TRUE(held.Holds("/a"));
  EXPECT_FALSE(held.Holds("/c"));

  EXPECT_EQ((Texts_t{"a1", "a2"}), Texts(held.Take("/a")));
  EXPECT_TRUE(held.Take("/a").empty());
  EXPECT_FALSE(held.Holds("/a"));
  EXPECT_EQ(1u, held.Count());
  EXPECT_EQ(2u, held.Bytes());

  EXPECT_EQ(1u, held.Drop("/b"));
  EXPECT_EQ(0u, held.Drop("/b"));
  EXPECT_TRUE(held.Empty());
  EXPECT_EQ(0u, held.Count());
  EXPECT_EQ(0u, held.Bytes());
}

//////////////////////////////////////////////////
// Beyond either bound the oldest go first: of the topic that is full, or of
// all topics for the bytes; a frame larger than all the room is not kept.
TEST(HeldMessages, KeepsTheNewestWithinItsBounds)
{
  struct Row
  {
    const char *name;
    size_t perTopic;
    size_t maxBytes;
    /// Held in this order: topic, then text.
    std::vector<std::pair<std::string, std::string>> hold;
    size_t dropped;
    Texts_t a;
    Texts_t b;
  };
  const Row rows[] = {
    {"within both", 3, 100, {{"/a", "1"}, {"/b", "2"}, {"/a", "3"}}, 0,
     {"1", "3"}, {"2"}},
    {"one topic full: its oldest goes", 2, 100,
     {{"/a", "1"}, {"/b", "2"}, {"/a", "3"}, {"/a", "4"}}, 1, {"3", "4"},
     {"2"}},
    {"bytes full: the oldest of all goes", 10, 4,
     {{"/b", "22"}, {"/a", "1"}, {"/a", "33"}}, 1, {"1", "33"}, {}},
    {"bytes full: as many as it takes", 10, 4,
     {{"/a", "1"}, {"/b", "2"}, {"/a", "3"}, {"/b", "4444"}}, 3, {},
     {"4444"}},
    {"a frame larger than all the room", 10, 3,
     {{"/a", "1"}, {"/a", "4444"}}, 1, {"1"}, {}},
    {"no room per topic", 0, 100, {{"/a", "1"}}, 1, {}, {}},
  };
  for (const auto &row : rows)
  {
    SCOPED_TRACE(row.name);
    HeldMessages held(row.perTopic, row.maxBytes);
    size_t dropped = 0;
    for (const auto &h : row.hold)
      dropped += held.Hold(h.first, Frame(h.second));
    EXPECT_EQ(row.dropped, dropped);
    EXPECT_EQ(row.a.size() + row.b.size(), held.Count());
    EXPECT_LE(held.Bytes(), row.maxBytes);
    EXPECT_EQ(row.a, Texts(held.Take("/a")));
    EXPECT_EQ(row.b, Texts(held.Take("/b")));
    EXPECT_TRUE(held.Empty());
    EXPECT_EQ(0u, held.Bytes());
  }
}
