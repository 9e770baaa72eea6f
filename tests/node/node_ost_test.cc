// The ost verbs that go through a Node: list and call services, list, echo
// and publish topics, with the device message types named by full name.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "node_test_utils.hh"

using ostrand::testing::Child;

namespace
{
  const std::string Device = "zarvo.comm.msgs.zvDevice";
  const std::string Asked = "nmotor: 3 njoint: 0 ncontactsensor: 0 nIMU: 0";

  struct OstRun
  {
    int status = -1;
    std::string out;
    std::string err;
  };

  /// OstRun ost with _args until it ends.
  OstRun Ost(const std::vector<std::string> &_args,
    const std::vector<std::string> &_env = {})
  {
    std::vector<std::string> argv{OST_PROGRAM};
    argv.insert(argv.end(), _args.begin(), _args.end());
    Child child(argv, _env);
    OstRun run;
    child.CloseStdin();
    if (!child.WaitForOutputEnd())
      return run;
    const int status = child.Wait();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = child.Out();
    run.err = child.Err();
    return run;
  }
}

TEST(OstService, CallsAServiceAndPrintsReplyAndResult)
{
  Child peer({NODE_TEST_PEER, "device", "/ost/device"});
  ASSERT_EQ("READY", peer.WaitForLine("READY")) << peer.Err();

  const OstRun ok = Ost({"service", "-r", "/ost/device", "--req-type", Device,
    "--rep-type", Device, "--req", Asked, "--timeout", "5000"});
  EXPECT_EQ(0, ok.status) << ok.err;
  EXPECT_EQ("nmotor: 4\nnjoint: 2\nncontactsensor: 0\nnIMU: 1\nresult: true\n",
    ok.out);

  // The responder reports failure for a negative count: no reply printed.
  const OstRun failed = Ost({"service", "-r", "/ost/device", "--req-type",
    Device, "--rep-type", Device, "--req",
    "nmotor: -1 njoint: 0 ncontactsensor: 0 nIMU: 0", "--timeout", "5000"});
  EXPECT_EQ(1, failed.status) << failed.err;
  EXPECT_EQ("result: false\n", failed.out);
}

TEST(OstService, ListsServicesWithTheirPartition)
{
  Child peer({NODE_TEST_PEER, "device", "/ost/listed"},
    {"OST_PARTITION=team"});
  ASSERT_EQ("READY", peer.WaitForLine("READY")) << peer.Err();
  const OstRun run = Ost({"service", "-l", "--wait", "1500"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("/ost/listed\tpartition: [/team]\n", run.out);
}

TEST(OstService, RefusesWhatItCannotSend)
{
  struct Row
  {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errPart;
  };
  const std::vector<Row> rows = {
    {"nobody answers", {"service", "-r", "/ost/nobody", "--req-type", Device,
      "--rep-type", Device, "--req", Asked, "--timeout", "200"}, 1,
      "no reply from [/ost/nobody] within 200 ms\n", ""},
    {"unknown type", {"service", "-r", "/ost/x", "--req-type", "nope.T",
      "--rep-type", Device, "--req", ""}, 2, "",
      "ost: unknown message type [nope.T]\n"},
    {"text of another type", {"service", "-r", "/ost/x", "--req-type", Device,
      "--rep-type", Device, "--req", "motors: 1"}, 2, "",
      "ost: [motors: 1] is not a zarvo.comm.msgs.zvDevice in text format\n"},
    {"types missing", {"service", "-r", "/ost/x", "--req", Asked}, 2, "",
      "ost service call: missing required option --req-type\n"},
    {"bad time-out", {"service", "-r", "/ost/x", "--timeout", "soon"}, 2, "",
      "ost service call: bad value for --timeout: soon\n"},
    {"unknown option", {"service", "--frobnicate"}, 2, "",
      "ost service: unknown option [--frobnicate]\n"},
    {"invalid name", {"service", "-r", "a b", "--req-type", Device,
      "--rep-type", Device, "--req", Asked}, 2, "",
      "ost: [a b] is not a valid service name\n"},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    const OstRun run = Ost(row.args);
    EXPECT_EQ(row.status, run.status) << run.err;
    EXPECT_EQ(row.out, run.out);
    EXPECT_NE(std::string::npos, run.err.find(row.errPart)) << run.err;
  }
}

TEST(OstTopic, EchoesWhatIsPublishedAndListsTopics)
{
  Child echo({OST_PROGRAM, "topic", "-e", "/ost/echo", "--type", Device,
    "-n", "1"});
  // The publisher waits until the echo has registered as a subscriber.
  const OstRun pub = Ost({"topic", "-p", "/ost/echo", "--type", Device, "--msg",
    Asked, "--wait", "10000"});
  EXPECT_EQ(0, pub.status) << pub.err;
  EXPECT_EQ("published to [/ost/echo]\n", pub.out);
  ASSERT_TRUE(echo.WaitForOutputEnd()) << echo.Err();
  EXPECT_EQ("topic: /ost/echo\nnmotor: 3\nnjoint: 0\nncontactsensor: 0\n"
    "nIMU: 0\n---\n", echo.Out());

  Child publisher({NODE_TEST_PEER, "publisher", "/ost/listed/topic"});
  ASSERT_EQ("READY", publisher.WaitForLine("READY")) << publisher.Err();
  const OstRun list = Ost({"topic", "-l", "--wait", "1500"});
  EXPECT_EQ(0, list.status) << list.err;
  EXPECT_EQ("/ost/listed/topic\n", list.out);
}
