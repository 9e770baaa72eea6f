// zmq_reconnect: how quickly plain ZeroMQ connections come back after a
// cut of the link, with each of the ways libzmq and TCP offer to notice a
// dead connection, and with a reconnect when the peer is heard again.
// Stand-alone (libzmq's C API only), with the socket pattern of the
// transport: the requester's ROUTER (ZMQ_ROUTER_MANDATORY) connects to the
// responder's bound ROUTER, whose identity is fixed; the responder's ROUTER
// connects back to the requester's bound ROUTER (fixed identity too) to
// send the reply; a SUB connects to a bound PUB. Beside them each side
// sends a UDP beacon to the other every --beacon MS, the stand-in for the
// discovery heartbeat by which a peer is "heard again" after a silence.
//
//   zmq_reconnect server ADDR PEER_ADDR MECH SECONDS [--idle]
//   zmq_reconnect client ADDR PEER_ADDR SRV_PORT PUB_PORT MECH SECONDS [--idle]
//
// The server binds its ROUTER and PUB on ADDR and prints "ports SRV PUB",
// publishes 100 messages a second ("pub SEQ NS") and answers requests. The
// client makes one call every 10 ms, each waiting at most 1000 ms ("call
// SEQ START_NS END_NS 0|1", 0 = answered in time), and prints each message
// it receives ("msg SEQ NS"). --idle: one call (so that the three
// connections exist) and no messages, then only what the mechanism itself
// sends. Times are CLOCK_BOOTTIME.
//
// MECH is one or more of these, joined by "+", on the sockets of both
// sides:
//   none                       libzmq's defaults
//   hb:IVL:TIMEOUT             ZMQ_HEARTBEAT_IVL, _TIMEOUT and _TTL (= TIMEOUT), ms
//   maxrt:MS                   ZMQ_TCP_MAXRT (TCP_USER_TIMEOUT), ms
//   ka:IDLE:INTVL:CNT          ZMQ_TCP_KEEPALIVE 1 with _IDLE, _INTVL (s), _CNT
//   ct:MS                      ZMQ_CONNECT_TIMEOUT, ms
//   heard:SILENCE              when the peer's beacon comes after a silence of
//                              at least SILENCE ms, disconnect and connect
//                              again every endpoint this side connected to
//   handover                   ZMQ_ROUTER_HANDOVER 1 on the ROUTERs: a new
//                              connection from a peer whose identity is
//                              still held by a stalled one takes it over
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace
{
  const int kBeaconPort = 11321;
  const char kServerId[] = "srv-responder";
  const char kClientId[] = "cli-response";

  int64_t BootNs()
  {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  }

  [[noreturn]] void Die(const char *_what)
  {
    std::fprintf(stderr, "zmq_reconnect: %s: %s\n", _what,
      zmq_strerror(zmq_errno()));
    std::exit(1);
  }

  /// What the MECH argument asks for.
  struct Mechanism
  {
    int hbIvl = 0, hbTimeout = 0;
    int maxrt = 0;
    int kaIdle = 0, kaIntvl = 0, kaCnt = 0;
    int connectTimeout = 0;
    int heardSilence = 0;
    bool handover = false;
  };

  bool ParseMechanism(const std::string &_text, Mechanism &_m)
  {
    std::stringstream all(_text);
    std::string part;
    while (std::getline(all, part, '+'))
    {
      std::vector<int> v;
      std::stringstream fields(part);
      std::string name, f;
      std::getline(fields, name, ':');
      while (std::getline(fields, f, ':'))
        v.push_back(std::atoi(f.c_str()));
      if (name == "none" && v.empty())
        continue;
      if (name == "hb" && v.size() == 2)
        _m.hbIvl = v[0], _m.hbTimeout = v[1];
      else if (name == "maxrt" && v.size() == 1)
        _m.maxrt = v[0];
      else if (name == "ka" && v.size() == 3)
        _m.kaIdle = v[0], _m.kaIntvl = v[1], _m.kaCnt = v[2];
      else if (name == "ct" && v.size() == 1)
        _m.connectTimeout = v[0];
      else if (name == "heard" && v.size() == 1)
        _m.heardSilence = v[0];
      else if (name == "handover" && v.empty())
        _m.handover = true;
      else
        return false;
    }
    return true;
  }

  void SetInt(void *_s, int _opt, int _v, const char *_what)
  {
    if (zmq_setsockopt(_s, _opt, &_v, sizeof(_v)) != 0)
      Die(_what);
  }

  /// The mechanism's options, set before the socket binds or connects.
  void Apply(void *_s, const Mechanism &_m, bool _router = false)
  {
    if (_router && _m.handover)
      SetInt(_s, ZMQ_ROUTER_HANDOVER, 1, "ZMQ_ROUTER_HANDOVER");
    SetInt(_s, ZMQ_LINGER, 0, "ZMQ_LINGER");
    if (_m.hbIvl > 0)
    {
      SetInt(_s, ZMQ_HEARTBEAT_IVL, _m.hbIvl, "ZMQ_HEARTBEAT_IVL");
      SetInt(_s, ZMQ_HEARTBEAT_TIMEOUT, _m.hbTimeout, "ZMQ_HEARTBEAT_TIMEOUT");
      SetInt(_s, ZMQ_HEARTBEAT_TTL, _m.hbTimeout, "ZMQ_HEARTBEAT_TTL");
    }
    if (_m.maxrt > 0)
      SetInt(_s, ZMQ_TCP_MAXRT, _m.maxrt, "ZMQ_TCP_MAXRT");
    if (_m.kaIdle > 0)
    {
      SetInt(_s, ZMQ_TCP_KEEPALIVE, 1, "ZMQ_TCP_KEEPALIVE");
      SetInt(_s, ZMQ_TCP_KEEPALIVE_IDLE, _m.kaIdle, "ZMQ_TCP_KEEPALIVE_IDLE");
      SetInt(_s, ZMQ_TCP_KEEPALIVE_INTVL, _m.kaIntvl, "ZMQ_TCP_KEEPALIVE_INTVL");
      SetInt(_s, ZMQ_TCP_KEEPALIVE_CNT, _m.kaCnt, "ZMQ_TCP_KEEPALIVE_CNT");
    }
    if (_m.connectTimeout > 0)
      SetInt(_s, ZMQ_CONNECT_TIMEOUT, _m.connectTimeout, "ZMQ_CONNECT_TIMEOUT");
  }

  std::string Endpoint(const std::string &_addr, int _port)
  {
    return "tcp://" + _addr + ":" + std::to_string(_port);
  }

  int BoundPort(void *_s)
  {
    char buf[256];
    size_t len = sizeof(buf);
    if (zmq_getsockopt(_s, ZMQ_LAST_ENDPOINT, buf, &len) != 0)
      Die("ZMQ_LAST_ENDPOINT");
    const char *colon = std::strrchr(buf, ':');
    return colon ? std::atoi(colon + 1) : -1;
  }

  /// The UDP beacon: sent to the peer every interval, and heard from it.
  class Beacon
  {
    public: Beacon(const std::string &_addr, const std::string &_peer)
    {
      this->fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(kBeaconPort);
      inet_pton(AF_INET, _addr.c_str(), &local.sin_addr);
      if (this->fd < 0 || bind(this->fd,
          reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0)
      {
        std::perror("zmq_reconnect: beacon socket");
        std::exit(1);
      }
      this->to.sin_family = AF_INET;
      this->to.sin_port = htons(kBeaconPort);
      inet_pton(AF_INET, _peer.c_str(), &this->to.sin_addr);
    }

    public: ~Beacon() { close(this->fd); }

    public: int Fd() const { return this->fd; }

    /// Sends when the interval has passed.
    public: void Tick(int64_t _now, int64_t _ivlNs)
    {
      if (_now < this->nextSend)
        return;
      this->nextSend = _now + _ivlNs;
      const char b = 'b';
      sendto(this->fd, &b, 1, 0, reinterpret_cast<sockaddr *>(&this->to),
        sizeof(this->to));
    }

    /// Reads what came; true when the peer is heard after at least
    /// _silenceNs without a beacon (not on the first one).
    public: bool Heard(int64_t _now, int64_t _silenceNs)
    {
      char b[16];
      bool again = false;
      while (recv(this->fd, b, sizeof(b), MSG_DONTWAIT) > 0)
      {
        if (this->last != 0 && _now - this->last >= _silenceNs)
          again = true;
        this->last = _now;
      }
      return again;
    }

    private: int fd;
    private: sockaddr_in to{};
    private: int64_t nextSend = 0;
    private: int64_t last = 0;
  };

  /// A socket's connected endpoints, so "heard" can replace them.
  struct Connected
  {
    void *socket;
    std::string endpoint;
  };

  void Reconnect(std::vector<Connected> &_c)
  {
    for (auto &c : _c)
    {
      zmq_disconnect(c.socket, c.endpoint.c_str());
      if (zmq_connect(c.socket, c.endpoint.c_str()) != 0)
        Die("zmq_connect");
    }
    std::printf("reconnect %lld\n", static_cast<long long>(BootNs()));
  }

  /// Sends a message of _n frames; false when ROUTER_MANDATORY says the
  /// peer is not routable (or the pipe is full).
  bool Send(void *_s, const std::vector<std::string> &_frames)
  {
    for (size_t i = 0; i < _frames.size(); ++i)
    {
      const int more = (i + 1 < _frames.size()) ? ZMQ_SNDMORE : 0;
      if (zmq_send(_s, _frames[i].data(), _frames[i].size(),
          more | ZMQ_DONTWAIT) < 0)
        return false;
    }
    return true;
  }

  std::vector<std::string> Recv(void *_s)
  {
    std::vector<std::string> frames;
    for (;;)
    {
      zmq_msg_t m;
      zmq_msg_init(&m);
      if (zmq_msg_recv(&m, _s, ZMQ_DONTWAIT) < 0)
      {
        zmq_msg_close(&m);
        break;
      }
      frames.emplace_back(static_cast<char *>(zmq_msg_data(&m)),
        zmq_msg_size(&m));
      const bool more = zmq_msg_more(&m);
      zmq_msg_close(&m);
      if (!more)
        break;
    }
    return frames;
  }

  int Server(const std::string &_addr, const std::string &_peer,
    const Mechanism &_m, double _seconds, bool _idle)
  {
    void *ctx = zmq_ctx_new();
    void *srv = zmq_socket(ctx, ZMQ_ROUTER);
    void *pub = zmq_socket(ctx, ZMQ_PUB);
    Apply(srv, _m, true);
    Apply(pub, _m);
    zmq_setsockopt(srv, ZMQ_ROUTING_ID, kServerId, sizeof(kServerId) - 1);
    SetInt(srv, ZMQ_ROUTER_MANDATORY, 1, "ZMQ_ROUTER_MANDATORY");
    if (zmq_bind(srv, ("tcp://" + _addr + ":*").c_str()) != 0 ||
        zmq_bind(pub, ("tcp://" + _addr + ":*").c_str()) != 0)
      Die("zmq_bind");
    std::printf("ports %d %d\n", BoundPort(srv), BoundPort(pub));
    std::fflush(stdout);

    Beacon beacon(_addr, _peer);
    std::vector<Connected> connected;
    const int64_t end = BootNs() + static_cast<int64_t>(_seconds * 1e9);
    int64_t nextPub = BootNs();
    long seq = 0;
    while (BootNs() < end)
    {
      const int64_t now = BootNs();
      beacon.Tick(now, 1000000000LL);
      if (beacon.Heard(now, _m.heardSilence * 1000000LL) &&
          _m.heardSilence > 0)
        Reconnect(connected);
      if (!_idle && now >= nextPub)
      {
        const std::string body = std::to_string(seq);
        zmq_send(pub, body.data(), body.size(), ZMQ_DONTWAIT);
        std::printf("pub %ld %lld\n", seq, static_cast<long long>(now));
        ++seq;
        nextPub += 10000000LL;
      }
      zmq_pollitem_t items[] = {{srv, 0, ZMQ_POLLIN, 0},
        {nullptr, beacon.Fd(), ZMQ_POLLIN, 0}};
      zmq_poll(items, 2, 2);
      if (!(items[0].revents & ZMQ_POLLIN))
        continue;
      // [requester's id][reply endpoint][seq]
      std::vector<std::string> req = Recv(srv);
      if (req.size() != 3)
        continue;
      bool known = false;
      for (const auto &c : connected)
        known = known || c.endpoint == req[1];
      if (!known)
      {
        if (zmq_connect(srv, req[1].c_str()) != 0)
          Die("zmq_connect");
        connected.push_back({srv, req[1]});
      }
      // The reply leaves as soon as the way back is routable.
      const int64_t give_up = BootNs() + 1000000000LL;
      while (!Send(srv, {kClientId, req[2]}) && BootNs() < give_up)
        zmq_poll(nullptr, 0, 1);
    }
    std::fflush(stdout);
    zmq_close(srv);
    zmq_close(pub);
    zmq_ctx_term(ctx);
    return 0;
  }

  int Client(const std::string &_addr, const std::string &_peer,
    int _srvPort, int _pubPort, const Mechanism &_m, double _seconds,
    bool _idle)
  {
    void *ctx = zmq_ctx_new();
    void *req = zmq_socket(ctx, ZMQ_ROUTER);
    void *resp = zmq_socket(ctx, ZMQ_ROUTER);
    void *sub = zmq_socket(ctx, ZMQ_SUB);
    Apply(req, _m, true);
    Apply(resp, _m, true);
    Apply(sub, _m);
    SetInt(req, ZMQ_ROUTER_MANDATORY, 1, "ZMQ_ROUTER_MANDATORY");
    zmq_setsockopt(resp, ZMQ_ROUTING_ID, kClientId, sizeof(kClientId) - 1);
    zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
    if (zmq_bind(resp, ("tcp://" + _addr + ":*").c_str()) != 0)
      Die("zmq_bind");
    const std::string back = Endpoint(_addr, BoundPort(resp));
    std::vector<Connected> connected = {
      {req, Endpoint(_peer, _srvPort)}, {sub, Endpoint(_peer, _pubPort)}};
    for (auto &c : connected)
      if (zmq_connect(c.socket, c.endpoint.c_str()) != 0)
        Die("zmq_connect");

    Beacon beacon(_addr, _peer);
    const int64_t end = BootNs() + static_cast<int64_t>(_seconds * 1e9);
    int64_t nextCall = BootNs();
    long seq = 0;
    // The call under way: its number, start, and whether it is sent yet.
    long waiting = -1;
    int64_t started = 0;
    bool sent = false;
    while (BootNs() < end)
    {
      int64_t now = BootNs();
      beacon.Tick(now, 1000000000LL);
      if (beacon.Heard(now, _m.heardSilence * 1000000LL) &&
          _m.heardSilence > 0)
        Reconnect(connected);
      // Idle: one call, so that all three connections exist, then none.
      if ((!_idle || seq == 0) && waiting < 0 && now >= nextCall)
      {
        waiting = seq++;
        started = now;
        sent = false;
        nextCall += 10000000LL;
        if (nextCall < now)
          nextCall = now;
      }
      // Sent as soon as the responder is routable, within the deadline.
      if (waiting >= 0 && !sent)
        sent = Send(req, {kServerId, back, std::to_string(waiting)});
      if (waiting >= 0 && now - started >= 1000000000LL)
      {
        std::printf("call %ld %lld %lld 1\n", waiting,
          static_cast<long long>(started), static_cast<long long>(now));
        waiting = -1;
      }
      zmq_pollitem_t items[] = {{resp, 0, ZMQ_POLLIN, 0},
        {sub, 0, ZMQ_POLLIN, 0}, {nullptr, beacon.Fd(), ZMQ_POLLIN, 0}};
      zmq_poll(items, 3, 1);
      now = BootNs();
      if (items[0].revents & ZMQ_POLLIN)
      {
        std::vector<std::string> rep = Recv(resp);
        // A reply to a call given up on is dropped, as the transport does.
        if (rep.size() == 2 && waiting >= 0 &&
            std::atol(rep[1].c_str()) == waiting)
        {
          std::printf("call %ld %lld %lld 0\n", waiting,
            static_cast<long long>(started), static_cast<long long>(now));
          waiting = -1;
        }
      }
      if (items[1].revents & ZMQ_POLLIN)
      {
        std::vector<std::string> msg = Recv(sub);
        if (msg.size() == 1)
          std::printf("msg %s %lld\n", msg[0].c_str(),
            static_cast<long long>(now));
      }
    }
    std::fflush(stdout);
    zmq_close(req);
    zmq_close(resp);
    zmq_close(sub);
    zmq_ctx_term(ctx);
    return 0;
  }

  int Usage()
  {
    std::fprintf(stderr,
      "usage: zmq_reconnect server ADDR PEER_ADDR MECH SECONDS [--idle]\n"
      "       zmq_reconnect client ADDR PEER_ADDR SRV_PORT PUB_PORT MECH "
      "SECONDS [--idle]\n");
    return 2;
  }
}

int main(int _argc, char **_argv)
{
  // Line by line: the driver reads the output while the program runs.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> a(_argv + 1, _argv + _argc);
  bool idle = false;
  if (!a.empty() && a.back() == "--idle")
  {
    idle = true;
    a.pop_back();
  }
  Mechanism m;
  if (a.size() == 5 && a[0] == "server" && ParseMechanism(a[3], m))
    return Server(a[1], a[2], m, std::atof(a[4].c_str()), idle);
  if (a.size() == 7 && a[0] == "client" && ParseMechanism(a[5], m))
    return Client(a[1], a[2], std::atoi(a[3].c_str()),
      std::atoi(a[4].c_str()), m, std::atof(a[6].c_str()), idle);
  return Usage();
}
