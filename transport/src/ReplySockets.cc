/*
 * Lends ROUTER sockets to pending requests from a fixed array of slots. Take fills a slot on first
 * need and marks it with the request's address; either Release clears the mark but leaves the
 * socket bound, so its endpoint and identity serve the next request. HeldBy finds a socket again
 * by the same mark. The marks have no lock of their own, so all these calls depend on the
 * caller's.
 */
#include "ReplySockets.hh"

#include <iostream>

#include "ConnectionLiveness.hh"
#include "CurveSecurity.hh"
#include "DiscoveryInterfaces.hh"
#include "NodeSharedPrivate.hh"
#include "ostrand/transport/Uuid.hh"

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    ReplySocket::ReplySocket(zmq::context_t &_context,
      const std::string &_bindHost, const std::string &_hostAddress)
      : socket(_context, ZMQ_ROUTER), identity(Uuid().Text())
    {
      // With no linger, closing the socket discards unsent messages, so they cannot hold up the
      // end of the context. ZeroMQ applies most options only to later binds, which is why the bind
      // comes last.
      const int zero = 0;
      this->socket.set(zmq::sockopt::linger, zero);
      this->socket.set(zmq::sockopt::routing_id, this->identity);
      // It listens for responders like the response socket, so it refuses
      // what that socket refuses (the start-up warned of a bad setting).
      bool validMax = true;
      this->socket.set(zmq::sockopt::maxmsgsize, MaxMessageBytes(validMax));
      this->socket.set(zmq::sockopt::handshake_ivl, HandshakeIntervalMs);
      KeepConnectionsLive(this->socket, Connects::No);
      // CURVE roles do not depend on which side binds, so a listening socket can be the client.
      SecureConnections(this->socket, CurveRole::Client);
      this->socket.bind("tcp://" + _bindHost + ":*");
      this->endpoint = EndpointWithHost(
        this->socket.get(zmq::sockopt::last_endpoint), _hostAddress);
    }

    //////////////////////////////////////////////////
    ReplySockets::ReplySockets(zmq::context_t &_context,
      const std::string &_bindHost, const std::string &_hostAddress,
      const bool _verbose)
      : context(_context), bindHost(_bindHost), hostAddress(_hostAddress),
        verbose(_verbose)
    {
    }

    //////////////////////////////////////////////////
    ReplySocket *ReplySockets::Take(const IReqHandler &_handler)
    {
      // Slots fill from the front, so an empty one is reached only when all before it are held.
      // With slots 0 and 1 made, a free slot 1 is reused; with both held, slot 2 is made.
      for (auto &own : this->sockets)
      {
        if (!own)
        {
          try
          {
            // If the constructor throws, the slot stays null and a later Take tries it again.
            own.reset(new ReplySocket(this->context, this->bindHost,
              this->hostAddress));
          }
          catch (const zmq::error_t &_e)
          {
            std::cerr << "ReplySockets::Take() error: " << _e.what()
                      << std::endl;
            return nullptr;
          }
          if (this->verbose)
          {
            std::cout << "Bind at: [" << own->endpoint
                      << "] for srv. responses, identity [" << own->identity
                      << "]" << std::endl;
          }
        }
        if (!own->user)
        {
          own->user = &_handler;
          return own.get();
        }
      }
      return nullptr;
    }

    //////////////////////////////////////////////////
    void ReplySockets::Release(ReplySocket &_socket)
    {
      _socket.user = nullptr;
    }

    //////////////////////////////////////////////////
    void ReplySockets::Release(const IReqHandler &_handler)
    {
      for (auto &own : this->sockets)
      {
        // Matches by address alone, so a request must be released before it is destroyed; another
        // one at the same address would otherwise appear to hold the socket.
        if (own && own->user == &_handler)
          own->user = nullptr;
      }
    }

    //////////////////////////////////////////////////
    const ReplySocket *ReplySockets::HeldBy(const IReqHandler &_handler) const
    {
      for (const auto &own : this->sockets)
      {
        if (own && own->user == &_handler)
          return own.get();
      }
      return nullptr;
    }

    //////////////////////////////////////////////////
    std::vector<std::string> ReplySockets::Endpoints() const
    {
      std::vector<std::string> endpoints;
      for (const auto &own : this->sockets)
      {
        if (own)
          endpoints.push_back(own->endpoint);
      }
      return endpoints;
    }
  }
}
