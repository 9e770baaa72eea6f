// Every program and verb under the one parser's rules: --help and -h print
// the usage (status 0), --version the version, an unknown option is named
// as unknown (status 2, then the usage line), and each verb refuses a
// missing required option or argument the same way.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/process_utils.hh"

using ostrand::testing::ChildOptions;
using ostrand::testing::ChildProcess;

namespace
{
  struct Result
  {
    int status = -1;
    std::string out;
    std::string err;
  };

  /// Run _argv to its end (at most 20 s).
  Result Start(const std::vector<std::string> &_argv)
  {
    ChildOptions options;
    ChildProcess child(_argv, options);
    child.CloseStdin();
    Result run;
    const int status = child.Wait(std::chrono::seconds(20));
    child.JoinReaders();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = child.Out();
    run.err = child.Err();
    return run;
  }

  std::string FirstLine(const std::string &_text)
  {
    return _text.substr(0, _text.find('\n'));
  }

  std::string SecondLine(const std::string &_text)
  {
    const size_t first = _text.find('\n');
    if (first == std::string::npos)
      return "";
    return FirstLine(_text.substr(first + 1));
  }

  /// A program or verb: its name in messages and the command line that
  /// reaches it.
  struct Verb
  {
    std::string name;
    std::vector<std::string> argv;
  };

  const std::vector<Verb> &Verbs()
  {
    static const std::vector<Verb> verbs = {
      {"ost", {OST_PROGRAM}},
      {"ost discovery", {OST_PROGRAM, "discovery"}},
      {"ost topic", {OST_PROGRAM, "topic"}},
      {"ost topic list", {OST_PROGRAM, "topic", "list"}},
      {"ost topic echo", {OST_PROGRAM, "topic", "echo"}},
      {"ost topic pub", {OST_PROGRAM, "topic", "pub"}},
      {"ost topic hz", {OST_PROGRAM, "topic", "hz"}},
      {"ost topic bw", {OST_PROGRAM, "topic", "bw"}},
      {"ost service", {OST_PROGRAM, "service"}},
      {"ost service list", {OST_PROGRAM, "service", "list"}},
      {"ost service call", {OST_PROGRAM, "service", "call"}},
      {"zv_sim", {ZV_SIM_PROGRAM}},
    };
    return verbs;
  }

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
    const Result help = Start(With(verb.argv, {"--help"}));
    EXPECT_EQ(0, help.status) << help.err;
    EXPECT_EQ("Usage: " + verb.name + " [options]",
      FirstLine(help.out).substr(0, verb.name.size() + 17));
    EXPECT_NE(std::string::npos, help.out.find("\n  -h, --help ")) << help.out;
    EXPECT_EQ("", help.err);

    const Result h = Start(With(verb.argv, {"-h"}));
    EXPECT_EQ(0, h.status);
    EXPECT_EQ(help.out, h.out);

    const Result version = Start(With(verb.argv, {"--version"}));
    EXPECT_EQ(0, version.status);
    EXPECT_EQ(verb.name.substr(0, verb.name.find(' ')) + " " OST_VERSION "\n",
      version.out);

    for (const char *bogusText : {"--bogus", "--bogus=1", "-Z"})
    {
      const std::string bogus = bogusText;
      SCOPED_TRACE(bogus);
      const Result bad = Start(With(verb.argv, {bogus}));
      EXPECT_EQ(2, bad.status);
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
    std::string firstLine;
  };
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
     "ost topic bw: bad value for --window: 1"},
    {{OST_PROGRAM, "topic", "list", "--wait=soon"},
     "ost topic list: bad value for --wait: soon"},
    {{OST_PROGRAM, "topic", "list", "--json=yes"},
     "ost topic list: option --json takes no value"},
    {{OST_PROGRAM, "topic", "list", "extra"},
     "ost topic list: unexpected argument [extra]"},
    {{OST_PROGRAM, "topic", "frob"}, "ost topic: unknown command [frob]"},
    {{OST_PROGRAM, "topic"}, "ost topic: missing command"},
    {{OST_PROGRAM}, "ost: missing command"},
    {{OST_PROGRAM, "discovery", "--heartbeat"},
     "ost discovery: option --heartbeat needs a value"},
    {{ZV_SIM_PROGRAM, "--motors"}, "zv_sim: option --motors needs a value"},
    {{ZV_SIM_PROGRAM, "--motors=33"}, "zv_sim: bad value for --motors: 33"},
    {{ZV_SIM_PROGRAM, "stray"}, "zv_sim: unexpected argument [stray]"},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.firstLine);
    const Result run = Start(row.argv);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(row.firstLine, FirstLine(run.err));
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
    EXPECT_EQ(argv.back() == "--json" ? "[]\n" : "", run.out);
  }
}
