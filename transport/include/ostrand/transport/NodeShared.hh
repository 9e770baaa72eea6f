// The one transport object of a process: ZeroMQ context and sockets,
// discovery, handler tables, remote-peer tables and the reception thread.
#ifndef OSTRAND_TRANSPORT_NODESHARED_HH_
#define OSTRAND_TRANSPORT_NODESHARED_HH_

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ostrand/transport/Discovery.hh"
#include "ostrand/transport/Handler.hh"
#include "ostrand/transport/HandlerStorage.hh"
#include "ostrand/transport/Responders.hh"
#include "ostrand/transport/TopicStorage.hh"
#include "ostrand/transport/TransportTypes.hh"
#include "ostrand/transport/Uuid.hh"

#include "ostrand/transport/Export.hh"

namespace ostrand
{
  namespace transport
  {
    class NodeSharedFactory;
    class ControlConnections;
    class HeldMessages;
    class Requester;
    class ServiceCall;
    class SilentPeers;
    class UnheardSubscriptions;
    class ZapHandler;
    struct ServiceState;
    namespace wire
    {
      class ResponseMessage;
    }

    /// \brief Process-wide shared node. Its own code is in NodeShared.cc
    /// (start-up, shutdown, the reception loop), NodeSharedTopics.cc
    /// (publication, data and control messages, topic connections, peers
    /// given up as silent) and NodeSharedServices.cc (the responder's side
    /// of service calls, responder connections). The parts it is built of
    /// have rooms of their own: the requester's side of a call
    /// (ServiceCall.hh), the reply sockets (ReplySockets.hh), the silence of
    /// peers (PeerLiveness.hh), the reception loop's timers
    /// (ReceptionTimers.hh) and the message layouts (NodeWire.hh).
    ///
    /// The public fields are those a Node uses; the state this system adds
    /// beyond them is private and reached through the methods below.
    ///
    /// Locking: `mutex` guards every socket, table, endpoint list and
    /// counter below (each field says so). Node uses the public fields
    /// directly, always with `mutex` held. Reception handlers and discovery
    /// callbacks take `mutex` themselves; Publish and SendPendingRequests
    /// need the caller to hold it. Lock order: `mutex`, then discovery's own
    /// lock.
    class OST_TRANSPORT_API NodeShared
    {
      /// \brief The process's shared node, made on the first call (which
      /// starts the transport). Thread-safe. The only way for a program to
      /// reach a shared node. It is never destroyed: at process exit its
      /// reception thread ends and its discovery says "BYE", while threads
      /// still inside node operations go on using it safely.
      public: static NodeShared *Instance();

      /// \brief Stop the reception thread, destroy discovery, close the
      /// sockets, then the context. Blocks until the reception thread has
      /// left (at most one poll period).
      public: virtual ~NodeShared();

      public: NodeShared(const NodeShared &) = delete;
      public: NodeShared &operator=(const NodeShared &) = delete;

      /// \brief False if start-up failed. Needs no lock (set once, before
      /// any other thread sees the object).
      public: bool Usable() const { return this->usable; }

      /// \brief The start-up error text (empty when Usable()). Needs no
      /// lock.
      public: std::string StartupError() const { return this->startupError; }

      /// \brief Send a data message (topic, dataEndpoint, data) on
      /// publisherSocket and count it in dataMessagesSent. Never blocks: a
      /// message the socket cannot queue (a PUB socket drops rather than
      /// waits for a slow subscriber) is dropped by ZeroMQ and still counts
      /// as sent. While no subscription that takes _topic has reached
      /// publisherSocket (its remote subscribers are all reconnecting,
      /// after a cut say, or not connected yet), the message is held
      /// instead, up to HeldPerTopic messages of the topic and HeldBytes
      /// in all (the oldest go first), and sent, before anything newer of
      /// the topic, as soon as such a subscription arrives; it is dropped
      /// when the topic has no remote subscriber any more. Needs `mutex`.
      /// \return False, with "NodeShared::Publish() Error: " and the error on
      /// stderr, only when ZeroMQ raised an error; true otherwise.
      public: bool Publish(const std::string &_topic, const std::string &_data);

