#include "ControlConnections.hh"

#include "ConnectionLiveness.hh"
#include "CurveSecurity.hh"
#include "NodeSharedPrivate.hh"
#include "NodeWire.hh"

namespace ostrand
{
  namespace transport
  {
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
        std::unique_ptr<zmq::socket_t> socket(
          new zmq::socket_t(this->context, ZMQ_DEALER));
        // The queue holds what this process itself announces (one message
        // per topic and node at most at a time): no bound, so that a burst
        // of any size is queued whole and a send never blocks.
        socket->set(zmq::sockopt::sndhwm, 0);
        socket->set(zmq::sockopt::linger, ControlLingerMs);
        bool validMax = true;
        socket->set(zmq::sockopt::maxmsgsize, MaxMessageBytes(validMax));
        // Nothing comes back on it.
        socket->set(zmq::sockopt::rcvhwm, 1);
        // A connection stalled by a cut link is replaced at once, so that
        // what is announced after the heal does not wait out TCP's
        // back-off.
        KeepConnectionsLive(*socket, Connects::Yes);
        SecureConnections(*socket, CurveRole::Client);
        socket->connect(_ctrl);
        it = this->byEndpoint.emplace(_ctrl,
          Connection{std::move(socket), _now}).first;
      }
      it->second.lastUse = _now;
      wire::ControlMessage::Send(*it->second.socket, _topic, _pUuid, _nUuid,
        _code);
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
