// Capturing what code under test writes: a C++ stream redirected into a
// buffer (StreamCapture), the same with the swap and every read made under
// the mutexes the writers hold (LockedCapture, for threads of the code under
// test), and a file descriptor redirected into a file, which also catches
// C stdio and every thread (FdCapture).
#ifndef OSTRAND_TESTS_COMMON_CAPTURE_HH_
#define OSTRAND_TESTS_COMMON_CAPTURE_HH_

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>

namespace ostrand
{
  namespace testing
  {
    /// \brief Redirects a stream into a buffer for the object's lifetime.
    /// Not synchronised: for writes of the test's own thread (or of threads
    /// that only write while it waits for them).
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

    /// \brief A StreamCapture whose swap, restore and every read hold all of
    /// _mutexes: a thread that writes only while it holds one of them (a
    /// shared node's reception thread, under its mutex) is caught without a
    /// race.
    template<typename... Mutexes>
    class LockedCapture
    {
      public: explicit LockedCapture(std::ostream &_stream,
        Mutexes &..._mutexes)
        : stream(_stream), mutexes(_mutexes...)
      {
        this->Locked([this]
          { this->capture.reset(new StreamCapture(this->stream)); });
      }

      public: ~LockedCapture()
      {
        this->Locked([this] { this->capture.reset(); });
      }

      public: LockedCapture(const LockedCapture &) = delete;
      public: LockedCapture &operator=(const LockedCapture &) = delete;

      /// \brief Everything written so far.
      public: std::string Text()
      {
        std::string text;
        this->Locked([&] { text = this->capture->Text(); });
        return text;
      }

      private: template<typename F> void Locked(F &&_f)
      {
        std::apply([&](auto &..._m)
          {
            std::scoped_lock lock(_m...);
            _f();
          }, this->mutexes);
      }

      private: std::ostream &stream;
      private: std::tuple<Mutexes &...> mutexes;
      private: std::unique_ptr<StreamCapture> capture;
    };

    /// \brief Redirects a file descriptor (1 or 2) into a temporary file
    /// for the object's lifetime, so writes from every thread are caught.
    class FdCapture
    {
      public: explicit FdCapture(int _fd) : fd(_fd)
      {
        std::fflush(nullptr);
        std::cout.flush();
        std::cerr.flush();
        this->file = std::tmpfile();
        this->saved = Dup(this->fd);
        Dup2(::fileno(this->file), this->fd);
      }

      public: ~FdCapture()
      {
        this->Stop();
        std::fclose(this->file);
      }

      public: FdCapture(const FdCapture &) = delete;
      public: FdCapture &operator=(const FdCapture &) = delete;

      /// \brief Restore the descriptor; Text still works afterwards.
      public: void Stop()
      {
        if (this->saved < 0)
          return;
        std::fflush(nullptr);
        std::cout.flush();
        std::cerr.flush();
        Dup2(this->saved, this->fd);
        Close(this->saved);
        this->saved = -1;
      }

      public: std::string Text()
      {
        std::fflush(nullptr);
        std::cout.flush();
        std::cerr.flush();
        std::string out;
#ifdef _WIN32
        // No pread here: read through the stream from the start, then
        // leave the shared offset at the end for what is written next. The
        // captured descriptor is in text mode: line ends come as "\r\n".
        std::fseek(this->file, 0, SEEK_SET);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), this->file)) > 0)
          out.append(buf, n);
        std::fseek(this->file, 0, SEEK_END);
        std::string plain;
        for (size_t i = 0; i < out.size(); ++i)
          if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n'))
            plain += out[i];
        out.swap(plain);
#else
        const long end = ::lseek(::fileno(this->file), 0, SEEK_END);
        out.resize(end > 0 ? static_cast<size_t>(end) : 0);
        if (end > 0)
          ::pread(::fileno(this->file), &out[0], out.size(), 0);
#endif
        return out;
      }

#ifdef _WIN32
      private: static int Dup(int _fd) { return ::_dup(_fd); }
      private: static int Dup2(int _from, int _to) { return ::_dup2(_from, _to); }
      private: static int Close(int _fd) { return ::_close(_fd); }
#else
      private: static int Dup(int _fd) { return ::dup(_fd); }
      private: static int Dup2(int _from, int _to) { return ::dup2(_from, _to); }
      private: static int Close(int _fd) { return ::close(_fd); }
#endif

      private: int fd;
      private: std::FILE *file = nullptr;
      private: int saved = -1;
    };
  }
}
#endif
