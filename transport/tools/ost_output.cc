#include "ost_output.hh"

#include <cstdio>
#include <iostream>
#include <memory>
#include <streambuf>

#ifdef _WIN32
#include <io.h>
#define OST_DUP _dup
#define OST_DUP2 _dup2
#define OST_WRITE _write
#else
#include <unistd.h>
#define OST_DUP dup
#define OST_DUP2 dup2
#define OST_WRITE write
#endif

namespace ostrand
{
  namespace transport
  {
    namespace tools
    {
      namespace
      {
        /// An unbuffered stream buffer on a file descriptor: each write
        /// goes out whole at once, so nothing waits for a flush at exit.
        class FdBuffer : public std::streambuf
        {
          public: explicit FdBuffer(int _fd) : fd(_fd) {}

          protected: int_type overflow(int_type _c) override
          {
            if (traits_type::eq_int_type(_c, traits_type::eof()))
              return traits_type::not_eof(_c);
            const char c = traits_type::to_char_type(_c);
            return this->xsputn(&c, 1) == 1 ? _c : traits_type::eof();
          }

          protected: std::streamsize xsputn(const char *_s,
            std::streamsize _n) override
          {
            std::streamsize done = 0;
            while (done < _n)
            {
              const auto n = OST_WRITE(this->fd, _s + done,
                static_cast<unsigned int>(_n - done));
              if (n <= 0)
                break;
              done += n;
            }
            return done;
          }

          private: const int fd;
        };

        std::ostream *results = &std::cout;
      }

      //////////////////////////////////////////////////
      std::ostream &Results()
      {
        return *results;
      }

      //////////////////////////////////////////////////
      bool ResultsOnly()
      {
        // What is already buffered for standard output belongs there.
        std::cout.flush();
        std::fflush(stdout);
        const int saved = OST_DUP(1);
        if (saved < 0)
          return false;
        if (OST_DUP2(2, 1) < 0)
          return false;
        // Lives as long as the process: results may be written until exit.
        static FdBuffer buffer(saved);
        static std::ostream stream(&buffer);
        results = &stream;
        return true;
      }
    }
  }
}
