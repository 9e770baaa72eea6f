// The requester's side of a service call: which responder a request goes
// to, the connection to it, its readiness, the send with pass-over
// (Requester, one per shared node), and one call from start to end
// (ServiceCall: its handler, its reply socket, its outcome). The
// responder's side (answering, keeping and retrying replies, receiving
// replies on the shared response socket) is in NodeSharedServices.cc.
#ifndef OSTRAND_TRANSPORT_SERVICECALL_HH_
#define OSTRAND_TRANSPORT_SERVICECALL_HH_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ReplySockets.hh"
#include "ostrand/transport/Handler.hh"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/Responders.hh"
#include "ostrand/transport/TransportTypes.hh"

namespace ostrand
{
  namespace transport
  {
    class NodeShared;

    /// A responder whose endpoint has not become routable (or has stopped
    /// being so) this long after the first send to it failed is passed over
    /// for the next one in order, for as long as it keeps refusing.
    constexpr std::chrono::milliseconds ResponderPassOver{50};

    /// Back-off of a caller whose request waits for its responder to become
    /// routable: the first retry after the shortest, doubling up to the
    /// longest; always bounded by the call's own deadline.
    constexpr std::chrono::microseconds RequestRetryFirst{100};
    constexpr std::chrono::microseconds RequestRetryMost{5000};

    /// Most calls made by responders on the reception thread that wait for
    /// their replies one inside the other while serving the requests that
    /// come meanwhile; a call deeper than this serves none while it waits.
    constexpr int MaxNestedServing = 4;

    /// \brief The requester's side of the service calls of one shared node:
    /// the responders of each service as discovery listed them, the
    /// readiness of each responder endpoint, the pool of reply sockets and
    /// the one-time warning about a second responder. Not thread-safe: every
    /// call is made with NodeShared::mutex held.
    class Requester
    {
      /// \brief The requester of _shared, whose sockets and tables it uses;
      /// its reply sockets are bound on _shared's host address.
      public: explicit Requester(NodeShared &_shared);

      /// \brief Send every unsent pending request of _topic (in
      /// requestHandlers) to its responder; the body of
      /// NodeShared::SendPendingRequests, whose contract it keeps. A request
      /// goes with the endpoint and identity of the reply socket its caller
      /// holds: _ownSocket for _own (the caller of this pass knows its
      /// socket), the pool's record for any other, the shared response
      /// socket's when it holds none. Never blocks.
      /// \return False if discovery knows no responder address of _topic.
      public: bool SendPending(const std::string &_topic,
        const IReqHandler *_own = nullptr,
        const ReplySocket *_ownSocket = nullptr);

      /// \brief Send the unsent request _handler of _topic, which no table
      /// holds, as SendPending would, with the endpoint and identity of
      /// _replyTo; it is marked sent if it went. Never blocks.
      /// \return False if discovery knows no responder address of _topic.
      public: bool SendOne(const std::string &_topic, IReqHandler &_handler,
        const ReplySocket &_replyTo);

      /// \brief Connect requestSocket to a responder's service endpoint
      /// unless serviceConnections has it. Never blocks: the connection is
      /// made in the background and is used once routable.
      /// \return False if ZeroMQ refused the endpoint (one line on stderr).
      public: bool Connect(const std::string &_addr);

      /// \brief Forget the responders chosen from, so that the next request
      /// asks discovery again: a responder or a process came or went.
      public: void ForgetChoices();

      /// \brief Discovery reported the responder _addr (socket identity
      /// _ctrl, node _nUuid of process _pUuid) of _topic: the choices of
      /// _topic, if known, take it in its place, without asking discovery
      /// for the whole list again; a second process offering the service is
      /// warned about here once a request has used the list.
      public: void ResponderCame(const std::string &_topic,
        const std::string &_addr, const std::string &_ctrl,
        const std::string &_pUuid, const std::string &_nUuid, Scope _scope);

      /// \brief The responder endpoint _addr was withdrawn: its readiness
      /// and the choices go.
      public: void ResponderGone(const std::string &_addr);

      /// \brief The reply sockets of this node.
      public: ReplySockets &Sockets() { return this->replySockets; }

      /// Readiness of one responder endpoint requestSocket is connected to.
      private: struct Readiness
      {
        /// Whether the last send to it failed as not routable.
        bool refusing = false;
        /// When the sends to it began to fail (valid while refusing).
        std::chrono::steady_clock::time_point since;
      };

      /// One responder of a service, in the order requests try them.
      private: struct Choice
      {
        /// Its service endpoint.
        std::string addr;
        /// Its socket's identity.
        std::string ctrl;
        /// Its process, by which the choices are ordered.
        std::string pUuid;
      };

      /// The responders of one service as discovery listed them.
      private: struct Choices
      {
        /// In the order requests try them.
        std::vector<Choice> order;
        /// Discovery's list itself, for the duplicate-responder warning.
        ProcessAddresses addresses;
        /// Whether a request has been sent with them (and the warning
        /// given where due).
        bool used = false;
      };

      /// \brief The choices of _topic, asked of discovery when not known.
      /// Null when discovery knows no responder address.
      private: Choices *ChoicesOf(const std::string &_topic);

