// What an operator sees of a process and of the network namespace it runs
// in (/proc: resident memory, descriptors, threads, CPU time, wake-ups, the
// namespace's TCP connect attempts and listen overflows), and the strangers
// of the bounded-resource tests and benchmark: discovery datagrams written
// byte by byte on a plain UDP socket, and raw ZeroMQ peers that speak the
// node layer's wire without the transport. Shared by tests/bounded and
// bench/bounded; Linux only, inside a network namespace of its own.
#ifndef OSTRAND_TESTS_BOUNDED_BOUNDED_UTILS_HH_
#define OSTRAND_TESTS_BOUNDED_BOUNDED_UTILS_HH_

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <zmq.hpp>

#include "common/datagram_images.hh"
#include "common/zmtp_large_frame.hh"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrand
{
  namespace testing
  {
    namespace bounded
    {
      using BClock = std::chrono::steady_clock;

      //////////////////////////////////////////////////
      // /proc, as an operator reads it.

      /// \brief A field of /proc/PID/status in kB (VmRSS, VmHWM, Threads
      /// counts as is); -1 if the process or the field is missing.
      inline long StatusField(pid_t _pid, const std::string &_field)
      {
        std::ifstream in("/proc/" + std::to_string(_pid) + "/status");
        std::string line;
        while (std::getline(in, line))
        {
          if (line.compare(0, _field.size() + 1, _field + ":") == 0)
            return std::atol(line.c_str() + _field.size() + 1);
        }
        return -1;
      }

      /// \brief Resident memory of _pid in MB (VmRSS).
      inline double RssMb(pid_t _pid)
      {
        return static_cast<double>(StatusField(_pid, "VmRSS")) / 1024.0;
      }

      /// \brief Number of threads of _pid.
      inline long Threads(pid_t _pid)
      {
        return StatusField(_pid, "Threads");
      }

      /// \brief Number of open descriptors of _pid (-1 if unknown).
      inline long Descriptors(pid_t _pid)
      {
        DIR *dir = opendir(("/proc/" + std::to_string(_pid) + "/fd").c_str());
        if (!dir)
          return -1;
        long n = 0;
        while (dirent *e = readdir(dir))
        {
          if (e->d_name[0] != '.')
            ++n;
        }
        closedir(dir);
        return n;
      }

      /// \brief CPU time (user plus system) used by _pid so far, in s.
      inline double CpuSeconds(pid_t _pid)
      {
        std::ifstream in("/proc/" + std::to_string(_pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)),
          std::istreambuf_iterator<char>());
        // The command name may hold spaces: fields are counted after it.
        const size_t close = all.rfind(')');
        if (close == std::string::npos)
          return 0;
        std::istringstream fields(all.substr(close + 2));
        std::string f;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i)
        {
          if (i == 14)
            utime = std::strtoull(f.c_str(), nullptr, 10);
          if (i == 15)
            stime = std::strtoull(f.c_str(), nullptr, 10);
        }
        return static_cast<double>(utime + stime) /
          static_cast<double>(sysconf(_SC_CLK_TCK));
      }

      /// \brief Context switches of every thread of _pid so far (voluntary
      /// and not): how often its threads woke up.
      inline uint64_t Wakeups(pid_t _pid)
      {
        const std::string dirName = "/proc/" + std::to_string(_pid) + "/task";
        DIR *dir = opendir(dirName.c_str());
        if (!dir)
          return 0;
        uint64_t n = 0;
        while (dirent *e = readdir(dir))
        {
          if (e->d_name[0] == '.')
            continue;
          std::ifstream in(dirName + "/" + e->d_name + "/status");
          std::string line;
          while (std::getline(in, line))
          {
            if (line.find("ctxt_switches:") != std::string::npos)
            {
              n += std::strtoull(line.c_str() + line.find(':') + 1, nullptr,
                10);
            }
          }
        }
        closedir(dir);
        return n;
      }

      /// \brief A counter of /proc/net/snmp or /proc/net/netstat: the line
      /// pair that starts with _group ("Tcp:", "TcpExt:"), column _name.
      inline uint64_t NetCounter(const std::string &_file,
        const std::string &_group, const std::string &_name)
      {
        std::ifstream in(_file);
        std::string names, values;
        while (std::getline(in, names))
        {
          if (names.compare(0, _group.size(), _group) != 0)
            continue;
          if (!std::getline(in, values))
            return 0;
          std::istringstream n(names), v(values);
          std::string name, value;
          while (n >> name && v >> value)
          {
            if (name == _name)
              return std::strtoull(value.c_str(), nullptr, 10);
          }
          return 0;
        }
        return 0;
      }

      /// \brief TCP connect attempts made in this network namespace so far
      /// (every SYN a socket of it sent to open a connection).
      inline uint64_t ConnectAttempts()
      {
        return NetCounter("/proc/net/snmp", "Tcp:", "ActiveOpens");
      }

      /// \brief Connections this namespace's listening sockets dropped
      /// because their accept queue was full.
      inline uint64_t ListenOverflows()
      {
        return NetCounter("/proc/net/netstat", "TcpExt:", "ListenOverflows");
      }

      /// \brief What _pid and the namespace did over one window.
      struct Window
      {
        /// Connect attempts of the namespace per second.
        double connectsPerSecond = 0;
        /// CPU of _pid, in percent of one core.
        double cpuPercent = 0;
        /// Wake-ups of _pid's threads per second.
        double wakeupsPerSecond = 0;
      };

      /// \brief Watch _pid for _length; blocks that long.
      inline Window Watch(pid_t _pid, std::chrono::milliseconds _length)
      {
        const auto start = BClock::now();
        const uint64_t c0 = ConnectAttempts();
        const double cpu0 = CpuSeconds(_pid);
        const uint64_t w0 = Wakeups(_pid);
        std::this_thread::sleep_for(_length);
        const double s = std::chrono::duration<double>(BClock::now() - start)
          .count();
        Window w;
        w.connectsPerSecond = static_cast<double>(ConnectAttempts() - c0) / s;
        w.cpuPercent = 100.0 * (CpuSeconds(_pid) - cpu0) / s;
        w.wakeupsPerSecond = static_cast<double>(Wakeups(_pid) - w0) / s;
        return w;
      }

      //////////////////////////////////////////////////
      // Discovery datagrams (little-endian lengths, see the packet format).

      constexpr uint8_t AdvType = 1;
      constexpr uint8_t SubType = 2;
      constexpr uint8_t HeartbeatType = 4;
      constexpr uint8_t ByeType = 5;
      constexpr uint8_t AdvSrvType = 6;
      constexpr uint8_t SubSrvType = 7;

      /// \brief Process UUID text number _n with the first group _head
      /// (eight hexadecimal digits): strangers are told apart by it, and
      /// "ffffffff" sorts after any real process.
      inline std::string StrangerUuid(const std::string &_head, uint64_t _n)
      {
        char buf[40];
        std::snprintf(buf, sizeof(buf), "%s-0000-4000-8000-%012llx",
          _head.c_str(), static_cast<unsigned long long>(_n));
        return buf;
      }

      /// \brief An advertisement (topic or service) of scope All; the
      /// header, the question and the byte writers are the shared ones of
      /// common/datagram_images.hh.
      inline std::string AdvertiseImage(const std::string &_pUuid,
        uint8_t _type, const std::string &_topic, const std::string &_addr,
        const std::string &_ctrl, const std::string &_nUuid)
      {
        return testing::AdvertiseImage(_pUuid, _type, _topic, _addr, _ctrl,
          _nUuid, transport::Scope::All);
      }

      /// \brief The fully qualified name of _path in the default partition.
      inline std::string Qualified(const std::string &_path)
      {
        return "@@" + _path;
      }

      /// \brief One decoded advertisement.
      struct Advert
      {
        uint8_t type = 0;
        std::string pUuid;
        std::string topic;
        std::string addr;
        std::string ctrl;
        std::string nUuid;
      };

      /// \brief A plain UDP socket on the discovery group of this
      /// namespace: sends through the loopback interface and hears what
      /// every process sends (the port is shared through SO_REUSEADDR).
      class DiscoverySocket
      {
        public: DiscoverySocket()
        {
          this->fd = socket(AF_INET, SOCK_DGRAM, 0);
          const int one = 1;
          setsockopt(this->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
          const int big = 8 << 20;
          setsockopt(this->fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
          in_addr lo{};
          inet_pton(AF_INET, "127.0.0.1", &lo);
          setsockopt(this->fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo));
          ip_mreq m{};
          inet_pton(AF_INET, "224.0.0.7", &m.imr_multiaddr);
          m.imr_interface = lo;
          setsockopt(this->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(11319);
          a.sin_addr.s_addr = htonl(INADDR_ANY);
          this->ok = bind(this->fd, reinterpret_cast<sockaddr *>(&a),
            sizeof(a)) == 0;
          this->group.sin_family = AF_INET;
          this->group.sin_port = htons(11319);
          inet_pton(AF_INET, "224.0.0.7", &this->group.sin_addr);
        }

        public: ~DiscoverySocket()
        {
          if (this->fd >= 0)
            close(this->fd);
        }

        public: DiscoverySocket(const DiscoverySocket &) = delete;
        public: DiscoverySocket &operator=(const DiscoverySocket &) = delete;

        /// \brief Send one datagram to the group; false if it did not go.
        public: bool Send(const std::string &_bytes)
        {
          return sendto(this->fd, _bytes.data(), _bytes.size(), 0,
            reinterpret_cast<const sockaddr *>(&this->group),
            sizeof(this->group)) == static_cast<ssize_t>(_bytes.size());
        }

        /// \brief Wait up to _timeout for an advertisement that satisfies
        /// _pred (other datagrams are passed over).
        public: bool NextAdvert(const std::function<bool(const Advert &)> &_pred,
          Advert &_out, std::chrono::milliseconds _timeout)
        {
          const auto deadline = BClock::now() + _timeout;
          std::string buf(65536, '\0');
          while (BClock::now() < deadline)
          {
            const auto left = std::chrono::duration_cast<
              std::chrono::milliseconds>(deadline - BClock::now());
            pollfd p{this->fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0)
              continue;
            const ssize_t n = recv(this->fd, &buf[0], buf.size(), 0);
            if (n <= 0)
              continue;
            Advert a;
            if (Decode(buf.substr(0, static_cast<size_t>(n)), a) && _pred(a))
            {
              _out = a;
              return true;
            }
          }
          return false;
        }

        private: static bool Decode(const std::string &_d, Advert &_a)
        {
          size_t pos = 0;
          auto str = [&](std::string &_s)
          {
            if (pos + 8 > _d.size())
              return false;
            uint64_t n = 0;
            for (int i = 0; i < 8; ++i)
            {
              n |= static_cast<uint64_t>(static_cast<uint8_t>(_d[pos + i]))
                << (8 * i);
            }
            pos += 8;
            if (n > _d.size() - pos)
              return false;
            _s = _d.substr(pos, n);
            pos += n;
            return true;
          };
          pos = 2;
          if (_d.size() < 2 || !str(_a.pUuid) || pos + 3 > _d.size())
            return false;
          _a.type = static_cast<uint8_t>(_d[pos]);
          pos += 3;
          if (_a.type != AdvType && _a.type != AdvSrvType)
            return false;
          return str(_a.topic) && str(_a.addr) && str(_a.ctrl) &&
            str(_a.nUuid);
        }

        public: bool ok = false;
        private: int fd = -1;
        private: sockaddr_in group{};
      };

      /// \brief Ask discovery who offers the topic (_service false) or the
      /// service _path and return the first answer of a process whose UUID
      /// does not start with "fa" or "ff" (the strangers'). Asks again every
      /// 200 ms until _timeout.
      inline bool LookUp(const std::string &_path, bool _service,
        Advert &_out, std::chrono::milliseconds _timeout =
          std::chrono::milliseconds(10000))
      {
        DiscoverySocket s;
        const std::string fqn = Qualified(_path);
        const uint8_t want = _service ? AdvSrvType : AdvType;
        const auto deadline = BClock::now() + _timeout;
        while (BClock::now() < deadline)
        {
          s.Send(SubscribeImage(StrangerUuid("fa000000", 0),
            _service ? SubSrvType : SubType, fqn));
          if (s.NextAdvert([&](const Advert &_a)
                {
                  return _a.type == want && _a.topic == fqn &&
                    _a.pUuid.compare(0, 2, "fa") != 0 &&
                    _a.pUuid.compare(0, 2, "ff") != 0;
                }, _out, std::chrono::milliseconds(200)))
          {
            return true;
          }
        }
        return false;
      }

      /// \brief The TCP port of a "tcp://host:port" endpoint (0 if none).
      inline int PortOf(const std::string &_endpoint)
      {
        const size_t colon = _endpoint.rfind(':');
        return colon == std::string::npos ? 0 :
          std::atoi(_endpoint.c_str() + colon + 1);
      }

      /// \brief A loopback endpoint where nothing listens: port _n of a
      /// range no test binds (the ephemeral range starts above it).
      inline std::string UnreachableEndpoint(int _n)
      {
        return "tcp://127.0.0.1:" + std::to_string(20000 + (_n % 12000));
      }

      //////////////////////////////////////////////////
      // Raw ZeroMQ peers.

      /// \brief Send _frames as one multipart message (blocking).
      inline void SendFrames(zmq::socket_t &_socket,
        const std::vector<std::string> &_frames)
      {
        for (size_t i = 0; i < _frames.size(); ++i)
        {
          _socket.send(zmq::buffer(_frames[i]), i + 1 < _frames.size() ?
            zmq::send_flags::sndmore : zmq::send_flags::none);
        }
      }

      /// \brief A request as a stranger's DEALER sends it to a responder's
      /// service socket: topic, the endpoint the response is to go to, the
      /// identity it is routed by, node UUID, request UUID, data.
      inline std::vector<std::string> RequestFrames(const std::string &_fqn,
        const std::string &_sender, uint64_t _n)
      {
        return {_fqn, _sender, StrangerUuid("fa0000aa", _n),
          StrangerUuid("fa0000bb", _n), StrangerUuid("fa0000cc", _n), "x"};
      }

      /// \brief A control message as a subscriber sends it to a publisher:
      /// topic, process UUID, node UUID, code as decimal text (9
      /// NEW_CONNECTION, 10 END_CONNECTION).
      inline std::vector<std::string> ControlFrames(const std::string &_fqn,
        const std::string &_pUuid, const std::string &_nUuid, int _code)
      {
        return {_fqn, _pUuid, _nUuid, std::to_string(_code)};
      }

      /// \brief Open _n plain TCP connections to 127.0.0.1:_port and keep
      /// them open without a word (no ZeroMQ greeting). Returns the
      /// descriptors; those that could not be opened are left out.
      inline std::vector<int> IdleConnections(int _port, int _n)
      {
        std::vector<int> fds;
        // A listener whose accept queue is full drops the SYN and the
        // kernel tries again for minutes: each attempt gets half a second,
        // and a few refusals in a row end the run.
        int refusedInARow = 0;
        for (int i = 0; i < _n && refusedInARow < 5; ++i)
        {
          const int fd = socket(AF_INET, SOCK_STREAM, 0);
          if (fd < 0)
            break;
          timeval tv{0, 500000};
          setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(_port));
          inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
          if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
          {
            close(fd);
            ++refusedInARow;
            continue;
          }
          refusedInARow = 0;
          fds.push_back(fd);
        }
        return fds;
      }

      /// \brief A SUB peer written by hand on a plain TCP connection (ZMTP
      /// 3.0, NULL mechanism): it sends subscription messages exactly as
      /// given, however many and however large, with none of a ZeroMQ
      /// socket's own bookkeeping on this side.
      class RawSubscriber
      {
        /// \brief Connect to 127.0.0.1:_port and do the handshake.
        public: explicit RawSubscriber(int _port)
        {
          this->fd = socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(_port));
          inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
          // A listener that stops reading ends the stranger's run (ok
          // false) instead of blocking it for good.
          timeval tv{15, 0};
          setsockopt(this->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
          setsockopt(this->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
          if (this->fd < 0 || connect(this->fd,
                reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
          {
            return;
          }
          std::string greeting(64, '\0');
          greeting[0] = '\xff';
          greeting[9] = '\x7f';
          greeting[10] = '\x03';
          std::memcpy(&greeting[12], "NULL", 4);
          char peer[64];
          std::string ready;
          if (!this->Write(greeting) ||
              !detail::ReadAll(this->fd, peer, sizeof(peer)) ||
              !detail::ReadCommand(this->fd, ready))
          {
            return;
          }
          std::string props = "\x05READY";
          props += static_cast<char>(11);
          props += "Socket-Type";
          props += std::string(3, '\0');
          props += static_cast<char>(3);
          props += "SUB";
          std::string command = "\x04";
          command += static_cast<char>(props.size());
          command += props;
          this->ok = this->Write(command);
        }

        public: ~RawSubscriber()
        {
          this->Flush();
          if (this->fd >= 0)
            close(this->fd);
        }

        public: RawSubscriber(const RawSubscriber &) = delete;
        public: RawSubscriber &operator=(const RawSubscriber &) = delete;

        /// \brief Queue the subscription message 0x01 + _topic (written in
        /// batches of about 64 KB). False once the connection is gone or
        /// the listener has read nothing for 15 s.
        public: bool Subscribe(const std::string &_topic)
        {
          const uint64_t size = _topic.size() + 1;
          if (size < 256)
          {
            this->pending += '\x00';
            this->pending += static_cast<char>(size);
          }
          else
          {
            this->pending += '\x02';
            for (int i = 7; i >= 0; --i)
              this->pending += static_cast<char>((size >> (8 * i)) & 0xff);
          }
          this->pending += '\x01';
          this->pending += _topic;
          if (this->pending.size() >= 65536)
            return this->Flush();
          return this->ok;
        }

        public: bool Flush()
        {
          if (this->ok && !this->pending.empty())
            this->ok = this->Write(this->pending);
          this->pending.clear();
          return this->ok;
        }

        private: bool Write(const std::string &_bytes)
        {
          size_t done = 0;
          while (done < _bytes.size())
          {
            const ssize_t w = send(this->fd, _bytes.data() + done,
              _bytes.size() - done, MSG_NOSIGNAL);
            if (w <= 0)
              return false;
            done += static_cast<size_t>(w);
          }
          return true;
        }

        public: bool ok = false;
        private: int fd = -1;
        private: std::string pending;
      };

      /// \brief Samples _pid's resident memory every 100 ms on a thread of
      /// its own; Stop (or the destructor) ends it and gives the largest
      /// figure seen, in MB.
      class RssPeak
      {
        public: explicit RssPeak(pid_t _pid)
          : thread([this, _pid]
            {
              while (!this->stop)
              {
                this->peak = std::max(this->peak.load(), RssMb(_pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
            })
        {
        }

        public: ~RssPeak()
        {
          this->Stop();
        }

        public: double Stop()
        {
          this->stop = true;
          if (this->thread.joinable())
            this->thread.join();
          return this->peak;
        }

        private: std::atomic<bool> stop{false};
        private: std::atomic<double> peak{0};
        private: std::thread thread;
      };

      /// \brief Parse "key=value" out of a line such as the callers'
      /// "RESULT calls=.. ok=..": the value as a number, -1 if absent.
      inline double Field(const std::string &_line, const std::string &_key)
      {
        const std::string k = " " + _key + "=";
        const size_t at = (" " + _line).find(k);
        if (at == std::string::npos)
          return -1;
        return std::atof(_line.c_str() + at + k.size() - 1);
      }
    }
  }
}
#endif
