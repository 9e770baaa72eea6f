// Helpers of the discovery tests: a decoder of datagrams (independent of the
// packet classes; the hand-built images are in common/datagram_images.hh),
// raw multicast senders and listeners, a thread-safe callback recorder, and
// child processes running the ost tool.
#ifndef OSTRAND_TESTS_DISCOVERY_DISCOVERY_TEST_UTILS_HH_
#define OSTRAND_TESTS_DISCOVERY_DISCOVERY_TEST_UTILS_HH_

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/capture.hh"
#include "common/datagram_images.hh"
#include "common/process_utils.hh"
#include "ostrand/transport/Discovery.hh"
#include "ostrand/transport/TransportTypes.hh"
#include "platform/udp_socket.hh"

namespace ostrand
{
  namespace testing
  {
    using transport::Scope;
    /// Generous deadline for anything that should happen "soon".
    const std::chrono::milliseconds Soon(10000);

    /// \brief What a listener decoded from one datagram. `ok` is false when
    /// the bytes did not parse as a header plus the body of its type.
    struct Datagram
    {
      bool ok = false;
      std::string from;
      std::string pUuid;
      uint8_t type = 0;
      uint16_t version = 0;
      uint16_t flags = 0;
      std::string topic;
      std::string addr;
      std::string ctrl;
      std::string nUuid;
      Scope scope = Scope::All;
      std::string msgType;
      size_t size = 0;
    };

    /// \brief Bounded reader of a wire image.
    class Reader
    {
      public: Reader(const std::string &_data) : data(_data) {}
      public: bool U8(uint8_t &_v)
      {
        if (this->pos + 1 > this->data.size())
          return false;
        _v = static_cast<uint8_t>(this->data[this->pos++]);
        return true;
      }
      public: bool U16(uint16_t &_v)
      {
        uint8_t lo, hi;
        if (!this->U8(lo) || !this->U8(hi))
          return false;
        _v = static_cast<uint16_t>(lo | (hi << 8));
        return true;
      }
      public: bool Str(std::string &_s)
      {
        if (this->pos + 8 > this->data.size())
          return false;
        uint64_t n = 0;
        for (int i = 0; i < 8; ++i)
        {
          n |= static_cast<uint64_t>(
            static_cast<uint8_t>(this->data[this->pos + i])) << (8 * i);
        }
        this->pos += 8;
        if (n > this->data.size() - this->pos)
          return false;
        _s = this->data.substr(this->pos, n);
        this->pos += n;
        return true;
      }
      public: bool AtEnd() const { return this->pos == this->data.size(); }
      private: const std::string &data;
      private: size_t pos = 0;
    };

    inline Datagram Decode(const std::string &_bytes)
    {
      Datagram d;
      d.size = _bytes.size();
      Reader r(_bytes);
      if (!r.U16(d.version) || !r.Str(d.pUuid) || !r.U8(d.type) ||
          !r.U16(d.flags))
        return d;
      switch (d.type)
      {
        case 1: case 3: case 6: case 8:
        {
          uint8_t scope;
          if (!r.Str(d.topic) || !r.Str(d.addr) || !r.Str(d.ctrl) ||
              !r.Str(d.nUuid) || !r.U8(scope) || !r.Str(d.msgType))
            return d;
          d.scope = static_cast<Scope>(scope);
          break;
        }
        case 2: case 7:
          if (!r.Str(d.topic))
            return d;
          break;
        default:
          break;
      }
      d.ok = r.AtEnd();
      return d;
    }

    //////////////////////////////////////////////////
    /// \brief Sends datagrams to 224.0.0.7:11319, from _source (an address
    /// of this namespace) through the interface of 127.0.0.1.
    class RawSender
    {
      public: explicit RawSender(const std::string &_source = "127.0.0.1")
      {
        ok = this->sock.Open() &&
          this->sock.SetMulticastInterface("127.0.0.1") &&
          this->sock.Bind(_source, 0);
        this->dest = transport::platform::MakeDestination("224.0.0.7",
          transport::DiscoveryPort);
      }
      public: bool Send(const std::string &_bytes)
      {
        return this->sock.SendTo(_bytes.data(), _bytes.size(), this->dest) ==
          static_cast<long>(_bytes.size());
      }
      public: bool ok = false;
      private: transport::platform::UdpSocket sock;
      private: transport::platform::UdpDestination dest;
    };

    /// \brief Hears every discovery datagram of the namespace on its own
    /// socket bound to 11319 (shared through SO_REUSEADDR).
    class RawListener
    {
      public: RawListener()
      {
        ok = this->sock.Open() && this->sock.SetReuseAddress() &&
          this->sock.JoinGroup("224.0.0.7", "127.0.0.1") &&
          this->sock.BindAny(transport::DiscoveryPort);
      }

