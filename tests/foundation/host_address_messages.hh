// What determineIP and the adapter step write to stderr, shared by the
// tests of the host address.
#ifndef OSTRAND_TESTS_FOUNDATION_HOST_ADDRESS_MESSAGES_HH_
#define OSTRAND_TESTS_FOUNDATION_HOST_ADDRESS_MESSAGES_HH_

#include <string>

namespace ostrand
{
  namespace testing
  {
    /// An OST_IP that is set but empty.
    inline const std::string kInvalidOverride =
      "invalid OST_IP (an empty string)\n";

    /// The start of the line naming the address that was chosen.
    inline const std::string kDebugPrefix =
      "DEBUG: Determined my IP address to be: ";

    /// Follows the debug line when the choice is the loopback address.
    inline const std::string kLoopbackWarning =
      "Couldn't find a preferred IP via the GetAdaptersAddresses() call; I'm "
      "assuming that your IP address is 127.0.0.1.  This should work for local "
      "processes, but will almost certainly not work if you have remote "
      "processes.Report to the merrow development team to seek a fix.\n";
  }
}
#endif
