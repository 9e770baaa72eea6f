// The discovery service's side of a relay; see RelayLink.hh.
#include "RelayLink.hh"

#include <cstdlib>
#include <iostream>

#include "ostrand/transport/NetUtils.hh"
#include "platform/platform.hh"

namespace ostrand
{
  namespace transport
  {
    const char *const RelayVariable = "OST_RELAY";

    namespace
    {
      /// Receive buffer asked of the system for the relay socket: a relay
      /// passes on the datagrams of every process on its network, in the
      /// same bursts as the multicast socket takes them in.
      const int ReceiveBufferBytes = 4 * 1024 * 1024;

      // Strips only blanks and tabs, so a line break stays part of the text. Text made of blanks
      // alone comes back empty, which ParseRelays skips without an error.
      std::string Trim(const std::string &_s)
      {
        const auto first = _s.find_first_not_of(" \t");
        if (first == std::string::npos)
          return "";
        const auto last = _s.find_last_not_of(" \t");
        return _s.substr(first, last - first + 1);
      }

      /// The port in _text (1 to 65535), or 0.
      uint16_t ParsePort(const std::string &_text)
      {
        // The digit check turns away what strtol would accept, such as "+80" or " 80". The length
        // limit keeps the number small enough for any long, but five digits still reach 99999, so
        // the range check below is needed: "70000" gives 0.
        if (_text.empty() || _text.size() > 5 ||
            _text.find_first_not_of("0123456789") != std::string::npos)
          return 0;
        const long v = std::strtol(_text.c_str(), nullptr, 10);
        return (v >= 1 && v <= 65535) ? static_cast<uint16_t>(v) : 0;
      }

      bool IsLoopback(const std::string &_addr)
      {
        return _addr.compare(0, 4, "127.") == 0;
      }
    }

    //////////////////////////////////////////////////
    std::vector<RelayEndpoint> ParseRelays(const std::string &_spec,
      std::vector<std::string> &_errors)
    {
      std::vector<RelayEndpoint> out;
      size_t start = 0;
      // The bound is inclusive because a trailing comma leaves start equal to the size, where
      // substr is still valid and gives an empty entry. For "a,b" (size 3), start goes 0, 2, 4:
      // the last entry takes the size as its comma, and start then passes it and ends the loop.
      while (start <= _spec.size())
      {
        size_t comma = _spec.find(',', start);
        if (comma == std::string::npos)
          comma = _spec.size();
        const std::string entry = Trim(_spec.substr(start, comma - start));
        start = comma + 1;
        if (entry.empty())
          continue;

        std::string host = entry;
        uint16_t port = DefaultRelayPort;
        const auto colon = entry.rfind(':');
        if (colon != std::string::npos)
        {
          host = entry.substr(0, colon);
          port = ParsePort(entry.substr(colon + 1));
          if (port == 0)
          {
            _errors.push_back("\"" + entry + "\": the port is not a number "
              "from 1 to 65535");
            continue;
          }
        }
        if (host.empty())
        {
          _errors.push_back("\"" + entry + "\": no host");
          continue;
        }
        RelayEndpoint ep;
        ep.port = port;
        // A host that makes a destination as written needs no lookup; anything else is resolved,
        // which may block. Either way ep.addr holds an address rather than a name, because
        // RelayLink::Receive compares it with the sender's address text.
        if (platform::MakeDestination(host, port).IsSet())
          ep.addr = host;
        else if (HostnameToAddress(host.c_str(), ep.addr) != 0)
        {
          _errors.push_back("\"" + entry + "\": the host name does not "
            "resolve to an IPv4 address");
          continue;
        }
        // Order and duplicates are kept: HostAddressFor asks the relays in this order, and one
        // named twice gets two datagrams from each Send.
        out.push_back(ep);
      }
      return out;
    }

    //////////////////////////////////////////////////
    std::vector<RelayEndpoint> ConfiguredRelays()
    {
      const char *named = std::getenv(RelayVariable);
      if (named == nullptr || named[0] == '\0')
        return {};
      // Comes before the parsing, which may already look up host names.
      platform::SocketsStartup();
      std::vector<std::string> errors;
      std::vector<RelayEndpoint> relays = ParseRelays(named, errors);
      for (const auto &e : errors)
        std::cerr << RelayVariable << ": " << e << " (left out)" << std::endl;
      return relays;
    }

