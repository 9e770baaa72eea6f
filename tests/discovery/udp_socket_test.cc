// The UDP socket handle of the platform layer: ownership, moves, sending and
// receiving with the sender's address. Runs in a namespace of its own.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/udp_socket.hh"

using ostrand::transport::platform::MakeDestination;
using ostrand::transport::platform::NativeSocket;
using ostrand::transport::platform::ParseIPv4;
using ostrand::transport::platform::UdpDestination;
using ostrand::transport::platform::UdpSocket;

namespace
{
#ifdef _WIN32
  using AddrLen = int;
  bool IsOpenDescriptor(NativeSocket _fd)
  {
    int type = 0;
    int len = sizeof(type);
    return ::getsockopt(static_cast<SOCKET>(_fd), SOL_SOCKET, SO_TYPE,
      reinterpret_cast<char *>(&type), &len) == 0;
  }
#else
  using AddrLen = socklen_t;
  bool IsOpenDescriptor(NativeSocket _fd)
  {
    return ::fcntl(_fd, F_GETFD) != -1;
  }
#endif

  /// Port the system chose for a socket bound with port 0.
  uint16_t LocalPort(const UdpSocket &_s)
  {
    sockaddr_in addr{};
    AddrLen len = sizeof(addr);
    ::getsockname(_s.Native(), reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
  }
}

TEST(UdpSocket, EmptyHandleRefusesEverything)
{
  UdpSocket s;
  EXPECT_FALSE(s.Valid());
  EXPECT_EQ(s.Native(), UdpSocket::InvalidSocket());
  EXPECT_FALSE(s.SetReuseAddress());
  EXPECT_FALSE(s.BindAny(0));
  char buf[4] = {0};
  std::string from;
  uint16_t port = 0;
  EXPECT_EQ(s.SendTo(buf, sizeof(buf), MakeDestination("127.0.0.1", 9)), -1);
  EXPECT_EQ(s.RecvFrom(buf, sizeof(buf), from, port), -1);
  EXPECT_EQ(s.WaitReadable(0), -1);
  s.Close();
  EXPECT_FALSE(s.Valid());
}

TEST(UdpSocket, DestructorAndMovesOwnTheDescriptor)
{
  NativeSocket fd;
  {
    UdpSocket a;
    ASSERT_TRUE(a.Open());
    fd = a.Native();
    ASSERT_TRUE(IsOpenDescriptor(fd));

    UdpSocket b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Native(), fd);

    UdpSocket c;
    ASSERT_TRUE(c.Open());
    const NativeSocket replaced = c.Native();
    c = std::move(b);
    EXPECT_FALSE(b.Valid());
    EXPECT_EQ(c.Native(), fd);
    // The handle that was overwritten by the move was closed.
    EXPECT_FALSE(IsOpenDescriptor(replaced));
    EXPECT_TRUE(IsOpenDescriptor(fd));
  }
  EXPECT_FALSE(IsOpenDescriptor(fd));
}

TEST(UdpSocket, DestinationsAndAddressParsing)
{
  struct Row { const char *text; bool valid; };
  for (const Row &r : {Row{"224.0.0.7", true}, Row{"127.0.0.1", true},
         Row{"not-an-address", false}, Row{"", false}, Row{"1.2.3", false},
         Row{"256.1.1.1", false}})
  {
    SCOPED_TRACE(r.text);
    const UdpDestination d = MakeDestination(r.text, 11319);
    EXPECT_EQ(d.IsSet(), r.valid);
    if (r.valid)
    {
      EXPECT_EQ(d.port, htons(11319));
      EXPECT_EQ(d.addr, ParseIPv4(r.text));
    }
  }
  EXPECT_FALSE(UdpDestination().IsSet());
}

