/*
 * Sets ZeroMQ options in two steps: identity handover by socket type, then heartbeat and connect
 * limits by role.
 */
#include "ConnectionLiveness.hh"

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    void KeepConnectionsLive(zmq::socket_t &_socket, const Connects _connects)
    {
      // Other socket types reject this option, and the set would throw; listening ROUTERs need it
      // too, so it precedes the return.
      if (_socket.get(zmq::sockopt::type) == ZMQ_ROUTER)
        _socket.set(zmq::sockopt::router_handover, 1);
      if (_connects == Connects::No)
        return;
      _socket.set(zmq::sockopt::heartbeat_ivl, kHeartbeatIntervalMs);
      _socket.set(zmq::sockopt::heartbeat_timeout, kHeartbeatTimeoutMs);
      _socket.set(zmq::sockopt::heartbeat_ttl, kHeartbeatTimeoutMs);
      _socket.set(zmq::sockopt::connect_timeout, kConnectTimeoutMs);
    }
  }
}
