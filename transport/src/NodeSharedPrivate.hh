// What the three sources of NodeShared (start-up and reception, topics,
// services) and Node share beyond the public class: the named times and
// lingers, the service-call state, the endpoint check, and the guard around
// user handlers.
#ifndef OSTRAND_TRANSPORT_NODESHAREDPRIVATE_HH_
#define OSTRAND_TRANSPORT_NODESHAREDPRIVATE_HH_

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NodeWire.hh"
#include "ostrand/transport/Handler.hh"
#include "ostrand/transport/TransportTypes.hh"

namespace ostrand
{
  namespace transport
  {
    /// ZeroMQ context of the shared node: I/O threads and most sockets.
    constexpr int ContextIoThreads = 1;
    constexpr int ContextMaxSockets = 1024;

    /// Size of the buffer a bound endpoint is read back into.
    constexpr size_t EndpointBufferSize = 1024;

    /// A responder whose endpoint has not become routable (or has stopped
    /// being so) this long after the first send to it failed is passed over
    /// for the next one in order, for as long as it keeps refusing.
    constexpr std::chrono::milliseconds ResponderPassOver{50};

    /// Back-off of a caller whose request waits for its responder to become
    /// routable: the first retry after the shortest, doubling up to the
    /// longest; always bounded by the call's own deadline.
    constexpr std::chrono::microseconds RequestRetryFirst{100};
    constexpr std::chrono::microseconds RequestRetryMost{5000};

    /// How long a reply is kept for a requester that is not routable yet,
    /// and the poll time-out of the reception loop while one is kept.
    constexpr std::chrono::milliseconds ReplyRetryTime{1000};
    constexpr int ReplyRetryPollMs = 1;

    /// A reception cycle that starts this much later than its poll should
    /// have returned means the process was stopped (ms). Well above any
    /// scheduling delay, below any sensible silence interval of a peer
    /// (3000 ms by default): a peer may have given the process up.
    constexpr int StoppedLimitMs = 1000;

    /// Linger of the short-lived control socket to a new publisher: its
    /// queued control messages leave as soon as the connection is up, and a
    /// dead publisher holds nothing up for longer than this.
    constexpr int ControlLingerMs = 1000;

    /// Most data messages the reception loop reads in one cycle before it
    /// serves the other sockets.
    constexpr size_t DataBatch = 64;

    /// Linger of the short-lived control socket of an unsubscription.
    constexpr int UnsubscribeLingerMs = 200;

    /// Most reply sockets a process keeps: callers beyond this many at once
    /// have their replies handed over by the reception thread.
    constexpr size_t MaxReplySockets = 8;

    /// \brief A socket on which one calling thread at a time receives its
    /// own reply: a ROUTER with an identity and an endpoint of its own, made
    /// on first need and kept until the process ends, so a responder sees
    /// the same few requester endpoints for the whole life of the process.
    struct ReplySocket
    {
      /// \brief Bind a new socket on _hostAddress. Throws zmq::error_t.
      ReplySocket(zmq::context_t &_context, const std::string &_hostAddress);

      zmq::socket_t socket;
      /// Sent in every request it waits on, as the requester's response
      /// endpoint and identity.
      std::string endpoint;
      std::string identity;
      /// The pending request whose reply it waits for; null while free.
      /// Guarded by NodeShared::mutex; the socket itself is used only by the
      /// thread that took it.
      const IReqHandler *user = nullptr;
    };

    /// \brief The service-call state of a NodeShared beyond its public
    /// tables. Guarded by NodeShared::mutex.
    struct ServiceState
    {
      /// Readiness of one responder endpoint requestSocket is connected to.
      struct Responder
      {
        /// Whether the last send to it failed as not routable.
        bool refusing = false;
        /// When the sends to it began to fail (valid while refusing).
        std::chrono::steady_clock::time_point since;
      };

      /// A reply whose requester was not routable when it was made.
      struct Reply
      {
        wire::ResponseMessage message;
        /// The requester's response endpoint, for the drop message.
        std::string sender;
        /// Dropped when not sent by then.
        std::chrono::steady_clock::time_point deadline;
      };

      /// By service endpoint.
      std::map<std::string, Responder> responders;
      /// Oldest first.
      std::deque<Reply> replies;

      /// One responder of a service, in the order requests try them.
      struct Choice
      {
        /// Its service endpoint.
        std::string addr;
        /// Its socket's identity.
        std::string ctrl;
      };

      /// The responders of one service as discovery listed them.
      struct Choices
      {
        /// In the order requests try them.
        std::vector<Choice> order;
        /// Discovery's list itself, for the duplicate-responder warning.
        ProcessAddresses addresses;
        /// Whether a request has been sent with them (and the warning
        /// given where due).
        bool used = false;
      };

      /// The responders of each service called, as discovery listed them
      /// when a request last needed them; forgotten whenever discovery
      /// reports a responder or a process come or gone, so a call makes no
      /// copy of discovery's tables in steady state.
      std::map<std::string, Choices, std::less<>> choices;

      /// The bytes of the request being sent, reused from call to call.
      std::string requestBytes;

      /// Made on first need, lowest free first; never closed before the
      /// node ends.
      std::array<std::unique_ptr<ReplySocket>, MaxReplySockets> replySockets;
    };

    /// Largest incoming message (all frames of it together) that a socket of
    /// the shared node takes, unless OST_MAX_MESSAGE_BYTES says otherwise:
    /// far above any message of this system, far below what would exhaust
    /// memory. ZeroMQ drops a connection that announces a larger one.
    constexpr int64_t DefaultMaxMessageBytes = 64 * 1024 * 1024;

    /// \brief The largest incoming message: OST_MAX_MESSAGE_BYTES when it
    /// is a whole positive decimal number of bytes, DefaultMaxMessageBytes
    /// otherwise. _valid tells whether the variable, if set, was used.
    int64_t MaxMessageBytes(bool &_valid);

    /// \brief True for an endpoint text that begins with "tcp://" and has
    /// more after it. Endpoints learnt from the network are connected to only
    /// then.
    bool IsTcpEndpoint(const std::string &_endpoint);

    /// \brief Write "NodeShared::<_op>() error: endpoint [<_endpoint>] is
    /// not a tcp:// endpoint; not connected" to stderr.
    void ReportNotTcp(const char *_op, const std::string &_endpoint);

    /// \brief Run user code of a handler so that nothing it throws ends the
    /// reception or discovery thread: a throw is written to stderr as
    /// "NodeShared::<_op>() error: handler of [<_topic>] threw...".
    template<typename F>
    void Guarded(const char *_op, const std::string &_topic, F &&_f)
    {
      try
      {
        _f();
      }
      catch (const std::exception &_e)
      {
        std::cerr << "NodeShared::" << _op << "() error: handler of ["
                  << _topic << "] threw: " << _e.what() << std::endl;
      }
      catch (...)
      {
        std::cerr << "NodeShared::" << _op << "() error: handler of ["
                  << _topic << "] threw" << std::endl;
      }
    }
  }
}
#endif
