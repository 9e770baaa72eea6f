/*
 * Works out the IPv4 address this host goes by, with small helpers to classify, look up and list
 * addresses. determineIP starts the socket library and passes the platform's queries to
 * DetermineIPWith, which returns from the first step that yields an address: the OST_IP variable,
 * the host's ".local" name, then the adapters. That last step ends in AddressFromAdapters, which
 * falls back to loopback with a warning. Nothing is cached here, so each call asks the host again.
 */
#include "ostrand/transport/NetUtils.hh"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "NetUtilsPrivate.hh"
#include "platform/platform.hh"

namespace ostrand
{
  namespace transport
  {
    namespace
    {
      const char *const kLoopback = "127.0.0.1";
    }

    //////////////////////////////////////////////////
    bool IsPrivateAddress(const char *_ip)
    {
      if (_ip == nullptr)
        return false;
      return std::strncmp(_ip, "192.168", 7) == 0 ||
             std::strncmp(_ip, "10.", 3) == 0 ||
             std::strncmp(_ip, "169.254", 7) == 0;
    }

    //////////////////////////////////////////////////
    int HostnameToAddress(const char *_hostname, std::string &_ip)
    {
      std::string found;
      if (_hostname == nullptr || !platform::ResolveFirstIPv4(_hostname, found))
        return 1;
      // Written only after a successful lookup, so on a return of 1 the caller's _ip keeps its old
      // value.
      _ip = found;
      return 0;
    }

    //////////////////////////////////////////////////
    std::string AddressFromAdapters(const std::vector<std::string> &_addresses)
    {
      // Starting from loopback gives an empty list a result too, and lets the check below detect
      // that nothing else was found.
      std::string candidate = kLoopback;
      // No filtering by adapter kind or address range: the last address
      // that is not loopback wins.
      for (const std::string &address : _addresses)
      {
        if (address != kLoopback)
          candidate = address;
      }

      std::cerr << "DEBUG: Determined my IP address to be: " << candidate
                << std::endl;
      if (candidate == kLoopback)
      {
        WarnLoopbackOnly();
      }
      return candidate;
    }

    //////////////////////////////////////////////////
    HostQueries HostQueries::Platform()
    {
      HostQueries q;
      q.hostName = platform::HostName;
      q.resolve = platform::ResolveFirstIPv4;
      q.adapters = platform::AdapterIPv4Addresses;
      return q;
    }

    //////////////////////////////////////////////////
    void WarnLoopbackOnly()
    {
      std::cerr << "Couldn't find a preferred IP via the "
                << "GetAdaptersAddresses() call; I'm assuming that your IP "
                << "address is 127.0.0.1.  This should work for local "
                << "processes, but will almost certainly not work if you "
                << "have remote processes.Report to the merrow development "
                << "team to seek a fix." << std::endl;
    }

    //////////////////////////////////////////////////
    std::string DetermineIPWith(const HostQueries &_queries)
    {
      // Step 1: an explicit override, taken as it is.
      const char *env = std::getenv("OST_IP");
      if (env != nullptr)
      {
        if (env[0] != '\0')
          return env;
        // An empty value is reported but does not end the search; the steps below still run.
        std::cerr << "invalid OST_IP (an empty string)" << std::endl;
      }

      // Step 2: the host's own name under ".local". A loopback answer is
      // returned too: the name was configured that way on purpose.
      char host[1024] = {0};
      if (!_queries.hostName(host, sizeof(host)))
      {
        std::cerr << "determineIP: gethostname failed" << std::endl;
      }
      else if (host[0] != '\0' && std::strcmp(host, "localhost") != 0)
      {
        const std::string name = std::string(host) + ".local";
        std::string ip;
        // A name that does not resolve is no error: control falls through to the adapters without
        // a message.
        if (_queries.resolve(name.c_str(), ip))
          return ip;
      }

      // Step 3: the adapters.
      std::vector<std::string> addresses;
      long error = 0;
      if (!_queries.adapters(addresses, error))
      {
        std::cerr << "GetAdaptersAddresses() failed: " << error << std::endl;
        // Discards entries added before the failure, so the result is then loopback.
        addresses.clear();
      }
      return AddressFromAdapters(addresses);
    }

    //////////////////////////////////////////////////
    std::vector<std::string> HostIPv4Addresses()
    {
      platform::SocketsStartup();
      std::vector<std::string> addresses;
      long error = 0;
      // Failure looks the same to the caller as a host without addresses: an empty list, with the
      // error code dropped.
      if (!platform::AdapterIPv4Addresses(addresses, error))
        addresses.clear();
      return addresses;
    }

    //////////////////////////////////////////////////
    std::string determineIP()
    {
      // The name lookup of step 2 needs the socket library.
      platform::SocketsStartup();
      return DetermineIPWith(HostQueries::Platform());
    }
  }
}
