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
    /// \brief Process-wide shared node. Fields are used directly by Node,
    /// always with `mutex` held. Reception handlers and discovery callbacks
    /// take `mutex` themselves; Publish and SendPendingRequests need the
    /// caller to hold it.
    class NodeShared
    {
      /// \brief The process's shared node, made on the first call (which
      /// starts the transport). Thread-safe.
      public: static NodeShared *Instance();

      /// \brief Start the transport: discovery, sockets, reception thread,
      /// discovery callbacks. A ZeroMQ error writes "NodeShared() Error: "
      /// and the error text to stderr and leaves the instance unusable
      /// (Usable() false; no thread, no callbacks). Use Instance(): a process
      /// normally has one.
      public: NodeShared();

      /// \brief Stop the reception thread, destroy discovery, close the
      /// sockets, then the context.
      public: virtual ~NodeShared();

      public: NodeShared(const NodeShared &) = delete;
      public: NodeShared &operator=(const NodeShared &) = delete;

      /// \brief False if start-up failed.
      public: bool Usable() const { return this->usable; }

      /// \brief The start-up error text (empty when Usable()).
      public: std::string StartupError() const { return this->startupError; }

      /// \brief Send a data message (topic, dataEndpoint, data) on
      /// publisherSocket. Needs `mutex`.
      /// \return True if all three frames were handed to ZeroMQ.
      public: bool Publish(const std::string &_topic, const std::string &_data);

      /// \brief Send every unsent pending request of _topic to the first
      /// known responder. Needs `mutex`.
      /// \return False if discovery knows no responder address of _topic
      /// (nothing is sent then).
      public: bool SendPendingRequests(const std::string &_topic);

      /// \brief Connect requestSocket to a responder's service endpoint
      /// unless serviceConnections has it; pauses 300 ms after a new
      /// connection. Needs `mutex`.
      /// \return False if ZeroMQ refused the endpoint (one line on stderr).
      public: bool ConnectToResponder(const std::string &_addr);

      /// \brief Reception handlers: read one message from their socket;
      /// take `mutex`. Never block (a missing frame ends them).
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

      /// \brief Number of data messages and of service requests read from
      /// their sockets, dropped ones included. Needs `mutex`.
      public: uint64_t dataMessagesReceived = 0;
      public: uint64_t requestsReceived = 0;

      /// \brief Number of data messages sent by Publish. Needs `mutex`.
      public: uint64_t dataMessagesSent = 0;

      /// \brief RecvSrvResponse with `mutex` held: completes the matching
      /// request, its wake-up held back; returns it (null if none).
      private: std::shared_ptr<IReqHandler> RecvSrvResponseLocked();

      /// \brief The reception thread: poll the four receiving sockets,
      /// serve each readable one once, until exitRequested.
      private: void ReceptionLoop();

      public: bool verbose = false;
      public: std::string dataEndpoint;
      public: std::string controlEndpoint;
      public: std::string responseEndpoint;
      public: std::string serviceEndpoint;
      public: std::string hostAddress;
      public: std::unique_ptr<Discovery> discovery;
      public: zmq::context_t context;
      public: zmq::socket_t publisherSocket;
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

      /// Remote publishers that subscriberSocket is connected for.
      public: TopicStorage publisherConnections;
      /// Endpoints that requestSocket or serviceSocket has connected to.
      public: std::vector<std::string> serviceConnections;
      /// Remote nodes that subscribe to one of this process's topics.
      public: TopicStorage remoteSubscriptions;
      public: HandlerStorage<ISubscriptionHandler> subscriptionHandlers;
      public: HandlerStorage<IRepHandler> replyHandlers;
      public: HandlerStorage<IReqHandler> requestHandlers;

      private: bool usable = false;
      private: std::string startupError;
    };

    /// \brief True for an endpoint text that begins with "tcp://". Endpoints
    /// learnt from the network are connected to only then.
    bool IsTcpEndpoint(const std::string &_endpoint);
  }
}
#endif
