/*
 * Picks the network interfaces that carry multicast discovery and rewrites tcp endpoint texts so
 * that each interface's peers see an address they can reach. ChooseInterfaces filters the system
 * list into a result with at least one entry, which ArrivalInterface relies on when it falls back
 * to position 0. Both read dotted addresses through HostOrder, so masks and ranges are compared as
 * plain integers. Nothing here keeps state between calls.
 */
#include "DiscoveryInterfaces.hh"

#include <cstdint>

#include "platform/udp_socket.hh"

namespace ostrand
{
  namespace transport
  {
    namespace
    {
      const char *const TcpPrefix = "tcp://";

      /// \brief The address in host byte order, or nothing usable.
      bool HostOrder(const std::string &_text, uint32_t &_value)
      {
        const uint32_t net = platform::ParseIPv4(_text);
        // ParseIPv4 gives all ones for text that is not an address.
        if (net == 0xffffffffu && _text != "255.255.255.255")
          return false;
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&net);
        _value = (static_cast<uint32_t>(b[0]) << 24) |
          (static_cast<uint32_t>(b[1]) << 16) |
          (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
        return true;
      }

      bool IsLinkLocal(uint32_t _addr)
      {
        return (_addr >> 16) == ((169u << 8) | 254u);
      }

      DiscoveryInterface From(const platform::InterfaceAddress &_a)
      {
        DiscoveryInterface i;
        i.name = _a.name;
        i.index = _a.index;
        i.address = _a.address;
        i.netmask = _a.netmask;
        return i;
      }
    }

    //////////////////////////////////////////////////
    std::vector<DiscoveryInterface> ChooseInterfaces(
      const std::vector<platform::InterfaceAddress> &_system,
      const std::string &_ostIp)
    {
      if (!_ostIp.empty())
      {
        DiscoveryInterface only;
        only.address = _ostIp;
        // An explicit address skips the up, multicast and link-local checks below. Without a
        // match, name and netmask stay empty and index stays 0.
        for (const auto &a : _system)
        {
          if (a.address == _ostIp)
          {
            only = From(a);
            break;
          }
        }
        return {only};
      }

      std::vector<DiscoveryInterface> chosen;
      std::vector<DiscoveryInterface> loopback;
      auto listed = [](const std::vector<DiscoveryInterface> &_in,
        const std::string &_name)
      {
        for (const auto &i : _in)
        {
          if (i.name == _name)
            return true;
        }
        return false;
      };
      for (const auto &a : _system)
      {
        uint32_t addr = 0;
        if (!a.up || !HostOrder(a.address, addr) || addr == 0 ||
            IsLinkLocal(addr))
        {
          continue;
        }
        if (a.loopback)
        {
          // Loopback carries multicast whether or not it says so (Linux
          // does not set IFF_MULTICAST on lo).
          if (!listed(loopback, a.name))
            loopback.push_back(From(a));
          continue;
        }
        // One path per interface: a second address of the same interface
        // reaches the same network, and the group is joined once per
        // interface.
        if (a.multicast && !listed(chosen, a.name))
          chosen.push_back(From(a));
      }
      if (!chosen.empty())
        return chosen;
      // Just the first loopback interface is used, even if several were collected.
      if (!loopback.empty())
        return {loopback.front()};
      DiscoveryInterface fallback;
      fallback.address = "127.0.0.1";
      return {fallback};
    }

    //////////////////////////////////////////////////
    std::string LocalizeEndpoint(const std::string &_endpoint,
      const std::string &_from, const std::string &_to)
    {
      const std::string prefix = TcpPrefix + _from + ":";
      if (_from == _to || _endpoint.compare(0, prefix.size(), prefix) != 0)
        return _endpoint;
      return TcpPrefix + _to + _endpoint.substr(prefix.size() - 1);
    }

    //////////////////////////////////////////////////
    std::string EndpointWithHost(const std::string &_endpoint,
      const std::string &_host)
    {
      const std::string prefix = TcpPrefix;
      const size_t colon = _endpoint.rfind(':');
      if (_endpoint.compare(0, prefix.size(), prefix) != 0 ||
          colon == std::string::npos || colon < prefix.size())
      {
        return _endpoint;
      }
      return prefix + _host + _endpoint.substr(colon);
    }

    //////////////////////////////////////////////////
    size_t ArrivalInterface(const std::vector<DiscoveryInterface> &_interfaces,
      unsigned int _arrivalIndex, const std::string &_sender)
    {
      if (_arrivalIndex != 0)
      {
        for (size_t i = 0; i < _interfaces.size(); ++i)
        {
          if (_interfaces[i].index == _arrivalIndex)
            return i;
        }
      }
      uint32_t sender = 0;
      if (HostOrder(_sender, sender))
      {
        for (size_t i = 0; i < _interfaces.size(); ++i)
        {
          uint32_t addr = 0;
          uint32_t mask = 0;
          if (HostOrder(_interfaces[i].address, addr) &&
              HostOrder(_interfaces[i].netmask, mask) && mask != 0 &&
              (addr & mask) == (sender & mask))
          {
            return i;
          }
        }
      }
      return 0;
    }
  }
}