      /// \brief Publish with the data already in a ZeroMQ message, which the
      /// socket takes over: its bytes are not copied again on the way out.
      /// Counts, reports and never blocks as the other Publish. Needs
      /// `mutex`. _data is left empty.
      public: bool Publish(const std::string &_topic, zmq::message_t &&_data);

      /// \brief The one service-call path: send every unsent pending
      /// request of _topic to its responder. The responders are taken in
      /// order (smallest process UUID first, each process's first tcp://
      /// address record); requestSocket is connected to one only when a
      /// request is about to go to it. A responder that is not routable yet
      /// keeps the request pending (the caller retries, ServiceCall), unless
      /// it has refused for longer than ResponderPassOver since its first
      /// refusal: then the next one in order is tried. A routable responder
      /// is never passed over. A request whose caller holds a reply socket
      /// names that socket as its reply endpoint. Calls and the service
      /// connection callback call only this (Requester::SendPending). Never
      /// blocks or pauses. Needs `mutex`.
      /// \return False if discovery knows no responder address of _topic
      /// (nothing is sent then).
      public: bool SendPendingRequests(const std::string &_topic);

      /// \brief Have the reception loop poll serviceSocket from now on (a
      /// local responder exists) or responseSocket (a reply comes through
      /// the reception thread). Until then it polls neither. Needs `mutex`.
      public: void PollServiceSocket();
      public: void PollResponseSocket();

      /// \brief Whether the calling thread is the reception thread (which
      /// runs remote subscriber and responder callbacks). Needs no lock.
      public: bool OnReceptionThread() const
      {
        return std::this_thread::get_id() == this->receptionThreadId;
      }

      /// \brief Reception handlers: read one message from their socket;
      /// take `mutex`. Never wait for a message (none waiting ends them).
      public: void RecvDataUpdate();

      /// \brief Read up to _max data messages from subscriberSocket and
      /// deliver each, under one hold of `mutex` (which it takes); stops
      /// early when none is waiting. Returns how many it read.
      public: size_t RecvDataBatch(size_t _max);
      public: void RecvControlUpdate();
      public: void RecvSrvRequest();
      public: void RecvSrvResponse();

      /// \brief Discovery callbacks; take `mutex`.
      public: void OnConnection(const std::string &_topic,
        const std::string &_addr, const std::string &_ctrl,
        const std::string &_pUuid, const std::string &_nUuid,
        const Scope &_scope);
      public: void OnDisconnection(const std::string &_topic,
        const std::string &_addr, const std::string &_ctrl,
        const std::string &_pUuid, const std::string &_nUuid,
        const Scope &_scope);
      public: void OnSrvConnection(const std::string &_topic,
        const std::string &_addr, const std::string &_ctrl,
        const std::string &_pUuid, const std::string &_nUuid,
        const Scope &_scope);
      public: void OnSrvDisconnection(const std::string &_topic,
        const std::string &_addr, const std::string &_ctrl,
        const std::string &_pUuid, const std::string &_nUuid,
        const Scope &_scope);

      /// \brief Discovery's silence callback. _silent true: the process
      /// _pUuid has been given up as silent (stopped, paused, cut off, or
      /// gone without "BYE"); its subscriptions and publisher connections
      /// are kept for SilentPeerKeep() milliseconds, data keeps flowing to
      /// and from it, and the disconnection callback that follows leaves
      /// them alone. _silent false: it is heard from again (HeardFrom).
      /// Takes `mutex`.
      public: void OnSilence(const std::string &_pUuid, bool _silent);

      /// \brief Remove every process that has been silent for longer than
      /// SilentPeerKeep(), as if it had left: its subscriptions go, and
      /// subscriberSocket is disconnected from each of its data addresses
      /// that no other publisher entry uses. Called by the reception thread
      /// now and then. Takes `mutex`.
      public: void ForgetSilentPeers();

      /// \brief Announce every topic this process subscribes to each
      /// publisher it takes it from ("NEW_CONNECTION"). The reception thread
      /// calls it when this process has itself been stopped for a while (a
      /// debugger, a suspended job, a paused machine): its peers may have
      /// given it up meanwhile and forgotten its subscriptions, and a
      /// repeated announcement changes nothing for the others. Takes
      /// `mutex`.
      public: void AnnounceAllSubscriptions();

