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
#include "RequesterEndpoints.hh"
#include "ostrand/transport/Handler.hh"
#include "ostrand/transport/TransportTypes.hh"

namespace ostrand
{
  namespace transport
  {
    /// ZeroMQ context of the shared node: I/O threads and most sockets.
    /// Each publisher this process takes topics from costs three: its
    /// control connection and the two ends of that connection's monitor.
    constexpr int ContextIoThreads = 1;
    constexpr int ContextMaxSockets = 4096;

    /// Longest time a peer that connected to a listening socket of the
    /// shared node may take to complete its greeting (ms).
    constexpr int HandshakeIntervalMs = 3000;

    /// High-water mark of what other processes send to the data socket
    /// (their subscriptions) and to the control socket, per connection.
    constexpr int InboundHighWater = 100;

    /// Largest subscription the data socket takes: the subscribe byte and
    /// the longest fully qualified topic name, rounded up.
    constexpr int64_t MaxSubscriptionBytes = 64 * 1024;

    /// Listen backlog of the control socket: the connections of a crowd of
    /// subscribers that arrive at once.
    constexpr int ControlBacklog = 4096;

    /// Most subscription filters counted by ReadSubscriptionReports; a
    /// filter first seen beyond this is not counted.
    constexpr size_t MaxCountedFilters = 4096;

    /// Size of the buffer a bound endpoint is read back into.
    constexpr size_t EndpointBufferSize = 1024;

    /// How long a reply is kept for a requester that is not routable yet.
    constexpr std::chrono::milliseconds ReplyRetryTime{1000};

    /// Back-off of the retries of a requester's kept replies: the first
    /// after the shortest, doubling up to the longest. A requester whose
    /// handshake succeeds is retried at once, whatever its back-off.
    constexpr std::chrono::milliseconds ReplyRetryFirst{1};
    constexpr std::chrono::milliseconds ReplyRetryMost{128};

    /// Most replies kept for all requesters together; beyond, the oldest
    /// goes.
    constexpr size_t MaxKeptReplies = 1024;

    /// Linger of a control connection to a publisher (ControlConnections):
    /// what it still holds when it is closed, or when the shared node ends,
    /// has this long to leave; a dead publisher holds nothing up longer.
    constexpr int ControlLingerMs = 1000;

    /// How long after withdrawing an advertisement of a topic it takes
    /// from remote publishers this process announces its subscription the
    /// second time (ms): past the withdrawal's datagram.
    constexpr int WithdrawalAnnounceDelayMs = 300;

    /// How often, at most, a publishing process reads the subscription
    /// reports its sends have taken in (SubscriptionProgress reads them
    /// whenever asked).
    constexpr std::chrono::milliseconds SubscriptionReportsInterval{10};

    /// Most data messages the reception loop reads in one cycle before it
    /// serves the other sockets.
    constexpr size_t DataBatch = 64;

    /// Most data messages of one topic held for subscribers whose
    /// subscription has not reached the data socket (NodeShared::Publish):
    /// half of ZeroMQ's default send high-water mark (1000), so that the
    /// connection's queue takes them all at once and still has room for
    /// what is published while its connection drains them.
    constexpr size_t HeldPerTopic = 500;

    /// Most bytes of data held so, all topics together.
    constexpr size_t HeldBytes = 16 * 1024 * 1024;

    /// How often the reception loop looks for the subscriptions that held
    /// messages wait for, while any are held (ms): a late subscriber gets
    /// them this much after its subscription, at most.
    constexpr int HeldRetryMs = 5;

    /// \brief The responder's side of the service calls of a NodeShared
    /// beyond its public tables: the requester endpoints the service socket
    /// is connected to, and the replies waiting for their requester.
    /// Guarded by NodeShared::mutex.
    struct ServiceState
    {
      using Clock = std::chrono::steady_clock;

      /// A reply whose requester was not routable when it was made.
      struct Reply
      {
        wire::ResponseMessage message;
        /// Dropped when not sent by then.
        Clock::time_point deadline;
        /// Order of making, across requesters.
        uint64_t made = 0;
      };

      /// The replies kept for one requester endpoint, oldest first: they
      /// leave in the order they were made.
      struct Kept
      {
        std::deque<Reply> replies;
        /// The next retry.
        Clock::time_point nextTry;
        /// The wait before the retry after it.
        std::chrono::milliseconds wait{ReplyRetryFirst};
      };

      /// By requester endpoint; never an empty Kept.
      std::map<std::string, Kept> kept;
      /// Replies in kept.
      size_t count = 0;
      /// Replies made so far (Reply::made of the next).
      uint64_t made = 0;
      /// Made once the service socket is bound; null if the start-up
      /// failed.
      std::unique_ptr<RequesterEndpoints> endpoints;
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
