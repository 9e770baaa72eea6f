// Pieces shared by the benchmark programs: latency summaries, the device
// messages at their real sizes, and child processes driven over pipes.
// Header-only so that programs linking the shared runtime library and
// programs linking the static transport layers can both use it.
#ifndef OSTRAND_BENCH_BENCHCOMMON_HH_
#define OSTRAND_BENCH_BENCHCOMMON_HH_

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace bench
{
  using Clock = std::chrono::steady_clock;

  /// \brief Microseconds between two instants of the steady clock.
  inline double MicrosBetween(Clock::time_point _from, Clock::time_point _to)
  {
    return std::chrono::duration<double, std::micro>(_to - _from).count();
  }

  /// \brief Milliseconds left until a deadline for poll(), rounded up so
  /// that a wait of a fraction of a millisecond still waits; 0 once the
  /// deadline has passed.
  inline int MillisLeft(Clock::time_point _deadline)
  {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      _deadline - Clock::now()).count();
    if (left <= 0)
      return 0;
    return static_cast<int>(std::min<long long>((left + 999) / 1000, 1 << 30));
  }

  /// \brief A latency distribution in microseconds, with the call count,
  /// the failed calls (timed out or reported as failed) and the rate.
  struct LatencySummary
  {
    /// \brief Number of timed calls that succeeded.
    public: size_t calls = 0;
    /// \brief Number of calls that timed out or failed.
    public: size_t failures = 0;
    public: double p50 = 0;
    public: double p90 = 0;
    public: double p99 = 0;
    public: double p999 = 0;
    public: double max = 0;
    public: double mean = 0;
    /// \brief Successful calls per second of wall time over the whole loop.
    public: double callsPerSec = 0;

    /// \brief One line of text that FromLine() reads back; used to hand a
    /// summary from a child process to its parent.
    public: std::string ToLine() const
    {
      std::ostringstream out;
      out.precision(10);
      out << "latency " << this->calls << ' ' << this->failures << ' '
          << this->p50 << ' ' << this->p90 << ' ' << this->p99 << ' '
          << this->max << ' ' << this->mean << ' ' << this->callsPerSec
          << ' ' << this->p999;
      return out.str();
    }

    /// \brief Parse a line written by ToLine().
    /// \return False if the line is not such a line.
    public: bool FromLine(const std::string &_line)
    {
      std::istringstream in(_line);
      std::string tag;
      in >> tag >> this->calls >> this->failures >> this->p50 >> this->p90
         >> this->p99 >> this->max >> this->mean >> this->callsPerSec
         >> this->p999;
      return tag == "latency" && !in.fail();
    }
  };

  /// \brief Nearest-rank percentile of sorted samples.
  /// \param[in] _sorted Samples in ascending order, not empty.
  /// \param[in] _q Fraction in (0, 1].
  inline double Percentile(const std::vector<double> &_sorted, double _q)
  {
    size_t rank = static_cast<size_t>(std::ceil(_q * _sorted.size()));
    rank = std::max<size_t>(rank, 1);
    return _sorted[std::min(rank, _sorted.size()) - 1];
  }

  /// \brief Summarise latency samples (they are sorted in place).
  /// \param[in,out] _samplesUs One duration per successful call.
  /// \param[in] _failures Calls that did not succeed.
  /// \param[in] _wallSeconds Wall time of the whole timed loop.
  inline LatencySummary Summarise(std::vector<double> &_samplesUs,
    size_t _failures, double _wallSeconds)
  {
    LatencySummary s;
    s.calls = _samplesUs.size();
    s.failures = _failures;
    if (_samplesUs.empty())
      return s;
    std::sort(_samplesUs.begin(), _samplesUs.end());
    s.p50 = Percentile(_samplesUs, 0.50);
    s.p90 = Percentile(_samplesUs, 0.90);
    s.p99 = Percentile(_samplesUs, 0.99);
    s.p999 = Percentile(_samplesUs, 0.999);
    s.max = _samplesUs.back();
    double sum = 0;
    for (double v : _samplesUs)
      sum += v;
    s.mean = sum / _samplesUs.size();
    s.callsPerSec = _wallSeconds > 0 ? s.calls / _wallSeconds : 0;
    return s;
  }

  /// \brief Write all of a buffer to a descriptor, retrying on EINTR.
  /// \return False if the descriptor refused the bytes.
  inline bool WriteAll(int _fd, const std::string &_text)
  {
    size_t done = 0;
    while (done < _text.size())
    {
      ssize_t n = ::write(_fd, _text.data() + done, _text.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  /// \brief True once the descriptor reports end of file or an error,
  /// checked without blocking and without reading (a byte waiting there
  /// stays for the reader). A child uses it on its control pipe: the
  /// parent closing its end means "stop".
  inline bool PeerClosed(int _fd)
  {
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
      return false;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  /// \brief A child process made with fork() that runs one function, with
  /// a pipe from the child (its result lines) and a pipe to the child (its
  /// stop signal). Move-only; the destructor kills and reaps a child that
  /// is still running, so no run outlives its parent.
  class ChildProcess
  {
    /// \brief The body of a child: gets the write end of its result pipe
    /// and the read end of its control pipe; returns the exit status.
    public: using Body = std::function<int(int _outFd, int _ctlFd)>;

    public: ChildProcess() = default;
    public: ChildProcess(const ChildProcess &) = delete;
    public: ChildProcess &operator=(const ChildProcess &) = delete;
    public: ChildProcess(ChildProcess &&_other) noexcept
    {
      *this = std::move(_other);
    }
    public: ChildProcess &operator=(ChildProcess &&_other) noexcept
    {
      if (this != &_other)
      {
        this->Kill();
        this->pid = _other.pid;
        this->outFd = _other.outFd;
        this->ctlFd = _other.ctlFd;
        this->buffer = std::move(_other.buffer);
        _other.pid = -1;
        _other.outFd = -1;
        _other.ctlFd = -1;
      }
      return *this;
    }
    public: ~ChildProcess()
    {
      this->Kill();
    }

    /// \brief Fork and run _body in the child, which then exits with its
    /// result without running the parent's exit handlers twice.
    /// Call it only while the calling process has a single thread.
    /// \return False if the pipes or the fork failed.
    public: bool Start(const Body &_body)
    {
      int out[2];
      int ctl[2];
      if (::pipe(out) != 0)
        return false;
      if (::pipe(ctl) != 0)
      {
        ::close(out[0]);
        ::close(out[1]);
        return false;
      }
      std::fflush(nullptr);
      pid_t child = ::fork();
      if (child < 0)
        return false;
      if (child == 0)
      {
        ::close(out[0]);
        ::close(ctl[1]);
        int status = _body(out[1], ctl[0]);
        std::fflush(nullptr);
        // Skip static destructors: the transport's process-wide object
        // pauses on its way out, and the parent's copies are not ours.
        ::_exit(status);
      }
      ::close(out[1]);
      ::close(ctl[0]);
      this->pid = child;
      this->outFd = out[0];
      this->ctlFd = ctl[1];
      return true;
    }

    /// \brief Read the next line the child wrote, waiting until the
    /// deadline. Blocks.
    /// \return False on end of file or when the deadline passed first.
    public: bool ReadLine(std::string &_line, Clock::time_point _deadline)
    {
      for (;;)
      {
        auto nl = this->buffer.find('\n');
        if (nl != std::string::npos)
        {
          _line = this->buffer.substr(0, nl);
          this->buffer.erase(0, nl + 1);
          return true;
        }
        if (this->outFd < 0)
          return false;
        pollfd p{this->outFd, POLLIN, 0};
        int r = ::poll(&p, 1, MillisLeft(_deadline));
        if (r < 0 && errno == EINTR)
          continue;
        if (r <= 0)
          return false;
        char chunk[4096];
        ssize_t n = ::read(this->outFd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
        {
          ::close(this->outFd);
          this->outFd = -1;
          continue;
        }
        this->buffer.append(chunk, static_cast<size_t>(n));
      }
    }

    /// \brief Write end of the child's control pipe (-1 once stopped), for
    /// sending it bytes such as 'g'.
    public: int ControlFd() const
    {
      return this->ctlFd;
    }

    /// \brief Tell the child to stop by closing its control pipe.
    public: void Stop()
    {
      if (this->ctlFd >= 0)
      {
        ::close(this->ctlFd);
        this->ctlFd = -1;
      }
    }

    /// \brief Wait for the child to exit until the deadline; kill it if
    /// it has not exited by then. Blocks.
    /// \return The exit status, or -1 if it was killed or failed.
    public: int Wait(Clock::time_point _deadline)
    {
      if (this->pid < 0)
        return -1;
      for (;;)
      {
        int status = 0;
        pid_t r = ::waitpid(this->pid, &status, WNOHANG);
        if (r == this->pid)
        {
          this->pid = -1;
          this->CloseAll();
          return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (Clock::now() >= _deadline)
        {
          this->Kill();
          return -1;
        }
        ::usleep(2000);
      }
    }

    /// \brief Kill (SIGKILL) and reap the child if it is still running.
    public: void Kill()
    {
      if (this->pid > 0)
      {
        ::kill(this->pid, SIGKILL);
        int status = 0;
        ::waitpid(this->pid, &status, 0);
        this->pid = -1;
      }
      this->CloseAll();
    }

    private: void CloseAll()
    {
      if (this->outFd >= 0)
        ::close(this->outFd);
      if (this->ctlFd >= 0)
        ::close(this->ctlFd);
      this->outFd = -1;
      this->ctlFd = -1;
    }

    /// \brief Process id of the running child, -1 when none.
    private: pid_t pid = -1;
    /// \brief Read end of the child's result pipe.
    private: int outFd = -1;
    /// \brief Write end of the child's control pipe.
    private: int ctlFd = -1;
    /// \brief Bytes read from outFd that do not yet form a whole line.
    private: std::string buffer;
  };
}
#endif
