// The subscriber's side of the control messages: one long-lived connection
// per publisher control endpoint, on which every NEW_CONNECTION and
// END_CONNECTION this process sends to that publisher goes out, so that
// they arrive whole and in the order they were made, however many there
// are at once.
#ifndef OSTRAND_TRANSPORT_CONTROLCONNECTIONS_HH_
#define OSTRAND_TRANSPORT_CONTROLCONNECTIONS_HH_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <zmq.hpp>

namespace ostrand
{
  namespace transport
  {
    /// A connection that has sent nothing for this long is closed once no
    /// topic is taken from its publisher any more; kept until then, a quick
    /// unsubscribe and subscribe again still go out on one connection.
    constexpr std::chrono::milliseconds ControlIdleKeep{10000};

    /// \brief The control connections of one shared node, by publisher
    /// control endpoint. Not thread-safe: every call is made with
    /// NodeShared::mutex held.
    class ControlConnections
    {
      public: using Clock = std::chrono::steady_clock;

      /// \brief Connections are made in _context.
      public: explicit ControlConnections(zmq::context_t &_context);

      /// \brief Queue one control message (_topic, _pUuid, _nUuid, _code)
      /// for the publisher control endpoint _ctrl, on its connection, made
      /// on first use. Never blocks: a message waits in the connection's
      /// queue until the publisher has accepted the connection, and across
      /// reconnections, until it is delivered or the connection is closed.
      /// Throws zmq::error_t if ZeroMQ refuses the endpoint.
      public: void Send(const std::string &_ctrl, const std::string &_topic,
        const std::string &_pUuid, const std::string &_nUuid, int _code,
        Clock::time_point _now);

      /// \brief Close every connection idle since ControlIdleKeep before
      /// _now for which _inUse is false; what it still holds has the linger
      /// time to leave.
      public: void CloseIdle(Clock::time_point _now,
        const std::function<bool(const std::string &)> &_inUse);

      /// \brief Close the connection to _ctrl, if any, dropping what it
      /// still holds: its publisher is gone.
      public: void Drop(const std::string &_ctrl);

      /// \brief Number of connections.
      public: size_t Size() const { return this->byEndpoint.size(); }

      /// One connection.
      private: struct Connection
      {
        std::unique_ptr<zmq::socket_t> socket;
        /// When the last message was queued on it.
        Clock::time_point lastUse;
      };

      private: zmq::context_t &context;

      private: std::map<std::string, Connection> byEndpoint;
    };
  }
}
#endif