      /// \brief How long, in milliseconds, the subscriptions and publisher
      /// connections of a process given up as silent are kept for it coming
      /// back (see OnSilence); DefaultSilentPeerKeepMs unless set. Takes
      /// `mutex`.
      public: unsigned int SilentPeerKeep() const;
      /// 5 minutes: a link that drops out for longer than a minute or two
      /// (a Wi-Fi that roams, a laptop lid closed for a while) still gets
      /// every message published after it is back, without the publisher
      /// and the subscriber having to find each other again.
      public: static constexpr unsigned int DefaultSilentPeerKeepMs = 300000;
      public: void SetSilentPeerKeep(unsigned int _ms);

      /// \brief How many processes are given up as silent and kept for
      /// coming back now. Takes `mutex`.
      public: size_t SilentPeerCount() const;

      /// \brief The last local subscription of the fully qualified _topic
      /// has ended: remove its filter from subscriberSocket (it was added
      /// once, however many publishers brought it), so that no more of its
      /// data arrives from any publisher. Needs `mutex`.
      /// \throws zmq::error_t if ZeroMQ refuses the change.
      public: void RemoveTopicFilter(const std::string &_topic);

      /// \brief Append the fully qualified name (partition included) of
      /// every service that discovery knows to _services. Takes `mutex`.
      public: void ServiceList(std::vector<std::string> &_services) const;

      /// \brief Every responder discovery knows of the fully qualified
      /// service _fqn, by process, into _addresses (cleared first). For the
      /// ost tool. Takes mutex.
      public: void ServiceResponders(const std::string &_fqn,
        ProcessAddresses &_addresses) const;

      /// \brief dataMessagesDropped, read under `mutex` (which it takes).
      public: uint64_t DataMessagesDropped() const;

      /// \brief Data messages held now for subscribers whose subscription
      /// has not reached publisherSocket (see Publish). Takes `mutex`.
      public: size_t HeldMessageCount() const;

      /// \brief Held messages dropped so far: beyond the bounds, or for a
      /// topic whose remote subscribers all left. Takes `mutex`.
      public: uint64_t HeldMessagesDropped() const;

      /// \brief Send what is held for each topic a subscription of which
      /// has reached publisherSocket since, and drop what is held for a
      /// topic without remote subscribers. The reception thread calls it
      /// every HeldRetryMs while anything is held. Takes `mutex`.
      public: void SendHeldMessages();

      /// \brief Whether a remote node subscribes to the fully qualified
      /// topic _fqn (its process known to discovery, or announced so
      /// recently that it may not be heard yet). Takes `mutex`.
      public: bool HasRemoteSubscriber(const std::string &_fqn) const;

      /// \brief How many requester endpoints the service socket is
      /// connected to, to send replies back. Takes `mutex`.
      public: size_t RequesterEndpointCount() const;

      /// \brief This process has withdrawn an advertisement of _fqn: if it
      /// subscribes to _fqn, announce that to the topic's remote publishers
      /// now and once more a little later (a publisher may erase the
      /// subscription on the withdrawal, whose datagram may arrive after the
      /// first announcement). Needs `mutex`.
      public: void AnnounceAfterWithdrawal(const std::string &_fqn);

      /// \brief Queue the control message _code (NewConnection or
      /// EndConnection) of node _nUuid of this process, for topic _topic,
      /// to the publisher control endpoint _ctrl. Every message to one
      /// endpoint goes out on one connection, in the order of the calls.
      /// Needs `mutex`. Throws zmq::error_t if the endpoint is refused.
      public: void SendControl(const std::string &_ctrl,
        const std::string &_topic, const std::string &_nUuid, int _code);

      /// \brief How far the remote subscriptions of the fully qualified
      /// topic _fqn have come. _announced: the remote processes whose nodes
      /// have announced a subscription (control messages, sent once
      /// discovery has told them of the topic). _reached: the subscriptions
      /// to _fqn that have arrived on publisherSocket (its XPUB reports).
      /// A subscriber's announcement may arrive before its subscription; a
      /// message published while it has not arrived is not delivered to it.
      /// Takes `mutex`; never blocks.
      public: void SubscriptionProgress(const std::string &_fqn,
        size_t &_announced, size_t &_reached);

