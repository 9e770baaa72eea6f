// Stop requests: the platform layer does the work.
#include "ostrand/transport/StopRequest.hh"

#include "platform/platform.hh"

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    void CatchStopRequests()
    {
      platform::CatchStopRequests();
    }

    //////////////////////////////////////////////////
    bool WaitForStopRequest(double _seconds)
    {
      // The platform layer's answer goes back to the caller unchanged, and _seconds is neither
      // checked nor clamped here, so zero, negative or very large values reach that layer as
      // given.
      return platform::WaitForStopRequest(_seconds);
    }

    //////////////////////////////////////////////////
    void RequestStop()
    {
      platform::RequestStop();
    }
  }
}
