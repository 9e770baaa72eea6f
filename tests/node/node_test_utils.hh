// Helpers of the node tests: their deadline for waiting and child
// processes whose output is read line by line.
#ifndef OSTRAND_TESTS_NODE_NODE_TEST_UTILS_HH_
#define OSTRAND_TESTS_NODE_NODE_TEST_UTILS_HH_

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/process_utils.hh"

namespace ostrand
{
  namespace testing
  {
    /// Generous deadline for anything that should happen "soon".
    const std::chrono::milliseconds Soon(15000);

#ifndef _WIN32
    /// \brief A child process with pipes on stdin, stdout and stderr. Its
    /// output is collected by two threads; closing stdin asks a test peer to
    /// leave. The destructor kills what is still running.
    class Child : public ChildProcess
    {
      /// \param[in] _argv Program and arguments.
      /// \param[in] _env Extra NAME=VALUE settings (a value-less "NAME"
      /// removes the variable).
      public: explicit Child(const std::vector<std::string> &_argv,
        const std::vector<std::string> &_env = {})
        : ChildProcess(_argv, Options(_env))
      {
      }

      public: ~Child()
      {
        this->Kill(SIGKILL);
        this->ChildProcess::Wait(std::chrono::milliseconds(5000));
      }

      /// \brief Wait until a line of stdout begins with _prefix; returns
      /// that line, or "" at the deadline or once stdout has ended.
      public: std::string WaitForLine(const std::string &_prefix,
        std::chrono::milliseconds _timeout = Soon)
      {
        return this->ChildProcess::WaitForLine([&](const std::string &_line)
          { return _line.compare(0, _prefix.size(), _prefix) == 0; },
          _timeout, true);
      }

      /// \brief Wait until both output streams have been closed (the child
      /// and everything it started have ended or closed them).
      public: bool WaitForOutputEnd(std::chrono::milliseconds _timeout = Soon)
      {
        return this->ChildProcess::WaitForOutputEnd(_timeout);
      }

      /// \brief Wait for the exit; returns the wait status, or -1 at the
      /// deadline.
      public: int Wait(std::chrono::milliseconds _timeout = Soon)
      {
        return this->ChildProcess::Wait(_timeout);
      }

      private: static ChildOptions Options(
        const std::vector<std::string> &_env)
      {
        ChildOptions options;
        options.env = _env;
        return options;
      }
    };
#endif
  }
}
#endif
