// Every program and verb under the one parser's rules: --help and -h print
// the usage (status 0), --version the version, an unknown option is named
// as unknown (status 2, then the usage line), and each verb refuses a
// missing required option or argument the same way.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "common/process_utils.hh"

using ostrand::testing::ChildOptions;
using ostrand::testing::ChildProcess;

namespace
{
  struct Result
  {
    // The -1 stays for a child that did not exit normally, so a program ended by a signal can't
    // pass for one that returned 0, 1 or 2.
    int status = -1;
    std::string out;
    std::string err;
  };

  /// Run _argv to its end (at most 20 s), with the extra NAME=VALUE
  /// settings _env.
  Result Start(const std::vector<std::string> &_argv,
    const std::vector<std::string> &_env = {})
  {
    ChildOptions options;
    options.env = _env;
    ChildProcess child(_argv, options);
    // With its input closed, a program that reads standard input meets end of file at once instead
    // of holding the test until the time limit.
    child.CloseStdin();
    Result run;
    const int status = child.Wait(std::chrono::seconds(20));
    // Both streams have to be read to their end before Out() and Err() are taken, or the last
    // lines could be lacking from the comparisons.
    child.JoinReaders();
    // Wait() hands back the raw wait status, not the exit status. WEXITSTATUS has a meaning only
    // after a normal exit, hence the check first.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = child.Out();
    run.err = child.Err();
    return run;
  }

  // Without a newline find() gives npos and the whole text comes back, so an empty text gives an
  // empty line. The newline is not part of the result.
  std::string FirstLine(const std::string &_text)
  {
    return _text.substr(0, _text.find('\n'));
  }

  // For "a\nb\nc" the first newline is at 1, FirstLine() gets "b\nc" and the result is "b". A text
  // of one line gives "", so a missing usage line shows up as a failed comparison.
  std::string SecondLine(const std::string &_text)
  {
    const size_t first = _text.find('\n');
    if (first == std::string::npos)
      return "";
    // If the newline is the last character, first + 1 equals the size, which substr() still
    // accepts: the result is then empty.
    return FirstLine(_text.substr(first + 1));
  }

  /// A program or verb: its name in messages and the command line that
  /// reaches it.
  struct Verb
  {
    // Has to match what the program writes before the colon of an error and after "Usage: ". Its
    // first word must be the program's own name, since the version check cuts the name there.
    std::string name;
    std::vector<std::string> argv;
  };

  // The table is built at the first call and shared by reference from then on. Each row costs six
  // child processes in the first test: --help, -h, --version and three unknown options.
  const std::vector<Verb> &Verbs()
  {
    static const std::vector<Verb> verbs = {
      {"ost", {OST_PROGRAM}},
      {"ost discovery", {OST_PROGRAM, "discovery"}},
      {"ost topic", {OST_PROGRAM, "topic"}},
      {"ost topic list", {OST_PROGRAM, "topic", "list"}},
      {"ost topic echo", {OST_PROGRAM, "topic", "echo"}},
      {"ost topic pub", {OST_PROGRAM, "topic", "pub"}},
      {"ost topic info", {OST_PROGRAM, "topic", "info"}},
      {"ost topic hz", {OST_PROGRAM, "topic", "hz"}},
      {"ost topic bw", {OST_PROGRAM, "topic", "bw"}},
      {"ost service", {OST_PROGRAM, "service"}},
      {"ost service list", {OST_PROGRAM, "service", "list"}},
      {"ost service call", {OST_PROGRAM, "service", "call"}},
      {"ost doctor", {OST_PROGRAM, "doctor"}},
      {"ost help", {OST_PROGRAM, "help"}},
      {"zv_sim", {ZV_SIM_PROGRAM}},
    };
    return verbs;
  }

  // Takes _argv by value, so the shared table keeps its command lines. The additions go to the
  // end: {ost, topic, list} with {--help} becomes "ost topic list --help", and the option is thus
  // read by the verb, not by ost.
  std::vector<std::string> With(std::vector<std::string> _argv,
    const std::vector<std::string> &_more)
  {
    _argv.insert(_argv.end(), _more.begin(), _more.end());
    return _argv;
  }
}

