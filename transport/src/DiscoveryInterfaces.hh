// Which network interfaces the discovery service uses, and the endpoint
// text each of them carries: pure functions over the system's interface
// list, so the choice can be checked without the interfaces themselves.
#ifndef OSTRAND_TRANSPORT_DISCOVERYINTERFACES_HH_
#define OSTRAND_TRANSPORT_DISCOVERYINTERFACES_HH_

#include <cstddef>
#include <string>
#include <vector>

#include "platform/platform.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief One interface the discovery service sends and listens on.
    struct DiscoveryInterface
    {
      /// The interface's name; empty when OST_IP names an address that no
      /// interface holds.
      std::string name;
      /// The system's interface index; 0 when not known.
      unsigned int index = 0;
      /// The address datagrams leave from and endpoints carry (dotted).
      std::string address;
      /// Its network mask (dotted); empty when not known.
      std::string netmask;

      /// \brief Same interface and address (index and mask follow them).
      bool operator==(const DiscoveryInterface &_other) const
      {
        return this->name == _other.name && this->address == _other.address;
      }
      bool operator!=(const DiscoveryInterface &_other) const
      {
        return !(*this == _other);
      }
    };

    /// \brief The interfaces discovery uses, from the system's list
    /// _system (platform order, one entry per address).
    ///
    /// With _ostIp not empty: that one address alone, as OST_IP always
    /// meant, named after the interface that holds it, if any.
    /// Otherwise every interface that is up, can carry multicast and has
    /// an IPv4 address outside 0.0.0.0 and the link-local 169.254.0.0/16,
    /// each once (its first such address), in platform order; loopback
    /// only when no other interface qualifies. When nothing qualifies at
    /// all, one entry for 127.0.0.1, so that processes of this host still
    /// find each other once the loopback is up. Never empty.
    std::vector<DiscoveryInterface> ChooseInterfaces(
      const std::vector<platform::InterfaceAddress> &_system,
      const std::string &_ostIp);

    /// \brief _endpoint with its host replaced by _to when it is
    /// "tcp://" + _from + ":" followed by a port; otherwise _endpoint as
    /// it is. This is how an own endpoint, written with the first
    /// interface's address, is told to the peers of another interface.
    std::string LocalizeEndpoint(const std::string &_endpoint,
      const std::string &_from, const std::string &_to);

    /// \brief "tcp://" + _host + ":" + the port of _endpoint (a
    /// "tcp://host:port" text, as ZeroMQ reports a bound endpoint);
    /// _endpoint as it is when it has no such form.
    std::string EndpointWithHost(const std::string &_endpoint,
      const std::string &_host);

    /// \brief Position in _interfaces (not empty) of the interface a
    /// datagram came in on: the one of index _arrivalIndex when known
    /// (not 0) and listed; else the one whose network holds the sender's
    /// address _sender; else the first.
    size_t ArrivalInterface(const std::vector<DiscoveryInterface> &_interfaces,
      unsigned int _arrivalIndex, const std::string &_sender);
  }
}
#endif
