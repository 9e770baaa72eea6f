// The subscriber's side of the control messages: one long-lived connection
// per publisher control endpoint, on which every NEW_CONNECTION and
// END_CONNECTION this process sends to that publisher goes out, so that
// they arrive whole and in the order they were made, however many there
// are at once. Each connection is followed through its socket's events:
// what was written into a TCP connection that then broke is lost (ZeroMQ
// keeps only what it has not written yet), so when a broken connection is
// made again the owner announces its state to that publisher once more.
#ifndef OSTRAND_TRANSPORT_CONTROLCONNECTIONS_HH_
#define OSTRAND_TRANSPORT_CONTROLCONNECTIONS_HH_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "ConnectionLiveness.hh"

namespace ostrand
{
  namespace transport
  {
    /// A connection that has sent nothing for this long is closed once no
    /// topic is taken from its publisher any more; kept until then, a quick
    /// unsubscribe and subscribe again still go out on one connection.
    constexpr std::chrono::milliseconds ControlIdleKeep{10000};

    /// What was sent on a connection that has stayed up this long since is
    /// taken as delivered: a connection that makes no progress is closed
    /// within one heartbeat interval and its time-out (ConnectionLiveness),
    /// and TCP delivers in order, so the answer to a PING sent after the
    /// message came back behind it.
    constexpr std::chrono::milliseconds ControlDeliveredAfter{
      kHeartbeatIntervalMs + kHeartbeatTimeoutMs};

    /// \brief The control connections of one shared node, by publisher
    /// control endpoint. Not thread-safe: every call is made with
    /// NodeShared::mutex held.
    class ControlConnections
    {
      public: using Clock = std::chrono::steady_clock;

      /// A subscription's end: topic and node UUID.
      public: using Ended = std::pair<std::string, std::string>;

      /// \brief Connections are made in _context.
      public: explicit ControlConnections(zmq::context_t &_context);

      /// \brief Queue one control message (_topic, _pUuid, _nUuid, _code)
      /// for the publisher control endpoint _ctrl, on its connection, made
      /// on first use. Never blocks: a message waits in the connection's
      /// queue until the publisher has accepted the connection, and across
      /// reconnections, until it is delivered or the connection is closed.
      /// An END_CONNECTION is remembered (see Unconfirmed) until it is
      /// taken as delivered or the same node's NEW_CONNECTION of the topic
      /// follows it. Throws zmq::error_t if ZeroMQ refuses the endpoint.
      public: void Send(const std::string &_ctrl, const std::string &_topic,
        const std::string &_pUuid, const std::string &_nUuid, int _code,
        Clock::time_point _now);

      /// \brief Read the connection events that came since the last call.
      /// Appends to _remade the endpoints whose connection broke and has
      /// been made again (its handshake succeeded): what was written into
      /// the broken one may be lost, and the caller announces again.
      /// Forgets the END_CONNECTIONs taken as delivered at _now. Never
      /// blocks.
      public: void ReadEvents(Clock::time_point _now,
        std::vector<std::string> &_remade);

      /// \brief The END_CONNECTIONs sent to _ctrl that may not have been
      /// delivered, oldest first.
      public: std::vector<Ended> Unconfirmed(const std::string &_ctrl) const;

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

      /// One connection: its socket, the socket its events come on, and
      /// what is known of its state.
      private: struct Connection
      {
        Connection() = default;
        Connection(Connection &&) = default;
        Connection &operator=(Connection &&) = default;
        /// Stops the monitor before either socket closes.
        ~Connection();

        std::unique_ptr<zmq::socket_t> socket;
        /// Receives the monitor's events of socket.
        std::unique_ptr<zmq::socket_t> events;
        /// When the last message was queued on it.
        Clock::time_point lastUse;
        /// A handshake has succeeded and nothing broke since.
        bool up = false;
        /// When it last came up (valid while up).
        Clock::time_point upSince;
        /// It broke after a handshake, and has not been made again yet.
        bool broken = false;
        /// END_CONNECTIONs not yet taken as delivered, with when each was
        /// queued, oldest first.
        std::vector<std::pair<Ended, Clock::time_point>> ended;
      };

      /// \brief Drop from _c the END_CONNECTIONs taken as delivered at
      /// _now.
      private: static void ForgetDelivered(Connection &_c,
        Clock::time_point _now);

      private: zmq::context_t &context;

      /// Names the monitors' endpoints apart.
      private: uint64_t monitors = 0;

      private: std::map<std::string, Connection> byEndpoint;
    };
  }
}
#endif
