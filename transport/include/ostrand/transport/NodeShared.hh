// The one transport object of a process: ZeroMQ context and sockets,
// discovery, handler tables, remote-peer tables and the reception thread.
#ifndef OSTRAND_TRANSPORT_NODESHARED_HH_
#define OSTRAND_TRANSPORT_NODESHARED_HH_

#include <zmq.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrand/transport/Discovery.hh"
#include "ostrand/transport/Handler.hh"
#include "ostrand/transport/HandlerStorage.hh"
#include "ostrand/transport/TopicStorage.hh"
#include "ostrand/transport/TransportTypes.hh"
#include "ostrand/transport/Uuid.hh"

namespace ostrand
{
  namespace transport
  {
    class NodeSharedFactory;

    /// \brief Process-wide shared node. Its code lives in three sources, one
    /// per concept: NodeShared.cc (start-up, shutdown, the reception loop),
    /// NodeSharedTopics.cc (publication, data and control messages, topic
    /// connections) and NodeSharedServices.cc (requests, responses,
    /// responder connections); the message layouts are in NodeWire.hh.
    ///
    /// Locking: `mutex` guards every socket, table, endpoint list and
    /// counter below (each field says so). Node uses the fields directly,
    /// always with `mutex` held. Reception handlers and discovery callbacks
    /// take `mutex` themselves; Publish and SendPendingRequests need the
    /// caller to hold it. Lock order: `mutex`, then discovery's own lock.
    class NodeShared
    {
      /// \brief The process's shared node, made on the first call (which
      /// starts the transport). Thread-safe. The only way for a program to
      /// reach a shared node.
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
      /// publisherSocket. Never blocks (a PUB socket drops instead). Needs
      /// `mutex`.
      /// \return True if all three frames were handed to ZeroMQ; false, with
      /// "NodeShared::Publish() Error: " and the error on stderr, otherwise.
      public: bool Publish(const std::string &_topic, const std::string &_data);

      /// \brief The one service-call path: choose the responder of _topic
      /// (smallest process UUID, its first tcp:// address record), make sure
      /// requestSocket is connected to it (ConnectToResponder), and send it
      /// every unsent pending request of _topic. Node::Request and the
      /// service connection callback call only this. _announced, when not
      /// empty, is a tcp:// responder endpoint that discovery has just
      /// announced; it is connected too, chosen or not (connections are
      /// still made when responders are announced). May block for the
      /// connection pauses of ConnectToResponder. Needs `mutex`.
      /// \return False if discovery knows no responder address of _topic
      /// (nothing is sent then).
      public: bool SendPendingRequests(const std::string &_topic,
        const std::string &_announced = std::string());

      /// \brief Connect requestSocket to a responder's service endpoint
      /// unless serviceConnections has it; pauses 300 ms after a new
      /// connection. Needs `mutex`.
      /// \return False if ZeroMQ refused the endpoint (one line on stderr).
      public: bool ConnectToResponder(const std::string &_addr);

      /// \brief Reception handlers: read one message from their socket;
      /// take `mutex`. Never wait for a message (none waiting ends them).
      public: void RecvDataUpdate();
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

      /// \brief Append the fully qualified name (partition included) of
      /// every service that discovery knows to _services. Takes `mutex`.
      public: void ServiceList(std::vector<std::string> &_services) const;

      /// \brief Whether a remote node subscribes to the fully qualified
      /// topic _fqn. Takes `mutex`.
      public: bool HasRemoteSubscriber(const std::string &_fqn) const;

      /// \brief Run _f, which changes subscriberSocket (connect, disconnect,
      /// filters), while the reception thread is not polling that socket:
      /// a ZeroMQ socket must never be used by two threads at once. Wakes
      /// the reception thread and waits for it to leave its poll; on the
      /// reception thread itself runs _f at once. Needs `mutex`.
      public: template<typename F> void WithSubscriberSocket(F &&_f)
      {
        if (this->receptionThreadId == std::thread::id() ||
            std::this_thread::get_id() == this->receptionThreadId)
        {
          _f();
          return;
        }
        try
        {
          this->wakeSender.send(zmq::const_buffer(), zmq::send_flags::dontwait);
        }
        catch (const zmq::error_t &)
        {
          // A wake-up already queued does as well.
        }
        std::lock_guard<std::mutex> lock(this->pollMutex);
        _f();
      }

      /// \brief Number of service requests read from serviceSocket,
      /// dropped ones included. Guarded by `mutex`.
      public: uint64_t requestsReceived = 0;

      /// \brief Number of data messages sent by Publish. Guarded by `mutex`.
      public: uint64_t dataMessagesSent = 0;

      /// \brief Start the transport: discovery, sockets, reception thread,
      /// discovery callbacks. A ZeroMQ error writes "NodeShared() Error: "
      /// and the error text to stderr and leaves the instance unusable
      /// (Usable() false; no thread, no callbacks). Programs get the one
      /// instance through Instance(); NodeSharedFactory (internal) builds
      /// others for test fixtures.
      private: NodeShared();
      private: friend class NodeSharedFactory;

      /// \brief RecvSrvResponse with `mutex` held: completes the matching
      /// request, its wake-up held back; returns it (null if none).
      private: std::shared_ptr<IReqHandler> RecvSrvResponseLocked();

      /// \brief The reception thread: poll the four receiving sockets,
      /// serve each readable one once, until exitRequested.
      private: void ReceptionLoop();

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
      /// Its own lock guards its tables; calls into it are made with
      /// `mutex` held.
      public: std::unique_ptr<Discovery> discovery;
      public: zmq::context_t context;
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
      public: int pollTimeout = 250;
      private: std::thread receptionThread;
      /// Set once, before any other thread can reach this object.
      private: std::thread::id receptionThreadId;

      /// Guards every socket, handler table, peer table and endpoint list of
      /// this object, and the counters above. Recursive: node operations
      /// re-enter it from callbacks.
      public: mutable std::recursive_mutex mutex;

      /// Held by the reception thread while it polls; taken by another
      /// thread to change subscriberSocket (WithSubscriberSocket). The
      /// reception thread never takes `mutex` while holding it.
      private: std::mutex pollMutex;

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
      /// Local subscriptions, responders and pending requests. Guarded by
      /// `mutex`.
      public: HandlerStorage<ISubscriptionHandler> subscriptionHandlers;
      public: HandlerStorage<IRepHandler> replyHandlers;
      public: HandlerStorage<IReqHandler> requestHandlers;

      /// Set once at start-up.
      private: bool usable = false;
      private: std::string startupError;
    };
  }
}
#endif
