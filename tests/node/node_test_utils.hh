// Helpers of the node tests: waiting for a condition with a deadline and
// child processes whose output is read line by line.
#ifndef OSTRAND_TESTS_NODE_NODE_TEST_UTILS_HH_
#define OSTRAND_TESTS_NODE_NODE_TEST_UTILS_HH_

#include <fcntl.h>
#include <unistd.h>
extern char **environ;
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostrand
{
  namespace testing
  {
    using Clock = std::chrono::steady_clock;

    /// Generous deadline for anything that should happen "soon".
    const std::chrono::milliseconds Soon(15000);

    /// \brief Check _cond every few milliseconds until it holds or _timeout
    /// passes. Returns its last value.
    inline bool WaitUntil(const std::function<bool()> &_cond,
      std::chrono::milliseconds _timeout = Soon)
    {
      const auto deadline = Clock::now() + _timeout;
      while (!_cond())
      {
        if (Clock::now() >= deadline)
          return _cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return true;
    }

    /// \brief A child process with pipes on stdin, stdout and stderr. Its
    /// output is collected by two threads; closing stdin asks a test peer to
    /// leave. The destructor kills what is still running.
    class Child
    {
      /// \param[in] _argv Program and arguments.
      /// \param[in] _env Extra NAME=VALUE settings (a value-less "NAME"
      /// removes the variable).
      public: explicit Child(const std::vector<std::string> &_argv,
        const std::vector<std::string> &_env = {})
      {
        // Everything the child needs is built before the fork: between
        // fork and exec only async-signal-safe calls are made.
        std::vector<std::string> envStrings;
        for (char **e = environ; *e; ++e)
        {
          const std::string entry = *e;
          const std::string name = entry.substr(0, entry.find('='));
          bool overridden = false;
          for (const auto &o : _env)
            overridden = overridden || o.substr(0, o.find('=')) == name;
          if (!overridden)
            envStrings.push_back(entry);
        }
        for (const auto &o : _env)
        {
          if (o.find('=') != std::string::npos)
            envStrings.push_back(o);
        }
        std::vector<char *> envp;
        for (auto &e : envStrings)
          envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::vector<std::string> argStrings = _argv;
        std::vector<char *> args;
        for (auto &a : argStrings)
          args.push_back(&a[0]);
        args.push_back(nullptr);

        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
            pipe2(err, O_CLOEXEC) != 0)
        {
          return;
        }
        this->pid = fork();
        if (this->pid == 0)
        {
          dup2(in[0], 0);
          dup2(out[1], 1);
          dup2(err[1], 2);
          execve(args[0], args.data(), envp.data());
          _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        this->stdinFd = in[1];
        this->outThread = std::thread([this, fd = out[0]] { this->Read(fd, false); });
        this->errThread = std::thread([this, fd = err[0]] { this->Read(fd, true); });
      }

      public: ~Child()
      {
        this->Kill(SIGKILL);
        this->Wait(std::chrono::milliseconds(5000));
        this->CloseStdin();
        if (this->outThread.joinable())
          this->outThread.join();
        if (this->errThread.joinable())
          this->errThread.join();
      }

      public: Child(const Child &) = delete;
      public: Child &operator=(const Child &) = delete;

      /// \brief Wait until a line of stdout begins with _prefix; returns
      /// that line, or "" at the deadline.
      public: std::string WaitForLine(const std::string &_prefix,
        std::chrono::milliseconds _timeout = Soon)
      {
        std::unique_lock<std::mutex> lock(this->mutex);
        std::string found;
        this->cv.wait_for(lock, _timeout, [&]
          {
            for (const auto &line : this->lines)
            {
              if (line.compare(0, _prefix.size(), _prefix) == 0)
              {
                found = line;
                return true;
              }
            }
            return this->outClosed;
          });
        return found;
      }

      /// \brief Stdout lines so far.
      public: std::vector<std::string> Lines()
      {
        std::lock_guard<std::mutex> lock(this->mutex);
        return this->lines;
      }

      /// \brief Everything written to stdout (stderr) so far.
      public: std::string Out()
      {
        std::lock_guard<std::mutex> lock(this->mutex);
        return this->outText;
      }
      public: std::string Err()
      {
        std::lock_guard<std::mutex> lock(this->mutex);
        return this->errText;
      }

      /// \brief Wait until both output streams have been closed (the child
      /// and everything it started have ended or closed them).
      public: bool WaitForOutputEnd(std::chrono::milliseconds _timeout = Soon)
      {
        std::unique_lock<std::mutex> lock(this->mutex);
        return this->cv.wait_for(lock, _timeout,
          [this] { return this->outClosed && this->errClosed; });
      }

      public: void CloseStdin()
      {
        if (this->stdinFd >= 0)
          close(this->stdinFd);
        this->stdinFd = -1;
      }

      public: void Kill(int _signal)
      {
        if (this->pid > 0 && !this->exited)
          kill(this->pid, _signal);
      }

      /// \brief Wait for the exit; returns the wait status, or -1 at the
      /// deadline.
      public: int Wait(std::chrono::milliseconds _timeout = Soon)
      {
        if (this->pid <= 0)
          return -1;
        if (this->exited)
          return this->status;
        const auto deadline = Clock::now() + _timeout;
        for (;;)
        {
          const pid_t r = waitpid(this->pid, &this->status, WNOHANG);
          if (r == this->pid)
          {
            this->exited = true;
            return this->status;
          }
          if (r < 0 || Clock::now() >= deadline)
            return -1;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }

      private: void Read(int _fd, bool _isErr)
      {
        char buf[4096];
        std::string partial;
        for (;;)
        {
          const ssize_t n = read(_fd, buf, sizeof(buf));
          if (n <= 0)
            break;
          std::lock_guard<std::mutex> lock(this->mutex);
          if (_isErr)
          {
            this->errText.append(buf, static_cast<size_t>(n));
          }
          else
          {
            this->outText.append(buf, static_cast<size_t>(n));
            partial.append(buf, static_cast<size_t>(n));
            size_t pos;
            while ((pos = partial.find('\n')) != std::string::npos)
            {
              this->lines.push_back(partial.substr(0, pos));
              partial.erase(0, pos + 1);
            }
          }
          this->cv.notify_all();
        }
        close(_fd);
        std::lock_guard<std::mutex> lock(this->mutex);
        (_isErr ? this->errClosed : this->outClosed) = true;
        this->cv.notify_all();
      }

      private: pid_t pid = -1;
      private: int stdinFd = -1;
      private: bool exited = false;
      private: int status = 0;
      private: std::thread outThread;
      private: std::thread errThread;
      /// Guards the collected output and the closed flags.
      private: std::mutex mutex;
      private: std::condition_variable cv;
      private: std::vector<std::string> lines;
      private: std::string outText;
      private: std::string errText;
      private: bool outClosed = false;
      private: bool errClosed = false;
    };
  }
}
#endif
