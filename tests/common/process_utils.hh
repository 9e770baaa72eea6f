// Helpers shared by the test folders: waiting for a condition with a
// deadline and a child process whose output is read on two threads.
// Deadlines are parameters; each folder keeps its own "soon" for the other
// waits it makes.
#ifndef OSTRAND_TESTS_COMMON_PROCESS_UTILS_HH_
#define OSTRAND_TESTS_COMMON_PROCESS_UTILS_HH_

// Child processes are POSIX only: the Windows tree builds only the tests
// that start no other process, and those use WaitUntil alone.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
extern char **environ;
#endif

namespace ostrand
{
  namespace testing
  {
    using Clock = std::chrono::steady_clock;

    /// The deadline of a WaitUntil that names none: generous, since it is
    /// reached only when the test fails.
    const std::chrono::milliseconds WaitDeadline(15000);

    /// \brief Check _cond every few milliseconds until it holds or _timeout
    /// passes. Returns its last value. Blocks the caller. The one way the
    /// tests wait for a condition.
    inline bool WaitUntil(const std::function<bool()> &_cond,
      std::chrono::milliseconds _timeout = WaitDeadline)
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

#ifndef _WIN32
    /// \brief How a ChildProcess is started and how its output is cut.
    struct ChildOptions
    {
      /// Extra NAME=VALUE settings (a value-less "NAME" removes the
      /// variable).
      std::vector<std::string> env;

      /// Give the child a pipe on stdin (closed by CloseStdin); otherwise
      /// it inherits the test's stdin.
      bool stdinPipe = true;

      /// Collect stderr through a pipe; otherwise the child writes to the
      /// test's stderr and Err() stays empty.
      bool stderrPipe = true;

      /// Look the program up on PATH (otherwise argv[0] is a path).
      bool searchPath = false;

      /// Keep text after the last newline as a final line once a stream
      /// ends.
      bool keepPartialLine = false;
    };

    /// \brief A child process with pipes on stdout and, unless told
    /// otherwise, stdin and stderr. Two threads collect its output as text and as lines.
    /// The destructor does not end the child: the owner decides how (see
    /// Kill, Wait, WaitBlocking); it closes stdin and joins the readers.
    class ChildProcess
    {
      /// \param[in] _argv Program and arguments.
      /// \param[in] _options Environment, stdin and line handling.
      public: explicit ChildProcess(const std::vector<std::string> &_argv,
        const ChildOptions &_options = ChildOptions())
        : keepPartial(_options.keepPartialLine)
      {
        // Everything the child needs is built before the fork: between
        // fork and exec only async-signal-safe calls are made.
        std::vector<std::string> envStrings;
        for (char **e = environ; *e; ++e)
        {
          const std::string entry = *e;
          const std::string name = entry.substr(0, entry.find('='));
          bool overridden = false;
          for (const auto &o : _options.env)
            overridden = overridden || o.substr(0, o.find('=')) == name;
          if (!overridden)
            envStrings.push_back(entry);
        }
        for (const auto &o : _options.env)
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
        const bool withStdin = _options.stdinPipe;
        const bool searchPath = _options.searchPath;
        const bool withStderr = _options.stderrPipe;
        // An inherited stderr is never read: it counts as closed.
        this->errClosed = !withStderr;

        int in[2] = {-1, -1}, out[2], err[2] = {-1, -1};
        if ((withStdin && pipe2(in, O_CLOEXEC) != 0) ||
            pipe2(out, O_CLOEXEC) != 0 ||
            (withStderr && pipe2(err, O_CLOEXEC) != 0))
        {
          return;
        }
        this->pid = fork();
        if (this->pid == 0)
        {
          if (withStdin)
            dup2(in[0], 0);
          dup2(out[1], 1);
          if (withStderr)
            dup2(err[1], 2);
          if (searchPath)
          {
            environ = envp.data();
            execvp(args[0], args.data());
          }
          else
          {
            execve(args[0], args.data(), envp.data());
          }
          _exit(127);
        }
        if (withStdin)
        {
          close(in[0]);
          this->stdinFd = in[1];
        }
        close(out[1]);
        this->outThread = std::thread(
          [this, fd = out[0]] { this->Read(fd, false); });
        if (withStderr)
        {
          close(err[1]);
          this->errThread = std::thread(
            [this, fd = err[0]] { this->Read(fd, true); });
        }
      }

      public: ~ChildProcess()
      {
        this->CloseStdin();
        this->JoinReaders();
      }

      public: ChildProcess(const ChildProcess &) = delete;
      public: ChildProcess &operator=(const ChildProcess &) = delete;

      /// \brief The child's process id (-1 if it could not be started).
      public: pid_t Pid() const
      {
        return this->pid;
      }

