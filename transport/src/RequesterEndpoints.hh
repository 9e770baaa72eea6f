// The responder's connections to requester endpoints: the service socket
// connects to the endpoint a request names, to send the reply back. Each
// connection is followed through the socket's events; one whose requester
// is gone (never reached, or broken and not back) is dropped after a short
// time, and their number has a bound, so neither requesters that come and
// go nor a stranger naming endpoints where nothing listens leave the
// responder connecting for good.
#ifndef OSTRAND_TRANSPORT_REQUESTERENDPOINTS_HH_
#define OSTRAND_TRANSPORT_REQUESTERENDPOINTS_HH_

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <zmq.hpp>

namespace ostrand
{
  namespace transport
  {
    /// A requester endpoint that has not completed a handshake this long
    /// after it was connected, or after its connection broke, is dropped.
    /// Longer than a reply is kept (ReplyRetryTime).
    constexpr std::chrono::milliseconds RequesterUnreachableLimit{2000};

    /// Most requester endpoints a responder is connected to; beyond, the
    /// one unreachable longest goes, else the one idle longest.
    constexpr size_t MaxRequesterEndpoints = 256;

    /// Every this many requester endpoints let go, the memory the allocator
    /// holds free is given back to the system. ZeroMQ's state of each
    /// connection (session, pipes and their queues' blocks) is freed on its
    /// own threads, between blocks that live on: with requesters coming and
    /// going for hours, those holes made the resident size creep up (about
    /// +0.04 MB per minute under the long run's load) while the memory in
    /// use stayed flat.
    constexpr size_t ReleaseAfterLetGo = 64;

    /// \brief The requester endpoints the service socket of one shared node
    /// is connected to. Not thread-safe: every call is made with
    /// NodeShared::mutex held, except that the reception thread alone polls
    /// Events().
    class RequesterEndpoints
    {
      public: using Clock = std::chrono::steady_clock;

      /// \brief Follow the connections of _service, a socket of _context,
      /// through a monitor bound at inproc://<_monitorName>. Throws
      /// zmq::error_t.
      public: RequesterEndpoints(zmq::socket_t &_service,
        zmq::context_t &_context, const std::string &_monitorName);

      /// \brief Connect the service socket to _endpoint unless it is, and
      /// note its use at _now. Endpoints disconnected to keep the bound are
      /// appended to _dropped. Never blocks. Throws zmq::error_t if ZeroMQ
      /// refuses the endpoint.
      /// \return Whether it was connected now.
      public: bool Use(const std::string &_endpoint, Clock::time_point _now,
        std::vector<std::string> &_dropped);

      /// \brief The socket of the connection events, to poll for input.
      public: zmq::socket_t &Events() { return this->events; }

      /// \brief Read every event waiting: endpoints whose handshake has
      /// just succeeded (so they are routable) are appended to _up.
      public: void ReadEvents(Clock::time_point _now,
        std::vector<std::string> &_up);

      /// \brief Disconnect every endpoint that has been unreachable for
      /// RequesterUnreachableLimit at _now, appending it to _dropped.
      public: void DropUnreachable(Clock::time_point _now,
        std::vector<std::string> &_dropped);

      /// \brief When DropUnreachable may next have work: Clock's largest
      /// time point when every endpoint is reachable.
      public: Clock::time_point NextDrop() const;

      /// \brief Number of endpoints connected.
      public: size_t Size() const { return this->endpoints.size(); }

      /// One requester endpoint.
      private: struct Endpoint
      {
        /// Whether a handshake has succeeded since it last broke.
        bool up = false;
        /// When it was connected or last broke (valid while !up).
        Clock::time_point downSince;
        /// When a request last named it.
        Clock::time_point lastUse;
      };

      /// \brief Disconnect the service socket from _endpoint; an endpoint
      /// ZeroMQ no longer knows is passed over. Every ReleaseAfterLetGo
      /// calls, gives the allocator's free memory back to the system.
      private: void Disconnect(const std::string &_endpoint);

      /// \brief The endpoint to go when the bound is reached.
      private: std::map<std::string, Endpoint>::iterator Victim();

      private: zmq::socket_t &service;

      /// Receives the monitor's events of service.
      private: zmq::socket_t events;

      private: std::map<std::string, Endpoint> endpoints;

      /// Endpoints let go since the free memory was last given back.
      private: size_t letGo = 0;
    };
  }
}
#endif
