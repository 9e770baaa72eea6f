// Captures what code under test writes to a standard stream.
#ifndef OSTRAND_TESTS_FOUNDATION_CAPTURE_HH_
#define OSTRAND_TESTS_FOUNDATION_CAPTURE_HH_

#include <ostream>
#include <sstream>
#include <string>

namespace ostrand
{
  namespace testing
  {
    /// \brief Redirects a stream into a buffer for the object's lifetime.
    class StreamCapture
    {
      public: explicit StreamCapture(std::ostream &_stream)
        : stream(_stream), old(_stream.rdbuf(this->buffer.rdbuf()))
      {
      }

      public: ~StreamCapture()
      {
        this->stream.rdbuf(this->old);
      }

      public: StreamCapture(const StreamCapture &) = delete;
      public: StreamCapture &operator=(const StreamCapture &) = delete;

      /// \brief Everything written so far.
      public: std::string Text() const
      {
        return this->buffer.str();
      }

      private: std::ostream &stream;
      private: std::ostringstream buffer;
      private: std::streambuf *old;
    };
  }
}
#endif
