// What the sources of NodeShared (start-up and reception, topics,
// services), ServiceCall and Node share beyond the public class: the named
// times and lingers, the responder's kept replies, the endpoint check, and
// the guard around user handlers.
#ifndef OSTRAND_TRANSPORT_NODESHAREDPRIVATE_HH_
#define OSTRAND_TRANSPORT_NODESHAREDPRIVATE_HH_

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

    /// Longest time a peer that connected to a listening socket of the
    /// shared node may take to complete its greeting (ms).
    constexpr int HandshakeIntervalMs = 3000;

    /// High-water mark of what other processes send to the data socket
    /// (their subscriptions) and to the control socket, per connection.
    constexpr int InboundHighWater = 100;

    /// Listen backlog of the control socket: the connections of a crowd of
    /// subscribers that arrive at once.
    constexpr int ControlBacklog = 4096;

    /// Most subscription filters counted by ReadSubscriptionReports; a
    /// filter first seen beyond this is not counted.
    constexpr size_t MaxCountedFilters = 4096;

    /// Size of the buffer a bound endpoint is read back into.
    constexpr size_t EndpointBufferSize = 1024;

    /// How long a reply is kept for a requester that is not routable yet,
    /// and how often the reception loop retries the kept ones (ms).
    constexpr std::chrono::milliseconds ReplyRetryTime{1000};
    constexpr int ReplyRetryPollMs = 1;

    /// Linger of a control connection to a publisher (ControlConnections):
    /// what it still holds when it is closed, or when the shared node ends,
    /// has this long to leave; a dead publisher holds nothing up longer.
    constexpr int ControlLingerMs = 1000;

    /// Most data messages the reception loop reads in one cycle before it
    /// serves the other sockets.
    constexpr size_t DataBatch = 64;

    /// \brief The responder's side of the service calls of a NodeShared
    /// beyond its public tables: replies waiting for their requester.
    /// Guarded by NodeShared::mutex.
    struct ServiceState
    {
      /// A reply whose requester was not routable when it was made.
      struct Reply
      {
        wire::ResponseMessage message;
        /// The requester's response endpoint, for the drop message.
        std::string sender;
        /// Dropped when not sent by then.
        std::chrono::steady_clock::time_point deadline;
      };

      /// Oldest first.
      std::deque<Reply> replies;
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
