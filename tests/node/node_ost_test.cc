// The ost verbs that go through a Node: list and call services, list, echo
// and publish topics, with the device message types named by full name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "node_test_utils.hh"

using ostrand::testing::Child;

namespace
{
  // Full protobuf name of the message type. The service tests pass it as both request and reply
  // type, so one type serves both directions.
  const std::string Device = "zarvo.comm.msgs.zvDevice";
  // Request in protobuf text format. The device peer answers it with other numbers (nmotor 3
  // becomes 4, njoint 0 becomes 2, nIMU 0 becomes 1), so a reply cannot be mistaken for the
  // request printed back. The topic tests publish the same text and expect it unchanged.
  const std::string Asked = "nmotor: 3 njoint: 0 ncontactsensor: 0 nIMU: 0";

  // What one finished command left behind. A status of -1 means there is no exit status: the
  // output did not end, or the process did not exit normally.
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
    // The program itself is argv[0]; the caller's arguments follow, so _args starts with the verb.
    std::vector<std::string> argv{OST_PROGRAM};
    argv.insert(argv.end(), _args.begin(), _args.end());
    Child child(argv, _env);
    OstRun run;
    child.CloseStdin();
    // Giving up here returns the defaults: status -1 and empty texts. A test that expects 0, 1 or
    // 2 then fails on the status instead of hanging, but its message shows no standard error.
    if (!child.WaitForOutputEnd())
      return run;
    const int status = child.Wait();
    // WEXITSTATUS has a meaning only after a normal exit. Death by a signal therefore becomes -1,
    // which no exit status (0 to 255) can equal.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = child.Out();
    run.err = child.Err();
    return run;
  }
}

TEST(OstService, CallsAServiceAndPrintsReplyAndResult)
{
  Child peer({NODE_TEST_PEER, "device", "/ost/device"});
  // The call must not start before the peer is up. ASSERT leaves the test here, since without a
  // responder the later checks would only report time-outs.
  ASSERT_EQ("READY", peer.WaitForLine("READY")) << peer.Err();

  const OstRun ok = Ost({"service", "-r", "/ost/device", "--req-type", Device,
    "--rep-type", Device, "--req", Asked, "--timeout", "5000"});
  EXPECT_EQ(0, ok.status) << ok.err;
  // Compared in full: fields set to zero are printed too, and the result line comes after the
  // reply.
  EXPECT_EQ("nmotor: 4\nnjoint: 2\nncontactsensor: 0\nnIMU: 1\nresult: true\n",
    ok.out);

  // The responder reports failure for a negative count: no reply printed.
  const OstRun failed = Ost({"service", "-r", "/ost/device", "--req-type",
    Device, "--rep-type", Device, "--req",
    "nmotor: -1 njoint: 0 ncontactsensor: 0 nIMU: 0", "--timeout", "5000"});
  // A call that was answered with a failure ends with 1, the same status as a call without an
  // answer; only the text tells them apart.
  EXPECT_EQ(1, failed.status) << failed.err;
  EXPECT_EQ("result: false\n", failed.out);
}

TEST(OstService, ListsServicesWithTheirPartition)
{
  // Only the peer is put into the partition; the listing below is given none, so it must show
  // services outside its own partition as well. The setting "team" comes back as "/team".
  Child peer({NODE_TEST_PEER, "device", "/ost/listed"},
    {"OST_PARTITION=team"});
  ASSERT_EQ("READY", peer.WaitForLine("READY")) << peer.Err();
  const OstRun run = Ost({"service", "-l", "--wait", "1500"});
  EXPECT_EQ(0, run.status) << run.err;
  // The service's line, then its one responder's.
  EXPECT_EQ("/ost/listed\tpartition: [/team]\n",
    run.out.substr(0, run.out.find('\n') + 1));
  // The output is cut after its first newline. If there is none, find gives npos and npos + 1
  // wraps to 0: the first piece is empty, the second is the whole output, and the comparisons fail
  // without substr throwing. The process UUID and the port change from run to run, hence the
  // pattern.
  EXPECT_THAT(run.out.substr(run.out.find('\n') + 1), ::testing::MatchesRegex(
    "\tresponder: process [-0-9a-f]{36} on host 127\\.0\\.0\\.1 at "
    "tcp://127\\.0\\.0\\.1:[0-9]+ \\(used\\)\n"));
}

