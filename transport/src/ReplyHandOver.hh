// How the reception thread hands a reply to the thread that waits for it:
// it delivers with NodeShared::mutex held, and a waiter woken then would
// only block again on that mutex, so the wake-up waits until the mutex is
// released.
#ifndef OSTRAND_TRANSPORT_REPLYHANDOVER_HH_
#define OSTRAND_TRANSPORT_REPLYHANDOVER_HH_

#include "ostrand/transport/Handler.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief Holds back and releases the wake-up of a pending request.
    class ReplyHandOver
    {
      /// \brief Make the next delivery to _handler postpone its wake-up until
      /// Release. Needs NodeShared::mutex.
      public: static void Hold(IReqHandler &_handler)
      {
        _handler.holdSignal = true;
      }

      /// \brief Wake _handler's waiter if a delivery was held back. Called
      /// by the thread that called Hold, after releasing NodeShared::mutex.
      public: static void Release(IReqHandler &_handler)
      {
        _handler.holdSignal = false;
        if (_handler.signalPending)
        {
          _handler.signalPending = false;
          _handler.condition.notify_one();
        }
      }
    };
  }
}
#endif