TEST(Programs, AnswerHelpVersionAndUnknownOptions)
{
  for (const Verb &verb : Verbs())
  {
    SCOPED_TRACE(verb.name);
    // Several rows lack something they need, as "ost topic echo" lacks its TOPIC. The help has to
    // be printed all the same, ahead of any complaint about that.
    const Result help = Start(With(verb.argv, {"--help"}));
    EXPECT_EQ(0, help.status) << help.err;
    // 17 is the 7 characters of "Usage: " plus the 10 of " [options]"; for "ost topic" the first
    // 26 characters are compared. What follows differs from verb to verb and is left out.
    EXPECT_EQ("Usage: " + verb.name + " [options]",
      FirstLine(help.out).substr(0, verb.name.size() + 17));
    // The newline in front ties the match to the start of an option's line, so a mention of -h
    // within other text does not count.
    EXPECT_NE(std::string::npos, help.out.find("\n  -h, --help ")) << help.out;
    // Help that was asked for is a result and goes to standard output; the usage after a mistake
    // goes to standard error, as checked below.
    EXPECT_EQ("", help.err);

    const Result h = Start(With(verb.argv, {"-h"}));
    EXPECT_EQ(0, h.status);
    EXPECT_EQ(help.out, h.out);

    const Result version = Start(With(verb.argv, {"--version"}));
    EXPECT_EQ(0, version.status);
    // A verb answers with the version of its program: "ost topic list" is cut at the first blank
    // to "ost". "zv_sim" has no blank, so npos keeps it whole. OST_VERSION must be a string
    // literal for the pasting to compile.
    EXPECT_EQ(verb.name.substr(0, verb.name.find(' ')) + " " OST_VERSION "\n",
      version.out);

    // One long option, one long option with a value attached and one short option.
    for (const char *bogusText : {"--bogus", "--bogus=1", "-Z"})
    {
      const std::string bogus = bogusText;
      SCOPED_TRACE(bogus);
      const Result bad = Start(With(verb.argv, {bogus}));
      EXPECT_EQ(2, bad.status);
      // Only the option is named, without its value: "--bogus=1" is reported as [--bogus]. The
      // other two have no '=' and appear in full. Where a command or argument is missing as well,
      // the unknown option is what gets reported.
      EXPECT_EQ(verb.name + ": unknown option [" +
        bogus.substr(0, bogus.find('=')) + "]", FirstLine(bad.err));
      EXPECT_EQ("Usage: " + verb.name + " [options]",
        SecondLine(bad.err).substr(0, verb.name.size() + 17));
      EXPECT_EQ("", bad.out);
    }
  }
}

TEST(Programs, RefuseIncompleteCommandLinesWithTheUsage)
{
  const std::string device = "zarvo.comm.msgs.zvDevice";
  const std::string command = "zarvo.comm.msgs.zvCommand";
  const std::string sensor = "zarvo.comm.msgs.zvSensor";
  struct Row
  {
    std::vector<std::string> argv;
    // Also the source of the usage check: the part before the first colon is taken as the name of
    // the verb, so a row must start with that name and a colon.
    std::string firstLine;
  };
  // Each row has one thing wrong, and whatever else the verb might refuse first is filled in. The
  // row for the missing SERVICE passes --req with an empty value, which counts as given. The range
  // rows sit just outside a limit: 1 where 2 is the least, 33 where 32 is the most.
  const std::vector<Row> rows = {
    // A zvCommand without text would be a valid empty command (all gains
    // 0): without --req nothing is sent.
    {{OST_PROGRAM, "service", "call", "/zarvo/corvel/Update", "--req-type",
       command, "--rep-type", sensor},
     "ost service call: missing required option --req"},
    // The earlier flag form names the same command.
    {{OST_PROGRAM, "service", "-r", "/zarvo/corvel/Update", "--req-type",
       command, "--rep-type", sensor},
     "ost service call: missing required option --req"},
    {{OST_PROGRAM, "service", "call", "--req-type", device, "--rep-type",
       device, "--req", ""}, "ost service call: missing argument SERVICE"},
    {{OST_PROGRAM, "topic", "echo", "/t"},
     "ost topic echo: missing required option --type"},
    {{OST_PROGRAM, "topic", "-e", "/t"},
     "ost topic echo: missing required option --type"},
    {{OST_PROGRAM, "topic", "pub", "/t", "--type", device},
     "ost topic pub: missing required option --msg"},
    {{OST_PROGRAM, "topic", "hz"}, "ost topic hz: missing argument TOPIC"},
    {{OST_PROGRAM, "topic", "bw", "/t", "--window", "1"},
     "ost topic bw: bad value for --window: 1 (a whole number from 2 to "
     "1000000)"},
    {{OST_PROGRAM, "topic", "list", "--wait=soon"},
     "ost topic list: bad value for --wait: soon (a whole number from 0 to "
     "3600000)"},
    {{OST_PROGRAM, "topic", "list", "--json=yes"},
     "ost topic list: option --json takes no value"},
    {{OST_PROGRAM, "topic", "list", "extra"},
     "ost topic list: unexpected argument [extra]"},
    {{OST_PROGRAM, "topic", "frob"}, "ost topic: unknown command [frob] "
     "(commands: list, echo, pub, info, hz, bw)"},
    {{OST_PROGRAM, "topic"}, "ost topic: missing command (commands: list, "
     "echo, pub, info, hz, bw)"},
    {{OST_PROGRAM}, "ost: missing command (commands: discovery, topic, "
     "service, doctor, relay, record, play, key, help)"},
    {{OST_PROGRAM, "discovery", "--heartbeat"},
     "ost discovery: option --heartbeat needs a value"},
    {{ZV_SIM_PROGRAM, "--motors"}, "zv_sim: option --motors needs a value"},
    {{ZV_SIM_PROGRAM, "--motors=33"}, "zv_sim: bad value for --motors: 33 "
     "(a whole number from 1 to 32)"},
    {{ZV_SIM_PROGRAM, "stray"}, "zv_sim: unexpected argument [stray]"},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.firstLine);
    const Result run = Start(row.argv);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(row.firstLine, FirstLine(run.err));
    // find() stops at the first colon, so later ones do no harm: "ost topic bw: bad value for
    // --window: 1" gives "ost topic bw".
    const std::string prog = row.firstLine.substr(0, row.firstLine.find(':'));
    EXPECT_EQ("Usage: " + prog + " [options]",
      SecondLine(run.err).substr(0, prog.size() + 17));
    EXPECT_EQ("", run.out);
  }
}

