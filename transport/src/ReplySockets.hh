// The pool of reply sockets of one shared node: a caller that holds one
// receives its own reply on it, without the reception thread.
#ifndef OSTRAND_TRANSPORT_REPLYSOCKETS_HH_
#define OSTRAND_TRANSPORT_REPLYSOCKETS_HH_

#include <zmq.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ostrand/transport/Handler.hh"

namespace ostrand
{
  namespace transport
  {
    /// Most reply sockets a process keeps: callers beyond this many at once
    /// have their replies handed over by the reception thread.
    constexpr size_t MaxReplySockets = 8;

    /// \brief A socket on which one calling thread at a time receives its
    /// own reply: a ROUTER with an identity and an endpoint of its own, made
    /// on first need and kept until the process ends, so a responder sees
    /// the same few requester endpoints for the whole life of the process.
    struct ReplySocket
    {
      /// \brief Bind a new socket on _bindHost; its endpoint is written
      /// with _hostAddress. Throws zmq::error_t.
      ReplySocket(zmq::context_t &_context, const std::string &_bindHost,
        const std::string &_hostAddress);

      /// Used only by the thread that holds it.
      zmq::socket_t socket;
      /// Sent in every request it waits on, as the requester's response
      /// endpoint and identity.
      std::string endpoint;
      std::string identity;
      /// The pending request whose reply it waits for; null while free.
      const IReqHandler *user = nullptr;
    };

    /// \brief The reply sockets of one shared node, lowest free first. Not
    /// thread-safe: every call is made with NodeShared::mutex held.
    class ReplySockets
    {
      /// \brief A pool that binds its sockets on _bindHost and writes their
      /// endpoints with _hostAddress (NodeShared's bindHost and
      /// hostAddress), in _context (which must outlive it); _verbose prints
      /// each new endpoint.
      public: ReplySockets(zmq::context_t &_context,
        const std::string &_bindHost, const std::string &_hostAddress,
        bool _verbose);

      /// \brief Give the pending request _handler a reply socket of its own:
      /// the lowest free one, made when none is free and fewer than
      /// MaxReplySockets exist.
      /// \return The socket, held until Release; null when all are taken
      /// (or a new one could not be bound, one line on stderr): the reply
      /// then comes on the shared response socket.
      public: ReplySocket *Take(const IReqHandler &_handler);

      /// \brief Free _socket (taken by Take).
      public: void Release(ReplySocket &_socket);

      /// \brief Free the socket _handler holds, if any.
      public: void Release(const IReqHandler &_handler);

      /// \brief The socket _handler holds, or null. For requests sent on
      /// behalf of another caller (a responder that became known sends
      /// every pending request of its service); a call knows its own.
      public: const ReplySocket *HeldBy(const IReqHandler &_handler) const;

      /// \brief The endpoints of the sockets made so far, in pool order.
      public: std::vector<std::string> Endpoints() const;

      private: zmq::context_t &context;
      private: const std::string bindHost;
      private: const std::string hostAddress;
      private: const bool verbose;
      /// Made on first need; never closed before the node ends.
      private: std::array<std::unique_ptr<ReplySocket>, MaxReplySockets>
        sockets;
    };
  }
}
#endif