TEST(OstService, ListsEveryResponder)
{
  Child first({NODE_TEST_PEER, "device", "/ost/twice"});
  Child second({NODE_TEST_PEER, "device", "/ost/twice"});
  ASSERT_EQ("READY", first.WaitForLine("READY")) << first.Err();
  ASSERT_EQ("READY", second.WaitForLine("READY")) << second.Err();

  // Pattern for one responder without its "(used)" mark. MatchesRegex must match the whole output,
  // so a listing with no mark, two marks or a third responder fits neither alternative below.
  const std::string responder = "process [-0-9a-f]{36} on host "
    "127\\.0\\.0\\.1 at tcp://127\\.0\\.0\\.1:[0-9]+";
  const OstRun list = Ost({"service", "-l", "--wait", "1500"});
  EXPECT_EQ(0, list.status) << list.err;
  // One of the two is the one a call uses; the order is the processes'.
  EXPECT_THAT(list.out, ::testing::AnyOf(
    ::testing::MatchesRegex("/ost/twice\tpartition: \\[\\]\n"
      "\tresponder: " + responder + " \\(used\\)\n"
      "\tresponder: " + responder + "\n"),
    ::testing::MatchesRegex("/ost/twice\tpartition: \\[\\]\n"
      "\tresponder: " + responder + "\n"
      "\tresponder: " + responder + " \\(used\\)\n")));
}