      /// \brief Next datagram, waiting at most _timeout; ok false and size
      /// 0 on time-out.
      public: Datagram Next(std::chrono::milliseconds _timeout = Soon)
      {
        Datagram d;
        if (this->sock.WaitReadable(static_cast<int>(_timeout.count())) != 1)
          return d;
        std::string buf(65536, '\0');
        std::string from;
        uint16_t port = 0;
        const long n = this->sock.RecvFrom(&buf[0], buf.size(), from, port);
        if (n < 0)
          return d;
        buf.resize(static_cast<size_t>(n));
        d = Decode(buf);
        d.from = from;
        return d;
      }

      /// \brief Read until a datagram satisfies _pred, collecting all
      /// read on the way (the match included) into _seen. False on
      /// time-out.
      public: bool ReadUntil(const std::function<bool(const Datagram &)> &_pred,
        std::vector<Datagram> &_seen, std::chrono::milliseconds _timeout = Soon)
      {
        const auto deadline = Clock::now() + _timeout;
        while (Clock::now() < deadline)
        {
          const auto left = std::chrono::duration_cast<
            std::chrono::milliseconds>(deadline - Clock::now());
          Datagram d = this->Next(left);
          if (d.size == 0 && !d.ok && d.from.empty())
            continue;
          _seen.push_back(d);
          if (_pred(d))
            return true;
        }
        return false;
      }

      public: bool ok = false;
      private: transport::platform::UdpSocket sock;
    };

    //////////////////////////////////////////////////
    /// \brief One callback call as recorded.
    struct Event
    {
      std::string kind;
      std::string topic;
      std::string addr;
      std::string ctrl;
      std::string pUuid;
      std::string nUuid;
      Scope scope = Scope::All;
      std::thread::id thread;

      bool operator==(const Event &_o) const
      {
        return kind == _o.kind && topic == _o.topic && addr == _o.addr &&
          ctrl == _o.ctrl && pUuid == _o.pUuid && nUuid == _o.nUuid &&
          scope == _o.scope;
      }
    };

    inline std::ostream &operator<<(std::ostream &_out, const Event &_e)
    {
      return _out << "{" << _e.kind << " [" << _e.topic << "] [" << _e.addr
        << "] [" << _e.ctrl << "] [" << _e.pUuid << "] [" << _e.nUuid
        << "] " << static_cast<int>(_e.scope) << "}";
    }

    /// \brief Records the calls of the four callbacks of one Discovery.
    class Recorder
    {
      public: void Attach(transport::Discovery &_d)
      {
        _d.SetConnectionCallback(this->Cb("connection"));
        _d.SetDisconnectionCallback(this->Cb("disconnection"));
        _d.SetSrvConnectionCallback(this->Cb("srv-connection"));
        _d.SetSrvDisconnectionCallback(this->Cb("srv-disconnection"));
      }

      public: transport::DiscoveryCallback Cb(const std::string &_kind)
      {
        return [this, _kind](const std::string &_topic,
          const std::string &_addr, const std::string &_ctrl,
          const std::string &_pUuid, const std::string &_nUuid,
          const Scope &_scope)
        {
          std::lock_guard<std::mutex> lock(this->mutex);
          this->events.push_back({_kind, _topic, _addr, _ctrl, _pUuid,
            _nUuid, _scope, std::this_thread::get_id()});
        };
      }

      public: std::vector<Event> Events() const
      {
        std::lock_guard<std::mutex> lock(this->mutex);
        return this->events;
      }

      public: size_t Count(const std::function<bool(const Event &)> &_p) const
      {
        size_t n = 0;
        for (const Event &e : this->Events())
          n += _p(e) ? 1 : 0;
        return n;
      }

      public: bool WaitFor(const std::function<bool(const Event &)> &_p,
        std::chrono::milliseconds _timeout = Soon) const
      {
        return WaitUntil([&] { return this->Count(_p) > 0; }, _timeout);
      }

      /// Guards `events`.
      private: mutable std::mutex mutex;
      private: std::vector<Event> events;
    };

    /// \brief The "Activity" section of a PrintState printout: the process
    /// UUIDs listed there.
    inline std::vector<std::string> ActivityOf(const std::string &_state)
    {
      std::vector<std::string> out;
      std::istringstream in(_state);
      std::string line;
      bool inActivity = false;
      while (std::getline(in, line))
      {
        if (line == "Activity")
        {
          inActivity = true;
          continue;
        }
        if (!inActivity || line == "---------------" || line == "\t<empty>")
          continue;
        if (line.size() > 1 && line[0] == '\t' && line[1] != '\t')
          out.push_back(line.substr(1));
      }
      return out;
    }

