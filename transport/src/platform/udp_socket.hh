// The UDP part of the platform layer: one IPv4 datagram socket that can
// join a multicast group, as the discovery service needs it. The POSIX side
// is udp_socket_posix.cc; protocol code sees only this interface.
#ifndef OSTRAND_TRANSPORT_PLATFORM_UDP_SOCKET_HH_
#define OSTRAND_TRANSPORT_PLATFORM_UDP_SOCKET_HH_

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrand
{
  namespace transport
  {
    namespace platform
    {
#ifdef _WIN32
      /// \brief The operating system's socket handle (a SOCKET).
      using NativeSocket = uintptr_t;
#else
      /// \brief The operating system's socket handle (a descriptor).
      using NativeSocket = int;
#endif

      /// \brief An IPv4 destination: address and port, both in network
      /// byte order. The default value (all zero) is "unset": a send to it
      /// fails without reaching the system.
      struct UdpDestination
      {
        /// IPv4 address, network byte order.
        uint32_t addr = 0;
        /// UDP port, network byte order.
        uint16_t port = 0;

        /// \brief True once an address or a port has been set.
        bool IsSet() const { return this->addr != 0 || this->port != 0; }
      };

      /// \brief Parse dotted IPv4 text the way inet_addr does (the all-ones
      /// address also stands for "not an address") and return it in network
      /// byte order.
      uint32_t ParseIPv4(const std::string &_text);

      /// \brief Destination _group:_port, or an unset destination if _group
      /// is not an IPv4 address.
      UdpDestination MakeDestination(const std::string &_group,
        uint16_t _port);

      /// \brief Move-only owner of one IPv4 UDP socket. The destructor
      /// closes it; a move leaves the source empty (not Valid). No
      /// operation throws; each reports failure by its result. Not
      /// thread-safe in itself, except that SendTo and RecvFrom may run on
      /// different threads at the same time.
      class UdpSocket
      {
        /// \brief An empty handle: no socket.
        public: UdpSocket() = default;

        /// \brief Closes the socket if there is one.
        public: ~UdpSocket();

        public: UdpSocket(UdpSocket &&_other) noexcept;
        public: UdpSocket &operator=(UdpSocket &&_other) noexcept;
        public: UdpSocket(const UdpSocket &) = delete;
        public: UdpSocket &operator=(const UdpSocket &) = delete;

        /// \brief Create an IPv4 UDP socket (AF_INET, SOCK_DGRAM,
        /// IPPROTO_UDP), closing any socket held before. Returns true on
        /// success; on failure the handle is empty.
        public: bool Open();

        /// \brief True if the handle holds a socket.
        public: bool Valid() const;

        /// \brief Close the socket now; the handle becomes empty. Safe to
        /// call on an empty handle.
        public: void Close();

        /// \brief SO_REUSEADDR (SOL_SOCKET) set to the 32-bit integer 1, so
        /// that several sockets of this host may bind the same port.
        /// Returns false if the option is refused.
        public: bool SetReuseAddress();

        /// \brief Ask for a receive buffer of _bytes: SO_RCVBUFFORCE where
        /// the system has it and the process may use it (it passes the
        /// system's limit), otherwise SO_RCVBUF, which the system caps at
        /// its limit (net.core.rmem_max on Linux). Returns the size the
        /// socket then reports (Linux doubles the request for its own
        /// bookkeeping), or 0 if it cannot tell.
        public: int SetReceiveBuffer(int _bytes);

        /// \brief IP_MULTICAST_IF: outgoing multicast leaves through the
        /// interface of _ifAddr (dotted IPv4 text). Returns false if the
        /// option is refused.
        public: bool SetMulticastInterface(const std::string &_ifAddr);

        /// \brief IP_ADD_MEMBERSHIP: join _group on the interface of
        /// _ifAddr (both dotted IPv4 text). Returns false if refused.
        public: bool JoinGroup(const std::string &_group,
          const std::string &_ifAddr);

        /// \brief IP_DROP_MEMBERSHIP: leave _group on the interface of
        /// _ifAddr (both dotted IPv4 text). Returns false if refused (the
        /// interface may be gone already, which leaves the group too).
        public: bool LeaveGroup(const std::string &_group,
          const std::string &_ifAddr);

        /// \brief Ask the system to tell, with each datagram read, the
        /// interface it arrived on (IP_PKTINFO), for RecvFrom's
        /// _arrivalIndex. Returns false where the system cannot (Windows
        /// here): RecvFrom then reports index 0, "unknown".
        public: bool ReportArrivalInterface();

        /// \brief Bind to the IPv4 wildcard address and _port (host byte
        /// order). Returns false if the port cannot be bound.
        public: bool BindAny(uint16_t _port);

        /// \brief Bind to the IPv4 address _addr (dotted text) and _port
        /// (0 lets the system choose). Returns false on failure.
        public: bool Bind(const std::string &_addr, uint16_t _port);

        /// \brief The address and port this socket is bound to (getsockname):
        /// after Bind with port 0, the port the system chose; after Connect,
        /// the address of the interface that reaches the peer. Returns false
        /// on failure.
        public: bool LocalEndpoint(std::string &_addr, uint16_t &_port) const;

        /// \brief Connect to _dest: the system picks the route and the local
        /// address toward it (nothing is sent). Returns false on failure.
        public: bool Connect(const UdpDestination &_dest);

        /// \brief Send _size bytes at _data as one datagram to _dest, flags
        /// 0. Returns the number of bytes sent, or -1 on failure (an empty
        /// handle or an unset destination included). Does not block for
        /// long.
        public: long SendTo(const void *_data, size_t _size,
          const UdpDestination &_dest) const;

        /// \brief Send the same _size bytes at _data as one datagram to
        /// each of the _count destinations at _dests, in as few system
        /// calls as the system allows (batches of sendmmsg on Linux, one
        /// sendto each elsewhere). A destination the system refuses, or an
        /// unset one, is passed over and the others still get theirs.
        /// Returns how many were sent.
        public: size_t SendToEach(const void *_data, size_t _size,
          const UdpDestination *_dests, size_t _count) const;

        /// \brief Read one datagram, at most _size bytes, into _buffer,
        /// flags 0; blocks until one arrives. Sets _fromAddr to the sender's
        /// dotted IPv4 text and _fromPort to its port in host byte order.
        /// Returns the number of bytes read, or -1 on failure.
        public: long RecvFrom(void *_buffer, size_t _size,
          std::string &_fromAddr, uint16_t &_fromPort) const;

        /// \brief RecvFrom that also sets _arrivalIndex to the index of the
        /// interface the datagram arrived on, or to 0 when it is not known
        /// (ReportArrivalInterface was not called or is not available).
        public: long RecvFrom(void *_buffer, size_t _size,
          std::string &_fromAddr, uint16_t &_fromPort,
          unsigned int &_arrivalIndex) const;

        /// \brief Wait up to _timeoutMs for a datagram to be readable.
        /// Returns 1 if readable, 0 on time-out, -1 on failure (errno-style
        /// detail is the platform's). Handy for tools and tests; the
        /// discovery service polls Native() through ZeroMQ instead.
        public: int WaitReadable(int _timeoutMs) const;

        /// \brief The operating system handle, for zmq_poll; stays owned
        /// by this object.
        public: NativeSocket Native() const;

        /// \brief The handle of an empty socket.
        public: static NativeSocket InvalidSocket();

        private: NativeSocket sock = InvalidSocket();
      };
    }
  }
}
#endif
