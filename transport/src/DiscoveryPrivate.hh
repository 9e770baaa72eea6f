// Private data of Discovery: the multicast socket, the tables, the activity
// times, the callbacks, the intervals and the three threads.
#ifndef OSTRAND_TRANSPORT_DISCOVERYPRIVATE_HH_
#define OSTRAND_TRANSPORT_DISCOVERYPRIVATE_HH_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "DatagramSeal.hh"
#include "DiscoveryInterfaces.hh"
#include "PeerLiveness.hh"
#include "RelayLink.hh"
#include "ostrand/transport/Discovery.hh"
#include "ostrand/transport/TopicStorage.hh"
#include "ostrand/transport/TransportTypes.hh"
#include "platform/udp_socket.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief Everything a Discovery instance holds. Fields marked
    /// "construction only" are written before any thread starts and read
    /// without a lock afterwards.
    class DiscoveryPrivate
    {
      public: using Clock = std::chrono::steady_clock;

      /// \brief One callback due, with copies of its arguments; collected
      /// under `mutex`, called after it is released.
      public: struct PendingCall
      {
        DiscoveryCallback cb;
        std::string topic;
        std::string addr;
        std::string ctrl;
        std::string pUuid;
        std::string nUuid;
        Scope scope = Scope::All;
      };

      /// \brief One way out of and into this process's discovery: an
      /// interface, and the socket that sends through it. Datagrams come in
      /// on `sock`, which has joined the group on every path's interface.
      public: struct Path
      {
        DiscoveryInterface iface;
        /// Unbound; IP_MULTICAST_IF set to the interface's address.
        platform::UdpSocket out;
      };

      /// \brief The path through which a remote process is listened to. A
      /// process on two networks shared with this one is heard on both;
      /// only what comes through its path is taken, so its endpoints are
      /// those of one network, the one it was heard on first.
      public: using Heard = ProcessActivity::Through;

      /// The arrival "interface" of what a relay passes on: no interface
      /// of this host, so a process heard through a relay is listened to
      /// there alone, and the address it sees is `hostAddr` (the one the
      /// relay reaches this host at).
      public: static constexpr unsigned int RelayArrival =
        std::numeric_limits<unsigned int>::max();

      public: DiscoveryPrivate(const std::string &_pUuid, bool _verbose);
      public: virtual ~DiscoveryPrivate() = default;

      /// \brief Body of the reception thread: wait up to 250 ms for a
      /// datagram, handle at most one, then look at `exit`. Takes no lock
      /// itself except `exitMutex`; ReceiveUpdate takes `mutex`.
      public: void ReceptionLoop();

      /// \brief Body of the heartbeat thread: under `mutex` send
      /// "HEARTBEAT" and re-announce every own endpoint, then wait one
      /// heartbeat interval on `exitCv` (woken early by a stop request).
      public: void HeartbeatLoop();

      /// \brief Body of the silence-check thread: drop every process silent
      /// for longer than the silence interval (ExpireSilent: in batches
      /// under `mutex`, giving way to lookups between them), then, with
      /// `mutex` released, tell of each in turn: the silence callback
      /// (given up as silent) and then the topic disconnection callback
      /// (a whole process gone); then wait one activity interval on `exitCv`.
      public: void ActivityLoop();

      /// \brief Drop every process that, at _now, has been silent for
      /// longer than the silence interval: its addresses leave both tables
      /// and its entry leaves `activity`. Returns the dropped process UUIDs
      /// in key order. Takes `mutex` once to find the candidates and then
      /// once per batch of at most ExpiryBatch processes, so that a lookup
      /// waits for at most one batch, however many processes fall silent at
      /// once; between two batches it lets every waiting lookup through
      /// first (GiveWayToLookups). A candidate heard from again between the
      /// two is kept. Calls no callback.
      public: std::vector<std::string> ExpireSilent(Clock::time_point _now);

      /// Most processes dropped under one hold of `mutex` by ExpireSilent.
      public: static constexpr size_t ExpiryBatch = 64;

      /// \brief Take `mutex` for a call made on behalf of a caller that may
      /// be waiting with a deadline (the address and name queries, and
      /// Advertise, Unadvertise and Discover, which a node calls with its
      /// own lock held), counted in `lookupsWaiting` until it is held.
      public: std::unique_lock<std::mutex> LockForLookup() const;

      /// \brief Called without `mutex` between two batches of ExpireSilent:
      /// wait until no lookup is waiting for `mutex`, for at most
      /// GiveWayLimit. A mutex is not fair; a thread that releases it and
      /// takes it again at once wins over a waiter most times, and a lookup
      /// would then wait for all the batches, not one.
      public: void GiveWayToLookups() const;

      /// Longest that GiveWayToLookups waits, should lookups keep coming.
      public: static constexpr std::chrono::milliseconds GiveWayLimit{5};

      /// Lookups waiting for `mutex` now (see LockForLookup).
      public: mutable std::atomic<int> lookupsWaiting{0};

      /// \brief Read one datagram from `sock` (blocks until one is there)
      /// and hand it to DispatchUpdate. Called without `mutex`. The one
      /// place datagrams come in.
      public: void ReceiveUpdate();

      /// \brief Read one datagram from the relay socket (blocks until one
      /// is there) and, if a relay sent it, hand it to DispatchUpdate as
      /// from another host. Called without `mutex`.
      public: void ReceiveRelayUpdate();

      /// \brief Handle one received datagram of _count bytes at _data from
      /// the IPv4 address text _fromAddr, which came in on the interface of
      /// index _arrivalIndex (0: not known; see ArrivalInterface). Never
      /// reads past _count bytes: a datagram whose header does not fit is
      /// dropped before anything is recorded; one whose body does not fit
      /// is dropped after the sender's activity time was refreshed. Of a
      /// process heard on several paths only what comes through its path
      /// (Heard) is taken, and its "BYE" from any. Takes `mutex` and calls
      /// the callbacks it collected after releasing it.
      public: void DispatchUpdate(const std::string &_fromAddr,
        const char *_data, size_t _count, unsigned int _arrivalIndex = 0);

      /// \brief Build, pack and multicast one packet of _type on every
      /// path, each carrying that path's address in place of `hostAddr` in
      /// _addr and _ctrl (LocalizeEndpoint). Types outside 1 to 8 are
      /// refused with a message. Takes no lock; every caller but the
      /// destructor's "BYE" holds `mutex` (which guards `paths`).
      public: void SendMsg(uint8_t _type, const std::string &_topic,
        const std::string &_addr, const std::string &_ctrl,
        const std::string &_nUuid, const Scope &_scope,
        uint16_t _flags = 0) const;

      /// \brief Send one packed datagram through _path to the group. The
      /// one place datagrams go out. Returns the bytes sent, -1 on failure.
      public: long SendDatagram(const Path &_path,
        const std::vector<char> &_datagram) const;

      /// \brief True if an endpoint of _scope may pass to or from a peer
      /// whose address text is _peerAddr: never for Process, only from this
      /// host (`hostAddr` or the address of a path) for Host, always
      /// otherwise. Needs `mutex` when paths may change (after the threads
      /// start).
      public: bool ScopeAllows(Scope _scope,
        const std::string &_peerAddr) const;

      /// \brief Open _path's sending socket for its interface and join the
      /// group on it with `sock`. Returns false, with the message of the
      /// step that failed on standard error, if either is refused.
      public: bool OpenPath(Path &_path);

      /// \brief Make `paths` those of _chosen: leave and close the paths no
      /// longer listed, open and join the new ones (a failed one is left
      /// out and tried again at the next check). Needs `mutex`.
      public: void UsePaths(const std::vector<DiscoveryInterface> &_chosen);

      /// \brief With OST_IP unset, ask the system for its interfaces and,
      /// when the choice has changed (an interface came up or went away),
      /// use the new one. Called by each heartbeat turn; takes `mutex`
      /// only once the system has answered.
      public: void RecheckInterfaces();

      /// \brief Whether a datagram of process _pUuid (its entry _heard,
      /// new if _isNew) from _fromAddr, in on the interface of index
      /// _arrivalIndex at _now, came through the process's path (the first
      /// it is heard on). A process whose path has been silent for longer
      /// than the silence interval is moved to this one: its endpoints
      /// leave both tables and both disconnection callbacks are added to
      /// _due, as for "BYE". Needs `mutex`.
      public: bool ThroughItsPath(const std::string &_pUuid, Heard &_heard,
        bool _isNew, const std::string &_fromAddr, unsigned int _arrivalIndex,
        Clock::time_point _now, std::vector<PendingCall> &_due);

      /// \brief The interfaces of `paths`. Needs `mutex`.
      public: std::vector<DiscoveryInterface> Interfaces() const;

      /// \brief Write settings, tables and activity to standard output.
      /// Takes `mutex` while it reads.
      public: void PrintState() const;

      /// \brief Call each pending callback in order. Must be called without
      /// `mutex`.
      public: static void Fire(const std::vector<PendingCall> &_calls);

      /// \brief Wait until _deadline or a stop request, whichever comes
      /// first. Returns true if a stop was requested. Takes `exitMutex`.
      public: bool WaitForExit(Clock::time_point _deadline);

      /// \brief Read `exit` under `exitMutex`.
      public: bool ExitRequested();

      /// IPv4 multicast group of all discovery traffic. Construction only.
      public: std::string multicastGroup = "224.0.0.7";

      /// This host's address text: OST_IP, or the address of the first
      /// interface chosen at construction, which the process's own
      /// endpoints are written with. Construction only.
      public: std::string hostAddr;

      /// OST_IP as it was at construction (empty when unset): then one
      /// interface, that address, as always; otherwise every interface
      /// ChooseInterfaces picks, checked again at each heartbeat.
      /// Construction only.
      public: std::string ostIp;

      /// The ways out and in, in the order chosen; guarded by `mutex`
      /// (changed only by UsePaths).
      public: std::vector<Path> paths;

      /// The interfaces of `paths`, in the same order; guarded by `mutex`.
      public: std::vector<DiscoveryInterface> pathInterfaces;

      /// The interfaces UsePaths was last given (some may have refused
      /// their path); guarded by `mutex`.
      public: std::vector<DiscoveryInterface> chosenInterfaces;

      /// This process's UUID text. Construction only.
      public: std::string processUuid;

      /// Intervals in milliseconds; guarded by `mutex`.
      public: unsigned int silenceInterval = 3000;
      public: unsigned int activityInterval = 100;
      public: unsigned int retransInterval = 1000;
      public: unsigned int heartbeatInterval = 1000;

      /// The four callbacks; guarded by `mutex`.
      public: DiscoveryCallback connectionCb;
      public: DiscoveryCallback disconnectionCb;
      public: DiscoveryCallback srvConnectionCb;
      public: DiscoveryCallback srvDisconnectionCb;

      /// Told of processes dropped as silent and heard from again; guarded
      /// by `mutex`.
      public: Discovery::SilenceCallback silenceCb;

      /// Processes dropped as silent and not heard from since; at most
      /// SilentMemory of them are remembered. Guarded by `mutex`.
      public: static constexpr size_t SilentMemory = SilentPeerMemory;

      /// Processes dropped as silent in one pass from which on the freed
      /// memory is given back to the system.
      public: static constexpr size_t ReleaseAfterExpired = 1024;
      public: SilentPeers silent{SilentMemory};

      /// Every known topic and service endpoint, own and remote; guarded
      /// by `mutex`.
      public: TopicStorage topicInfo;
      public: TopicStorage serviceInfo;

      /// When each other process was last heard from, and through which
      /// path; guarded by `mutex`.
      public: ProcessActivity activity;

      /// Set by the destructor, under `mutex`, just before it sends "BYE":
      /// from then on no heartbeat turn and no answer to an ask goes out,
      /// so nothing of this process follows its farewell on the wire.
      public: bool leaving = false;

      /// Diagnostics on standard output. Construction only.
      public: bool verbose = false;

      /// The UDP socket that receives (bound to port 11319 on every
      /// address). Construction only (closed by the destructor after the
      /// threads are joined); joins and leaves under `mutex`.
      public: platform::UdpSocket sock;

      /// Destination of every datagram; unset while Inert. Construction
      /// only.
      public: platform::UdpDestination multicastAddr;

      /// The relays of OST_RELAY: every datagram multicast goes to each of
      /// them too (but those that must stay on this host), and what they
      /// send back is handled as if heard on the group. Not Active() when
      /// none is named. Construction only (closed with `sock`).
      public: RelayLink relay;

      /// Guards the tables, `activity`, the callbacks, the intervals and
      /// `leaving`. Never held while a callback runs, nor together with
      /// `exitMutex`.
      public: mutable std::mutex mutex;

      /// The three threads; not joinable while Inert.
      public: std::thread receptionThread;
      public: std::thread heartbeatThread;
      public: std::thread activityThread;

      /// Guards `exit` alone; `exitCv` waits on it.
      public: std::mutex exitMutex;

      /// Woken when `exit` is set, so the pauses of the loops end at once.
      public: std::condition_variable exitCv;

      /// Asks the three loops to end; guarded by `exitMutex`.
      public: bool exit = false;

      /// Receive buffer, reused for every datagram; reception thread only.
      public: std::vector<char> recvBuffer;

      /// Seals what is sent and opens what is received (secure mode), or
      /// counts the sealed datagrams it cannot read. Open: reception thread
      /// only; Seal: any thread.
      public: DatagramSeal seal;
    };
  }
}
#endif
