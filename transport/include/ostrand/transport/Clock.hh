// The clock for stamps that another process compares over time: it never
// goes back and keeps counting while the machine is suspended, so a laptop
// that slept does not look, to its peers, as if its messages had been
// sent long ago.
#ifndef OSTRAND_TRANSPORT_CLOCK_HH_
#define OSTRAND_TRANSPORT_CLOCK_HH_

#include <cstdint>

#include "ostrand/transport/Export.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief Nanoseconds since an unspecified start of a clock that is
    /// steady and counts suspend (CLOCK_BOOTTIME on Linux, the interrupt
    /// time that includes sleep on Windows). Only differences between two
    /// readings on one machine mean anything. Thread-safe, never blocks.
    OST_TRANSPORT_API uint64_t SuspendCountingClockNs();
  }
}
#endif
