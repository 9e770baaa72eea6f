// Windows implementation of the UDP socket handle, on Winsock 2. The socket
// library is started by platform::SocketsStartup(), which Open() calls.
#include "platform/udp_socket.hh"
#include "platform/platform.hh"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <cstring>
#include <utility>

namespace ostrand
{
  namespace transport
  {
    namespace platform
    {
      namespace
      {
        /// \brief The Winsock handle behind _sock.
        SOCKET AsSocket(NativeSocket _sock)
        {
          // This changes the integer type alone. It neither checks the handle nor takes ownership,
          // so methods that must not run on a closed socket test Valid() first.
          return static_cast<SOCKET>(_sock);
        }
      }

      //////////////////////////////////////////////////
      uint32_t ParseIPv4(const std::string &_text)
      {
        // inet_addr keeps its historical meaning on Winsock too:
        // INADDR_NONE for text that is not an address.
        return static_cast<uint32_t>(inet_addr(_text.c_str()));
      }

      //////////////////////////////////////////////////
      UdpDestination MakeDestination(const std::string &_group,
        uint16_t _port)
      {
        in_addr parsed;
        UdpDestination dest;
        // inet_pton needs a started socket library on Windows.
        SocketsStartup();
        // Only 1 means a parsed address; 0 is bad text and -1 an error. Both give back the
        // default-constructed destination, with no separate error code.
        if (inet_pton(AF_INET, _group.c_str(), &parsed) != 1)
          return dest;
        dest.addr = parsed.s_addr;
        dest.port = htons(_port);
        return dest;
      }

      //////////////////////////////////////////////////
      NativeSocket UdpSocket::InvalidSocket()
      {
        // SOCKET is unsigned and INVALID_SOCKET has all its bits set, so a "less than zero" test
        // would not do on Winsock. Valid() compares with this exact value instead.
        return static_cast<NativeSocket>(INVALID_SOCKET);
      }

