// CURVE on the transport's ZeroMQ sockets in secure mode: which role each
// socket takes, the keys it uses, and the authentication handler that
// admits only the holders of the secret.
//
// Every key holder derives the same two key pairs from the secret. Each
// socket is a CURVE server or a CURVE client for all its connections,
// whichever side binds: the sockets that others' sockets connect to or that
// connect to answer them are paired so that every connection has one of
// each. A client must know the server pair's public half to connect at
// all, and the server's handler admits the client pair's public half and
// nothing else: a connection proves that both ends hold the secret.
#ifndef OSTRAND_TRANSPORT_CURVESECURITY_HH_
#define OSTRAND_TRANSPORT_CURVESECURITY_HH_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "SecureKeys.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief The CURVE side a socket takes on every connection it has.
    enum class CurveRole
    {
      /// Publisher data, control and service sockets: they accept the
      /// subscribers, control connections and requests of others, and the
      /// service socket connects on to its callers' reply sockets.
      Server,
      /// Subscriber, request, response and reply sockets and the control
      /// connections: they connect to the servers above, or are connected
      /// to by a service socket.
      Client
    };

    /// \brief Set _socket up for CURVE as _role, before its first bind or
    /// connect, when the process runs in secure mode; nothing otherwise
    /// (the plain wire, unchanged). Throws zmq::error_t as zmq_setsockopt
    /// fails (a ZeroMQ without CURVE).
    void SecureConnections(zmq::socket_t &_socket, CurveRole _role);

    /// \brief The authentication handler of one ZeroMQ context (ZAP,
    /// RFC 27): a thread that answers the context's CURVE servers for every
    /// connection they accept, admitting only the key holders' client key.
    /// Must be started before the context's server sockets bind and live
    /// until they are closed.
    class ZapHandler
    {
      /// \brief Bind the handler in _context and start its thread.
      /// Throws zmq::error_t.
      public: ZapHandler(zmq::context_t &_context, const SecureKeys &_keys);

      /// \brief Stop the thread (woken at once) and close its sockets.
      public: ~ZapHandler();

      public: ZapHandler(const ZapHandler &) = delete;
      public: ZapHandler &operator=(const ZapHandler &) = delete;

      /// \brief Connections refused so far. Thread-safe.
      public: uint64_t Refused() const { return this->refused.load(); }

      /// \brief Body of the thread.
      private: void Run();

      /// The admitted client key.
      private: const DerivedKey admitted;

      /// Answers the requests; the thread only, after construction.
      private: zmq::socket_t handler;

      /// Woken by the destructor; `wakeSender` is the destructor's.
      private: zmq::socket_t wakeReceiver;
      private: zmq::socket_t wakeSender;

      private: std::atomic<uint64_t> refused{0};

      private: std::thread thread;
    };

    /// \brief A ZapHandler for _context in secure mode (it must be started
    /// before _context's server sockets bind), null without a key.
    /// Throws zmq::error_t.
    std::unique_ptr<ZapHandler> StartSecurity(zmq::context_t &_context);
  }
}
#endif
