/*
 * Keeps a table of the requester endpoints the service socket connects to, each marked up or down.
 * Use adds an entry as down, ReadEvents changes the mark from the socket monitor's events, and
 * DropUnreachable removes entries that stay down too long, with NextDrop giving the time for its
 * next call. Events should be read before dropping, since a handshake still waiting in the monitor
 * leaves its endpoint marked down.
 */
#include "RequesterEndpoints.hh"

#include <zmq.h>

#include <cstdint>
#include <cstring>

#include "platform/platform.hh"

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    RequesterEndpoints::RequesterEndpoints(zmq::socket_t &_service,
      zmq::context_t &_context, const std::string &_monitorName)
      : service(_service), events(_context, ZMQ_PAIR)
    {
      // An inproc address can be bound only once in a context, so each monitored socket needs its
      // own name.
      const std::string address = "inproc://" + _monitorName;
      if (zmq_socket_monitor(_service.handle(), address.c_str(),
            ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0)
      {
        // The C call reports failure through ZeroMQ's error number, which this exception picks up
        // when constructed.
        throw zmq::error_t();
      }
      this->events.set(zmq::sockopt::linger, 0);
      this->events.connect(address);
    }

    //////////////////////////////////////////////////
    bool RequesterEndpoints::Use(const std::string &_endpoint,
      const Clock::time_point _now, std::vector<std::string> &_dropped)
    {
      auto it = this->endpoints.find(_endpoint);
      if (it == this->endpoints.end())
      {
        // Room is made before connecting, so the table never exceeds the bound: at 256 entries one
        // goes, then the new one comes in.
        if (this->endpoints.size() >= MaxRequesterEndpoints)
        {
          const auto victim = this->Victim();
          _dropped.push_back(victim->first);
          this->Disconnect(victim->first);
          this->endpoints.erase(victim);
        }
        // No pause: a reply that cannot be routed yet is kept.
        this->service.connect(_endpoint);
        Endpoint e;
        // A new entry starts as down from now, so an endpoint that is never reached gets the same
        // time limit as one whose connection broke. It enters the table only after connect, so a
        // refused endpoint leaves no entry.
        e.downSince = _now;
        e.lastUse = _now;
        this->endpoints.emplace(_endpoint, e);
        return true;
      }
      it->second.lastUse = _now;
      return false;
    }

    //////////////////////////////////////////////////
    void RequesterEndpoints::ReadEvents(const Clock::time_point _now,
      std::vector<std::string> &_up)
    {
      for (;;)
      {
        // Two frames: the event number (16 bits) and its value (32 bits),
        // then the endpoint's text.
        zmq::message_t head;
        zmq::message_t where;
        try
        {
          // An empty result means nothing is waiting, the normal way out of the loop.
          if (!this->events.recv(head, zmq::recv_flags::dontwait))
            return;
          if (!head.more() ||
              !this->events.recv(where, zmq::recv_flags::dontwait))
          {
            continue;
          }
        }
        catch (const zmq::error_t &)
        {
          return;
        }
        if (head.size() < sizeof(uint16_t))
          continue;
        uint16_t event = 0;
        // Copied rather than read through a cast, as the frame's bytes need not be aligned for a
        // 16-bit number.
        std::memcpy(&event, head.data(), sizeof(event));
        // Connections accepted from callers report the socket's own
        // endpoint, which is not in the table.
        const auto it = this->endpoints.find(where.to_string());
        if (it == this->endpoints.end())
          continue;
        if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED)
        {
          it->second.up = true;
          _up.push_back(it->first);
        }
        else if (event == ZMQ_EVENT_DISCONNECTED && it->second.up)
        {
          it->second.up = false;
          it->second.downSince = _now;
        }
      }
    }

    //////////////////////////////////////////////////
    void RequesterEndpoints::DropUnreachable(const Clock::time_point _now,
      std::vector<std::string> &_dropped)
    {
      for (auto it = this->endpoints.begin(); it != this->endpoints.end();)
      {
        // The limit itself counts as reached, matching NextDrop: a caller that wakes exactly at
        // that time finds the entry due.
        if (!it->second.up &&
            _now - it->second.downSince >= RequesterUnreachableLimit)
        {
          _dropped.push_back(it->first);
          this->Disconnect(it->first);
          // Erased last, because Disconnect takes its name by reference from this entry; erase
          // returns the next entry to look at.
          it = this->endpoints.erase(it);
        }
        else
        {
          ++it;
        }
      }
    }

    //////////////////////////////////////////////////
    RequesterEndpoints::Clock::time_point RequesterEndpoints::NextDrop() const
    {
      // Stays at the maximum when no endpoint is down. With two down since 5.0 s and 6.0 s, the
      // result is 7.0 s.
      Clock::time_point next = Clock::time_point::max();
      for (const auto &e : this->endpoints)
      {
        if (!e.second.up && e.second.downSince + RequesterUnreachableLimit <
            next)
        {
          next = e.second.downSince + RequesterUnreachableLimit;
        }
      }
      return next;
    }

    //////////////////////////////////////////////////
    void RequesterEndpoints::Disconnect(const std::string &_endpoint)
    {
      // An error from the disconnect is swallowed so that the callers still erase their entry and
      // the count below goes on.
      try
      {
        this->service.disconnect(_endpoint);
      }
      catch (const zmq::error_t &)
      {
      }
      // ZeroMQ frees this connection's state a little later, on its own
      // thread: what is given back now is what earlier ones left.
      if (++this->letGo >= ReleaseAfterLetGo)
      {
        this->letGo = 0;
        platform::ReleaseFreeMemory();
      }
    }

    //////////////////////////////////////////////////
    std::map<std::string, RequesterEndpoints::Endpoint>::iterator
    RequesterEndpoints::Victim()
    {
      // Needs a table that is not empty, since the first entry is read at once; Use calls it only
      // at the bound.
      auto victim = this->endpoints.begin();
      for (auto it = this->endpoints.begin(); it != this->endpoints.end(); ++it)
      {
        const Endpoint &e = it->second;
        const Endpoint &v = victim->second;
        // An unreachable one before any reachable one; among either kind,
        // the longest unreachable, or the longest idle.
        if (e.up != v.up)
        {
          if (!e.up)
            victim = it;
        }
        else if (!e.up ? e.downSince < v.downSince : e.lastUse < v.lastUse)
        {
          victim = it;
        }
      }
      return victim;
    }
  }
}
