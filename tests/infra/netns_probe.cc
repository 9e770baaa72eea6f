// netns_probe: the network end of the netns-hosts test. Each mode does one
// small exchange and prints what it saw, one line per event, so a shell
// script can check a network of namespaces without any other tool.
//
//   netns_probe mcast-recv GROUP PORT IFADDR END   print each datagram until END
//   netns_probe mcast-send GROUP PORT IFADDR TEXT  one datagram, IP_MULTICAST_IF=IFADDR
//   netns_probe tcp-listen ADDR                    print "ready PORT", echo one line back
//   netns_probe tcp-connect ADDR PORT TEXT         send TEXT, print the echo
//   netns_probe udp-echo ADDR SECONDS              print "ready PORT", echo every
//                                                  datagram back for SECONDS
//   netns_probe udp-ping ADDR PORT COUNT GAP_MS    COUNT numbered datagrams GAP_MS
//                                                  apart; print "sent N received
//                                                  M rtt min A median B max C ms"
//
// Receivers print "ready" once they can receive, so the caller waits for
// that line instead of sleeping. Every wait has a deadline of ten seconds;
// missing it is a failure (exit status 1) with one line on standard error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr int kDeadlineMs = 10000;

/// Closes the descriptor it holds; move-only.
class Fd
{
  public: explicit Fd(int _fd) : fd(_fd) {}
  public: Fd(const Fd &) = delete;
  public: Fd &operator=(const Fd &) = delete;
  public: ~Fd() { if (this->fd >= 0) close(this->fd); }
  public: int Get() const { return this->fd; }
  private: int fd;
};

int Fail(const char *_what)
{
  std::fprintf(stderr, "netns_probe: %s: %s\n", _what, std::strerror(errno));
  return 1;
}

bool ParseAddr(const char *_text, in_addr &_out)
{
  return inet_pton(AF_INET, _text, &_out) == 1;
}

/// Waits until _fd is readable or the deadline passes.
/// Returns true when readable.
bool WaitReadable(int _fd, std::chrono::steady_clock::time_point _deadline)
{
  for (;;)
  {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      _deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0)
      return false;
    pollfd p{_fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0)
      return true;
    if (r < 0 && errno != EINTR)
      return false;
  }
}

int McastRecv(const char *_group, int _port, const char *_ifaddr,
              const std::string &_end)
{
  ip_mreq mreq{};
  if (!ParseAddr(_group, mreq.imr_multiaddr) ||
      !ParseAddr(_ifaddr, mreq.imr_interface))
  {
    std::fprintf(stderr, "netns_probe: bad address\n");
    return 2;
  }
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  if (s.Get() < 0)
    return Fail("socket");
  int one = 1;
  if (setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
    return Fail("SO_REUSEADDR");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(_port));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s.Get(), reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0)
    return Fail("bind");
  if (setsockopt(s.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq,
                 sizeof(mreq)) != 0)
    return Fail("IP_ADD_MEMBERSHIP");
  std::printf("ready\n");
  std::fflush(stdout);

  auto deadline = std::chrono::steady_clock::now() +
    std::chrono::milliseconds(kDeadlineMs);
  for (;;)
  {
    if (!WaitReadable(s.Get(), deadline))
    {
      std::fprintf(stderr, "netns_probe: no \"%s\" datagram in time\n",
                   _end.c_str());
      return 1;
    }
    char buf[1500];
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ssize_t got = recvfrom(s.Get(), buf, sizeof(buf), 0,
                           reinterpret_cast<sockaddr *>(&from), &fromLen);
    if (got < 0)
      return Fail("recvfrom");
    std::string text(buf, static_cast<size_t>(got));
    char fromText[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof(fromText));
    std::printf("%s from %s\n", text.c_str(), fromText);
    std::fflush(stdout);
    if (text == _end)
      return 0;
  }
}

int McastSend(const char *_group, int _port, const char *_ifaddr,
              const std::string &_text)
{
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(_port));
  in_addr ifaddr{};
  if (!ParseAddr(_group, to.sin_addr) || !ParseAddr(_ifaddr, ifaddr))
  {
    std::fprintf(stderr, "netns_probe: bad address\n");
    return 2;
  }
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  if (s.Get() < 0)
    return Fail("socket");
  // The same choice of outgoing interface as the discovery socket makes.
  if (setsockopt(s.Get(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr,
                 sizeof(ifaddr)) != 0)
    return Fail("IP_MULTICAST_IF");
  if (sendto(s.Get(), _text.data(), _text.size(), 0,
             reinterpret_cast<sockaddr *>(&to), sizeof(to)) < 0)
    return Fail("sendto");
  return 0;
}