TEST(OstService, RefusesWhatItCannotSend)
{
  // One refused command. out must equal standard output exactly, while errPart need only occur
  // somewhere in standard error.
  struct Row
  {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errPart;
  };
  // No responder runs for these rows. The first is a valid call that goes unanswered: status 1,
  // told on standard output. The others are usage errors: status 2, nothing on standard output. In
  // "1:7" the parser gives line and column: the colon after the six letters of "motors" is column
  // 7. The bad time-out row also lacks the types, so it fixes which error is told first.
  const std::vector<Row> rows = {
    {"nobody answers", {"service", "-r", "/ost/nobody", "--req-type", Device,
      "--rep-type", Device, "--req", Asked, "--timeout", "200"}, 1,
      "no reply from [/ost/nobody] within 200 ms\n", ""},
    {"unknown type", {"service", "-r", "/ost/x", "--req-type", "nope.T",
      "--rep-type", Device, "--req", ""}, 2, "",
      "ost service call: unknown message type [nope.T]\n"},
    {"text of another type", {"service", "-r", "/ost/x", "--req-type", Device,
      "--rep-type", Device, "--req", "motors: 1"}, 2, "",
      "ost service call: [motors: 1] is not a zarvo.comm.msgs.zvDevice in "
      "text format: 1:7: Message type \"zarvo.comm.msgs.zvDevice\" has no "
      "field named \"motors\".\n"},
    {"types missing", {"service", "-r", "/ost/x", "--req", Asked}, 2, "",
      "ost service call: missing required option --req-type\n"},
    {"bad time-out", {"service", "-r", "/ost/x", "--timeout", "soon"}, 2, "",
      "ost service call: bad value for --timeout: soon (a whole number from 0 "
      "to 3600000)\n"},
    {"unknown option", {"service", "--frobnicate"}, 2, "",
      "ost service: unknown option [--frobnicate]\n"},
    {"invalid name", {"service", "-r", "a b", "--req-type", Device,
      "--rep-type", Device, "--req", Asked}, 2, "",
      "ost service call: [a b] is not a valid name (it is not empty nor "
      "\"/\", and has no blank, '~', '@' or \"//\")\n"},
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
  // Started before the publisher and left running beside it. With -n 1 it ends by itself after one
  // message, which is what the wait for the end of its output relies on.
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

  // The listing is compared as a whole, so /ost/echo, whose publisher and subscriber have both
  // ended, must not appear in it.
  Child publisher({NODE_TEST_PEER, "publisher", "/ost/listed/topic"});
  ASSERT_EQ("READY", publisher.WaitForLine("READY")) << publisher.Err();
  const OstRun list = Ost({"topic", "-l", "--wait", "1500"});
  EXPECT_EQ(0, list.status) << list.err;
  EXPECT_EQ("/ost/listed/topic\n", list.out);
}

TEST(OstTopic, EchoesAndListsAsJson)
{
  // This test uses the long verbs echo, pub and list where the previous one has -e, -p and -l.
  Child echo({OST_PROGRAM, "topic", "echo", "/ost/json", "--type", Device,
    "-n", "1", "--json"});
  // Options are given here as --name=value, so both spellings are covered across the tests.
  const OstRun pub = Ost({"topic", "pub", "/ost/json", "--type", Device,
    "--msg=" + Asked, "--wait=10000"});
  EXPECT_EQ(0, pub.status) << pub.err;
  ASSERT_TRUE(echo.WaitForOutputEnd()) << echo.Err();
  // One message makes one line. Numbers stay unquoted and fields set to zero are kept.
  EXPECT_EQ("{\"topic\":\"/ost/json\",\"message\":{\"nmotor\":3,\"njoint\":0,"
    "\"ncontactsensor\":0,\"nIMU\":0}}\n", echo.Out());

  Child publisher({NODE_TEST_PEER, "publisher", "/ost/listed/json"});
  ASSERT_EQ("READY", publisher.WaitForLine("READY")) << publisher.Err();
  const OstRun list = Ost({"topic", "list", "--json"});
  EXPECT_EQ(0, list.status) << list.err;
  EXPECT_EQ("[\"/ost/listed/json\"]\n", list.out);

  // The partition is "/team" in JSON, without the brackets the plain listing puts around it.
  Child responder({NODE_TEST_PEER, "device", "/ost/json/srv"},
    {"OST_PARTITION=team"});
  ASSERT_EQ("READY", responder.WaitForLine("READY")) << responder.Err();
  const OstRun services = Ost({"service", "list", "--json"});
  EXPECT_EQ(0, services.status) << services.err;
  EXPECT_EQ("[{\"name\":\"/ost/json/srv\",\"partition\":\"/team\"}]\n",
    services.out);
}

TEST(OstTopic, MeasuresRateAndBandwidth)
{
  // The peer publishes every 2 ms.
  Child publisher({NODE_TEST_PEER, "publisher", "/ost/rate"});
  ASSERT_EQ("READY", publisher.WaitForLine("READY")) << publisher.Err();
  // A verb and the form of its report line. Group 1 is the measured value, group 2 the number of
  // messages in the window; the checks below rely on that order.
  struct Row
  {
    const char *verb;
    std::regex line;
  };
  const std::vector<Row> rows = {
    {"hz", std::regex("rate: ([0-9.]+) Hz  min [0-9.]+ s  max [0-9.]+ s  "
      "std dev [0-9.]+ s  window ([0-9]+)")},
    {"bw", std::regex("bandwidth: ([0-9.]+) B/s  mean [0-9.]+ B  min [0-9]+ B  "
      "max [0-9]+ B  window ([0-9]+)")},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.verb);
    // One report a second: "no new messages" until the subscription has
    // reached the publisher, then measurements over the window.
    Child measure({OST_PROGRAM, "topic", row.verb, "/ost/rate", "--window",
      "50"});
    // The qualified name picks the base class's WaitForLine, which takes a predicate instead of a
    // text. It passes over the "no new messages" reports and stops at the first other line.
    const std::string first = measure.ChildProcess::WaitForLine(
      [](const std::string &_line) { return _line != "no new messages"; },
      std::chrono::seconds(30), true);
    std::smatch m;
    // m keeps iterators into first, so first has to be a named string that outlives the uses of m
    // below.
    ASSERT_TRUE(std::regex_match(first, m, row.line)) << measure.Out()
      << measure.Err();
    EXPECT_GT(std::stod(m[1]), 0.0) << first;
    // The window may still be filling at the first report, so the count is bounded by --window 50
    // and not compared for equality.
    EXPECT_LE(std::stoi(m[2]), 50) << first;
    // Ctrl-C ends it with status 0.
    measure.Kill(SIGINT);
    // A process killed by SIGINT would make WIFEXITED false, so this passes only if the command
    // catches the signal and exits normally.
    const int status = measure.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(OstTopic, KnowsTypesOfProtoFilesAndOfLinkedLibraries)
{
  const std::string proto = ::testing::TempDir() + "/ost_point.proto";
  {
    // The inner block closes the stream, and so flushes the file, before a child process reads it.
    std::ofstream out(proto);
    out << "syntax = \"proto2\";\npackage demo;\n"
           "message Point { optional double x = 1; optional string label = 2; }\n";
  }
  // Both commands need the file: each is a process of its own and has to learn demo.Point for
  // itself.
  Child echo({OST_PROGRAM, "topic", "echo", "/ost/point", "--type",
    "demo.Point", "--proto", proto, "-n", "1"});
  const OstRun pub = Ost({"topic", "pub", "/ost/point", "--type", "demo.Point",
    "--proto=" + proto, "--msg", "x: 1.5 label: \"a\"", "--wait", "10000"});
  EXPECT_EQ(0, pub.status) << pub.err;
  ASSERT_TRUE(echo.WaitForOutputEnd()) << echo.Err();
  EXPECT_EQ("topic: /ost/point\nx: 1.5\nlabel: \"a\"\n---\n", echo.Out());

  // A type of the protobuf library itself is found by name (its text is
  // parsed as that type), an unknown one is refused.
  const OstRun known = Ost({"topic", "pub", "/t", "--type",
    "google.protobuf.Duration", "--msg", "minutes: 1"});
  EXPECT_EQ(2, known.status);
  EXPECT_NE(std::string::npos, known.err.find(
    "ost topic pub: [minutes: 1] is not a google.protobuf.Duration in text "
    "format: 1:8: Message type \"google.protobuf.Duration\" has no field "
    "named \"minutes\".\n"))
    << known.err;
  // The same type as above but without --proto: what an earlier run read from the file does not
  // carry over.
  const OstRun unknown = Ost({"topic", "pub", "/t", "--type", "demo.Point",
    "--msg", "x: 1"});
  EXPECT_EQ(2, unknown.status);
  EXPECT_NE(std::string::npos,
    unknown.err.find("ost topic pub: unknown message type [demo.Point]\n"))
    << unknown.err;
  std::remove(proto.c_str());
}

TEST(OstTopic, PublishesOnceEachAnnouncedSubscriptionHasArrived)
{
  // The subscriber's announcement comes 1.5 s before its subscription: a
  // publisher that went by the announcement alone would send into the gap.
  Child late({NODE_LATE_SUBSCRIBER, "/ost/late", "1500"});
  // The 20 s limit leaves ample room for the 1.5 s gap; the publisher is expected to send once the
  // subscription is there.
  const OstRun pub = Ost({"topic", "pub", "/ost/late", "--type", Device,
    "--msg", Asked, "--wait", "20000"});
  EXPECT_EQ(0, pub.status) << pub.err;
  EXPECT_EQ("published to [/ost/late]\n", pub.out);
  EXPECT_EQ("RECEIVED 8", late.WaitForLine("RECEIVED", std::chrono::seconds(20)))
    << late.Out() << late.Err();

  // Nobody subscribes: said so, and status 1.
  const OstRun alone = Ost({"topic", "pub", "/ost/alone", "--type", Device,
    "--msg", Asked, "--wait", "300"});
  EXPECT_EQ(1, alone.status) << alone.err;
  EXPECT_EQ("published to [/ost/alone] (no remote subscriber)\n", alone.out);
}

TEST(OstTopic, PublishesAtARateAndEchoesOneFieldOrValues)
{
  // Two elements in the repeated field let the rows below index it, and 2.5 shows that fractions
  // survive.
  const std::string limits = "nmotor: 3 njoint: 2 ncontactsensor: 0 nIMU: 0 "
    "limit { minimum: -1 maximum: 1 } limit { minimum: -2 maximum: 2.5 }";
  // Options that choose the output form, and the text expected for each single message.
  struct Row
  {
    std::vector<std::string> format;
    std::string each;
  };
  // An index past the end, limit[5], gives "(none)" and no error. CSV drops the topic line and
  // flattens nested values in field order: 3,2,0,0 and then -1,1,-2,2.5. In JSON a single value
  // stands bare as the message.
  const std::vector<Row> rows = {
    {{"--field", "nmotor"}, "topic: /ost/rate/pub\n3\n---\n"},
    {{"--field", "limit[1].maximum"}, "topic: /ost/rate/pub\n2.5\n---\n"},
    {{"--field", "limit"}, "topic: /ost/rate/pub\n[{minimum: -1 maximum: 1}, "
      "{minimum: -2 maximum: 2.5}]\n---\n"},
    {{"--field", "limit[5]"}, "topic: /ost/rate/pub\n(none)\n---\n"},
    {{"--csv"}, "3,2,0,0,-1,1,-2,2.5\n"},
    {{"--csv", "--field", "limit"}, "-1,1,-2,2.5\n"},
    {{"--json", "--field", "limit[0]"},
     "{\"topic\":\"/ost/rate/pub\",\"message\":{\"minimum\":-1,\"maximum\":1}}\n"},
    {{"--json", "--field", "limit[0].maximum"},
     "{\"topic\":\"/ost/rate/pub\",\"message\":1}\n"},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.each);
    std::vector<std::string> argv{OST_PROGRAM, "topic", "echo",
      "/ost/rate/pub", "--type", Device, "-n", "3"};
    argv.insert(argv.end(), row.format.begin(), row.format.end());
    Child echo(argv);
    // Twenty messages at 50 Hz, once the echo's subscription has arrived:
    // it takes its three from them.
    const OstRun pub = Ost({"topic", "pub", "/ost/rate/pub", "--type", Device,
      "--msg", limits, "--wait", "10000", "--rate", "50", "--count", "20"});
    EXPECT_EQ(0, pub.status) << pub.err;
    EXPECT_EQ("published 20 messages to [/ost/rate/pub]\n", pub.out);
    ASSERT_TRUE(echo.WaitForOutputEnd()) << echo.Err();
    // All messages are alike, so it does not matter which three of the twenty arrived.
    EXPECT_EQ(row.each + row.each + row.each, echo.Out());
  }

  // A path that names no field is a usage error, said before anything
  // starts.
  const OstRun bad = Ost({"topic", "echo", "/ost/x", "--type", Device,
    "--field", "limit.minimum"});
  EXPECT_EQ(2, bad.status);
  // Position 0 is required: the error must be the very first thing on standard error, which is
  // stricter than the checks for npos elsewhere.
  EXPECT_EQ(0u, bad.err.find("ost topic echo: bad value for --field: "
    "limit.minimum ([limit] is repeated: give an index to go into one "
    "element)\n")) << bad.err;
  const OstRun typo = Ost({"topic", "echo", "/ost/x", "--type", Device,
    "--field", "nmotors"});
  EXPECT_EQ(2, typo.status);
  EXPECT_EQ(0u, typo.err.find("ost topic echo: bad value for --field: nmotors "
    "(no field [nmotors] in zarvo.comm.msgs.zvDevice)\n")) << typo.err;
}

TEST(OstService, CallsAtARateAndSumsUp)
{
  Child peer({NODE_TEST_PEER, "device", "/ost/rate/device"});
  ASSERT_EQ("READY", peer.WaitForLine("READY")) << peer.Err();
  // Timings differ from run to run, so only their form is checked.
  const std::string summary = "time ms: min [0-9.]+, p50 [0-9.]+, mean "
    "[0-9.]+, p99 [0-9.]+, max [0-9.]+\n";
  // Each call's lines, then the summary (regular expressions).
  struct Row
  {
    const char *name;
    std::vector<std::string> args;
    int status;
    int calls;
    std::string each;
    std::string last;
  };
  // The summary sorts failures by cause: "result false" for a refusal, "no reply" for a time-out.
  // In the last row a call waits 100 ms although 50 Hz allows 20 ms a call, and both calls must
  // still be counted.
  const std::vector<Row> rows = {
    {"every call answered", {"/ost/rate/device", "--req", Asked, "--rate",
      "100", "--count", "5", "--timeout", "5000"}, 0, 5,
     "nmotor: 4\nnjoint: 2\nncontactsensor: 0\nnIMU: 1\nresult: true\n",
     "calls: 5, ok: 5, failed: 0; " + summary},
    {"every call refused", {"/ost/rate/device", "--req",
      "nmotor: -1 njoint: 0 ncontactsensor: 0 nIMU: 0", "--rate", "100",
      "--count", "3", "--timeout", "5000"}, 1, 3, "result: false\n",
     "calls: 3, ok: 0, failed: 3 \\(result false: 3\\); " + summary},
    {"nobody answers", {"/ost/rate/nobody", "--req", Asked, "--count", "2",
      "--rate", "50", "--timeout", "100"}, 1, 2,
     "no reply from \\[/ost/rate/nobody\\] within 100 ms\n",
     "calls: 2, ok: 0, failed: 2 \\(no reply: 2\\); " + summary},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"service", "call", "--req-type", Device,
      "--rep-type", Device};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const OstRun run = Ost(args);
    EXPECT_EQ(row.status, run.status) << run.err;
    std::string want;
    // The text of one call is repeated for each call expected: five calls give five replies before
    // the summary. regex_match covers the whole output, so a missing or extra call fails.
    for (int i = 0; i < row.calls; ++i)
      want += row.each;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(want + row.last)))
      << run.out;
  }
}