      /// \brief Send the unsent request _handler of _topic to the first of
      /// _known that takes it (see SendPending), with the reply endpoint
      /// and identity of _replyTo (null: the shared response socket's),
      /// at _now; marks it sent if it went.
      private: void SendTo(const std::string &_topic, Choices &_known,
        IReqHandler &_handler, const ReplySocket *_replyTo,
        std::chrono::steady_clock::time_point _now);

      private: NodeShared &shared;

      /// By service endpoint.
      private: std::map<std::string, Readiness> readiness;

      /// The responders of each service called, as discovery listed them
      /// when a request last needed them; forgotten whenever discovery
      /// reports a responder or a process come or gone, so a call makes no
      /// copy of discovery's tables in steady state.
      private: std::map<std::string, Choices, std::less<>> choices;

      /// The bytes of the request being sent, reused from call to call.
      private: std::string requestBytes;

      /// Services already warned about for a second responder.
      private: DuplicateResponders duplicateResponders;

      private: ReplySockets replySockets;
    };

    /// \brief Counts, while it lives, one local callback (a responder that
    /// answers in this process, a local subscriber) that this thread runs
    /// inside a node operation, which holds the shared mutex for it.
    class InLocalCallback
    {
      public: InLocalCallback();
      public: ~InLocalCallback();
      public: InLocalCallback(const InLocalCallback &) = delete;
      public: InLocalCallback &operator=(const InLocalCallback &) = delete;

      /// \brief Whether this thread is inside such a callback now.
      public: static bool Any();
    };

    /// \brief One remote service call, from its filing to its outcome: it
    /// holds the pending request (its handler), the reply socket it waits
    /// on, and what it found out on the way (a responder known, the
    /// request sent), from which its outcome is told.
    class ServiceCall
    {
      /// \brief A call of the fully qualified service _fqn (_service as the
      /// caller named it, for messages) with the pending request _handler,
      /// on _shared. _fqn and _service must outlive the call.
      public: ServiceCall(NodeShared &_shared, const std::string &_service,
        const std::string &_fqn, const std::shared_ptr<IReqHandler> &_handler);

      /// \brief Frees the reply socket, if the call took one. Needs
      /// NodeShared::mutex.
      public: ~ServiceCall();

      public: ServiceCall(const ServiceCall &) = delete;
      public: ServiceCall &operator=(const ServiceCall &) = delete;

      /// \brief Send the request of node _nUuid (or ask
      /// discovery for a responder) and wait for its reply: on a reply
      /// socket of its own, read by this thread, while one is free;
      /// otherwise on the shared response socket, handed over by the
      /// reception thread (refused at once where that cannot work). The
      /// request is filed in the table of pending requests for the time of
      /// the call when the reception thread hands its reply over, or when
      /// it could not go at once; a request sent at once on a reply socket
      /// of its own is not. A request that waits for its responder to
      /// become routable is retried
      /// with a short back-off; every wait releases the shared mutex. _lock
      /// holds NodeShared::mutex exactly once. A call that fails is
      /// withdrawn, so it is never sent later. Blocks for at most _timeout
      /// ms.
      /// \return Whether the reply arrived; if not, Failure() tells why.
      public: bool Run(const std::string &_nUuid, unsigned int _timeout,
        std::unique_lock<std::recursive_mutex> &_lock);

      /// \brief Why Run returned false: NotSent, NoReply or NoResponder.
      public: RequestStatus Failure() const { return this->failure; }

      /// \brief False, with one line on stderr naming the cause, when this
      /// thread could not receive a reply handed over by the reception
      /// thread: it is that thread, or it runs a local callback of an outer
      /// node operation (the shared mutex it holds there is what the
      /// reception thread needs for the hand-over).
      private: bool CanWaitForHandOver() const;

      /// \brief Try to send the request (and every other pending one of
      /// the service); notes whether a responder is known.
      private: void TrySend();

      /// \brief File the request under node _nUuid in the table of pending
      /// requests, once.
      private: void File(const std::string &_nUuid);

      /// \brief Receive the reply on the call's own reply socket until
      /// _until, dropping replies of earlier calls that gave up on it. _lock
      /// is released while waiting and held again on return; the reply is
      /// delivered to the handler with it held. On the reception thread (a
      /// responder calling out), the requests that come meanwhile are
      /// served and the kept replies sent, up to MaxNestedServing calls
      /// deep: the process called may be calling this one back. Blocks.
      /// \return Whether the reply arrived.
      private: bool AwaitOwnReply(std::chrono::steady_clock::time_point _until,
        std::unique_lock<std::recursive_mutex> &_lock);

      private: NodeShared &shared;
      private: const std::string &service;
      private: const std::string &fqn;
      private: const std::shared_ptr<IReqHandler> handler;
      /// The reply socket the call holds; null when its reply comes
      /// through the reception thread.
      private: ReplySocket *own = nullptr;
      /// Whether discovery knew a responder at the last try.
      private: bool responderKnown = false;
      /// Whether the request is in NodeShared::requestHandlers.
      private: bool filed = false;
      private: RequestStatus failure = RequestStatus::NoReply;
    };
  }
}
#endif