      /// \brief Run _f, which changes subscriberSocket (connect, disconnect,
      /// filters), while the reception thread is not polling that socket:
      /// a ZeroMQ socket must never be used by two threads at once. Wakes
      /// the reception thread, waits for it to leave its poll (it starts no
      /// new one until _f has run), then runs _f; on the reception thread
      /// itself runs _f at once. Blocks for the handling of at most one
      /// message. Needs `mutex`.
      public: template<typename F> void WithSubscriberSocket(F &&_f)
      {
        if (this->receptionThreadId == std::thread::id() ||
            std::this_thread::get_id() == this->receptionThreadId)
        {
          ++this->subscriberSocketUses;
          _f();
          return;
        }
        {
          std::unique_lock<std::mutex> lock(this->pollMutex);
          ++this->socketWaiters;
          if (this->polling)
            this->Wake();
          this->pollChanged.wait(lock, [this] { return !this->polling; });
        }
        // Counted before the reception thread can wait again (it waits for
        // socketWaiters to fall to 0 first).
        ++this->subscriberSocketUses;
        // Leaves the reception thread free to poll again, also if _f throws.
        struct Done
        {
          NodeShared &shared;
          ~Done()
          {
            {
              std::lock_guard<std::mutex> lock(this->shared.pollMutex);
              --this->shared.socketWaiters;
            }
            this->shared.pollChanged.notify_all();
          }
        } done{*this};
        _f();
      }

      /// \brief Number of service requests read from serviceSocket,
      /// dropped ones included. Guarded by `mutex`.
      public: uint64_t requestsReceived = 0;

      /// \brief Number of data messages sent by Publish. Guarded by `mutex`.
      public: uint64_t dataMessagesSent = 0;

      /// \brief Number of data messages read from subscriberSocket, and of
      /// those dropped because no local node subscribes their topic (a topic
      /// whose name only begins with a subscribed one, or one still on its
      /// way when its subscription ended). Such drops are silent: `ost` and
      /// the verbose mode report them. Guarded by `mutex`.
      public: uint64_t dataMessagesReceived = 0;
      public: uint64_t dataMessagesDropped = 0;

      /// \brief Start the transport: discovery, sockets, reception thread,
      /// discovery callbacks. A ZeroMQ error writes "NodeShared() Error: "
      /// and the error text to stderr and leaves the instance unusable
      /// (Usable() false; no thread, no callbacks). Programs get the one
      /// instance through Instance(); NodeSharedFactory (internal) builds
      /// others for test fixtures.
      private: NodeShared();
      private: friend class NodeSharedFactory;

      /// \brief Read and deliver one data message. Needs `mutex`.
      /// \return False if none was waiting (or the read failed).
      private: bool RecvOneData();

      /// The topic of the data message being delivered, kept so that its
      /// storage is reused. Guarded by `mutex`; used by RecvOneData only,
      /// which never runs inside itself.
      private: std::string receivedTopic;

      /// \brief Forget the responders SendPendingRequests chose from, so
      /// that the next request asks discovery again. Takes `mutex`.
      private: void ForgetResponderChoices();

      /// \brief _pUuid is heard from (a datagram, a publisher it
      /// announces): if it was given up as silent it no longer is, and
      /// every topic this process takes from it is announced to it again
      /// ("NEW_CONNECTION"), in case it gave this process up meanwhile.
      /// Needs `mutex`.
      private: void HeardFrom(const std::string &_pUuid);

      /// \brief Disconnect subscriberSocket from the data address _addr. A
      /// disconnect that ZeroMQ refuses (not connected any more) is passed
      /// over. Needs `mutex`.
      private: void DisconnectData(const std::string &_addr);

      /// \brief Everything of process _pUuid goes: its subscriptions to
      /// this process's topics and its publisher entries; subscriberSocket
      /// is disconnected from each of its data addresses that no entry left
      /// uses. Needs `mutex`.
      private: void ForgetProcess(const std::string &_pUuid);

      /// \brief Send "NEW_CONNECTION" for every local subscription handler
      /// of each of _topics to the control endpoint _ctrl, over one
      /// short-lived DEALER socket. Needs `mutex`; does not wait for the
      /// connection. Throws zmq::error_t.
      private: void AnnounceSubscriptions(const std::string &_ctrl,
        const std::vector<std::string> &_topics);