    /// \brief PrintState of _d, captured.
    inline std::string StateOf(const transport::Discovery &_d)
    {
      FdCapture out(1);
      _d.PrintState();
      out.Stop();
      return out.Text();
    }

#ifndef _WIN32
    //////////////////////////////////////////////////
    /// \brief One `ost discovery ...` child process with its stdout and
    /// stderr read line by line on two threads. It inherits the test's
    /// stdin; the destructor kills what is still running.
    class OstProcess : public ChildProcess
    {
      public: explicit OstProcess(const std::vector<std::string> &_args,
        const std::vector<std::string> &_prefix = {})
        : ChildProcess(Argv(_args, _prefix), Options())
      {
      }

      public: ~OstProcess()
      {
        if (this->Pid() > 0 && !this->Reaped())
        {
          this->Kill(SIGKILL);
          this->Wait();
        }
      }

      public: void Signal(int _sig)
      {
        this->Kill(_sig);
      }

      /// \brief Reap the child and read its output to the end; returns its
      /// wait status. Lines() and Stderr() are complete afterwards.
      public: int Wait()
      {
        return this->WaitBlocking();
      }

      /// \brief Stderr, one newline-terminated line after another.
      public: std::string Stderr() const
      {
        std::string all;
        for (const auto &l : this->ErrLines())
          all += l + "\n";
        return all;
      }

      /// \brief Wait for a stdout line matching _pred; returns it, or ""
      /// on time-out.
      public: std::string WaitLine(
        const std::function<bool(const std::string &)> &_pred,
        std::chrono::milliseconds _timeout = Soon)
      {
        return this->WaitForLine(_pred, _timeout, false);
      }

      /// \brief Wait for a stdout line that starts with _prefix.
      public: std::string WaitPrefix(const std::string &_prefix,
        std::chrono::milliseconds _timeout = Soon)
      {
        return this->WaitLine([&](const std::string &_l)
          { return _l.compare(0, _prefix.size(), _prefix) == 0; }, _timeout);
      }

      /// \brief Number of stdout lines equal to _line.
      public: size_t CountLine(const std::string &_line) const
      {
        size_t n = 0;
        for (const auto &l : this->Lines())
          n += l == _line ? 1 : 0;
        return n;
      }

      /// \brief Wait for the "ready" line and take the process and node
      /// UUIDs from it. False on time-out.
      public: bool WaitReady()
      {
        const std::string l = this->WaitPrefix("ready ");
        std::istringstream in(l);
        std::string word;
        in >> word >> this->pUuid >> this->nUuid >> this->host;
        return !this->pUuid.empty();
      }

      private: static std::vector<std::string> Argv(
        const std::vector<std::string> &_args,
        const std::vector<std::string> &_prefix)
      {
        std::vector<std::string> argv = _prefix;
        argv.push_back(OST_TOOL);
        argv.push_back("discovery");
        argv.insert(argv.end(), _args.begin(), _args.end());
        return argv;
      }

      private: static ChildOptions Options()
      {
        ChildOptions options;
        options.stdinPipe = false;
        options.searchPath = true;
        options.keepPartialLine = true;
        return options;
      }

      public: std::string pUuid;
      public: std::string nUuid;
      public: std::string host;
    };

    /// \brief The line ost prints for one callback; "-" for empty fields.
    inline std::string ToolLine(const std::string &_kind,
      const std::string &_topic, const std::string &_addr,
      const std::string &_ctrl, const std::string &_pUuid,
      const std::string &_nUuid, const std::string &_scope)
    {
      auto f = [](const std::string &_s) { return _s.empty() ? "-" : _s; };
      return _kind + " " + f(_topic) + " " + f(_addr) + " " + f(_ctrl) + " " +
        f(_pUuid) + " " + f(_nUuid) + " " + _scope;
    }

    /// \brief The "known" twin of a "connection" or "srv-connection" line:
    /// what ost prints instead for an endpoint that reached its tables
    /// before its callbacks were installed.
    inline std::string KnownTwin(const std::string &_line)
    {
      if (_line.compare(0, 11, "connection ") == 0)
        return "known " + _line.substr(11);
      if (_line.compare(0, 15, "srv-connection ") == 0)
        return "srv-known " + _line.substr(15);
      return _line;
    }

    /// \brief Wait until _p reports the endpoint of _line, through the
    /// callback or as known at start; returns the line found ("" on
    /// time-out).
    inline std::string WaitEndpoint(OstProcess &_p, const std::string &_line)
    {
      const std::string twin = KnownTwin(_line);
      return _p.WaitLine([&](const std::string &_l)
        { return _l == _line || _l == twin; });
    }

    /// \brief Replace the first word of an "advertised ..." line.
    inline std::string Retag(const std::string &_line, const std::string &_kind)
    {
      const size_t sp = _line.find(' ');
      return sp == std::string::npos ? _line : _kind + _line.substr(sp);
    }
#endif
  }
}
#endif