TEST(UdpSocket, SendsAndReceivesWithTheSendersAddress)
{
  UdpSocket rx, tx;
  ASSERT_TRUE(rx.Open());
  ASSERT_TRUE(rx.Bind("127.0.0.1", 0));
  ASSERT_TRUE(tx.Open());
  ASSERT_TRUE(tx.Bind("127.0.0.1", 0));
  const std::string payload("a\0b", 3);
  EXPECT_EQ(tx.SendTo(payload.data(), payload.size(),
    MakeDestination("127.0.0.1", LocalPort(rx))), 3);
  // An unset destination is refused before the system sees it.
  EXPECT_EQ(tx.SendTo(payload.data(), payload.size(), UdpDestination()), -1);

  ASSERT_EQ(rx.WaitReadable(10000), 1);
  char buf[16];
  std::string from;
  uint16_t port = 0;
  ASSERT_EQ(rx.RecvFrom(buf, sizeof(buf), from, port), 3);
  EXPECT_EQ(std::string(buf, 3), payload);
  EXPECT_EQ(from, "127.0.0.1");
  EXPECT_EQ(port, LocalPort(tx));
  EXPECT_EQ(rx.WaitReadable(0), 0);
}

TEST(UdpSocket, ALongerDatagramArrivesCutToTheBuffer)
{
  UdpSocket rx, tx;
  ASSERT_TRUE(rx.Open());
  ASSERT_TRUE(rx.Bind("127.0.0.1", 0));
  ASSERT_TRUE(tx.Open());
  const std::string payload = "0123456789";
  ASSERT_EQ(tx.SendTo(payload.data(), payload.size(),
    MakeDestination("127.0.0.1", LocalPort(rx))), 10);
  ASSERT_EQ(tx.SendTo("next", 4, MakeDestination("127.0.0.1", LocalPort(rx))),
    4);

  // The first four bytes, the rest of that datagram dropped; the next
  // datagram is whole.
  char buf[16] = {0};
  std::string from;
  uint16_t port = 0;
  ASSERT_EQ(rx.WaitReadable(10000), 1);
  ASSERT_EQ(rx.RecvFrom(buf, 4, from, port), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(from, "127.0.0.1");
  EXPECT_EQ(port, LocalPort(tx));
  ASSERT_EQ(rx.WaitReadable(10000), 1);
  ASSERT_EQ(rx.RecvFrom(buf, sizeof(buf), from, port), 4);
  EXPECT_EQ(std::string(buf, 4), "next");
}

TEST(UdpSocket, TwoReusingSocketsShareTheDiscoveryPortAndGroup)
{
  UdpSocket a, b, tx;
  for (UdpSocket *s : {&a, &b})
  {
    ASSERT_TRUE(s->Open());
    ASSERT_TRUE(s->SetReuseAddress());
    ASSERT_TRUE(s->SetMulticastInterface("127.0.0.1"));
    ASSERT_TRUE(s->JoinGroup("224.0.0.7", "127.0.0.1"));
    ASSERT_TRUE(s->BindAny(11319));
  }
  ASSERT_TRUE(tx.Open());
  ASSERT_TRUE(tx.SetMulticastInterface("127.0.0.1"));
  EXPECT_EQ(tx.SendTo("hi", 2, MakeDestination("224.0.0.7", 11319)), 2);
  for (UdpSocket *s : {&a, &b})
  {
    ASSERT_EQ(s->WaitReadable(10000), 1);
    char buf[8];
    std::string from;
    uint16_t port;
    EXPECT_EQ(s->RecvFrom(buf, sizeof(buf), from, port), 2);
    EXPECT_EQ(from, "127.0.0.1");
  }
  // Without reuse the port is taken.
  UdpSocket c;
  ASSERT_TRUE(c.Open());
  EXPECT_FALSE(c.BindAny(11319));
  // Options that name no interface of this host are refused.
  EXPECT_FALSE(c.SetMulticastInterface("198.18.200.200"));
  EXPECT_FALSE(c.JoinGroup("127.0.0.1", "127.0.0.1"));
}

//////////////////////////////////////////////////
// A larger receive buffer: what the system allows without privilege (its
// limit), and the full size where the process may pass the limit. The
// limit and the doubling are Linux's.
#ifdef __linux__
TEST(UdpSocket, ReceiveBufferGrowsUpToWhatTheSystemAllows)
{
  UdpSocket s;
  ASSERT_TRUE(s.Open());
  int before = 0;
  socklen_t len = sizeof(before);
  ASSERT_EQ(::getsockopt(s.Native(), SOL_SOCKET, SO_RCVBUF, &before, &len),
    0);
  const int asked = 4 * 1024 * 1024;
  const int granted = s.SetReceiveBuffer(asked);

  int limit = 0;
  if (FILE *f = std::fopen("/proc/sys/net/core/rmem_max", "r"))
  {
    if (std::fscanf(f, "%d", &limit) != 1)
      limit = 0;
    std::fclose(f);
  }
  // Linux reports twice what it was asked for (its bookkeeping share).
  EXPECT_GE(granted, before);
  EXPECT_GE(granted, 2 * std::min(asked, limit));
  if (::geteuid() == 0)
  {
    EXPECT_GE(granted, 2 * asked);
  }

  UdpSocket closed;
  EXPECT_EQ(closed.SetReceiveBuffer(asked), 0);
}
#endif

//////////////////////////////////////////////////
// One datagram to many destinations (the relay's fan-out): more than one
// batch of the system call, and destinations that cannot be sent to among
// them, first of a batch and inside one, which must not stop the others.
TEST(UdpSocket, SendToEachReachesEveryDestinationPastTheRefusedOnes)
{
  constexpr size_t Receivers = 140;
  std::vector<UdpSocket> rx(Receivers);
  std::vector<UdpDestination> dests;
  const UdpDestination portZero = MakeDestination("127.0.0.1", 0);
  for (size_t k = 0; k < Receivers; ++k)
  {
    ASSERT_TRUE(rx[k].Open());
    ASSERT_TRUE(rx[k].Bind("127.0.0.1", 0));
    if (k == 0 || k == 64 || k == 100)
      dests.push_back(UdpDestination());
    if (k == 1 || k == 63 || k == 64 || k == 101)
      dests.push_back(portZero);
    dests.push_back(MakeDestination("127.0.0.1", LocalPort(rx[k])));
  }
  UdpSocket tx;
  ASSERT_TRUE(tx.Open());
  ASSERT_TRUE(tx.Bind("127.0.0.1", 0));
  const std::string payload("fan-out");
  EXPECT_EQ(tx.SendToEach(payload.data(), payload.size(), dests.data(),
    dests.size()), Receivers);
  for (size_t k = 0; k < Receivers; ++k)
  {
    SCOPED_TRACE("receiver " + std::to_string(k));
    ASSERT_EQ(rx[k].WaitReadable(10000), 1);
    char buf[16];
    std::string from;
    uint16_t port = 0;
    ASSERT_EQ(rx[k].RecvFrom(buf, sizeof(buf), from, port),
      static_cast<long>(payload.size()));
    EXPECT_EQ(std::string(buf, payload.size()), payload);
    EXPECT_EQ(port, LocalPort(tx));
    EXPECT_EQ(rx[k].WaitReadable(0), 0) << "received twice";
  }
  EXPECT_EQ(UdpSocket().SendToEach(payload.data(), payload.size(),
    dests.data(), dests.size()), 0u);
}

//////////////////////////////////////////////////
// A datagram sent to a port where nobody listens comes back as an ICMP
// "port unreachable"; it must not make the sender's next read fail (a
// relay that is down, or a peer that left, while discovery sends to it).
TEST(UdpSocket, AnUnreachablePortDoesNotFailTheNextRead)
{
  UdpSocket gone;
  ASSERT_TRUE(gone.Open());
  ASSERT_TRUE(gone.Bind("127.0.0.1", 0));
  const uint16_t deadPort = LocalPort(gone);
  gone.Close();

  UdpSocket rx, tx;
  ASSERT_TRUE(rx.Open());
  ASSERT_TRUE(rx.Bind("127.0.0.1", 0));
  ASSERT_TRUE(tx.Open());
  ASSERT_TRUE(tx.Bind("127.0.0.1", 0));
  const std::string payload("hello");
  for (int k = 0; k < 3; ++k)
  {
    EXPECT_EQ(rx.SendTo(payload.data(), payload.size(),
      MakeDestination("127.0.0.1", deadPort)),
      static_cast<long>(payload.size()));
  }
  EXPECT_EQ(tx.SendTo(payload.data(), payload.size(),
    MakeDestination("127.0.0.1", LocalPort(rx))),
    static_cast<long>(payload.size()));
  ASSERT_EQ(rx.WaitReadable(10000), 1);
  char buf[16];
  std::string from;
  uint16_t port = 0;
  EXPECT_EQ(rx.RecvFrom(buf, sizeof(buf), from, port),
    static_cast<long>(payload.size()));
  EXPECT_EQ(port, LocalPort(tx));
}
