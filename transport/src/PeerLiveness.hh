// Whether the other processes, and this one, are alive: when each was last
// heard (ProcessActivity, kept by discovery), the memory of
// processes given up as silent and what "heard again" means (SilentPeers,
// kept by discovery and by the shared node alike), and the detection of this
// process having been stopped itself (StopDetector), after which its
// subscriptions are announced again.
#ifndef OSTRAND_TRANSPORT_PEERLIVENESS_HH_
#define OSTRAND_TRANSPORT_PEERLIVENESS_HH_

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrand
{
  namespace transport
  {
    /// A reception cycle that starts this much later than its poll should
    /// have returned means the process was stopped (ms). Well above any
    /// scheduling delay, below any sensible silence interval of a peer
    /// (3000 ms by default): a peer may have given the process up.
    constexpr int StoppedLimitMs = 1000;

    /// Most processes given up as silent that discovery, and the shared
    /// node, remember.
    constexpr size_t SilentPeerMemory = 4096;

    /// \brief When each other process was last heard, by process UUID,
    /// with the processes also kept in the order they were last heard: a
    /// datagram costs one lookup and no allocation once its sender is known,
    /// and a silence check costs work only for the processes it finds
    /// silent, however many are heard (a crowd of strangers included). No
    /// lock of its own: the owner's lock guards it.
    class ProcessActivity
    {
      public: using Clock = std::chrono::steady_clock;

      /// Which of this host's networks a process is listened to through,
      /// for a host on several: the owner sets it, this table keeps it
      /// with the process.
      public: struct Through
      {
        /// The index of the interface it is heard on; 0 when the system
        /// does not tell and the sender's network matches no interface
        /// with an index.
        unsigned int path = 0;
        /// Last datagram through `path`.
        Clock::time_point lastOnPath;
      };

      /// \brief Note that _pUuid was heard at _when, which is no earlier
      /// than the time of any call before. _isNew, when given, tells
      /// whether it was not known before.
      /// \return Its Through, which stays valid until it is erased.
      public: Through &Heard(const std::string &_pUuid,
        Clock::time_point _when, bool *_isNew = nullptr);

      /// \brief The Through of a known process. Throws std::out_of_range
      /// when _pUuid is not known.
      public: Through &At(const std::string &_pUuid)
      {
        return this->byUuid.at(_pUuid).through;
      }

      /// \brief The Through of _pUuid, or nullptr when it is not known.
      public: const Through *Find(const std::string &_pUuid) const
      {
        const auto known = this->byUuid.find(_pUuid);
        return known == this->byUuid.end() ? nullptr : &known->second.through;
      }

      /// \brief Whether _pUuid has been heard and not erased since.
      public: bool Contains(const std::string &_pUuid) const
      {
        return this->byUuid.count(_pUuid) > 0;
      }

      /// \brief When _pUuid was last heard, in _when.
      /// \return False if it is not known.
      public: bool LastHeard(const std::string &_pUuid,
        Clock::time_point &_when) const;

      /// \brief Forget _pUuid. \return Whether it was known.
      public: bool Erase(const std::string &_pUuid);

      /// \brief The processes for which _silent(last time heard) holds,
      /// from the one heard longest ago; the search ends at the first one
      /// for which it does not (_silent must hold for every time before a
      /// time it holds for).
      public: std::vector<std::string> Silent(
        const std::function<bool(Clock::time_point)> &_silent) const;

      /// \brief Call _f(process UUID, last time heard) for each process,
      /// in ascending UUID order.
      public: void ForEach(const std::function<void(const std::string &,
        Clock::time_point)> &_f) const;

      public: bool Empty() const { return this->byUuid.empty(); }
      public: size_t Size() const { return this->byUuid.size(); }

      public: ProcessActivity() = default;
      // The order links point into the table's own nodes.
      public: ProcessActivity(const ProcessActivity &) = delete;
      public: ProcessActivity &operator=(const ProcessActivity &) = delete;

      private: struct Entry;
      private: using Table = std::map<std::string, Entry>;
      private: using Node = std::pair<const std::string, Entry>;

      /// One process: when it was last heard, through which network, and
      /// its neighbours in the order they were last heard (links inside
      /// the table's nodes, which never move: no second allocation per
      /// process, which a crowd of strangers would pay for).
      private: struct Entry
      {
        Clock::time_point last;
        Through through;
        Node *older = nullptr;
        Node *newer = nullptr;
      };

      /// \brief Take _node out of the order.
      private: void Unlink(Node &_node);

      /// \brief Put _node at the newest end of the order.
      private: void LinkNewest(Node &_node);

      private: Table byUuid;

      /// The process heard longest ago, and the latest.
      private: Node *oldest = nullptr;
      private: Node *newest = nullptr;
    };

    /// \brief Processes given up as silent and not heard from since, oldest
    /// first. Discovery remembers them to tell the shared node when one is
    /// heard again; the shared node keeps what they had for a while, in case
    /// they come back. No lock of its own: the owner's lock guards it.
    class SilentPeers
    {
      public: using Clock = std::chrono::steady_clock;

      /// \brief Remember at most _most processes: giving up one more
      /// forgets the one given up longest ago.
      public: explicit SilentPeers(
        size_t _most = std::numeric_limits<size_t>::max());

      /// \brief _pUuid has been given up as silent at _when; one given up
      /// already is given up anew, at _when. Those forgotten to keep the
      /// bound are appended to _forgotten when it is given.
      public: void GiveUp(const std::string &_pUuid, Clock::time_point _when,
        std::vector<std::string> *_forgotten = nullptr);

      /// \brief _pUuid has been heard from. The one meaning of "heard
      /// again": it was given up as silent and not heard from since. It is
      /// no longer remembered as silent. Constant time; next to nothing
      /// while no process is silent.
      /// \return Whether it was heard again.
      public: bool HeardFrom(const std::string &_pUuid);

      /// \brief Whether _pUuid is given up as silent now.
      public: bool Contains(const std::string &_pUuid) const;

      /// \brief How many are given up as silent now.
      public: size_t Size() const { return this->byUuid.size(); }

      /// \brief Take out every process given up at least _keep before _now;
      /// returns them, given up longest ago first.
      public: std::vector<std::string> TakeExpired(Clock::time_point _now,
        Clock::duration _keep);

      private: struct Entry
      {
        std::string pUuid;
        Clock::time_point since;
      };

      private: const size_t most;
      /// Given up longest ago first.
      private: std::list<Entry> order;
      private: std::unordered_map<std::string, std::list<Entry>::iterator>
        byUuid;
    };

    /// Most subscriptions of processes discovery has not heard (yet) that
    /// a publisher holds at once, and how long one waits for its process to
    /// be heard (the default silence interval).
    constexpr size_t MaxUnheardSubscriptions = 4096;
    constexpr std::chrono::milliseconds UnheardKeep{3000};

    /// \brief Subscriptions announced by processes that discovery has not
    /// heard: a subscriber's announcement may come before its first
    /// heartbeat, but a stranger's never is followed by one. Each waits a
    /// bounded time for its process to be heard; at most
    /// MaxUnheardSubscriptions wait, the oldest going first. No lock of its
    /// own: the owner's lock guards it.
    class UnheardSubscriptions
    {
      public: using Clock = std::chrono::steady_clock;

      /// One announced subscription.
      public: struct Entry
      {
        std::string topic;
        std::string pUuid;
        std::string nUuid;
        Clock::time_point since;
      };

      /// \brief Node _nUuid of process _pUuid announced _topic at _now.
      public: void Add(const std::string &_topic, const std::string &_pUuid,
        const std::string &_nUuid, Clock::time_point _now);

      /// \brief Node _nUuid of process _pUuid withdrew _topic.
      public: void Remove(const std::string &_topic, const std::string &_pUuid,
        const std::string &_nUuid);

      /// \brief Take out the entries whose process _heard says is known
      /// now (into _heardNow), and drop those older than UnheardKeep.
      public: void Sort(Clock::time_point _now,
        const std::function<bool(const std::string &)> &_heard,
        std::vector<Entry> &_heardNow);

      /// \brief The processes waiting with a subscription of _topic.
      public: size_t ProcessesOf(const std::string &_topic) const;

      /// \brief Whether any subscription of _topic waits.
      public: bool Has(const std::string &_topic) const;

      /// \brief Whether none waits.
      public: bool Empty() const { return this->entries.empty(); }

      /// Oldest first.
      private: std::list<Entry> entries;
    };

    /// \brief Tells that this whole process was stopped (a debugger, a
    /// suspended job, a paused machine): its peers may have given it up
    /// meanwhile. Used by the one thread that runs the polling loop.
    class StopDetector
    {
      public: using Clock = std::chrono::steady_clock;

      /// \brief The loop's poll, asked to return within _timeoutMs, has
      /// returned at _now.
      /// \return Whether the loop's last cycle ended more than _timeoutMs
      /// plus StoppedLimitMs before _now: the process was stopped.
      public: bool Stopped(Clock::time_point _now, int _timeoutMs) const;

      /// \brief The loop ends a cycle at _now.
      public: void CycleEnded(Clock::time_point _now)
      {
        this->lastCycleEnd = _now;
      }

      /// When the last cycle ended; the epoch before the first.
      private: Clock::time_point lastCycleEnd;
    };
  }
}
#endif
