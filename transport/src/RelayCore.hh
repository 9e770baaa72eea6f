// The decisions of a discovery relay, without sockets: which clients it
// has, where each datagram it receives goes, which advertisements it keeps
// for clients that register later, and what it drops and counts. The
// program around it (ost relay) owns the sockets and sends what the core
// says; the tests drive the core directly.
//
// A relay carries discovery datagrams between processes that cannot hear
// each other's multicast: each client sends it by unicast every datagram
// it multicasts, and the relay passes it on, byte for byte, to its other
// clients and to the multicast group of its own networks; what it hears on
// the group goes to its clients. So the clients and the processes on the
// relay's networks see each other as if they were on one network.
#ifndef OSTRAND_TRANSPORT_RELAYCORE_HH_
#define OSTRAND_TRANSPORT_RELAYCORE_HH_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ostrand/transport/Export.hh"

namespace ostrand
{
  namespace transport
  {
    class DatagramSeal;

    /// \brief One UDP endpoint: dotted IPv4 address text and port.
    struct OST_TRANSPORT_API RelayEndpoint
    {
      std::string addr;
      uint16_t port = 0;

      bool operator<(const RelayEndpoint &_o) const
      {
        return this->addr != _o.addr ? this->addr < _o.addr :
          this->port < _o.port;
      }
      bool operator==(const RelayEndpoint &_o) const
      {
        return this->addr == _o.addr && this->port == _o.port;
      }

      /// \brief "addr:port".
      std::string Text() const;
    };

    /// \brief The bounds of a relay's state. Everything a client or a
    /// process on the group can make the relay remember is bounded here;
    /// what does not fit is dropped and counted.
    struct OST_TRANSPORT_API RelayLimits
    {
      /// Registered clients at most; a datagram from one more is dropped.
      size_t maxClients = 1024;
      /// Kept advertisements at most, over all processes.
      size_t maxKept = 16384;
      /// Kept advertisements of one process at most.
      size_t maxKeptPerProcess = 1024;
      /// Bytes of kept advertisements at most, over all processes.
      size_t maxKeptBytes = 16 * 1024 * 1024;
      /// Bytes of kept advertisements sent to one client that has just
      /// registered, at most: a registration is one datagram from an
      /// address nobody has checked, and what it buys must stay small. What
      /// does not fit reaches the client with the next heartbeats.
      size_t maxReplayBytes = 64 * 1024;
      /// A client or a process not heard from for longer than this, in
      /// milliseconds, is dropped (the discovery service's own default).
      unsigned int silenceMs = 3000;
    };

    /// \brief What a relay has done since it started.
    struct OST_TRANSPORT_API RelayCounters
    {
      uint64_t fromClients = 0;
      uint64_t fromMulticast = 0;
      /// Datagrams sent to clients (one per client), to the group, and
      /// kept advertisements sent to clients that had just registered.
      uint64_t toClients = 0;
      uint64_t toMulticast = 0;
      uint64_t replayed = 0;
      uint64_t registered = 0;
      uint64_t byes = 0;
      uint64_t silent = 0;
      /// Dropped: not a discovery datagram (or one whose lengths run past
      /// its end), a type outside 1 to 8, an advertisement of scope
      /// Process or Host (it must not leave its host), a client more than
      /// the table holds, the relay's own multicast heard back.
      uint64_t droppedMalformed = 0;
      uint64_t droppedType = 0;
      uint64_t droppedHostScope = 0;
      uint64_t droppedTableFull = 0;
      uint64_t droppedOwn = 0;
      /// In secure mode (UseSeal), datagrams that did not open: not
      /// sealed, sealed with another key, replayed or out of time.
      uint64_t droppedSealed = 0;
      /// Of droppedHostScope, those a client sent (its discovery should
      /// never send them to a relay).
      uint64_t hostScopeFromClients = 0;
      /// Kept advertisements not sent to a new client for maxReplayBytes.
      uint64_t replayCut = 0;
      /// Advertisements forwarded but not kept (the kept bounds are full).
      uint64_t notKept = 0;

      /// \brief Datagrams dropped for any reason but the relay's own.
      uint64_t Dropped() const;
    };

    /// \brief Where the datagram just handled goes, and what goes to its
    /// sender alone.
    struct OST_TRANSPORT_API RelayActions
    {
      /// Clients that get the datagram just handled, byte for byte.
      std::vector<RelayEndpoint> toClients;
      /// Whether it goes out on the multicast group.
      bool toMulticast = false;
      /// Datagrams for the sender alone: the kept advertisements a client
      /// that has just registered gets, or the answer to a status query.
      std::vector<std::string> toSender;

      void Clear();
    };

    /// \brief The relay's table and rules. Not thread-safe: one thread
    /// drives it. Every operation costs work in proportion to the clients
    /// it sends to, and to the kept advertisements on a registration.
    class OST_TRANSPORT_API RelayCore
    {
      public: using Clock = std::chrono::steady_clock;