TEST(Programs, HelpVerbAndValuesInBothForms)
{
  // "ost help VERB" is "ost VERB --help".
  const Result viaHelp = Start({OST_PROGRAM, "help", "topic"});
  // The two outputs are compared in full rather than with a fixed text, so the wording of the help
  // can change without touching this test.
  const Result direct = Start({OST_PROGRAM, "topic", "--help"});
  EXPECT_EQ(0, viaHelp.status);
  EXPECT_EQ(direct.out, viaHelp.out);

  // --opt=value and --opt value reach the verb alike (nothing is heard
  // within 0 ms in this namespace: no output, status 0).
  for (const auto &argv : std::vector<std::vector<std::string>>{
         {OST_PROGRAM, "topic", "list", "--wait=0"},
         {OST_PROGRAM, "topic", "list", "--wait", "0", "--json"},
         {OST_PROGRAM, "service", "-l", "--wait", "0"}})
  {
    SCOPED_TRACE(argv.back());
    const Result run = Start(argv);
    EXPECT_EQ(0, run.status) << run.err;
    // The last argument decides what is expected, so --json has to stay at the end of its row. An
    // empty list is still a JSON document, "[]" and a newline, whereas the plain form prints
    // nothing.
    EXPECT_EQ(argv.back() == "--json" ? "[]\n" : "", run.out);
  }
}

