// The wait of a reception loop on a few ZeroMQ sockets, in one system call
// when nothing is waiting.
//
// zmq_poll asks ZeroMQ about every socket it is given before and after each
// wait (ZMQ_EVENTS, which processes the socket's commands: a getpid and a
// poll of the socket's mailbox each time, a read when a command came), and
// begins with a wait of zero before the blocking one. A loop that serves
// one message at a time pays that for every socket on every message. This
// wait asks only about the sockets whose state may have changed, and
// otherwise blocks in one poll over their descriptors.
//
// A socket's descriptor (ZMQ_FD) signals that commands have come for the
// socket, not that a message waits: a message that arrives while the socket
// still has an unread one, or whose command some other use of the socket
// (a send, a read, a connect) took in, makes it signal nothing. So the
// descriptor says "changed" only for a socket that ZeroMQ has been asked
// about since it was last used, or whose last use was a read that found
// nothing (that read asked). Hence the one rule of this class: whoever uses
// a socket afterwards calls Look for it, or reads it until nothing is left.
#ifndef OSTRAND_TRANSPORT_RECEPTIONPOLL_HH_
#define OSTRAND_TRANSPORT_RECEPTIONPOLL_HH_

#include <zmq.hpp>

#include <array>
#include <cstddef>

#include "platform/platform.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief A fixed set of ZeroMQ sockets that one thread waits on for
    /// input. Used by that thread only; the sockets are not used by any
    /// other thread while it waits.
    class ReceptionPoll
    {
      /// \brief Identifies a socket of this set.
      public: using Id = size_t;

      /// \brief Most sockets in a set.
      public: static constexpr size_t MaxSockets = 8;

      /// \brief Add _socket (which must outlive the set), taking part in
      /// the waits and to be asked about at the next one.
      /// \return Its identifier.
      /// \throws zmq::error_t if ZeroMQ does not give its descriptor;
      /// std::length_error beyond MaxSockets.
      public: Id Add(zmq::socket_t &_socket);

      /// \brief Whether socket _id takes part in the waits. One that does
      /// not is neither asked about nor waited on: what comes for it waits
      /// in it. One that joins is asked about at the next wait.
      public: void Enable(Id _id, bool _enabled);

      /// \brief Socket _id has been used since it was last asked about (or
      /// may have been): ask ZeroMQ about it at the next wait.
      public: void Look(Id _id);

      /// \brief Look at every socket.
      public: void LookAll();

      /// \brief Find the sockets that have a message waiting: those to look
      /// at are asked first; if none of them has one, block in one system
      /// poll over the descriptors of all until one signals or _timeoutMs
      /// passes (negative: no limit), then ask about those that signalled.
      /// When one had a message already, the descriptors are still looked
      /// at, without blocking, so a busy socket cannot hide the others.
      /// Blocks.
      /// \return How many have a message (Readable tells which); 0 on the
      /// time-out or an interrupted wait; -1 if ZeroMQ failed (zmq_errno
      /// tells why: ETERM once the context is ending).
      public: int Wait(int _timeoutMs);

      /// \brief Whether socket _id had a message at the last Wait.
      public: bool Readable(Id _id) const
      {
        return this->items[_id].readable;
      }

      private: struct Item
      {
        zmq::socket_t *socket = nullptr;
        platform::Descriptor fd = 0;
        bool enabled = true;
        bool look = true;
        bool readable = false;
      };

      /// \brief Ask ZeroMQ whether _item has a message (ZMQ_EVENTS), which
      /// also makes its descriptor sound to wait on again.
      /// \return False if ZeroMQ failed.
      private: static bool Ask(Item &_item);

      private: std::array<Item, MaxSockets> items;
      private: size_t count = 0;
    };
  }
}
#endif