/// Reads one line (without its newline) before the deadline.
bool ReadLine(int _fd, std::string &_line,
              std::chrono::steady_clock::time_point _deadline)
{
  _line.clear();
  for (;;)
  {
    if (!WaitReadable(_fd, _deadline))
      return false;
    char c;
    ssize_t got = read(_fd, &c, 1);
    if (got <= 0)
      return false;
    if (c == '\n')
      return true;
    _line.push_back(c);
  }
}

int TcpListen(const char *_addr)
{
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (!ParseAddr(_addr, local.sin_addr))
  {
    std::fprintf(stderr, "netns_probe: bad address\n");
    return 2;
  }
  Fd s(socket(AF_INET, SOCK_STREAM, 0));
  if (s.Get() < 0)
    return Fail("socket");
  if (bind(s.Get(), reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0)
    return Fail("bind");
  if (listen(s.Get(), 1) != 0)
    return Fail("listen");
  socklen_t len = sizeof(local);
  if (getsockname(s.Get(), reinterpret_cast<sockaddr *>(&local), &len) != 0)
    return Fail("getsockname");
  std::printf("ready %d\n", ntohs(local.sin_port));
  std::fflush(stdout);

  auto deadline = std::chrono::steady_clock::now() +
    std::chrono::milliseconds(kDeadlineMs);
  if (!WaitReadable(s.Get(), deadline))
  {
    std::fprintf(stderr, "netns_probe: no connection in time\n");
    return 1;
  }
  sockaddr_in peer{};
  socklen_t peerLen = sizeof(peer);
  Fd c(accept(s.Get(), reinterpret_cast<sockaddr *>(&peer), &peerLen));
  if (c.Get() < 0)
    return Fail("accept");
  std::string line;
  if (!ReadLine(c.Get(), line, deadline))
  {
    std::fprintf(stderr, "netns_probe: no line from the peer in time\n");
    return 1;
  }
  char peerText[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof(peerText));
  std::printf("%s from %s\n", line.c_str(), peerText);
  std::fflush(stdout);
  line += '\n';
  if (write(c.Get(), line.data(), line.size()) !=
      static_cast<ssize_t>(line.size()))
    return Fail("write");
  return 0;
}

int TcpConnect(const char *_addr, int _port, const std::string &_text)
{
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(_port));
  if (!ParseAddr(_addr, to.sin_addr))
  {
    std::fprintf(stderr, "netns_probe: bad address\n");
    return 2;
  }
  Fd s(socket(AF_INET, SOCK_STREAM, 0));
  if (s.Get() < 0)
    return Fail("socket");
  if (connect(s.Get(), reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0)
    return Fail("connect");
  std::string out = _text + '\n';
  if (write(s.Get(), out.data(), out.size()) !=
      static_cast<ssize_t>(out.size()))
    return Fail("write");
  std::string line;
  auto deadline = std::chrono::steady_clock::now() +
    std::chrono::milliseconds(kDeadlineMs);
  if (!ReadLine(s.Get(), line, deadline))
  {
    std::fprintf(stderr, "netns_probe: no echo in time\n");
    return 1;
  }
  std::printf("echo %s\n", line.c_str());
  return 0;
}

int UdpEcho(const char *_addr, int _seconds)
{
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (!ParseAddr(_addr, local.sin_addr))
  {
    std::fprintf(stderr, "netns_probe: bad address\n");
    return 2;
  }
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  if (s.Get() < 0)
    return Fail("socket");
  if (bind(s.Get(), reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0)
    return Fail("bind");
  socklen_t len = sizeof(local);
  if (getsockname(s.Get(), reinterpret_cast<sockaddr *>(&local), &len) != 0)
    return Fail("getsockname");
  std::printf("ready %d\n", ntohs(local.sin_port));
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() +
    std::chrono::seconds(_seconds);
  // Echo until the time is up; the caller ends it sooner when it is done.
  while (WaitReadable(s.Get(), end))
  {
    char buf[1500];
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ssize_t got = recvfrom(s.Get(), buf, sizeof(buf), 0,
                           reinterpret_cast<sockaddr *>(&from), &fromLen);
    if (got < 0)
      return Fail("recvfrom");
    sendto(s.Get(), buf, static_cast<size_t>(got), 0,
           reinterpret_cast<sockaddr *>(&from), fromLen);
  }
  return 0;
}

/// Sends _count datagrams holding their number, _gapMs apart, reads the
/// echoes meanwhile and for two seconds after the last one; each echo counts
/// once. Prints the count and the round trips (min, median, max) in ms.
int UdpPing(const char *_addr, int _port, int _count, int _gapMs)
{
  using Clock = std::chrono::steady_clock;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(_port));
  if (!ParseAddr(_addr, to.sin_addr) || _count < 1 || _gapMs < 0)
  {
    std::fprintf(stderr, "netns_probe: bad address or count\n");
    return 2;
  }
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  if (s.Get() < 0)
    return Fail("socket");
  std::vector<Clock::time_point> sentAt(static_cast<size_t>(_count));
  std::vector<double> rtts;
  std::vector<bool> seen(static_cast<size_t>(_count), false);
  const auto start = Clock::now();
  int sent = 0;
  auto lastSend = start;
  for (;;)
  {
    const auto now = Clock::now();
    if (sent < _count && now >= start + std::chrono::milliseconds(
          static_cast<int64_t>(_gapMs) * sent))
    {
      const uint32_t n = htonl(static_cast<uint32_t>(sent));
      sentAt[static_cast<size_t>(sent)] = now;
      if (sendto(s.Get(), &n, sizeof(n), 0,
                 reinterpret_cast<sockaddr *>(&to), sizeof(to)) < 0)
        return Fail("sendto");
      ++sent;
      lastSend = now;
      continue;
    }
    const auto until = sent < _count ?
      start + std::chrono::milliseconds(static_cast<int64_t>(_gapMs) * sent) :
      lastSend + std::chrono::seconds(2);
    if (sent == _count && (now >= until ||
        rtts.size() == static_cast<size_t>(_count)))
      break;
    if (!WaitReadable(s.Get(), until))
      continue;
    uint32_t n = 0;
    if (recv(s.Get(), &n, sizeof(n), 0) != static_cast<ssize_t>(sizeof(n)))
      continue;
    const uint32_t k = ntohl(n);
    if (k >= static_cast<uint32_t>(sent) || seen[k])
      continue;
    seen[k] = true;
    rtts.push_back(std::chrono::duration<double, std::milli>(
      Clock::now() - sentAt[k]).count());
  }
  std::sort(rtts.begin(), rtts.end());
  std::printf("sent %d received %zu", sent, rtts.size());
  if (!rtts.empty())
    std::printf(" rtt min %.1f median %.1f max %.1f ms", rtts.front(),
                rtts[rtts.size() / 2], rtts.back());
  std::printf("\n");
  return 0;
}

int Usage()
{
  std::fprintf(stderr,
    "usage: netns_probe mcast-recv GROUP PORT IFADDR END\n"
    "       netns_probe mcast-send GROUP PORT IFADDR TEXT\n"
    "       netns_probe tcp-listen ADDR\n"
    "       netns_probe tcp-connect ADDR PORT TEXT\n"
    "       netns_probe udp-echo ADDR SECONDS\n"
    "       netns_probe udp-ping ADDR PORT COUNT GAP_MS\n");
  return 2;
}
}  // namespace

int main(int _argc, char **_argv)
{
  if (_argc < 2)
    return Usage();
  const std::string mode = _argv[1];
  if (mode == "mcast-recv" && _argc == 6)
    return McastRecv(_argv[2], std::atoi(_argv[3]), _argv[4], _argv[5]);
  if (mode == "mcast-send" && _argc == 6)
    return McastSend(_argv[2], std::atoi(_argv[3]), _argv[4], _argv[5]);
  if (mode == "tcp-listen" && _argc == 3)
    return TcpListen(_argv[2]);
  if (mode == "tcp-connect" && _argc == 5)
    return TcpConnect(_argv[2], std::atoi(_argv[3]), _argv[4]);
  if (mode == "udp-echo" && _argc == 4)
    return UdpEcho(_argv[2], std::atoi(_argv[3]));
  if (mode == "udp-ping" && _argc == 6)
    return UdpPing(_argv[2], std::atoi(_argv[3]), std::atoi(_argv[4]),
                   std::atoi(_argv[5]));
  return Usage();
}