TEST(Programs, FinishWhatTheUserStarts)
{
  // One row per way a user's command line went wrong (or right) in front
  // of an earlier version: the exit status, the line that matters (the
  // first line of standard error, or of standard output with status 0),
  // and for refusals that nothing else is said: the line, the usage line
  // and the pointer to --help, no line of a library's own.
  const std::string command = "zarvo.comm.msgs.zvCommand";
  const std::string sensor = "zarvo.comm.msgs.zvSensor";
  struct Row
  {
    const char *what;
    std::vector<std::string> argv;
    // Extra settings for Start(). On a row with status 0, a non-empty list also turns on the
    // comparison of the whole output.
    std::vector<std::string> env;
    // Selects the stream that is checked: 0 means standard output, anything else the refusal on
    // standard error.
    int status;
    std::string line;
  };
  // Positions such as 1:9 are line and column in the given text, counted from 1. "ref_poss" fills
  // columns 1 to 8, so the parser stops at the colon in 9. "ref_pos: [1," is 12 characters long,
  // so its end is column 13, and nothing follows "got: ". "nmotor: 1" sets one required field, and
  // the message lists the other three. In "--wait -5" the -5 is taken as the value, not as an
  // option.
  const std::vector<Row> rows = {
    {"a typo'd verb names the verbs",
     {OST_PROGRAM, "topc", "list"}, {}, 2,
     "ost: unknown command [topc]; did you mean topic? (commands: discovery, "
     "topic, service, doctor, relay, record, play, key, help)"},
    {"a typo'd sub-verb names the sub-verbs",
     {OST_PROGRAM, "topic", "lst"}, {}, 2,
     "ost topic: unknown command [lst]; did you mean list? (commands: list, "
     "echo, pub, info, hz, bw)"},
    {"a bad value names the range",
     {OST_PROGRAM, "topic", "list", "--wait", "-5"}, {}, 2,
     "ost topic list: bad value for --wait: -5 (a whole number from 0 to "
     "3600000)"},
    {"a bad rate names the range",
     {OST_PROGRAM, "topic", "pub", "/t", "--type", command, "--msg", "",
      "--rate", "0"}, {}, 2,
     "ost topic pub: bad value for --rate: 0 (a number from 0.001 to 100000)"},
    {"a bad topic name is a usage error",
     {OST_PROGRAM, "topic", "echo", "bad topic", "--type", sensor}, {}, 2,
     "ost topic echo: [bad topic] is not a valid name (it is not empty nor "
     "\"/\", and has no blank, '~', '@' or \"//\")"},
    {"a bad service name is a usage error",
     {OST_PROGRAM, "service", "call", "a@b", "--req-type", command,
      "--rep-type", sensor, "--req", ""}, {}, 2,
     "ost service call: [a@b] is not a valid name (it is not empty nor "
     "\"/\", and has no blank, '~', '@' or \"//\")"},
    {"a message that does not parse: one line of ours",
     {OST_PROGRAM, "topic", "pub", "/t", "--type", command, "--msg",
      "ref_poss: 1"}, {}, 2,
     "ost topic pub: [ref_poss: 1] is not a zarvo.comm.msgs.zvCommand in text "
     "format: 1:9: Message type \"zarvo.comm.msgs.zvCommand\" has no field "
     "named \"ref_poss\"."},
    {"a request that does not parse: one line of ours",
     {OST_PROGRAM, "service", "call", "/s", "--req-type", command,
      "--rep-type", sensor, "--req", "ref_pos: [1,"}, {}, 2,
     "ost service call: [ref_pos: [1,] is not a zarvo.comm.msgs.zvCommand in "
     "text format: 1:13: Expected double, got: "},
    {"a text without the required fields",
     {OST_PROGRAM, "service", "call", "/s", "--req-type",
      "zarvo.comm.msgs.zvDevice", "--rep-type", "zarvo.comm.msgs.zvDevice",
      "--req", "nmotor: 1"}, {}, 2,
     "ost service call: [nmotor: 1] is not a zarvo.comm.msgs.zvDevice in text "
     "format: Message missing required fields: njoint, ncontactsensor, nIMU"},
    {"an unknown type",
     {OST_PROGRAM, "topic", "echo", "/t", "--type", "no.Such"}, {}, 2,
     "ost topic echo: unknown message type [no.Such]"},
    {"a .proto file that is not there",
     {OST_PROGRAM, "topic", "echo", "/t", "--type", sensor, "--proto",
      "/nonexistent/x.proto"}, {}, 2,
     "ost topic echo: bad value for --proto: /nonexistent/x.proto (cannot "
     "read /nonexistent/x.proto)"},
    {"--json and --csv at once",
     {OST_PROGRAM, "topic", "echo", "/t", "--type", sensor, "--json",
      "--csv"}, {}, 2, "ost topic echo: --json and --csv exclude each other"},
    {"help of a sub-verb",
     {OST_PROGRAM, "help", "topic", "echo"}, {}, 0,
     "Usage: ost topic echo [options] TOPIC --type NAME"},
    {"help of a verb",
     {OST_PROGRAM, "help", "service"}, {}, 0,
     "Usage: ost service [options] COMMAND"},
    {"help of a verb that is not there",
     {OST_PROGRAM, "help", "topic", "echoo"}, {}, 2,
     "ost topic: unknown command [echoo]; did you mean echo? (commands: list, "
     "echo, pub, info, hz, bw)"},
    {"help with too much",
     {OST_PROGRAM, "help", "topic", "echo", "more"}, {}, 2,
     "ost help: unexpected argument [more]"},
    {"--version with an extra argument",
     {OST_PROGRAM, "--version", "extra"}, {}, 2,
     "ost: --version takes no other argument"},
    {"--version with a verb after it",
     {OST_PROGRAM, "--version", "topic"}, {}, 2,
     "ost: --version takes no other argument"},
    {"doctor's --for is in milliseconds",
     {OST_PROGRAM, "doctor", "--for", "5"}, {}, 2,
     "ost doctor: bad value for --for: 5 (a whole number from 100 to 600000)"},
    {"discovery's --for is in milliseconds too",
     {OST_PROGRAM, "discovery", "--for", "5"}, {}, 2,
     "ost discovery: bad value for --for: 5 (a whole number from 100 to "
     "86400000)"},
    {"diagnostics stay off the JSON",
     {OST_PROGRAM, "service", "list", "--json", "--wait", "0"},
     {"OST_VERBOSE=1"}, 0, "[]"},
    {"diagnostics stay off the JSON of topics",
     {OST_PROGRAM, "topic", "list", "--json", "--wait", "0"},
     {"OST_VERBOSE=1"}, 0, "[]"},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.what);
    const Result run = Start(row.argv, row.env);
    EXPECT_EQ(row.status, run.status) << run.err;
    if (row.status == 0)
    {
      // The help rows print more than this one line, so only the first is compared for them.
      EXPECT_EQ(row.line, FirstLine(run.out));
      // What --json prints is the JSON alone.
      if (!row.env.empty())
      {
        // With OST_VERBOSE=1 a diagnostic before or after the list would make the output differ
        // from "[]" and its newline. Standard error is not compared here, so diagnostics may go
        // there.
        EXPECT_EQ(row.line + "\n", run.out);
      }
      // The checks below describe a refusal: usage on standard error and nothing on standard
      // output.
      continue;
    }
    EXPECT_EQ(row.line, FirstLine(run.err));
    EXPECT_EQ("", run.out);
    const std::string prog = row.line.substr(0, row.line.find(':'));
    // 18 is the 8 characters of the newline and "Usage: " plus the 10 of " [options]". Comparing
    // across the line break shows that the usage follows the error directly, with no line in
    // between.
    EXPECT_EQ(row.line + "\nUsage: " + prog + " [options]",
      run.err.substr(0, row.line.size() + prog.size() + 18));
    // Three lines: ours, the usage, where the help is.
    EXPECT_EQ(3, std::count(run.err.begin(), run.err.end(), '\n')) << run.err;
  }
}

