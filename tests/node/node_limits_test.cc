// The largest incoming message: a peer that announces a larger frame to any
// listening socket of a shared node is disconnected before the frame is
// read, the process's memory does not grow by it, and calls of ordinary
// size keep working. Runs in a network namespace of its own (NETNS).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "NodeSharedFactory.hh"
#include "NodeSharedPrivate.hh"
#include "common/zmtp_large_frame.hh"
#include "ost_test_msgs.pb.h"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"

using namespace ostrand::transport;
using ostrand::test::Value;
using ostrand::testing::LargeFrameOutcome;
using ostrand::testing::SendLargeFrame;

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
      const LargeFrameOutcome o = SendLargeFrame(Port(s.endpoint),
        512ull << 20, stream);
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
      const LargeFrameOutcome o = SendLargeFrame(Port(endpoint),
        512ull << 20, stream);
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
