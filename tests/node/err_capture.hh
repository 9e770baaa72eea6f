// Captures std::cerr in tests that run the shared node of this process.
#ifndef OSTRAND_TESTS_NODE_ERR_CAPTURE_HH_
#define OSTRAND_TESTS_NODE_ERR_CAPTURE_HH_

#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/capture.hh"
#include "ostrand/transport/NodeShared.hh"

namespace ostrand
{
  namespace testing
  {
    /// \brief Capture std::cerr, also for what the reception thread
    /// writes: the swap is published to it through the shared node's
    /// mutex, which every member takes.
    class ErrCapture
    {
      public: ErrCapture()
      {
        std::lock_guard<std::recursive_mutex> lock(
          transport::NodeShared::Instance()->mutex);
        this->capture.reset(new StreamCapture(std::cerr));
      }
      public: ~ErrCapture()
      {
        std::lock_guard<std::recursive_mutex> lock(
          transport::NodeShared::Instance()->mutex);
        this->capture.reset();
      }
      public: ErrCapture(const ErrCapture &) = delete;
      public: ErrCapture &operator=(const ErrCapture &) = delete;

      /// \brief Everything written so far.
      public: std::string Text()
      {
        std::lock_guard<std::recursive_mutex> lock(
          transport::NodeShared::Instance()->mutex);
        return this->capture->Text();
      }
      private: std::unique_ptr<StreamCapture> capture;
    };
  }
}
#endif