// The command lines are right here and the environment is not, so the status is 1 and no longer
// the 2 of a usage error.
TEST(Programs, AWrongOstIpIsSaidOnceWithWhatToDo)
{
  for (const auto &argv : std::vector<std::vector<std::string>>{
         {OST_PROGRAM, "topic", "list", "--wait", "0"},
         {OST_PROGRAM, "service", "call", "/s", "--req-type",
          "zarvo.comm.msgs.zvCommand", "--rep-type", "zarvo.comm.msgs.zvSensor",
          "--req", ""},
         {OST_PROGRAM, "discovery", "--for", "200"},
         {ZV_SIM_PROGRAM}})
  {
    SCOPED_TRACE(argv.back());
    const Result run = Start(argv, {"OST_IP=198.51.100.7"});
    EXPECT_EQ(1, run.status) << run.err;
    // The final newline goes first, so that rfind() finds the one before the last line: "a\nb\n"
    // becomes "a\nb" and then "b". With a single line rfind() gives npos, npos + 1 wraps to 0 and
    // the whole text is kept.
    std::string last = run.err.substr(0, run.err.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    // The failure is reported by the program as a whole: even "ost topic list" signs it with "ost"
    // alone.
    const std::string prog = argv[0] == ZV_SIM_PROGRAM ? "zv_sim" : "ost";
    // The message lists the addresses of the host, so this text matches only where loopback is the
    // single one, as in a network namespace of its own.
    EXPECT_EQ(prog + ": the transport did not start: OST_IP is set to "
      "198.51.100.7, which is not an address of this host (this host has "
      "127.0.0.1); set OST_IP to one of those or unset it; 'ost doctor' "
      "tells more", last);
    // Said once: no other line names OST_IP.
    std::istringstream lines(run.err);
    // Lines are counted, not mentions: the expected message names OST_IP more than once within its
    // one line and still counts as 1.
    size_t saying = 0;
    for (std::string line; std::getline(lines, line);)
      saying += line.find("OST_IP") != std::string::npos ? 1 : 0;
    EXPECT_EQ(1u, saying) << run.err;
  }
}