      /// \brief Announce again every topic of _publishers (publisher
      /// entries per topic) that this process still subscribes, one control
      /// socket per control endpoint. Needs `mutex`.
      private: void AnnounceEach(
        const std::map<std::string, std::vector<Address_t>> &_publishers);

      /// \brief RecvSrvResponse with `mutex` held: completes the matching
      /// request, its wake-up held back; returns it (null if none).
      private: std::shared_ptr<IReqHandler> RecvSrvResponseLocked();

      /// \brief A private constructor with the reception loop's poll
      /// time-out in milliseconds (NodeSharedFactory).
      private: explicit NodeShared(int _pollTimeout);

      /// \brief The reception thread: poll the four receiving sockets until
      /// one is readable or the nearest timer is due, serve each readable
      /// one (data in a batch), run the timers that are due (retrying kept
      /// replies, letting silent peers go, announcing again after a stop),
      /// until exitRequested.
      private: void ReceptionLoop();

      /// \brief Ask the reception loop to end and join its thread (if it
      /// runs). Not from the reception thread.
      private: void StopReception();

      /// \brief What the end of the process does to the instance, which is
      /// never destroyed: the reception thread ends and discovery leaves
      /// (its "BYE"); sockets, tables and memory stay for the threads that
      /// may still be inside node operations.
      private: void EndAtExit();

      /// \brief Tend the control connections: announce again to each
      /// publisher whose connection broke and has been made again
      /// (AnnounceAgain), and close those that are idle and whose publisher
      /// gives this process no topic any more. Takes `mutex`.
      private: void TendControlConnections();

      /// \brief Send the publisher control endpoint _ctrl this process's
      /// state again: NEW_CONNECTION for each subscription to a topic taken
      /// from it, END_CONNECTION for each end that may not have reached
      /// it. Needs `mutex`.
      private: void AnnounceAgain(const std::string &_ctrl);

      /// \brief Move the subscriptions of unheard processes that discovery
      /// has heard since into remoteSubscriptions; drop those that waited
      /// too long. Takes `mutex`.
      private: void SortUnheardSubscriptions();

      /// \brief Send a wake-up to the reception thread's poll. Needs
      /// `mutex` or pollMutex (wakeSender is used by one thread at a time).
      private: void Wake();

      /// \brief Send a reply to the requester endpoint _sender, or keep it
      /// when the requester is not routable yet or older replies to it are
      /// still kept. Needs `mutex`.
      private: void SendReply(const std::string &_sender,
        wire::ResponseMessage &&_reply);

      /// \brief Send what is kept for each requester endpoint whose retry
      /// is due, or that is listed in _routable (its handshake has just
      /// succeeded); replies older than ReplyRetryTime are dropped (one
      /// line on stderr each), and endpoints unreachable for too long are
      /// disconnected. Takes `mutex`. Reception thread.
      private: void RetryReplies(const std::vector<std::string> &_routable);

      /// \brief Read the connection events of the service socket and retry
      /// at once the replies of the requesters that became routable. Takes
      /// `mutex`. Reception thread.
      private: void RecvServiceEvents();

      /// \brief Drop every reply kept for _sender, one line on stderr each
      /// saying _why. Needs `mutex`.
      private: void DropKept(const std::string &_sender,
        const std::string &_why);

      /// \brief Publish for the reception loop when the responder's side
      /// next has work (a retry due, a reply or an endpoint to drop). Needs
      /// `mutex`.
      private: void UpdateServiceWorkAt();

      /// \brief Read the subscription reports waiting on publisherSocket
      /// into reachedSubscriptions. Never blocks. Needs `mutex`.
      private: void ReadSubscriptionReports();

      /// \brief Whether publisherSocket would send a message on _topic to
      /// at least one subscriber, as far as its reports tell (a reached
      /// filter is a prefix of _topic); true too when a report could not be
      /// counted, so that nothing is held on a guess. Call right after
      /// ReadSubscriptionReports. Needs `mutex`.
      private: bool SubscriptionReaches(const std::string &_topic) const;

      /// \brief Publish the data frame _data of _topic: held, or sent after
      /// what is held for the topic (see Publish). Needs `mutex`.
      private: bool PublishFrame(const std::string &_topic,
        zmq::message_t &&_data);