TEST(OstTopic, InfoNamesPublishersAndSubscribers)
{
  Child publisher({NODE_TEST_PEER, "publisher", "/ost/info"});
  ASSERT_EQ("READY", publisher.WaitForLine("READY")) << publisher.Err();
  // Without -n the echo does not stop after some number of messages, so it can still be subscribed
  // during both info runs. Nothing waits for it to be ready; the 3000 ms given to info leave time
  // to hear of it.
  Child subscriber({OST_PROGRAM, "topic", "echo", "/ost/info", "--type",
    Device, "--csv"});
  const OstRun info = Ost({"topic", "info", "/ost/info", "--wait", "3000"});
  EXPECT_EQ(0, info.status) << info.err;
  const std::string uuid = "[0-9a-f-]{36}";
  EXPECT_TRUE(std::regex_match(info.out, std::regex(
    "topic: /ost/info\npublishers: 1\n  process " + uuid + " on host "
    "127\\.0\\.0\\.1 at tcp://127\\.0\\.0\\.1:[0-9]+, node " + uuid + "\n"
    "subscribers: 1\n  process " + uuid + ", node " + uuid + "\n")))
    << info.out;

  const OstRun json = Ost({"topic", "info", "/ost/info", "--wait", "3000",
    "--json"});
  EXPECT_EQ(0, json.status) << json.err;
  // The braces of the JSON are escaped because a bare one would start a repeat count, as the one
  // in uuid does on purpose. Publishers carry an address, subscribers do not.
  EXPECT_TRUE(std::regex_match(json.out, std::regex(
    "\\{\"topic\":\"/ost/info\",\"publishers\":\\[\\{\"process\":\"" + uuid +
    "\",\"node\":\"" + uuid + "\",\"address\":\"tcp://127\\.0\\.0\\.1:[0-9]+\"\\}"
    "\\],\"subscribers\":\\[\\{\"process\":\"" + uuid + "\",\"node\":\"" +
    uuid + "\"\\}\\]\\}\n"))) << json.out;
}

