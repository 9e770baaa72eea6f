// Captures std::cerr in tests that run the shared node of this process.
#ifndef OSTRAND_TESTS_NODE_ERR_CAPTURE_HH_
#define OSTRAND_TESTS_NODE_ERR_CAPTURE_HH_

#include <iostream>
#include <mutex>

#include "common/capture.hh"
#include "ostrand/transport/NodeShared.hh"

namespace ostrand
{
  namespace testing
  {
    /// \brief Capture std::cerr, also for what the reception thread
    /// writes: the swap is published to it through the shared node's
    /// mutex, which every member takes.
    class ErrCapture : public LockedCapture<std::recursive_mutex>
    {
      public: ErrCapture()
        : LockedCapture(std::cerr, transport::NodeShared::Instance()->mutex)
      {
      }
    };
  }
}
#endif
