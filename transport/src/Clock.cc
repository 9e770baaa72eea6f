/*
 * Passes the platform layer's suspend-counting clock reading through unchanged, adding no state or
 * conversion.
 */
#include "ostrand/transport/Clock.hh"

#include "platform/platform.hh"

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    uint64_t SuspendCountingClockNs()
    {
      return platform::SuspendCountingClockNs();
    }
  }
}
