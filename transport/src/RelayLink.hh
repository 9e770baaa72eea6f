// The discovery service's side of a relay (ost relay): the relays named in
// OST_RELAY, the one UDP socket that talks to them, and the host address
// to announce when a relay is the way to the others.
#ifndef OSTRAND_TRANSPORT_RELAYLINK_HH_
#define OSTRAND_TRANSPORT_RELAYLINK_HH_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RelayCore.hh"
#include "ostrand/transport/Export.hh"
#include "platform/udp_socket.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief UDP port a relay listens on unless told otherwise: not the
    /// discovery port, so that a relay runs beside discovery processes on
    /// one host.
    static const uint16_t DefaultRelayPort = 11320;

    /// \brief The environment variable that names the relays.
    extern OST_TRANSPORT_API const char *const RelayVariable;

    /// \brief Parse "host[:port][,host[:port]...]" (port DefaultRelayPort
    /// when left out; host a dotted IPv4 address or a name, resolved now
    /// to its first IPv4 address). An entry that does not parse or
    /// resolve is left out, with one text in _errors saying why. Blanks
    /// around entries are ignored; an empty text names no relay.
    OST_TRANSPORT_API std::vector<RelayEndpoint> ParseRelays(
      const std::string &_spec, std::vector<std::string> &_errors);

    /// \brief The relays of OST_RELAY (none when it is unset or empty);
    /// each bad entry is reported on standard error ("OST_RELAY: ...").
    OST_TRANSPORT_API std::vector<RelayEndpoint> ConfiguredRelays();

    /// \brief The host address discovery announces: _otherwise (when
    /// empty, determineIP()) when OST_IP is set or no relay is named;
    /// otherwise the address of the interface through which this host
    /// reaches the first relay it has a route to (the way the others will
    /// reach it back), unless that is a loopback address (a relay on this
    /// host), when _otherwise decides.
    OST_TRANSPORT_API std::string HostAddressFor(
      const std::vector<RelayEndpoint> &_relays,
      const std::string &_otherwise = "");

    /// \brief One UDP socket on an ephemeral port that sends every
    /// datagram to each relay and receives what the relays send back. Not
    /// Active() when no relay is named or the socket cannot be opened.
    /// Send and Receive may run on different threads at once; Open and
    /// Close must not overlap anything else.
    class OST_TRANSPORT_API RelayLink
    {
      /// \brief Open the socket for _relays (nothing to do, and false, for
      /// none). A failure is written to standard error once.
      public: bool Open(const std::vector<RelayEndpoint> &_relays);

      /// \brief Close the socket; no longer Active().
      public: void Close();

      /// \brief True once Open succeeded, until Close.
      public: bool Active() const;

      /// \brief Send the _size bytes at _data to every relay, as one
      /// datagram each. A relay that is down is not an error here: the
      /// datagram is lost, and the next heartbeat registers again with a
      /// relay that is back. Returns the number of relays it went to.
      /// Does not block for long.
      public: size_t Send(const char *_data, size_t _size) const;

      /// \brief Read one datagram into _buffer (blocks until one arrives;
      /// poll Native() first). Returns its size and sets _fromAddr to the
      /// relay's address text; returns -1 when the read failed or the
      /// datagram did not come from one of the relays (it is dropped: only
      /// a relay speaks for others on this socket).
      public: long Receive(char *_buffer, size_t _size,
        std::string &_fromAddr) const;

      /// \brief The socket, for the reception loop's poll.
      public: platform::NativeSocket Native() const;

      /// \brief The relays this link sends to.
      public: const std::vector<RelayEndpoint> &Relays() const;

      private: std::vector<RelayEndpoint> relays;
      private: std::vector<platform::UdpDestination> destinations;
      private: platform::UdpSocket sock;
    };
  }
}
#endif
