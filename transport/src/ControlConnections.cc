#include "ControlConnections.hh"

#include <zmq.h>

#include <algorithm>
#include <cstring>

#include "ConnectionLiveness.hh"
#include "CurveSecurity.hh"
#include "NodeSharedPrivate.hh"
#include "NodeWire.hh"
#include "ostrand/transport/Packet.hh"

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    ControlConnections::Connection::~Connection()
    {
      // A moved-from connection holds nothing.
      if (this->socket)
        zmq_socket_monitor(this->socket->handle(), nullptr, 0);
    }

    //////////////////////////////////////////////////
    ControlConnections::ControlConnections(zmq::context_t &_context)
      : context(_context)
    {
    }

    //////////////////////////////////////////////////
    void ControlConnections::Send(const std::string &_ctrl,
      const std::string &_topic, const std::string &_pUuid,
      const std::string &_nUuid, const int _code, const Clock::time_point _now)
    {
      auto it = this->byEndpoint.find(_ctrl);
      if (it == this->byEndpoint.end())
      {
        Connection c;
        c.socket.reset(new zmq::socket_t(this->context, ZMQ_DEALER));
        // The queue holds what this process itself announces (one message
        // per topic and node at most at a time): no bound, so that a burst
        // of any size is queued whole and a send never blocks.
        c.socket->set(zmq::sockopt::sndhwm, 0);
        c.socket->set(zmq::sockopt::linger, ControlLingerMs);
        bool validMax = true;
        c.socket->set(zmq::sockopt::maxmsgsize, MaxMessageBytes(validMax));
        // Nothing comes back on it.
        c.socket->set(zmq::sockopt::rcvhwm, 1);
        // A connection stalled by a cut link is replaced at once, so that
        // what is announced after the heal does not wait out TCP's
        // back-off.
        KeepConnectionsLive(*c.socket, Connects::Yes);
        SecureConnections(*c.socket, CurveRole::Client);
        // Followed before it connects, so that no event is missed.
        const std::string monitor = "inproc://ost-control-events-" +
          std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" +
          std::to_string(++this->monitors);
        if (zmq_socket_monitor(c.socket->handle(), monitor.c_str(),
              ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0)
        {
          throw zmq::error_t();
        }
        c.events.reset(new zmq::socket_t(this->context, ZMQ_PAIR));
        c.events->set(zmq::sockopt::linger, 0);
        c.events->connect(monitor);
        c.socket->connect(_ctrl);
        c.lastUse = _now;
        it = this->byEndpoint.emplace(_ctrl, std::move(c)).first;
      }
      Connection &c = it->second;
      c.lastUse = _now;
      wire::ControlMessage::Send(*c.socket, _topic, _pUuid, _nUuid, _code);

      // A node's latest message for a topic is what the publisher must
      // end up with: an end is kept until it is delivered or undone.
      const Ended key(_topic, _nUuid);
      c.ended.erase(std::remove_if(c.ended.begin(), c.ended.end(),
        [&key](const std::pair<Ended, Clock::time_point> &_e)
        { return _e.first == key; }), c.ended.end());
      if (_code == EndConnection)
        c.ended.emplace_back(key, _now);
    }

    //////////////////////////////////////////////////
    void ControlConnections::ReadEvents(const Clock::time_point _now,
      std::vector<std::string> &_remade)
    {
      for (auto &entry : this->byEndpoint)
      {
        Connection &c = entry.second;
        for (;;)
        {
          // Two frames: the event number (16 bits) and its value (32
          // bits), then the endpoint's text.
          zmq::message_t head;
          zmq::message_t where;
          try
          {
            if (!c.events->recv(head, zmq::recv_flags::dontwait))
              break;
            if (!head.more() ||
                !c.events->recv(where, zmq::recv_flags::dontwait))
            {
              continue;
            }
          }
          catch (const zmq::error_t &)
          {
            break;
          }
          if (head.size() < sizeof(uint16_t))
            continue;
          uint16_t event = 0;
          std::memcpy(&event, head.data(), sizeof(event));
          if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED)
          {
            // The first handshake carries what was queued before it; only
            // a connection made again may have lost something.
            if (c.broken)
              _remade.push_back(entry.first);
            c.broken = false;
            c.up = true;
            c.upSince = _now;
          }
          else if (event == ZMQ_EVENT_DISCONNECTED && c.up)
          {
            c.up = false;
            c.broken = true;
          }
        }
        ForgetDelivered(c, _now);
      }
    }

    //////////////////////////////////////////////////
    void ControlConnections::ForgetDelivered(Connection &_c,
      const Clock::time_point _now)
    {
      if (!_c.up)
        return;
      // What was queued before the connection came up went out when it
      // did.
      _c.ended.erase(std::remove_if(_c.ended.begin(), _c.ended.end(),
        [&](const std::pair<Ended, Clock::time_point> &_e)
        {
          return _now - std::max(_e.second, _c.upSince) >=
            ControlDeliveredAfter;
        }), _c.ended.end());
    }

    //////////////////////////////////////////////////
    std::vector<ControlConnections::Ended> ControlConnections::Unconfirmed(
      const std::string &_ctrl) const
    {
      std::vector<Ended> out;
      const auto it = this->byEndpoint.find(_ctrl);
      if (it == this->byEndpoint.end())
        return out;
      for (const auto &e : it->second.ended)
        out.push_back(e.first);
      return out;
    }

    //////////////////////////////////////////////////
    void ControlConnections::CloseIdle(const Clock::time_point _now,
      const std::function<bool(const std::string &)> &_inUse)
    {
      for (auto it = this->byEndpoint.begin(); it != this->byEndpoint.end();)
      {
        if (_now - it->second.lastUse >= ControlIdleKeep &&
            !_inUse(it->first))
        {
          it = this->byEndpoint.erase(it);
        }
        else
        {
          ++it;
        }
      }
    }

    //////////////////////////////////////////////////
    void ControlConnections::Drop(const std::string &_ctrl)
    {
      auto it = this->byEndpoint.find(_ctrl);
      if (it == this->byEndpoint.end())
        return;
      try
      {
        it->second.socket->set(zmq::sockopt::linger, 0);
      }
      catch (const zmq::error_t &)
      {
      }
      this->byEndpoint.erase(it);
    }
  }
}
