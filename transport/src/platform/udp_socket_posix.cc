// POSIX implementation of the UDP socket handle.
#include "platform/udp_socket.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ostrand
{
  namespace transport
  {
    namespace platform
    {
      //////////////////////////////////////////////////
      uint32_t ParseIPv4(const std::string &_text)
      {
        return static_cast<uint32_t>(inet_addr(_text.c_str()));
      }

      //////////////////////////////////////////////////
      UdpDestination MakeDestination(const std::string &_group,
        uint16_t _port)
      {
        in_addr parsed;
        UdpDestination dest;
        // inet_pton, unlike ParseIPv4, reports a failed parse apart from the address and takes
        // only full dotted text with four parts. On failure the caller gets a default-constructed
        // destination and parsed is never read.
        if (inet_pton(AF_INET, _group.c_str(), &parsed) != 1)
          return dest;
        dest.addr = parsed.s_addr;
        // Address and port are both kept in network byte order, because SendTo, SendToEach and
        // Connect copy them into sockaddr_in unchanged. Port 5000 is 0x1388; without htons a
        // little-endian machine would send to 0x8813, port 34835.
        dest.port = htons(_port);
        return dest;
      }

      //////////////////////////////////////////////////
      NativeSocket UdpSocket::InvalidSocket()
      {
        return -1;
      }

      //////////////////////////////////////////////////
      UdpSocket::~UdpSocket()
      {
        // A moved-from object holds -1, for which Close does nothing, so a descriptor handed on by
        // a move is closed only by its new owner.
        this->Close();
      }

      //////////////////////////////////////////////////
      UdpSocket::UdpSocket(UdpSocket &&_other) noexcept
        : sock(std::exchange(_other.sock, InvalidSocket()))
      {
      }

      //////////////////////////////////////////////////
      UdpSocket &UdpSocket::operator=(UdpSocket &&_other) noexcept
      {
        // Without this test a self-move would close the descriptor it is meant to keep.
        if (this != &_other)
        {
          // The descriptor held so far goes first; overwriting it would leave it open with no
          // owner.
          this->Close();
          this->sock = std::exchange(_other.sock, InvalidSocket());
        }
        return *this;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::Open()
      {
        // Opening again replaces the socket, so options, binding and group memberships of the old
        // one are gone and have to be set anew. If the new socket cannot be made, the object stays
        // closed.
        this->Close();
        const int s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (s < 0)
          return false;
        this->sock = s;
        return true;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::Valid() const
      {
        return this->sock >= 0;
      }

      //////////////////////////////////////////////////
      void UdpSocket::Close()
      {
        if (this->sock >= 0)
        {
          ::close(this->sock);
          // The system hands out descriptor numbers again, so a second close of the old number
          // could hit an unrelated file. Resetting it makes repeated calls harmless.
          this->sock = InvalidSocket();
        }
      }

      //////////////////////////////////////////////////
      bool UdpSocket::SetReuseAddress()
      {
        // The option counts at the moment of binding, so it belongs after Open and before BindAny
        // or Bind.
        const int32_t one = 1;
        return ::setsockopt(this->sock, SOL_SOCKET, SO_REUSEADDR,
          &one, sizeof(one)) == 0;
      }

      //////////////////////////////////////////////////
      int UdpSocket::SetReceiveBuffer(int _bytes)
      {
        bool forced = false;
#ifdef SO_RCVBUFFORCE
        // The forced option may exceed the system's receive buffer limit, but needs the
        // CAP_NET_ADMIN privilege. An ordinary process is refused and goes on to SO_RCVBUF, which
        // the limit caps.
        forced = ::setsockopt(this->sock, SOL_SOCKET, SO_RCVBUFFORCE,
          &_bytes, sizeof(_bytes)) == 0;
#endif
        if (!forced)
        {
          ::setsockopt(this->sock, SOL_SOCKET, SO_RCVBUF, &_bytes,
            sizeof(_bytes));
        }
        int granted = 0;
        socklen_t len = sizeof(granted);
        // The size is read back because the kernel may grant less than asked without an error,
        // which is also why the result of SO_RCVBUF is not looked at. Linux reports twice the
        // value set, counting its own overhead: 1048576 granted in full reads as 2097152. A return
        // of 0 means the size could not be read.
        if (::getsockopt(this->sock, SOL_SOCKET, SO_RCVBUF, &granted,
              &len) != 0)
          return 0;
        return granted;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::SetMulticastInterface(const std::string &_ifAddr)
      {
        in_addr ifAddr;
        ifAddr.s_addr = ParseIPv4(_ifAddr);
        return ::setsockopt(this->sock, IPPROTO_IP, IP_MULTICAST_IF,
          &ifAddr, sizeof(ifAddr)) == 0;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::JoinGroup(const std::string &_group,
        const std::string &_ifAddr)
      {
        ip_mreq mreq;
        std::memset(&mreq, 0, sizeof(mreq));
        mreq.imr_multiaddr.s_addr = ParseIPv4(_group);
        mreq.imr_interface.s_addr = ParseIPv4(_ifAddr);
        return ::setsockopt(this->sock, IPPROTO_IP, IP_ADD_MEMBERSHIP,
          &mreq, sizeof(mreq)) == 0;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::LeaveGroup(const std::string &_group,
        const std::string &_ifAddr)
      {
        ip_mreq mreq;
        std::memset(&mreq, 0, sizeof(mreq));
        // The pair must match the one given to JoinGroup; with no such membership the call fails.
        // Closing the socket also ends its memberships.
        mreq.imr_multiaddr.s_addr = ParseIPv4(_group);
        mreq.imr_interface.s_addr = ParseIPv4(_ifAddr);
        return ::setsockopt(this->sock, IPPROTO_IP, IP_DROP_MEMBERSHIP,
          &mreq, sizeof(mreq)) == 0;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::ReportArrivalInterface()
      {
#ifdef IP_PKTINFO
        // From here on the kernel attaches a control message with the interface index to received
        // datagrams, and the RecvFrom with _arrivalIndex reads it. Without this call that index
        // stays 0.
        const int one = 1;
        return ::setsockopt(this->sock, IPPROTO_IP, IP_PKTINFO, &one,
          sizeof(one)) == 0;
#else
        return false;
#endif
      }

      //////////////////////////////////////////////////
      bool UdpSocket::BindAny(uint16_t _port)
      {
        sockaddr_in local;
        std::memset(&local, 0, sizeof(local));
        local.sin_family = AF_INET;
        // The wildcard address accepts datagrams sent to any local address. With _port 0 the
        // system picks a free port, which LocalEndpoint can then tell.
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(_port);
        return ::bind(this->sock, reinterpret_cast<sockaddr *>(&local),
          sizeof(local)) >= 0;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::Bind(const std::string &_addr, uint16_t _port)
      {
        sockaddr_in local;
        std::memset(&local, 0, sizeof(local));
        local.sin_family = AF_INET;
        // Bad text is turned away before bind, so the socket stays unbound and may still be bound
        // to another address.
        if (inet_pton(AF_INET, _addr.c_str(), &local.sin_addr) != 1)
          return false;
        local.sin_port = htons(_port);
        return ::bind(this->sock, reinterpret_cast<sockaddr *>(&local),
          sizeof(local)) >= 0;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::LocalEndpoint(std::string &_addr,
        uint16_t &_port) const
      {
        if (!this->Valid())
          return false;
        sockaddr_in local;
        std::memset(&local, 0, sizeof(local));
        socklen_t len = sizeof(local);
        if (::getsockname(this->sock, reinterpret_cast<sockaddr *>(&local),
              &len) != 0)
          return false;
        char text[INET_ADDRSTRLEN] = {0};
        if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)))
          return false;
        // Both outputs are written only once every step has succeeded; on false the caller's
        // values are unchanged.
        _addr = text;
        _port = ntohs(local.sin_port);
        return true;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::Connect(const UdpDestination &_dest)
      {
        if (!this->Valid() || !_dest.IsSet())
          return false;
        sockaddr_in to;
        std::memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = _dest.addr;
        to.sin_port = _dest.port;
        // Connecting a UDP socket sends nothing. It fixes the peer, limits reception to datagrams
        // from it, and makes the system choose a local address by its routes, which LocalEndpoint
        // can then read.
        return ::connect(this->sock, reinterpret_cast<sockaddr *>(&to),
          sizeof(to)) == 0;
      }

      //////////////////////////////////////////////////
      long UdpSocket::SendTo(const void *_data, size_t _size,
        const UdpDestination &_dest) const
      {
        // An unset destination would reach 0.0.0.0:0; refuse it here so an
        // Inert service fails every send the same way on every platform.
        if (this->sock < 0 || !_dest.IsSet())
          return -1;
        sockaddr_in to;
        std::memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = _dest.addr;
        to.sin_port = _dest.port;
        ssize_t n;
        // EINTR means a signal came before anything was sent, so sending again cannot produce a
        // duplicate.
        do
        {
          n = ::sendto(this->sock, _data, _size, 0,
            reinterpret_cast<sockaddr *>(&to), sizeof(to));
        } while (n < 0 && errno == EINTR);
        // A datagram goes out whole or not at all. An empty one returns 0, which is success, so
        // callers must test for a negative value and not for zero. Other errors leave their reason
        // in errno.
        return static_cast<long>(n);
      }

      //////////////////////////////////////////////////
      size_t UdpSocket::SendToEach(const void *_data, size_t _size,
        const UdpDestination *_dests, size_t _count) const
      {
        if (this->sock < 0)
          return 0;
#ifdef __linux__
        // A relay sends each datagram to every client it has: one system
        // call per batch instead of one per client.
        constexpr size_t Batch = 64;
        // The message headers point into this array, so its entries must stay unchanged until the
        // whole batch has been handed to sendmmsg.
        sockaddr_in to[Batch];
        mmsghdr msgs[Batch];
        // All messages share this one buffer description, as the payload is the same for every
        // destination; only the address differs.
        iovec iov;
        iov.iov_base = const_cast<void *>(_data);
        iov.iov_len = _size;
        size_t sent = 0;
        size_t next = 0;
        while (next < _count)
        {
          size_t n = 0;
          // next walks the destinations while n counts filled slots, so unset destinations leave
          // no gap in a batch. With 150 destinations of which 3 are unset, the batches hold 64, 64
          // and 19 messages.
          for (; n < Batch && next < _count; ++next)
          {
            if (!_dests[next].IsSet())
              continue;
            std::memset(&to[n], 0, sizeof(to[n]));
            to[n].sin_family = AF_INET;
            to[n].sin_addr.s_addr = _dests[next].addr;
            to[n].sin_port = _dests[next].port;
            std::memset(&msgs[n], 0, sizeof(msgs[n]));
            msgs[n].msg_hdr.msg_name = &to[n];
            msgs[n].msg_hdr.msg_namelen = sizeof(to[n]);
            msgs[n].msg_hdr.msg_iov = &iov;
            msgs[n].msg_hdr.msg_iovlen = 1;
            ++n;
          }
          // sendmmsg stops at the first message that fails, and reports
          // the failure only when it is the first of the batch: that one
          // is passed over, the rest sent again.
          size_t done = 0;
          while (done < n)
          {
            // Take five messages of which the third fails: the first call returns 2, the second
            // fails and done moves to 3, the third call sends the last 2. The result is sent = 4
            // with done = 5.
            const int rc = ::sendmmsg(this->sock, msgs + done,
              static_cast<unsigned int>(n - done), 0);
            if (rc > 0)
            {
              sent += static_cast<size_t>(rc);
              done += static_cast<size_t>(rc);
            }
            else if (rc < 0 && errno == EINTR)
            {
              // An interrupted call sent nothing, so done stays and the same message is tried
              // again.
              continue;
            }
            else
            {
              // Stepping on here guarantees that the loop ends even if a destination keeps
              // failing.
              ++done;
            }
          }
        }
        // This counts datagrams the kernel accepted, which says nothing about delivery. Unset
        // destinations are not counted.
        return sent;
#else
        size_t sent = 0;
        for (size_t k = 0; k < _count; ++k)
        {
          if (this->SendTo(_data, _size, _dests[k]) >= 0)
            ++sent;
        }
        return sent;
#endif
      }

      //////////////////////////////////////////////////
      long UdpSocket::RecvFrom(void *_buffer, size_t _size,
        std::string &_fromAddr, uint16_t &_fromPort) const
      {
        // Callers with no interest in the interface share the full version below; the index is
        // dropped.
        unsigned int arrival = 0;
        return this->RecvFrom(_buffer, _size, _fromAddr, _fromPort, arrival);
      }

      //////////////////////////////////////////////////
      long UdpSocket::RecvFrom(void *_buffer, size_t _size,
        std::string &_fromAddr, uint16_t &_fromPort,
        unsigned int &_arrivalIndex) const
      {
        // Cleared before anything can fail, so 0 means "not known" on every path that finds no
        // IP_PKTINFO message.
        _arrivalIndex = 0;
        if (this->sock < 0)
          return -1;
        sockaddr_in from;
        std::memset(&from, 0, sizeof(from));
        iovec iov;
        iov.iov_base = _buffer;
        iov.iov_len = _size;
        // Room for the one control message IP_PKTINFO adds.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr msg;
        ssize_t n;
        do
        {
          // recvmsg writes the actual lengths and flags back into the header, so it is rebuilt in
          // full before each attempt.
          std::memset(&msg, 0, sizeof(msg));
          msg.msg_name = &from;
          msg.msg_namelen = sizeof(from);
          msg.msg_iov = &iov;
          msg.msg_iovlen = 1;
          msg.msg_control = control;
          msg.msg_controllen = sizeof(control);
          n = ::recvmsg(this->sock, &msg, 0);
        } while (n < 0 && errno == EINTR);
        // On failure the sender's address and port are left as the caller had them. A result of 0
        // is an empty datagram, not an end of stream, and a datagram longer than _size is cut to
        // it.
        if (n < 0)
          return -1;
#ifdef IP_PKTINFO
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr;
             c = CMSG_NXTHDR(&msg, c))
        {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
          {
            in_pktinfo info;
            // Copied out because the control data need not be aligned for in_pktinfo.
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            _arrivalIndex = static_cast<unsigned int>(info.ipi_ifindex);
          }
        }
#endif
        // inet_ntoa shares one static buffer between threads; inet_ntop
        // writes into ours.
        char text[INET_ADDRSTRLEN] = {0};
        if (inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text)))
          _fromAddr = text;
        else
          _fromAddr.clear();
        _fromPort = ntohs(from.sin_port);
        return static_cast<long>(n);
      }

      //////////////////////////////////////////////////
      int UdpSocket::WaitReadable(int _timeoutMs) const
      {
        if (this->sock < 0)
          return -1;
        pollfd item;
        item.fd = this->sock;
        item.events = POLLIN;
        item.revents = 0;
        // A negative timeout waits without limit and 0 only looks.
        const int rc = ::poll(&item, 1, _timeoutMs);
        // A signal is reported like a timeout, so 0 may come before _timeoutMs has passed; a
        // caller that needs the full wait has to keep its own deadline.
        if (rc < 0)
          return errno == EINTR ? 0 : -1;
        // poll also returns a positive count for error flags nobody asked for, hence the test for
        // POLLIN itself.
        return (rc > 0 && (item.revents & POLLIN)) ? 1 : 0;
      }

      //////////////////////////////////////////////////
      NativeSocket UdpSocket::Native() const
      {
        // Ownership stays with this object: the caller may wait on the descriptor but must not
        // close it, and the number is stale after Close, Open or a move.
        return this->sock;
      }
    }
  }
}