      /// \brief Wait until a stdout line satisfies _pred; returns that
      /// line, or "" at the deadline. With _stopAtEnd it also gives up
      /// when stdout has been closed. Blocks; takes `mutex`.
      public: std::string WaitForLine(
        const std::function<bool(const std::string &)> &_pred,
        std::chrono::milliseconds _timeout, bool _stopAtEnd)
      {
        std::unique_lock<std::mutex> lock(this->mutex);
        std::string found;
        this->cv.wait_for(lock, _timeout, [&]
          {
            for (const auto &line : this->outLines)
            {
              if (_pred(line))
              {
                found = line;
                return true;
              }
            }
            return _stopAtEnd && this->outClosed;
          });
        return found;
      }

      /// \brief Stdout (stderr) lines so far.
      public: std::vector<std::string> Lines() const
      {
        std::lock_guard<std::mutex> lock(this->mutex);
        return this->outLines;
      }
      public: std::vector<std::string> ErrLines() const
      {
        std::lock_guard<std::mutex> lock(this->mutex);
        return this->errLines;
      }

      /// \brief Everything written to stdout (stderr) so far.
      public: std::string Out() const
      {
        std::lock_guard<std::mutex> lock(this->mutex);
        return this->outText;
      }
      public: std::string Err() const
      {
        std::lock_guard<std::mutex> lock(this->mutex);
        return this->errText;
      }

      /// \brief Wait until both output streams have been closed (the child
      /// and everything it started have ended or closed them).
      public: bool WaitForOutputEnd(std::chrono::milliseconds _timeout)
      {
        std::unique_lock<std::mutex> lock(this->mutex);
        return this->cv.wait_for(lock, _timeout,
          [this] { return this->outClosed && this->errClosed; });
      }

      /// \brief Write _text to the child's stdin (needs stdinPipe).
      /// \return False if the pipe is closed or the write failed.
      public: bool Send(const std::string &_text)
      {
        size_t done = 0;
        while (this->stdinFd >= 0 && done < _text.size())
        {
          const ssize_t n = write(this->stdinFd, _text.data() + done,
            _text.size() - done);
          if (n <= 0)
            return false;
          done += static_cast<size_t>(n);
        }
        return this->stdinFd >= 0;
      }

      public: void CloseStdin()
      {
        if (this->stdinFd >= 0)
          close(this->stdinFd);
        this->stdinFd = -1;
      }

      /// \brief Send _signal unless the child has been reaped.
      public: void Kill(int _signal)
      {
        if (this->pid > 0 && !this->exited)
          kill(this->pid, _signal);
      }

      /// \brief True when the child has been reaped.
      public: bool Reaped() const
      {
        return this->exited;
      }

      /// \brief Wait for the exit; returns the wait status, or -1 at the
      /// deadline.
      public: int Wait(std::chrono::milliseconds _timeout)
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

      /// \brief Reap the child without a deadline and read its output to
      /// the end; returns its wait status (-1 if it never started).
      public: int WaitBlocking()
      {
        if (this->pid <= 0)
          return -1;
        if (!this->exited)
        {
          waitpid(this->pid, &this->status, 0);
          this->exited = true;
        }
        this->JoinReaders();
        return this->status;
      }

      /// \brief True while the child has not ended (reaps it when it has).
      public: bool Running()
      {
        if (this->pid <= 0 || this->exited)
          return false;
        const pid_t r = waitpid(this->pid, &this->status, WNOHANG);
        if (r == this->pid)
        {
          this->exited = true;
          return false;
        }
        return r == 0;
      }

      /// \brief Wait for both reader threads to reach the end of their
      /// stream.
      public: void JoinReaders()
      {
        if (this->outThread.joinable())
          this->outThread.join();
        if (this->errThread.joinable())
          this->errThread.join();
      }

      private: void Read(int _fd, bool _isErr)
      {
        char buf[4096];
        std::string partial;
        std::vector<std::string> &lines =
          _isErr ? this->errLines : this->outLines;
        for (;;)
        {
          const ssize_t n = read(_fd, buf, sizeof(buf));
          if (n <= 0)
            break;
          std::lock_guard<std::mutex> lock(this->mutex);
          (_isErr ? this->errText : this->outText).append(buf,
            static_cast<size_t>(n));
          partial.append(buf, static_cast<size_t>(n));
          size_t pos;
          while ((pos = partial.find('\n')) != std::string::npos)
          {
            lines.push_back(partial.substr(0, pos));
            partial.erase(0, pos + 1);
          }
          this->cv.notify_all();
        }
        close(_fd);
        std::lock_guard<std::mutex> lock(this->mutex);
        if (this->keepPartial && !partial.empty())
          lines.push_back(partial);
        (_isErr ? this->errClosed : this->outClosed) = true;
        this->cv.notify_all();
      }

      private: const bool keepPartial;
      private: pid_t pid = -1;
      private: int stdinFd = -1;
      private: bool exited = false;
      private: int status = 0;
      private: std::thread outThread;
      private: std::thread errThread;
      /// Guards the collected output and the closed flags.
      private: mutable std::mutex mutex;
      private: std::condition_variable cv;
      private: std::vector<std::string> outLines;
      private: std::vector<std::string> errLines;
      private: std::string outText;
      private: std::string errText;
      private: bool outClosed = false;
      private: bool errClosed = false;
    };
#endif
  }
}
#endif