      /// \brief Send _data on publisherSocket as a data message of _topic
      /// and count it; false (with one line on stderr) on a ZeroMQ error.
      /// Needs `mutex`.
      private: bool SendData(const std::string &_topic,
        zmq::message_t &&_data);

      /// \brief Send what is held for _topic, oldest first. Needs `mutex`.
      private: void SendHeld(const std::string &_topic);

      /// The fields below up to `mutex` are set at start-up, before any
      /// other thread can reach the object, and only read afterwards;
      /// the sockets among them are used with `mutex` held (the reception
      /// thread polls them without it).
      public: bool verbose = false;
      public: std::string dataEndpoint;
      public: std::string controlEndpoint;
      public: std::string responseEndpoint;
      public: std::string serviceEndpoint;
      public: std::string hostAddress;
      /// The address the bound sockets listen on: hostAddress with OST_IP
      /// set, otherwise every address of the host ("0.0.0.0"), since
      /// discovery then tells the peers of each network this host's
      /// address on theirs. The endpoint fields above are written with
      /// hostAddress either way.
      public: std::string bindHost;
      /// Its own lock guards its tables; calls into it are made with
      /// `mutex` held.
      public: std::unique_ptr<Discovery> discovery;
      public: zmq::context_t context;
      /// Admits only key holders to the CURVE servers of `context` in
      /// secure mode (null without a key). It goes after every socket and
      /// before the context.
      private: std::unique_ptr<ZapHandler> zapHandler;
      /// An XPUB socket: it sends exactly what a PUB socket sends (the
      /// subscribers' side of the wire is the same) and reports every
      /// subscription and unsubscription that reaches it
      /// (ZMQ_XPUB_VERBOSER). The reports are read under `mutex` by
      /// ReadSubscriptionReports; the reception thread never polls it.
      public: zmq::socket_t publisherSocket;
      /// Also changed by other threads than the reception thread, through
      /// WithSubscriberSocket only.
      public: zmq::socket_t subscriberSocket;
      public: zmq::socket_t controlSocket;
      public: zmq::socket_t requestSocket;
      public: zmq::socket_t responseSocket;
      public: Uuid responseIdentity;
      /// responseIdentity as text, made once at start-up: every request
      /// carries it.
      public: std::string responseIdentityText;
      public: Uuid serviceIdentity;
      public: zmq::socket_t serviceSocket;
      /// Wakes the reception thread out of its poll: the sender is used with
      /// `mutex` held, the receiver only by the reception thread.
      private: zmq::socket_t wakeSender;
      private: zmq::socket_t wakeReceiver;
      public: std::string processUuid;
      /// Poll time-out of the reception loop, in milliseconds: bounds how
      /// late a wake-up can be missed, nothing more.
      public: static constexpr int DefaultPollTimeoutMs = 250;
      public: int pollTimeout = DefaultPollTimeoutMs;
      private: std::thread receptionThread;
      /// Set once, before any other thread can reach this object.
      private: std::thread::id receptionThreadId;

      /// Guards every socket, handler table, peer table and endpoint list of
      /// this object, and the counters above. Recursive: node operations
      /// re-enter it from callbacks.
      public: mutable std::recursive_mutex mutex;

      /// Guards polling and socketWaiters, which let another thread change
      /// subscriberSocket between two polls (WithSubscriberSocket). The
      /// reception thread never takes `mutex` while holding it.
      private: std::mutex pollMutex;
      /// Signalled when polling or socketWaiters changes.
      private: std::condition_variable pollChanged;
      /// True while the reception thread is inside its poll.
      private: bool polling = false;
      /// Threads waiting to use subscriberSocket; no poll starts while there
      /// is one.
      private: int socketWaiters = 0;

      /// Uses of subscriberSocket through WithSubscriberSocket, so far: the
      /// reception loop asks ZeroMQ about the socket again after one (a use
      /// may take in the signal of a message that has come).
      private: std::atomic<uint64_t> subscriberSocketUses{0};

      /// Waits of calls made on the reception thread that served the
      /// service socket and its events meanwhile (ServiceCall): the
      /// reception loop asks ZeroMQ about both again after one. Reception
      /// thread only.
      private: uint64_t nestedServing = 0;

