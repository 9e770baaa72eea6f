/*
 * Builds one diagnostic sentence from its arguments alone, picking among three explanations by
 * whether the tried address is one of the host's and whether OST_IP gave a value.
 */
#include "TransportHelp.hh"

#include <algorithm>

namespace ostrand
{
  namespace cli
  {
    //////////////////////////////////////////////////
    std::string NoTransportLine(const std::string &_program,
      const char *_ostIp, const std::string &_address,
      const std::vector<std::string> &_hostAddresses)
    {
      std::string have;
      // The separator goes in only once something is there, so A and B give "A, B".
      for (const auto &a : _hostAddresses)
        have += (have.empty() ? "" : ", ") + a;
      if (have.empty())
        have = "none found";
      const bool own = std::find(_hostAddresses.begin(), _hostAddresses.end(),
        _address) != _hostAddresses.end();
      // Null is tested before the first character is read; an empty OST_IP counts as not set.
      const bool fromEnv = _ostIp && _ostIp[0] != '\0';
      std::string line = _program + ": the transport did not start: ";
      // fromEnv guarantees _ostIp is not null, which building a string from it below requires.
      if (fromEnv && !own)
      {
        line += "OST_IP is set to " + std::string(_ostIp) + ", which is not "
          "an address of this host (this host has " + have + "); set OST_IP "
          "to one of those or unset it";
      }
      else if (!own)
      {
        line += "the address looked up for this host, " + _address +
          ", is not one of its own (OST_IP is not set; this host has " +
          have + "); set OST_IP to one of those";
      }
      else
      {
        // The parentheses are needed: + binds tighter than ?:.
        line += "it could not use " + _address + (fromEnv ? " (OST_IP)" :
          " (looked up; OST_IP is not set)") + ", an address of this host";
      }
      return line + "; 'ost doctor' tells more";
    }
  }
}
