// Handlers filed by fully qualified name, then node UUID, then handler UUID.
#ifndef OSTRAND_TRANSPORT_HANDLERSTORAGE_HH_
#define OSTRAND_TRANSPORT_HANDLERSTORAGE_HH_

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ostrand
{
  namespace transport
  {
    /// \brief Table of shared handlers of type T (which must report its key
    /// with HandlerUuid()). No lock of its own: every call is made with
    /// NodeShared::mutex held. A topic that is present has at least one node,
    /// a node that is present at least one handler.
    template<typename T>
    class HandlerStorage
    {
      /// \brief Handlers of one node, by handler UUID.
      public: using Handlers = std::map<std::string, std::shared_ptr<T>>;

      /// \brief Handlers of one topic, by node UUID.
      public: using HandlersByNode = std::map<std::string, Handlers>;

      /// \brief Every handler of one topic, in node UUID then handler UUID
      /// order; never changed once made.
      public: using Snapshot = std::vector<std::shared_ptr<T>>;

      public: HandlerStorage() = default;
      public: virtual ~HandlerStorage() = default;

      /// \brief File _handler under (_topic, _nUuid, its handler UUID). An
      /// existing entry with the same handler UUID stays; a null _handler is
      /// filed under the empty handler UUID.
      public: void Add(const std::string &_topic, const std::string &_nUuid,
        const std::shared_ptr<T> &_handler)
      {
        const std::string key = _handler ? _handler->HandlerUuid() : "";
        this->data[_topic][_nUuid].emplace(key, _handler);
        this->Refresh(_topic);
      }

      /// \brief The first handler (smallest handler UUID of the smallest node
      /// UUID) of _topic. False, _handler untouched, if the topic is absent.
      public: bool FirstHandler(const std::string &_topic,
        std::shared_ptr<T> &_handler) const
      {
        auto it = this->data.find(_topic);
        if (it == this->data.end() || it->second.empty() ||
            it->second.begin()->second.empty())
        {
          return false;
        }
        _handler = it->second.begin()->second.begin()->second;
        return true;
      }

      /// \brief The handler filed under (_topic, _nUuid, _hUuid).
      public: bool FindHandler(const std::string &_topic,
        const std::string &_nUuid, const std::string &_hUuid,
        std::shared_ptr<T> &_handler) const
      {
        auto it = this->data.find(_topic);
        if (it == this->data.end())
          return false;
        auto nIt = it->second.find(_nUuid);
        if (nIt == it->second.end())
          return false;
        auto hIt = nIt->second.find(_hUuid);
        if (hIt == nIt->second.end())
          return false;
        _handler = hIt->second;
        return true;
      }

      /// \brief A copy of _topic's handlers (sharing the handlers). False,
      /// _handlers untouched, if the topic is absent.
      public: bool HandlersOf(const std::string &_topic,
        HandlersByNode &_handlers) const
      {
        auto it = this->data.find(_topic);
        if (it == this->data.end())
          return false;
        _handlers = it->second;
        return true;
      }

      /// \brief Call _f(handler) for every handler of _topic, in node UUID
      /// then handler UUID order, without copying the table. _f must not
      /// add or remove handlers of this storage.
      public: template<typename F>
      void ForEachHandlerOf(const std::string &_topic, F &&_f) const
      {
        auto it = this->data.find(_topic);
        if (it == this->data.end())
          return;
        for (const auto &node : it->second)
          for (const auto &entry : node.second)
            _f(entry.second);
      }

      /// \brief The handlers of _topic as they are now, without copying
      /// them (null if the topic has none): the list is made when the
      /// topic's handlers change, and a holder may go on walking it while
      /// handlers are added or removed meanwhile (by user code that a
      /// handler runs, say).
      public: std::shared_ptr<const Snapshot> SnapshotOf(
        const std::string &_topic) const
      {
        auto it = this->snapshots.find(_topic);
        return it == this->snapshots.end() ? nullptr : it->second;
      }

      /// \brief True if _topic has at least one handler.
      public: bool HasTopicHandlers(const std::string &_topic) const
      {
        auto it = this->data.find(_topic);
        return it != this->data.end() && !it->second.empty();
      }

      /// \brief Remove one handler; prunes a node or topic left empty.
      /// \return True if a handler entry was removed.
      public: bool Remove(const std::string &_topic, const std::string &_nUuid,
        const std::string &_hUuid)
      {
        auto it = this->data.find(_topic);
        if (it == this->data.end())
          return false;
        auto nIt = it->second.find(_nUuid);
        if (nIt == it->second.end())
          return false;
        const bool removed = nIt->second.erase(_hUuid) > 0;
        if (nIt->second.empty())
          it->second.erase(nIt);
        if (it->second.empty())
          this->data.erase(it);
        this->Refresh(_topic);
        return removed;
      }

      /// \brief Remove every handler of _nUuid under _topic; prunes the topic
      /// if it is left empty. True if a node entry was removed.
      public: bool RemoveNode(const std::string &_topic,
        const std::string &_nUuid)
      {
        auto it = this->data.find(_topic);
        if (it == this->data.end())
          return false;
        const bool removed = it->second.erase(_nUuid) > 0;
        if (it->second.empty())
          this->data.erase(it);
        this->Refresh(_topic);
        return removed;
      }

      /// \brief Number of handlers filed under _topic, all nodes together.
      public: size_t HandlerCount(const std::string &_topic) const
      {
        auto it = this->data.find(_topic);
        if (it == this->data.end())
          return 0;
        size_t count = 0;
        for (const auto &node : it->second)
          count += node.second.size();
        return count;
      }

      /// \brief Number of handlers in the whole table.
      public: size_t Size() const
      {
        size_t count = 0;
        for (const auto &topic : this->data)
          for (const auto &node : topic.second)
            count += node.second.size();
        return count;
      }

      /// \brief Make _topic's snapshot anew from `data` (or drop it).
      private: void Refresh(const std::string &_topic)
      {
        auto it = this->data.find(_topic);
        if (it == this->data.end())
        {
          this->snapshots.erase(_topic);
          return;
        }
        auto snapshot = std::make_shared<Snapshot>();
        for (const auto &node : it->second)
          for (const auto &entry : node.second)
            snapshot->push_back(entry.second);
        this->snapshots[_topic] = snapshot;
      }

      /// topic -> node UUID -> handler UUID -> handler.
      private: std::map<std::string, HandlersByNode> data;

      /// topic -> its handlers of `data` in order (see SnapshotOf).
      private: std::map<std::string, std::shared_ptr<const Snapshot>>
        snapshots;
    };
  }
}
#endif
