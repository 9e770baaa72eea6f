#include "ReceptionPoll.hh"

#include <zmq.h>

#include <stdexcept>

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    ReceptionPoll::Id ReceptionPoll::Add(zmq::socket_t &_socket)
    {
      if (this->count == MaxSockets)
        throw std::length_error("ReceptionPoll: too many sockets");
      zmq_fd_t fd{};
      size_t size = sizeof(fd);
      if (zmq_getsockopt(_socket.handle(), ZMQ_FD, &fd, &size) != 0)
        throw zmq::error_t();
      Item &item = this->items[this->count];
      item.socket = &_socket;
      item.fd = static_cast<platform::Descriptor>(fd);
      return this->count++;
    }

    //////////////////////////////////////////////////
    void ReceptionPoll::Enable(const Id _id, const bool _enabled)
    {
      Item &item = this->items[_id];
      if (_enabled && !item.enabled)
        item.look = true;
      item.enabled = _enabled;
      if (!_enabled)
        item.readable = false;
    }

    //////////////////////////////////////////////////
    void ReceptionPoll::Look(const Id _id)
    {
      this->items[_id].look = true;
    }

    //////////////////////////////////////////////////
    void ReceptionPoll::LookAll()
    {
      for (size_t i = 0; i < this->count; ++i)
        this->items[i].look = true;
    }

    //////////////////////////////////////////////////
    bool ReceptionPoll::Ask(Item &_item)
    {
      int events = 0;
      size_t size = sizeof(events);
      if (zmq_getsockopt(_item.socket->handle(), ZMQ_EVENTS, &events,
            &size) != 0)
      {
        return false;
      }
      _item.look = false;
      _item.readable = (events & ZMQ_POLLIN) != 0;
      return true;
    }

    //////////////////////////////////////////////////
    int ReceptionPoll::Wait(const int _timeoutMs)
    {
      int ready = 0;
      for (size_t i = 0; i < this->count; ++i)
      {
        Item &item = this->items[i];
        item.readable = false;
        if (!item.enabled || !item.look)
          continue;
        if (!Ask(item))
          return -1;
        ready += item.readable ? 1 : 0;
      }

      // The others (and those just asked, which may have changed since):
      // their descriptors tell whether anything came.
      platform::Descriptor fds[MaxSockets];
      bool signalled[MaxSockets];
      Id which[MaxSockets];
      size_t n = 0;
      for (size_t i = 0; i < this->count; ++i)
      {
        if (this->items[i].enabled && !this->items[i].readable)
        {
          fds[n] = this->items[i].fd;
          which[n++] = i;
        }
      }
      if (n == 0)
        return ready;
      const int rc = platform::WaitReadable(fds, signalled, n,
        ready > 0 ? 0 : _timeoutMs);
      if (rc <= 0)
        return ready;
      for (size_t k = 0; k < n; ++k)
      {
        if (!signalled[k])
          continue;
        Item &item = this->items[which[k]];
        if (!Ask(item))
          return -1;
        ready += item.readable ? 1 : 0;
      }
      return ready;
    }
  }
}