      /// Guards exitRequested only; never held together with `mutex`.
      private: std::mutex exitMutex;
      private: bool exitRequested = false;

      /// Remote publishers that subscriberSocket is connected for. Guarded
      /// by `mutex`.
      public: TopicStorage publisherConnections;
      /// Endpoints that requestSocket or serviceSocket has connected to.
      /// Guarded by `mutex`.
      public: std::vector<std::string> serviceConnections;
      /// Remote nodes that subscribe to one of this process's topics.
      /// Guarded by `mutex`.
      public: TopicStorage remoteSubscriptions;
      /// Per subscription filter, the subscriptions that have reached
      /// publisherSocket less those withdrawn (one per subscribing process
      /// and filter). Guarded by `mutex`.
      private: std::map<std::string, long> reachedSubscriptions;
      /// When PublishFrame last read the subscription reports. Guarded by
      /// `mutex`.
      private: std::chrono::steady_clock::time_point reportsReadAt;
      /// False once a subscription report could not be counted (the table
      /// of counts was full): from then on, messages are never held, as
      /// reachedSubscriptions no longer tells who would receive them.
      /// Guarded by `mutex`.
      private: bool countedAllFilters = true;
      /// Data messages held for subscribers whose subscription has not
      /// reached publisherSocket (see Publish). Guarded by `mutex`.
      private: std::unique_ptr<HeldMessages> heldMessages;
      /// Held messages dropped so far (beyond the bounds, or for a topic
      /// whose subscribers left). Guarded by `mutex`.
      private: uint64_t heldMessagesDropped = 0;
      /// Whether heldMessages is not empty: set with `mutex` held, read by
      /// the reception loop without it, to arm its retry.
      private: std::atomic<bool> holding{false};
      /// Topics whose filter is set on subscriberSocket, each set once.
      /// Guarded by `mutex`.
      private: std::unordered_set<std::string> topicFilters;
      /// Processes given up as silent by discovery and not heard from since.
      /// Guarded by `mutex`.
      private: std::unique_ptr<SilentPeers> silentPeers;
      /// Subscriptions announced by processes discovery has not heard yet,
      /// waiting for a bounded time. Guarded by `mutex`.
      private: std::unique_ptr<UnheardSubscriptions> unheardSubscriptions;
      /// How long their subscriptions and connections are kept (ms).
      /// Guarded by `mutex`.
      private: unsigned int silentPeerKeep = DefaultSilentPeerKeepMs;
      /// Local subscriptions, responders and pending requests. Guarded by
      /// `mutex`.
      public: HandlerStorage<ISubscriptionHandler> subscriptionHandlers;
      public: HandlerStorage<IRepHandler> replyHandlers;
      public: HandlerStorage<IReqHandler> requestHandlers;
      /// The requester's side of service calls: responder choices and
      /// readiness, reply sockets (made once the host address is known;
      /// null if the start-up failed). Guarded by `mutex`.
      private: std::unique_ptr<Requester> requester;
      private: friend class ServiceCall;

      /// Replies waiting for their requester. Guarded by `mutex`.
      private: std::unique_ptr<ServiceState> services;
      /// When RetryReplies next has work, as a count of steady clock ticks
      /// (NoServiceWork: none); read by the reception loop without
      /// `mutex`, to arm its timer.
      private: static constexpr int64_t NoServiceWork = INT64_MAX;
      private: std::atomic<int64_t> serviceWorkAt{NoServiceWork};

      /// This process's control connections to remote publishers. Guarded
      /// by `mutex`.
      private: std::unique_ptr<ControlConnections> controlConnections;

      /// Whether the reception loop polls serviceSocket and responseSocket;
      /// set once, with `mutex` held, read by the loop without it.
      /// Set by AnnounceAfterWithdrawal: the reception loop arms its second
      /// announcement.
      private: std::atomic<bool> announceSoon{false};

      /// Whether the reception loop polls subscriberSocket: set, never
      /// cleared, when it is first connected to a publisher (inside
      /// WithSubscriberSocket); read by the loop without `mutex`.
      private: std::atomic<bool> pollData{false};

      private: std::atomic<bool> pollService{false};
      private: std::atomic<bool> pollResponse{false};

      /// Set once at start-up.
      private: bool usable = false;
      private: std::string startupError;
    };
  }
}
#endif
