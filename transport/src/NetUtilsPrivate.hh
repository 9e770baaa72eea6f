// The host-address steps over replaceable host queries, so that every
// fall-back and message can be exercised without the real host.
#ifndef OSTRAND_TRANSPORT_NETUTILSPRIVATE_HH_
#define OSTRAND_TRANSPORT_NETUTILSPRIVATE_HH_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ostrand
{
  namespace transport
  {
    /// \brief What determineIP asks of the host. The defaults are the
    /// platform layer's functions.
    struct HostQueries
    {
      /// Host name into a zero-filled buffer of the given size, at most
      /// size - 1 characters; false on failure.
      std::function<bool(char *_buffer, size_t _size)> hostName;

      /// First IPv4 address of a name; false, output untouched, on failure.
      std::function<bool(const char *_name, std::string &_ip)> resolve;

      /// IPv4 addresses of every adapter in platform order; false, with the
      /// platform error code, on failure.
      std::function<bool(std::vector<std::string> &_addresses,
        long &_error)> adapters;

      /// \brief The platform layer's queries.
      static HostQueries Platform();
    };

    /// \brief determineIP with the given queries: OST_IP, then the
    /// resolved "<hostname>.local", then the adapter walk, with the same
    /// messages on standard error. Never empty. Blocks for as long as the
    /// queries take.
    std::string DetermineIPWith(const HostQueries &_queries);

    /// \brief The warning, on standard error, that no address but the
    /// loopback was found: processes on other hosts will not reach this one.
    void WarnLoopbackOnly();
  }
}
#endif
