// The transport's side of the real-time setting (Realtime.hh): the ZeroMQ
// context whose I/O threads get it.
#ifndef OSTRAND_TRANSPORT_SRC_REALTIME_HH_
#define OSTRAND_TRANSPORT_SRC_REALTIME_HH_

#include <zmq.hpp>

#include "ostrand/transport/Realtime.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief A ZeroMQ context of _ioThreads I/O threads and _maxSockets
    /// sockets whose threads (made with its first socket) run real-time
    /// at RealtimePriority(), or an ordinary context when that is 0.
    /// Throws zmq::error_t as the context's constructor does.
    zmq::context_t RealtimeContext(int _ioThreads, int _maxSockets);
  }
}
#endif
