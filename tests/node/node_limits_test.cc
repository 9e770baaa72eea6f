// The largest incoming message: a peer that announces a larger frame to any
// listening socket of a shared node is disconnected before the frame is
// read, the process's memory does not grow by it, and calls of ordinary
// size keep working. Runs in a network namespace of its own (NETNS).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "NodeSharedFactory.hh"
#include "NodeSharedPrivate.hh"
#include "ost_test_msgs.pb.h"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"

using namespace ostrand::transport;
using ostrand::test::Value;

namespace
{
  /// The limit the shared nodes of this test are built with.
  const int64_t Limit = 1 << 20;

  /// Resident memory of this process in MB.
  double RssMb()
  {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
    {
      if (line.compare(0, 6, "VmRSS:") == 0)
        return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
  }

  int Port(const std::string &_endpoint)
  {
    return std::atoi(_endpoint.substr(_endpoint.rfind(':') + 1).c_str());
  }

  bool ReadAll(int _fd, char *_buf, size_t _n)
  {
    size_t got = 0;
    while (got < _n)
    {
      const ssize_t r = recv(_fd, _buf + got, _n - got, 0);
      if (r <= 0)
        return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  /// What a peer that speaks ZMTP 3.0 by hand saw when it sent a frame
  /// announced as _announced bytes and then streamed up to _stream bytes
  /// of it.
  struct Outcome
  {
    bool handshake = false;
    uint64_t streamed = 0;
    bool closedByPeer = false;
  };

  Outcome SendLargeFrame(int _port, uint64_t _announced, uint64_t _stream)
  {
    Outcome out;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(_port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
    {
      close(fd);
      return out;
    }
    std::string greeting(64, '\0');
    greeting[0] = '\xff';
    greeting[9] = '\x7f';
    greeting[10] = '\x03';
    std::memcpy(&greeting[12], "NULL", 4);
    send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    char peer[64];
    char head[2];
    if (!ReadAll(fd, peer, sizeof(peer)) || !ReadAll(fd, head, 2) ||
        (head[0] & 0x02))
    {
      close(fd);
      return out;
    }
    std::string ready(static_cast<uint8_t>(head[1]), '\0');
    if (!ReadAll(fd, &ready[0], ready.size()))
    {
      close(fd);
      return out;
    }
    out.handshake = true;
    // A PUB socket takes messages from a SUB peer; every other listening
    // socket (ROUTER, DEALER) from a DEALER.
    const std::string type =
      ready.find("PUB") != std::string::npos ? "SUB" : "DEALER";
    std::string props = "\x05READY";
    props += static_cast<char>(11);
    props += "Socket-Type";
    props += std::string(3, '\0');
    props += static_cast<char>(type.size());
    props += type;
    std::string frames;
    frames += '\x04';
    frames += static_cast<char>(props.size());
    frames += props;
    frames += '\x02';
    for (int i = 7; i >= 0; --i)
      frames += static_cast<char>((_announced >> (8 * i)) & 0xff);
    send(fd, frames.data(), frames.size(), MSG_NOSIGNAL);

    std::vector<char> chunk(1 << 20, 'x');
    while (out.streamed < _stream)
    {
      const ssize_t w = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (w <= 0)
        break;
      out.streamed += static_cast<uint64_t>(w);
    }
    // The peer closes (end of stream or reset), or keeps the connection
    // until the receive time-out says it did not.
    char c;
    const ssize_t r = recv(fd, &c, 1, 0);
    out.closedByPeer = r == 0 || (r < 0 && errno != EAGAIN &&
      errno != EWOULDBLOCK);
    close(fd);
    return out;
  }

  class MaxMessageSize : public ::testing::Test
  {
    protected: static void SetUpTestSuite()
    {
      setenv("OST_MAX_MESSAGE_BYTES", std::to_string(Limit).c_str(), 1);
    }
  };
}

//////////////////////////////////////////////////
TEST(MaxMessageBytesVariable, WholePositiveNumbersOnly)
{
  struct Row { const char *value; int64_t bytes; bool valid; };
  const Row rows[] = {
    {nullptr, DefaultMaxMessageBytes, true},
    {"1048576", 1048576, true},
    {"1", 1, true},
    {"0", DefaultMaxMessageBytes, false},
    {"-5", DefaultMaxMessageBytes, false},
    {"12MB", DefaultMaxMessageBytes, false},
    {"", DefaultMaxMessageBytes, false},
    {"9999999999999999999999", DefaultMaxMessageBytes, false},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    if (row.value)
      setenv("OST_MAX_MESSAGE_BYTES", row.value, 1);
    else
      unsetenv("OST_MAX_MESSAGE_BYTES");
    bool valid = !row.valid;
    EXPECT_EQ(row.bytes, MaxMessageBytes(valid));
    EXPECT_EQ(row.valid, valid);
  }
  unsetenv("OST_MAX_MESSAGE_BYTES");
  EXPECT_EQ(64 * 1024 * 1024, DefaultMaxMessageBytes);
}

//////////////////////////////////////////////////
// Every listening socket: a frame announced far above the limit ends the
// connection at once, the memory stays where it was, and afterwards a call
// with a request and a reply just under the limit goes through.
TEST_F(MaxMessageSize, LargerFrameDropsTheConnectionAndCallsGoOn)
{
  std::unique_ptr<NodeShared> responder = NodeSharedFactory::MakeShared();
  std::unique_ptr<NodeShared> requester = NodeSharedFactory::MakeShared();
  ASSERT_TRUE(responder->Usable());
  ASSERT_TRUE(requester->Usable());
  {
    std::unique_ptr<Node> server = NodeSharedFactory::MakeNode(*responder);
    ASSERT_TRUE((server->AdvertiseSrv<Value, Value>("/limits/echo",
      [](const std::string &, const Value &_req, Value &_rep, bool &_result)
      {
        _rep.set_text(_req.text());
        _rep.set_value(static_cast<int64_t>(_req.text().size()));
        _result = true;
      })));
    std::unique_ptr<Node> client = NodeSharedFactory::MakeNode(*requester);

    const struct { const char *name; std::string endpoint; } sockets[] = {
      {"data", responder->dataEndpoint},
      {"control", responder->controlEndpoint},
      {"response", responder->responseEndpoint},
      {"service", responder->serviceEndpoint},
    };
    const uint64_t stream = 64ull << 20;
    for (const auto &s : sockets)
    {
      SCOPED_TRACE(s.name);
      const double before = RssMb();
      const Outcome o = SendLargeFrame(Port(s.endpoint), 512ull << 20,
        stream);
      const double grown = RssMb() - before;
      ASSERT_TRUE(o.handshake);
      EXPECT_TRUE(o.closedByPeer);
      EXPECT_LT(o.streamed, stream);
      EXPECT_LT(grown, 32.0) << "MB taken in while the frame came";
    }

    // Just under the limit, both ways (the frames around the payload are
    // small).
    Value req;
    req.set_text(std::string(static_cast<size_t>(Limit) - 4096, 'a'));
    Value rep;
    bool result = false;
    ASSERT_TRUE(client->Request("/limits/echo", req, 10000u, rep, result));
    EXPECT_TRUE(result);
    EXPECT_EQ(req.text().size(), static_cast<size_t>(rep.value()));
    EXPECT_EQ(req.text(), rep.text());

    // The calling thread received that reply on a reply socket of its own,
    // which listens as well and must refuse the same.
    const std::vector<std::string> replyEndpoints =
      NodeSharedFactory::ReplyEndpoints(*requester);
    ASSERT_FALSE(replyEndpoints.empty());
    for (const std::string &endpoint : replyEndpoints)
    {
      SCOPED_TRACE("reply socket " + endpoint);
      const double before = RssMb();
      const Outcome o = SendLargeFrame(Port(endpoint), 512ull << 20, stream);
      const double grown = RssMb() - before;
      ASSERT_TRUE(o.handshake);
      EXPECT_TRUE(o.closedByPeer);
      EXPECT_LT(o.streamed, stream);
      EXPECT_LT(grown, 32.0) << "MB taken in while the frame came";
    }
    rep.Clear();
    result = false;
    ASSERT_TRUE(client->Request("/limits/echo", req, 10000u, rep, result));
    EXPECT_TRUE(result);
    EXPECT_EQ(req.text(), rep.text());

    // Over the limit: the request never reaches the responder, and the
    // call fails within its time-out instead of taking the memory.
    req.set_text(std::string(static_cast<size_t>(Limit) + 1, 'b'));
    result = true;
    EXPECT_FALSE(client->Request("/limits/echo", req, 1000u, rep, result));
  }
  unsetenv("OST_MAX_MESSAGE_BYTES");
}
