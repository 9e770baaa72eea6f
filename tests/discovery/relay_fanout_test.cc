// The relay's sending side: every client gets every datagram meant for it,
// once and in the order handed in, whether sent on the caller's thread or
// spread over lanes; what is queued is sent before the lanes stop.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "RelayFanout.hh"
#include "platform/udp_socket.hh"

using ostrand::transport::RelayEndpoint;
using ostrand::transport::RelayFanout;
using ostrand::transport::platform::UdpSocket;

namespace
{
  /// A client of the relay: a socket on loopback, and what it read.
  struct Client
  {
    UdpSocket socket;
    RelayEndpoint endpoint;

    /// \brief Read every datagram until none comes for a while.
    std::vector<std::string> ReadAll()
    {
      std::vector<std::string> got;
      char buf[256];
      std::string from;
      uint16_t port = 0;
      while (this->socket.WaitReadable(500) == 1)
      {
        const long n = this->socket.RecvFrom(buf, sizeof(buf), from, port);
        if (n < 0)
          break;
        got.emplace_back(buf, static_cast<size_t>(n));
      }
      return got;
    }
  };

  class Fanout : public ::testing::TestWithParam<size_t>
  {
  };
}

TEST_P(Fanout, EveryClientGetsItsDatagramsOnceAndInOrder)
{
  constexpr size_t Clients = 12;
  constexpr int Rounds = 150;
  std::vector<Client> clients(Clients);
  std::vector<RelayEndpoint> all;
  for (auto &c : clients)
  {
    ASSERT_TRUE(c.socket.Open());
    ASSERT_TRUE(c.socket.Bind("127.0.0.1", 0));
    // The default buffer holds far more than one round's datagrams, but
    // not necessarily all of them: read after each part.
    c.socket.SetReceiveBuffer(4 * 1024 * 1024);
    ASSERT_TRUE(c.socket.LocalEndpoint(c.endpoint.addr, c.endpoint.port));
    all.push_back(c.endpoint);
  }
  UdpSocket relay;
  ASSERT_TRUE(relay.Open());
  ASSERT_TRUE(relay.Bind("127.0.0.1", 0));

  std::vector<std::vector<std::string>> expected(Clients);
  {
    RelayFanout fanout(relay, GetParam());
    EXPECT_EQ(GetParam(), fanout.Lanes());
    for (int r = 0; r < Rounds; ++r)
    {
      // Everyone but the sender, as a fan-out goes.
      const size_t sender = static_cast<size_t>(r) % Clients;
      std::vector<RelayEndpoint> to;
      const std::string d = "all " + std::to_string(r);
      for (size_t k = 0; k < Clients; ++k)
      {
        if (k == sender)
          continue;
        to.push_back(all[k]);
        expected[k].push_back(d);
      }
      fanout.Send(d.data(), d.size(), to);
      // A replay to the sender alone, between fan-outs.
      if (r % 10 == 0)
      {
        const std::vector<std::string> replay = {
          "replay " + std::to_string(r) + " a",
          "replay " + std::to_string(r) + " b"};
        fanout.SendEach(replay, all[sender]);
        expected[sender].insert(expected[sender].end(), replay.begin(),
          replay.end());
      }
    }
    // Nothing to send to is nothing.
    fanout.Send("x", 1, {});
    // The destructor sends what is still queued.
  }
  for (size_t k = 0; k < Clients; ++k)
  {
    SCOPED_TRACE("client " + std::to_string(k));
    EXPECT_EQ(expected[k], clients[k].ReadAll());
  }
}

INSTANTIATE_TEST_SUITE_P(Lanes, Fanout, ::testing::Values(1u, 3u));

TEST(Fanout, DefaultLanesLeaveTheLoopACore)
{
  const struct { unsigned int cores; size_t lanes; } cases[] = {
    {0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {64, 4}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.cores);
    EXPECT_EQ(c.lanes, RelayFanout::DefaultLanes(c.cores));
  }
}