    //////////////////////////////////////////////////
    std::string HostAddressFor(const std::vector<RelayEndpoint> &_relays,
      const std::string &_otherwise)
    {
      // Called only where the fallback is taken, so determineIP() does not run when a relay
      // settles the address or _otherwise has one.
      const auto otherwise = [&_otherwise]
      {
        return _otherwise.empty() ? determineIP() : _otherwise;
      };
      const char *ip = std::getenv("OST_IP");
      // Only whether OST_IP is set matters here; its value is not read, and the fallback supplies
      // the address.
      if ((ip && ip[0] != '\0') || _relays.empty())
        return otherwise();
      platform::SocketsStartup();
      for (const auto &relay : _relays)
      {
        // A connected datagram socket has its route and source address
        // chosen, without anything sent: the address the relay, and the
        // processes behind it, reach this host at.
        platform::UdpSocket probe;
        std::string addr;
        uint16_t port = 0;
        if (probe.Open() &&
            probe.Connect(platform::MakeDestination(relay.addr, relay.port)) &&
            probe.LocalEndpoint(addr, port) && !addr.empty() &&
            addr != "0.0.0.0")
        {
          // Ends the search instead of trying the next relay: with the first usable relay on this
          // host, later ones are not asked and the fallback decides.
          if (IsLoopback(addr))
            break;
          return addr;
        }
      }
      return otherwise();
    }

    //////////////////////////////////////////////////
    bool RelayLink::Open(const std::vector<RelayEndpoint> &_relays)
    {
      // Closing first lets a link be opened again without keeping old relays; called with an empty
      // list, Open therefore leaves the link closed.
      this->Close();
      if (_relays.empty())
        return false;
      std::vector<platform::UdpDestination> dests;
      for (const auto &r : _relays)
        dests.push_back(platform::MakeDestination(r.addr, r.port));
      // Port 0 lets the system choose a free port. All relays are served from this one socket, so
      // they see the same source port.
      if (!this->sock.Open() || !this->sock.BindAny(0))
      {
        std::cerr << "Discovery: the socket for the relays (" << RelayVariable
                  << ") cannot be opened; discovery goes on by multicast "
                  << "alone" << std::endl;
        // The socket may be open with only the bind failed; closing it keeps Active() false.
        this->sock.Close();
        return false;
      }
      this->sock.SetReceiveBuffer(ReceiveBufferBytes);
      // Filled only once the socket is bound, so a failed Open leaves both lists empty.
      this->relays = _relays;
      this->destinations = dests;
      return true;
    }

    //////////////////////////////////////////////////
    void RelayLink::Close()
    {
      this->sock.Close();
      this->relays.clear();
      this->destinations.clear();
    }

    //////////////////////////////////////////////////
    bool RelayLink::Active() const
    {
      return this->sock.Valid();
    }

    //////////////////////////////////////////////////
    size_t RelayLink::Send(const char *_data, size_t _size) const
    {
      size_t sent = 0;
      for (const auto &dest : this->destinations)
      {
        // A datagram counts only if the whole size was taken; a failure for one relay does not
        // keep the others from being tried.
        if (this->sock.SendTo(_data, _size, dest) ==
            static_cast<long>(_size))
          ++sent;
      }
      return sent;
    }

    //////////////////////////////////////////////////
    long RelayLink::Receive(char *_buffer, size_t _size,
      std::string &_fromAddr) const
    {
      uint16_t port = 0;
      const long n = this->sock.RecvFrom(_buffer, _size, _fromAddr, port);
      if (n < 0)
        return -1;
      // Address and port must both match, so another program on a relay's host is turned away. By
      // then _buffer and _fromAddr may already be overwritten, so the caller must go by the result
      // alone.
      for (const auto &r : this->relays)
      {
        if (r.addr == _fromAddr && r.port == port)
          return n;
      }
      return -1;
    }

    //////////////////////////////////////////////////
    platform::NativeSocket RelayLink::Native() const
    {
      return this->sock.Native();
    }

    //////////////////////////////////////////////////
    const std::vector<RelayEndpoint> &RelayLink::Relays() const
    {
      return this->relays;
    }
  }
}
