// What a program says when the transport does not start: one line that
// names the address it tried, where that address came from (OST_IP or the
// look-up), the addresses this host has, and what to do about it.
#ifndef OSTRAND_CLI_TRANSPORTHELP_HH_
#define OSTRAND_CLI_TRANSPORTHELP_HH_

#include <string>
#include <vector>

namespace ostrand
{
  namespace cli
  {
    /// \brief The line (without line end) that _program writes when its
    /// transport did not start. _ostIp: the value of OST_IP, null when it
    /// is not set; _address: the address the transport tried (determineIP);
    /// _hostAddresses: this host's IPv4 addresses (HostIPv4Addresses).
    /// Pure: reads no environment.
    std::string NoTransportLine(const std::string &_program,
      const char *_ostIp, const std::string &_address,
      const std::vector<std::string> &_hostAddresses);
  }
}
#endif
