/*
 * Keeps messages in per-topic queues until they are taken, bounded by a count per topic and a byte
 * total over all topics. Hold makes room by discarding old messages and reports how many were
 * lost; Take hands a topic's messages over in arrival order. Every removal keeps the byte and
 * message totals in step and erases a topic once it is empty, so a topic in the map has at least
 * one message.
 */
#include "HeldMessages.hh"

#include <utility>

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    HeldMessages::HeldMessages(const size_t _perTopic, const size_t _maxBytes)
      : perTopic(_perTopic), maxBytes(_maxBytes)
    {
    }

    //////////////////////////////////////////////////
    size_t HeldMessages::Hold(const std::string &_topic,
      zmq::message_t &&_data)
    {
      // A message that can never fit is refused before anything is evicted, and counts as the one
      // dropped; _data is not moved from. This also ensures the loop below ends, since an empty
      // store has room.
      if (_data.size() > this->maxBytes || this->perTopic == 0)
        return 1;
      size_t dropped = 0;
      auto it = this->topics.find(_topic);
      if (it != this->topics.end() && it->second.size() >= this->perTopic)
      {
        this->PopFront(it);
        ++dropped;
      }
      // With a limit of 100, 90 bytes held and 30 arriving, dropping fronts of 15 and then 10
      // leaves 65, and 95 fits.
      while (this->bytes + _data.size() > this->maxBytes)
      {
        this->DropOldest();
        ++dropped;
      }
      // Either drop may have taken the topic's last message.
      it = this->topics.find(_topic);
      if (it == this->topics.end())
        it = this->topics.emplace(_topic, std::deque<Held>()).first;
      // The size must be read before the move below empties _data.
      this->bytes += _data.size();
      ++this->count;
      // One sequence counter serves all topics, which lets DropOldest compare ages across them.
      it->second.push_back(Held{this->next++, std::move(_data)});
      return dropped;
    }

    //////////////////////////////////////////////////
    bool HeldMessages::Holds(const std::string &_topic) const
    {
      return this->topics.count(_topic) > 0;
    }

    //////////////////////////////////////////////////
    std::vector<std::string> HeldMessages::Topics() const
    {
      std::vector<std::string> out;
      out.reserve(this->topics.size());
      for (const auto &topic : this->topics)
        out.push_back(topic.first);
      return out;
    }

    //////////////////////////////////////////////////
    std::vector<zmq::message_t> HeldMessages::Take(const std::string &_topic)
    {
      std::vector<zmq::message_t> out;
      auto it = this->topics.find(_topic);
      if (it == this->topics.end())
        return out;
      out.reserve(it->second.size());
      for (auto &held : it->second)
      {
        // Subtract before moving, because a moved-from message no longer reports its size.
        this->bytes -= held.data.size();
        out.push_back(std::move(held.data));
      }
      this->count -= it->second.size();
      this->topics.erase(it);
      return out;
    }

    //////////////////////////////////////////////////
    size_t HeldMessages::Drop(const std::string &_topic)
    {
      return this->Take(_topic).size();
    }

    //////////////////////////////////////////////////
    void HeldMessages::DropOldest()
    {
      // Few topics are held at once (only those this process publishes),
      // so the oldest front is found by looking at each.
      auto oldest = this->topics.begin();
      for (auto it = this->topics.begin(); it != this->topics.end(); ++it)
      {
        // Messages are appended in sequence order, so each front is its topic's oldest. Calling
        // front() relies on no queue being empty.
        if (it->second.front().seq < oldest->second.front().seq)
          oldest = it;
      }
      this->PopFront(oldest);
    }

    //////////////////////////////////////////////////
    void HeldMessages::PopFront(const Topics_t::iterator _it)
    {
      this->bytes -= _it->second.front().data.size();
      --this->count;
      _it->second.pop_front();
      // Erasing invalidates _it, which is why Hold looks the topic up again after dropping.
      if (_it->second.empty())
        this->topics.erase(_it);
    }
  }
}
