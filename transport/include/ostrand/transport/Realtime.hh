// Real-time scheduling for the threads that carry a control loop's calls:
// the transport's own (its reception thread, ZeroMQ's I/O threads and
// discovery's threads) and any a program adds (zv_sim's physics thread).
//
// The setting is OST_REALTIME=PRIORITY (1 to 99, the SCHED_FIFO priority
// on Linux), read once when the transport starts, or the priority a
// program passes to SetRealtimePriority before its first Node (zv_sim
// --realtime). Without either, nothing changes. When the process may not
// use real-time scheduling, one line on standard error says so and how to
// allow it, and every thread keeps ordinary scheduling.
#ifndef OSTRAND_TRANSPORT_REALTIME_HH_
#define OSTRAND_TRANSPORT_REALTIME_HH_

#include <string>

#include "ostrand/transport/Export.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief Use _priority (1 to 99) as if OST_REALTIME were set to it;
    /// _setting names it in messages (for example "--realtime"). 0 turns
    /// the setting off. Call before the first Node is made: threads
    /// already running keep what they have. Thread-safe.
    /// \return False, with the setting unchanged, when _priority is out of
    /// range.
    OST_TRANSPORT_API bool SetRealtimePriority(int _priority,
      const std::string &_setting);

    /// \brief The priority this process's transport threads get: that of
    /// SetRealtimePriority, else of OST_REALTIME; 0 when neither is set,
    /// when OST_REALTIME is not a number from 1 to 99 (said once on
    /// standard error) or when the process may not use it (said once,
    /// with how to allow it). The first call checks the permission with a
    /// short-lived thread of its own. Thread-safe.
    OST_TRANSPORT_API int RealtimePriority();

    /// \brief Give the calling thread real-time scheduling at
    /// RealtimePriority(). Does nothing when that is 0.
    /// \return True if the thread now runs with it.
    OST_TRANSPORT_API bool MakeThisThreadRealtime();
  }
}
#endif