      //////////////////////////////////////////////////
      UdpSocket::~UdpSocket()
      {
        // After a move the source holds the invalid value and Close passes over it, so closesocket
        // runs once per handle.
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
        // Moving an object onto itself must change nothing; without the test its own handle would
        // be closed first.
        if (this != &_other)
        {
          this->Close();
          // The exchange takes the handle and marks the source invalid in one step. A plain copy
          // would leave two owners, and the first destructor to run would close the socket under
          // the other.
          this->sock = std::exchange(_other.sock, InvalidSocket());
        }
        return *this;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::Open()
      {
        // Any earlier socket is given up even if the steps below fail, so after a false return the
        // object is closed, never still on the old socket.
        this->Close();
        // Winsock refuses to create sockets until the library is started, so this has to come
        // before ::socket.
        if (!SocketsStartup())
          return false;
        const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (s == INVALID_SOCKET)
          return false;
        // Windows reports an ICMP "port unreachable" for an earlier send
        // as a failed read (WSAECONNRESET) of whatever comes next; a relay
        // that is down, or a peer that has left, must not cost the
        // datagrams of everyone else. Off, as POSIX has it for a socket
        // that is not connected.
        BOOL report = FALSE;
        // WSAIoctl requires a place for the byte count when no overlapped structure is given; the
        // count itself is not used.
        DWORD returned = 0;
        // The result is not looked at: if the setting is refused, the socket still works, only
        // with port-unreachable reports left on.
        WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0,
          &returned, nullptr, nullptr);
        this->sock = static_cast<NativeSocket>(s);
        return true;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::Valid() const
      {
        return this->sock != InvalidSocket();
      }

      //////////////////////////////////////////////////
      void UdpSocket::Close()
      {
        if (this->Valid())
        {
          ::closesocket(AsSocket(this->sock));
          // Handle values can be given out again, so the old one must not linger here, where a
          // later Close could hit a socket opened since.
          this->sock = InvalidSocket();
        }
      }

      //////////////////////////////////////////////////
      bool UdpSocket::SetReuseAddress()
      {
        // Winsock takes option values as char pointers with a size, hence the casts in these
        // methods. As on POSIX the option must be set before binding, but on Windows it also lets
        // a socket bind to a port another one already holds.
        const int32_t one = 1;
        return ::setsockopt(AsSocket(this->sock), SOL_SOCKET, SO_REUSEADDR,
          reinterpret_cast<const char *>(&one), sizeof(one)) == 0;
      }

      //////////////////////////////////////////////////
      int UdpSocket::SetReceiveBuffer(int _bytes)
      {
        // Winsock has no forced variant: SO_RCVBUF, then the size granted.
        ::setsockopt(AsSocket(this->sock), SOL_SOCKET, SO_RCVBUF,
          reinterpret_cast<const char *>(&_bytes), sizeof(_bytes));
        int granted = 0;
        int len = sizeof(granted);
        // The outcome of the set call is judged by this read-back, which gives the size in force.
        // A return of 0 means that it could not be read. Winsock takes the length as int, not
        // socklen_t.
        if (::getsockopt(AsSocket(this->sock), SOL_SOCKET, SO_RCVBUF,
              reinterpret_cast<char *>(&granted), &len) != 0)
          return 0;
        return granted;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::SetMulticastInterface(const std::string &_ifAddr)
      {
        in_addr ifAddr;
        // Affects multicast sent from this socket, not what it receives. ParseIPv4 already returns
        // network byte order, so no conversion follows.
        ifAddr.s_addr = ParseIPv4(_ifAddr);
        return ::setsockopt(AsSocket(this->sock), IPPROTO_IP,
          IP_MULTICAST_IF, reinterpret_cast<const char *>(&ifAddr),
          sizeof(ifAddr)) == 0;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::JoinGroup(const std::string &_group,
        const std::string &_ifAddr)
      {
        ip_mreq mreq;
        std::memset(&mreq, 0, sizeof(mreq));
        // One call joins one group on the one interface that owns _ifAddr, so a host with several
        // interfaces needs a call for each. A false result leaves the socket open and its other
        // memberships in place.
        mreq.imr_multiaddr.s_addr = ParseIPv4(_group);
        mreq.imr_interface.s_addr = ParseIPv4(_ifAddr);
        return ::setsockopt(AsSocket(this->sock), IPPROTO_IP,
          IP_ADD_MEMBERSHIP, reinterpret_cast<const char *>(&mreq),
          sizeof(mreq)) == 0;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::LeaveGroup(const std::string &_group,
        const std::string &_ifAddr)
      {
        ip_mreq mreq;
        std::memset(&mreq, 0, sizeof(mreq));
        // Leaving needs the same group and interface address as the join, since the two together
        // identify the membership.
        mreq.imr_multiaddr.s_addr = ParseIPv4(_group);
        mreq.imr_interface.s_addr = ParseIPv4(_ifAddr);
        return ::setsockopt(AsSocket(this->sock), IPPROTO_IP,
          IP_DROP_MEMBERSHIP, reinterpret_cast<const char *>(&mreq),
          sizeof(mreq)) == 0;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::ReportArrivalInterface()
      {
        // Winsock gives the arrival interface only through WSARecvMsg,
        // fetched at run time; the discovery service tells the interface
        // by the sender's network instead.
        return false;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::BindAny(uint16_t _port)
      {
        sockaddr_in local;
        std::memset(&local, 0, sizeof(local));
        local.sin_family = AF_INET;
        // Binding to the wildcard address is what lets one socket receive on every interface. Port
        // 0 asks the system for a free port.
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(_port);
        return ::bind(AsSocket(this->sock),
          reinterpret_cast<sockaddr *>(&local), sizeof(local)) == 0;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::Bind(const std::string &_addr, uint16_t _port)
      {
        sockaddr_in local;
        std::memset(&local, 0, sizeof(local));
        local.sin_family = AF_INET;
        // The address is parsed straight into the structure, already in network byte order. On bad
        // text bind is never reached, so the call may be repeated with another address.
        if (inet_pton(AF_INET, _addr.c_str(), &local.sin_addr) != 1)
          return false;
        local.sin_port = htons(_port);
        return ::bind(AsSocket(this->sock),
          reinterpret_cast<sockaddr *>(&local), sizeof(local)) == 0;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::LocalEndpoint(std::string &_addr,
        uint16_t &_port) const
      {
        if (!this->Valid())
          return false;
        sockaddr_in local;
        std::memset(&local, 0, sizeof(local));
        int len = sizeof(local);
        if (::getsockname(AsSocket(this->sock), reinterpret_cast<sockaddr *>(&local),
              &len) != 0)
          return false;
        char text[INET_ADDRSTRLEN] = {0};
        if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)))
          return false;
        _addr = text;
        _port = ntohs(local.sin_port);
        return true;
      }

      //////////////////////////////////////////////////
      bool UdpSocket::Connect(const UdpDestination &_dest)
      {
        // Both checks come before the system call, so a refusal here sets no Winsock error code.
        if (!this->Valid() || !_dest.IsSet())
          return false;
        sockaddr_in to;
        std::memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = _dest.addr;
        to.sin_port = _dest.port;
        // No packet leaves: the call records the peer and settles the local address from the
        // routing table, so LocalEndpoint afterwards shows which address would be used to reach
        // _dest.
        return ::connect(AsSocket(this->sock), reinterpret_cast<sockaddr *>(&to),
          sizeof(to)) == 0;
      }

      //////////////////////////////////////////////////
      long UdpSocket::SendTo(const void *_data, size_t _size,
        const UdpDestination &_dest) const
      {
        // An unset destination would reach 0.0.0.0:0; refuse it here so an
        // inert service fails every send the same way on every platform.
        if (!this->Valid() || !_dest.IsSet())
          return -1;
        sockaddr_in to;
        std::memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = _dest.addr;
        to.sin_port = _dest.port;
        // The length is an int on Winsock, hence the narrowing of _size.
        const int n = ::sendto(AsSocket(this->sock),
          static_cast<const char *>(_data), static_cast<int>(_size), 0,
          reinterpret_cast<sockaddr *>(&to), sizeof(to));
        // The reason for a failure stays in WSAGetLastError. Success gives the datagram's size,
        // which is 0 for an empty one.
        return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
      }

      //////////////////////////////////////////////////
      size_t UdpSocket::SendToEach(const void *_data, size_t _size,
        const UdpDestination *_dests, size_t _count) const
      {
        size_t sent = 0;
        // One system call per destination; a failure at one is left out of the count and the rest
        // are still tried. With a closed socket every SendTo returns -1, so the result is 0
        // without a check of its own.
        for (size_t k = 0; k < _count; ++k)
        {
          if (this->SendTo(_data, _size, _dests[k]) >= 0)
            ++sent;
        }
        return sent;
      }

      //////////////////////////////////////////////////
      long UdpSocket::RecvFrom(void *_buffer, size_t _size,
        std::string &_fromAddr, uint16_t &_fromPort,
        unsigned int &_arrivalIndex) const
      {
        _arrivalIndex = 0;
        // Here the version with the index calls the plain one, the reverse of the POSIX file. The
        // plain one must not call back, or the two would recurse without end. The index stays 0,
        // in line with ReportArrivalInterface returning false.
        return this->RecvFrom(_buffer, _size, _fromAddr, _fromPort);
      }

      //////////////////////////////////////////////////
      long UdpSocket::RecvFrom(void *_buffer, size_t _size,
        std::string &_fromAddr, uint16_t &_fromPort) const
      {
        if (!this->Valid())
          return -1;
        sockaddr_in from;
        std::memset(&from, 0, sizeof(from));
        // Goes in as the room for the address and comes back as the length used, so it has to be
        // set before each recvfrom.
        int fromLen = sizeof(from);
        const int n = ::recvfrom(AsSocket(this->sock),
          static_cast<char *>(_buffer), static_cast<int>(_size), 0,
          reinterpret_cast<sockaddr *>(&from), &fromLen);
        // A datagram longer than the buffer arrives cut to its size, as on
        // POSIX, but Winsock reports WSAEMSGSIZE: keep what was read.
        if (n == SOCKET_ERROR)
        {
          if (WSAGetLastError() != WSAEMSGSIZE)
            return -1;
        }
        // n is still SOCKET_ERROR here only for a datagram that was cut, and then the buffer is
        // full: 2000 bytes arriving for a 1500-byte buffer return 1500. The caller cannot tell
        // this from a datagram of exactly 1500 bytes.
        const long got = n == SOCKET_ERROR ? static_cast<long>(_size) :
          static_cast<long>(n);
        char text[INET_ADDRSTRLEN] = {0};
        if (inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text)))
          _fromAddr = text;
        else
          _fromAddr.clear();
        // Returned in the machine's own byte order, unlike UdpDestination::port, so it needs htons
        // before it is used as one.
        _fromPort = ntohs(from.sin_port);
        return got;
      }

      //////////////////////////////////////////////////
      int UdpSocket::WaitReadable(int _timeoutMs) const
      {
        if (!this->Valid())
          return -1;
        WSAPOLLFD item;
        item.fd = AsSocket(this->sock);
        item.events = POLLRDNORM;
        item.revents = 0;
        // As with poll, a negative timeout waits without limit and 0 returns at once. There is no
        // signal case to sort out, so an error is always -1.
        const int rc = ::WSAPoll(&item, 1, _timeoutMs);
        if (rc == SOCKET_ERROR)
          return -1;
        // Error flags can wake the call too, so 1 is returned only if normal data is flagged as
        // ready to read.
        return (rc > 0 && (item.revents & POLLRDNORM)) ? 1 : 0;
      }

      //////////////////////////////////////////////////
      NativeSocket UdpSocket::Native() const
      {
        // Only lent out: Close, Open, a move or the destructor ends its validity, and closing it
        // elsewhere would leave this object with a dead handle.
        return this->sock;
      }
    }
  }
}
