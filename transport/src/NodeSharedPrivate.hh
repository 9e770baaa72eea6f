// What the three sources of NodeShared (start-up and reception, topics,
// services) and Node share beyond the public class: the named pauses and
// lingers, the endpoint check, and the guard around user handlers.
#ifndef OSTRAND_TRANSPORT_NODESHAREDPRIVATE_HH_
#define OSTRAND_TRANSPORT_NODESHAREDPRIVATE_HH_

#include <chrono>
#include <exception>
#include <iostream>
#include <string>

namespace ostrand
{
  namespace transport
  {
    /// ZeroMQ context of the shared node: I/O threads and most sockets.
    constexpr int ContextIoThreads = 1;
    constexpr int ContextMaxSockets = 1024;

    /// Size of the buffer a bound endpoint is read back into.
    constexpr size_t EndpointBufferSize = 1024;

    /// Pause after connecting requestSocket to a new responder, and after
    /// connecting serviceSocket back to a new requester: the peer's identity
    /// becomes routable only once the connection is made.
    constexpr std::chrono::milliseconds ResponderConnectPause{300};
    constexpr std::chrono::milliseconds RequesterConnectPause{100};

    /// Pause after connecting a control socket to a new publisher, and the
    /// time its queued control messages may linger when it is closed.
    constexpr std::chrono::milliseconds ControlConnectPause{300};
    constexpr int ControlLingerMs = 300;

    /// Linger of the short-lived control socket of an unsubscription.
    constexpr int UnsubscribeLingerMs = 200;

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