      /// \brief A status query is a datagram of at least StatusQuerySize
      /// bytes that starts with StatusQuery; the answer starts with
      /// StatusAnswer and is never longer than the query, so the relay
      /// cannot be used to send more than it was sent. A discovery
      /// datagram starts with its version (01 00): the two never meet.
      public: static const char *const StatusQuery;
      public: static const char *const StatusAnswer;
      public: static constexpr size_t StatusQuerySize = 128;

      public: explicit RelayCore(const RelayLimits &_limits = RelayLimits());

      /// \brief A datagram sent to the relay's own port by _from. A valid
      /// discovery datagram registers _from (or keeps it registered) and
      /// goes to every other client and to the group; a "BYE" also drops
      /// _from. A client that has just registered gets the kept
      /// advertisements of every other process in _out.toSender. A status
      /// query is answered in _out.toSender and registers nobody.
      public: void FromClient(const RelayEndpoint &_from, const char *_data,
        size_t _size, Clock::time_point _now, RelayActions &_out);

      /// \brief A datagram heard on the group from _from. Goes to every
      /// client but the one (if any) of the process that sent it; the
      /// relay's own sends (AddOwnSender) are dropped.
      public: void FromMulticast(const RelayEndpoint &_from,
        const char *_data, size_t _size, Clock::time_point _now,
        RelayActions &_out);

      /// \brief Secure mode: every datagram is opened with _seal before it
      /// is judged, and passed on as it came, sealed; what does not open is
      /// dropped and counted (droppedSealed) and registers nobody. _seal
      /// must outlive this. Without it, a sealed datagram is no discovery
      /// datagram the relay can read, and is dropped as malformed.
      public: void UseSeal(DatagramSeal *_seal) { this->seal = _seal; }

      /// \brief Drop the clients and the kept advertisements of processes
      /// silent for longer than the silence interval at _now.
      public: void Expire(Clock::time_point _now);

      /// \brief An endpoint the relay itself sends to the group from; what
      /// comes from it is its own datagram heard back.
      public: void AddOwnSender(const RelayEndpoint &_endpoint);

      /// \brief Registered clients now, and processes whose advertisements
      /// are kept.
      public: size_t ClientCount() const;
      public: size_t KeptCount() const;
      public: size_t ProcessCount() const;
      public: const RelayCounters &Counters() const;
      public: const RelayLimits &Limits() const;

      /// \brief The status answer text (without padding).
      public: std::string StatusText() const;

      /// \brief Whether _data is a status query.
      public: static bool IsStatusQuery(const char *_data, size_t _size);

      /// \brief Parse a status answer into its fields ("clients" ->
      /// "3", ...); false if _data is not one.
      public: static bool ParseStatus(const char *_data, size_t _size,
        std::map<std::string, std::string> &_fields);

      /// \brief A status query of StatusQuerySize bytes.
      public: static std::string MakeStatusQuery();

      /// \brief What a datagram is, as the relay sees it.
      private: struct Parsed
      {
        enum class Verdict { Ok, Malformed, Type, HostScope, Unopened }
          verdict = Verdict::Malformed;
        std::string pUuid;
        uint8_t type = 0;
        /// For the advertise kinds: key of the advertisement (family,
        /// topic, node, data address); for the withdrawals the prefix of
        /// the keys it removes (family, topic, node).
        std::string key;
      };

      private: static Parsed Parse(const char *_data, size_t _size);

      /// \brief Parse, after opening the datagram in secure mode.
      private: Parsed Judge(const char *_data, size_t _size);

      /// \brief Count the verdict; true if the datagram may pass.
      private: bool Admit(const Parsed &_p);

      /// \brief Keep, replace or forget advertisements and note that the
      /// process was heard.
      private: void Remember(const Parsed &_p, const char *_data,
        size_t _size, Clock::time_point _now);

      private: void ForgetProcess(const std::string &_pUuid);

      /// \brief Every client except _except and those of process _pUuid.
      private: void Fanout(const RelayEndpoint *_except,
        const std::string &_pUuid, RelayActions &_out);

      private: struct Client
      {
        std::string pUuid;
        Clock::time_point last;
      };

      private: struct Process
      {
        Clock::time_point last;
        /// Keys of its kept advertisements.
        std::set<std::string> kept;
      };

      private: RelayLimits limits;
      private: RelayCounters counters;
      private: std::map<RelayEndpoint, Client> clients;
      /// Processes with kept advertisements, by UUID.
      private: std::map<std::string, Process> processes;
      /// Kept advertisements: pUuid + '\0' + key -> the datagram.
      private: std::map<std::string, std::string> kept;
      private: size_t keptBytes = 0;
      private: std::set<RelayEndpoint> ownSenders;
      private: DatagramSeal *seal = nullptr;
    };
  }
}
#endif