TEST(OstTopic, JsonHoldsOnlyResultsAndValidTextForAnyName)
{
  // A name with byte 0xff, which is not UTF-8: the JSON escapes it (as the
  // surrogate \udcff) and stays valid; OST_VERBOSE's diagnostics go to
  // standard error, not into the JSON.
  Child advertiser({OST_PROGRAM, "discovery", "--advertise", "/ost/\xff"});
  // An empty string means that the line never came, so the listing starts only once the name is
  // advertised.
  ASSERT_NE("", advertiser.WaitForLine("ready ")) << advertiser.Err();
  const OstRun list = Ost({"topic", "list", "--json", "--wait", "2000"},
    {"OST_VERBOSE=1"});
  EXPECT_EQ(0, list.status) << list.err;
  EXPECT_EQ("[\"/ost/\\udcff\"]\n", list.out);
  EXPECT_NE(std::string::npos, list.err.find("Current host address: "))
    << list.err;

  // No waiting at all: an empty result must still be a valid JSON array, not empty output, even
  // with diagnostics switched on.
  const OstRun services = Ost({"service", "list", "--json", "--wait", "0"},
    {"OST_VERBOSE=1"});
  EXPECT_EQ(0, services.status) << services.err;
  EXPECT_EQ("[]\n", services.out);
}
