// The host's IPv4 address and name resolution.
#ifndef OSTRAND_TRANSPORT_NETUTILS_HH_
#define OSTRAND_TRANSPORT_NETUTILS_HH_

#include <string>
#include <vector>

#include "ostrand/transport/Export.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief True if the text begins with "192.168", "10." or "169.254".
    OST_TRANSPORT_API bool IsPrivateAddress(const char *_ip);

    /// \brief Resolve a host name to the dotted text of its first IPv4
    /// address. Returns 0 on success, 1 on failure (_ip untouched).
    OST_TRANSPORT_API int HostnameToAddress(const char *_hostname, std::string &_ip);

    /// \brief The adapter step of determineIP over a list of adapter
    /// addresses in the order the platform returned them: the last address
    /// that is not "127.0.0.1" wins, else "127.0.0.1". Writes the "DEBUG:"
    /// line, and the long warning when only loopback was found, to stderr.
    OST_TRANSPORT_API std::string AddressFromAdapters(const std::vector<std::string> &_addresses);

    /// \brief The IPv4 addresses of this host's adapters, in the order the
    /// platform gives them (loopback included); empty when the scan fails.
    std::vector<std::string> HostIPv4Addresses();

    /// \brief This host's IPv4 address: OST_IP if set and not empty, else
    /// the resolved "<hostname>.local", else the adapter scan. Never empty.
    OST_TRANSPORT_API std::string determineIP();
  }
}
#endif
