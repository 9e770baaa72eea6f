// How the transport's sockets notice a connection that makes no progress
// (a cut link, a peer that vanished without closing) and replace it at
// once, instead of waiting for TCP's retransmission back-off, which grows
// to tens of seconds while the link is down and goes on after it heals.
#ifndef OSTRAND_TRANSPORT_CONNECTIONLIVENESS_HH_
#define OSTRAND_TRANSPORT_CONNECTIONLIVENESS_HH_

#include <zmq.hpp>

namespace ostrand
{
  namespace transport
  {
    /// \brief Whether a socket connects to peers itself, or only takes
    /// the connections peers make to it.
    enum class Connects
    {
      No,
      Yes
    };

    /// \brief Interval between two ZMTP PINGs on a connecting socket's
    /// connections, ms.
    constexpr int kHeartbeatIntervalMs = 1000;

    /// \brief Silence after a PING after which a connection is closed and
    /// made again (connecting side), and after which the peer closes it
    /// (the TTL it is told), ms.
    constexpr int kHeartbeatTimeoutMs = 3000;

    /// \brief Time a connection attempt may take before it is abandoned
    /// and tried again, ms: above any round trip a call can succeed over
    /// (the time-out, 1000 ms; a TCP connection takes one round trip),
    /// far below TCP's own SYN back-off, which would leave the attempt
    /// made during a cut waiting for seconds after the heal.
    constexpr int kConnectTimeoutMs = 1000;

    /// \brief Set _socket up before its first bind or connect so that a
    /// stalled connection is replaced within seconds. A connecting socket
    /// (_connects Yes) sends a ZMTP PING every kHeartbeatIntervalMs, closes
    /// a connection that answers nothing within kHeartbeatTimeoutMs and
    /// reconnects, tells the peer to close it after as long without
    /// traffic, and gives up a connection attempt after kConnectTimeoutMs.
    /// A socket that only listens sends no PING (a ZMTP 3.0 peer, which
    /// never answers one, would see its idle connection closed), and
    /// relies on the connecting side and the TTL it sends. A ROUTER hands
    /// a peer's identity over to its new connection when the old one
    /// still stands (ZMQ_ROUTER_HANDOVER): a peer with a fixed identity
    /// that reconnects after a cut is otherwise refused. Throws
    /// zmq::error_t as zmq_setsockopt fails.
    void KeepConnectionsLive(zmq::socket_t &_socket, Connects _connects);
  }
}
#endif
