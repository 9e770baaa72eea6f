// Handlers filed by fully qualified name, then node UUID, then handler UUID.
#ifndef OSTRAND_TRANSPORT_HANDLERSTORAGE_HH_
#define OSTRAND_TRANSPORT_HANDLERSTORAGE_HH_

#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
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
        if (_handler)
          this->AddUnder(_topic, _nUuid, KeyOf(*_handler, 0), _handler);
        else
          this->AddUnder(_topic, _nUuid, std::string(), _handler);
        this->Outdate(_topic);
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
      /// them (null if the topic has none): the list is made on the first
      /// look after the topic's handlers changed, and a holder may go on
      /// walking it while handlers are added or removed meanwhile (by user
      /// code that a handler runs, say). Tables nobody asks for a list
      /// (pending requests, which come and go with every call) never make
      /// one.
      public: std::shared_ptr<const Snapshot> SnapshotOf(
        const std::string &_topic) const
      {
        auto it = this->data.find(_topic);
        if (it == this->data.end())
        {
          this->snapshots.erase(_topic);
          return nullptr;
        }
        Listed &listed = this->snapshots[_topic];
        if (!listed.snapshot || listed.outdated)
        {
          auto snapshot = std::make_shared<Snapshot>();
          for (const auto &node : it->second)
            for (const auto &entry : node.second)
              snapshot->push_back(entry.second);
          listed.snapshot = snapshot;
          listed.outdated = false;
        }
        return listed.snapshot;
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
        auto hIt = nIt->second.find(_hUuid);
        const bool removed = hIt != nIt->second.end();
        if (removed)
        {
          auto entry = nIt->second.extract(hIt);
          // A kept entry must not keep its handler alive.
          entry.mapped().reset();
          this->handlerSpares.Keep(std::move(entry));
        }
        if (nIt->second.empty())
          this->nodeSpares.Keep(it->second.extract(nIt));
        if (it->second.empty())
          this->topicSpares.Keep(this->data.extract(it));
        this->Outdate(_topic);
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
        this->Outdate(_topic);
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

      /// \brief Mark _topic's list, if one was made, as to be made anew.
      private: void Outdate(const std::string &_topic)
      {
        auto it = this->snapshots.find(_topic);
        if (it != this->snapshots.end())
          it->second.outdated = true;
      }

      /// \brief The key of a handler: a reference to its request UUID when
      /// it has one (no copy), its HandlerUuid() otherwise.
      private: template<typename U>
      static auto KeyOf(const U &_h, int) -> decltype(_h.ReqUuid())
      {
        return _h.ReqUuid();
      }
      private: template<typename U>
      static std::string KeyOf(const U &_h, long)
      {
        return _h.HandlerUuid();
      }

      /// \brief Entries taken out of one level of the table, kept for the
      /// next entries of that level: a table whose entries come and go
      /// (a pending request per call) allocates nothing once warm.
      private: template<typename Map> class Spares
      {
        public: void Keep(typename Map::node_type &&_node)
        {
          if (this->count < this->nodes.size())
            this->nodes[this->count++] = std::move(_node);
        }
        /// \brief The entry of _key in _map, made (from a spare when there
        /// is one) if absent.
        public: typename Map::mapped_type &Slot(Map &_map,
          const std::string &_key)
        {
          auto it = _map.find(_key);
          if (it != _map.end())
            return it->second;
          if (this->count == 0)
            return _map[_key];
          typename Map::node_type node = std::move(this->nodes[--this->count]);
          node.key() = _key;
          return _map.insert(std::move(node)).position->second;
        }
        private: std::array<typename Map::node_type, 8> nodes;
        private: size_t count = 0;
      };

      /// \brief Add with the handler's key given.
      private: void AddUnder(const std::string &_topic,
        const std::string &_nUuid, const std::string &_key,
        const std::shared_ptr<T> &_handler)
      {
        Handlers &handlers = this->nodeSpares.Slot(
          this->topicSpares.Slot(this->data, _topic), _nUuid);
        if (handlers.count(_key) == 0)
          this->handlerSpares.Slot(handlers, _key) = _handler;
      }

      /// topic -> node UUID -> handler UUID -> handler.
      private: std::map<std::string, HandlersByNode> data;

      private: Spares<std::map<std::string, HandlersByNode>> topicSpares;
      private: Spares<HandlersByNode> nodeSpares;
      private: Spares<Handlers> handlerSpares;

      /// A topic's list of handlers (see SnapshotOf), and whether the
      /// handlers changed since it was made.
      private: struct Listed
      {
        std::shared_ptr<const Snapshot> snapshot;
        bool outdated = false;
      };
      /// topic -> its list. Made and refreshed by SnapshotOf, under the
      /// same lock as every other call.
      private: mutable std::map<std::string, Listed> snapshots;
    };
  }
}
#endif
