// Stop requests of a program that runs until it is told to end: Ctrl-C and
// termination (SIGINT and SIGTERM on POSIX, the console control events on
// Windows), taken by the program instead of ending it at once.
#ifndef OSTRAND_TRANSPORT_STOPREQUEST_HH_
#define OSTRAND_TRANSPORT_STOPREQUEST_HH_

#include "ostrand/transport/Export.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief Make the process's stop requests reach WaitForStopRequest
    /// instead of ending it. Call from main before any thread starts (the
    /// transport's own included): on POSIX the two signals are blocked, and
    /// every thread made later inherits the mask.
    OST_TRANSPORT_API void CatchStopRequests();

    /// \brief Block until a stop request arrives (returns true) or, when
    /// _seconds is not negative, until _seconds have passed (returns
    /// false). Needs CatchStopRequests() first; one caller at a time.
    OST_TRANSPORT_API bool WaitForStopRequest(double _seconds = -1);

    /// \brief Post a stop request to this process, as Ctrl-C would.
    /// Safe from any thread.
    OST_TRANSPORT_API void RequestStop();
  }
}
#endif
