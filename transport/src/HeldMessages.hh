// What a publisher keeps of its topics while none of their remote
// subscribers can receive them: every subscriber of a topic has announced
// itself (remoteSubscriptions) but no subscription of the topic has reached
// the data socket, as after a cut link, when each subscriber's connection
// has been replaced and its subscription is on its way again, or in the
// moments between a new subscriber's announcement and its subscription. A
// PUB socket would send such a message to nobody; it is kept instead and
// sent, oldest first, once a subscription reaches the socket.
#ifndef OSTRAND_TRANSPORT_HELDMESSAGES_HH_
#define OSTRAND_TRANSPORT_HELDMESSAGES_HH_

#include <zmq.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace ostrand
{
  namespace transport
  {
    /// \brief Data frames held per topic, oldest first, in bounded memory:
    /// at most _perTopic messages of one topic (what a connection's queue
    /// takes: more would be dropped by the socket when they are sent) and
    /// _maxBytes of data frames in all; beyond either, the oldest go first
    /// (the newest are what a subscriber coming back is missing). Not
    /// thread-safe: its owner's lock guards it (NodeShared::mutex).
    class HeldMessages
    {
      public: HeldMessages(size_t _perTopic, size_t _maxBytes);

      /// \brief Keep the data frame _data of a message on _topic, after
      /// those already kept for it; _data is taken over. A frame larger
      /// than _maxBytes alone is not kept.
      /// \return How many messages were dropped to stay within the bounds
      /// (this one included when it is not kept).
      public: size_t Hold(const std::string &_topic, zmq::message_t &&_data);

      /// \brief Whether anything is kept for _topic.
      public: bool Holds(const std::string &_topic) const;

      /// \brief Whether nothing is kept at all.
      public: bool Empty() const { return this->topics.empty(); }

      /// \brief The topics something is kept for, in byte order.
      public: std::vector<std::string> Topics() const;

      /// \brief Remove and return what is kept for _topic, oldest first.
      public: std::vector<zmq::message_t> Take(const std::string &_topic);

      /// \brief Forget what is kept for _topic.
      /// \return How many messages that was.
      public: size_t Drop(const std::string &_topic);

      /// \brief Messages and bytes of data kept in all.
      public: size_t Count() const { return this->count; }
      public: size_t Bytes() const { return this->bytes; }

      /// \brief One kept frame and when it was kept, counted across
      /// topics (finds the oldest of all).
      private: struct Held
      {
        uint64_t seq = 0;
        zmq::message_t data;
      };
      private: using Topics_t = std::map<std::string, std::deque<Held>>;

      /// \brief Drop the oldest message of all topics. Needs one kept.
      private: void DropOldest();

      /// \brief Forget the front message of _it's topic, and the topic
      /// when it was its last.
      private: void PopFront(Topics_t::iterator _it);

      private: const size_t perTopic;
      private: const size_t maxBytes;

      /// The messages of each topic, oldest first; never an empty list.
      private: Topics_t topics;
      private: uint64_t next = 0;
      private: size_t count = 0;
      private: size_t bytes = 0;
    };
  }
}
#endif
