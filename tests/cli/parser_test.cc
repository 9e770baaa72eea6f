// The parser's rules on a small declared command line: both value forms,
// "--", flags, typed values and their refusals, required options and
// arguments, commands, help and version.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ArgParser.hh"

using ostrand::cli::ArgParser;

namespace
{
  /// Redirects std::cout and std::cerr while alive.
  class Capture
  {
    public: Capture()
      : oldOut(std::cout.rdbuf(out.rdbuf())), oldErr(std::cerr.rdbuf(err.rdbuf()))
    {
    }
    public: ~Capture()
    {
      // The destructor body runs before the members are destroyed, so the global streams get their
      // own buffers back while the string buffers still exist. Without this, later output would go
      // to freed memory.
      std::cout.rdbuf(oldOut);
      std::cerr.rdbuf(oldErr);
    }
    public: std::ostringstream out;
    public: std::ostringstream err;
    private: std::streambuf *oldOut;
    private: std::streambuf *oldErr;
  };

  struct Values
  {
    std::string name;
    // The default lies inside the allowed range and no row passes it as a value, so a 7 after
    // parsing shows that the option was not touched.
    int count = 7;
    double rate = 1;
    bool verbose = false;
    std::string file;
    std::vector<std::string> tags;
    std::string level;
  };

  /// "prog [options] FILE --name TEXT": one of each kind of declaration.
  int ParseInto(const std::vector<std::string> &_args, Values &_v,
    std::string &_out, std::string &_err)
  {
    // The declarations hand the parser addresses inside _v, so values land directly in the
    // caller's struct. _v has to outlive the parser, which it does here because the parser is
    // local.
    ArgParser p("prog", "Does things.");
    p.Text("-N,--name", "TEXT", "a name", &_v.name, ArgParser::Need::Required);
    p.Number("-c,--count", "N", "a count, 1..10", &_v.count, 1, 10);
    p.Real("--rate", "HZ", "a rate", &_v.rate, 0.5, 100);
    p.Flag("-v,--verbose", "say more", &_v.verbose);
    // The callback's bool accepts or refuses the value without a reason, so the message for an
    // empty tag ends after the colon. The tag is stored before the check, hence a refused one is
    // in the list too.
    p.Option("--tag", "T", "a tag (repeatable)",
      [&_v](const std::string &_t) { _v.tags.push_back(_t); return !_t.empty(); });
    // Here the returned text is the verdict: empty accepts the value, anything else is the reason
    // shown in brackets after it. The level is stored only once it has passed.
    p.Checked("--level", "L", "quiet or normal", [&_v](const std::string &_l)
      {
        if (_l != "quiet" && _l != "normal")
          return std::string("one of quiet, normal");
        _v.level = _l;
        return std::string();
      });
    p.Positional("FILE", "a file", &_v.file);
    // Parse expects the program name first, as in argv, so the rows can leave it out.
    std::vector<std::string> args{"prog"};
    args.insert(args.end(), _args.begin(), _args.end());
    // Capturing starts just before the parse, and both texts are copied out before the return
    // restores the streams.
    Capture c;
    const int status = p.Parse(args);
    _out = c.out.str();
    _err = c.err.str();
    return status;
  }
}

TEST(ArgParser, AcceptsBothValueFormsFlagsAndRepeats)
{
  struct Row
  {
    const char *name;
    std::vector<std::string> args;
    std::string wantName;
    int wantCount;
    bool wantVerbose;
    std::string wantFile;
    std::vector<std::string> wantTags;
  };
  // An option that needs a value takes the next word whatever it looks like: in "--name -c f" the
  // name becomes "-c" and the count stays 7. Options may also follow the positional argument, as
  // "-v" does after "f".
  const std::vector<Row> rows = {
    {"separate values", {"--name", "a", "-c", "3", "f"}, "a", 3, false, "f", {}},
    {"inline values", {"--name=a b", "--count=4", "f"}, "a b", 4, false, "f", {}},
    {"short name, value after", {"-N", "x", "f", "-v"}, "x", 7, true, "f", {}},
    {"empty inline value", {"--name=", "f"}, "", 7, false, "f", {}},
    {"value that looks like an option", {"--name", "-c", "f"}, "-c", 7, false, "f", {}},
    {"repeated option, in order", {"--tag", "1", "--tag=2", "-N", "n", "f"}, "n",
      7, false, "f", {"1", "2"}},
    {"last of a repeated value wins", {"-c", "2", "-c", "9", "-N", "n", "f"}, "n",
      9, false, "f", {}},
    {"after --, options are arguments", {"-N", "n", "--", "-v"}, "n", 7, false,
      "-v", {}},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    // A fresh struct for each row keeps tags and counts of one row from leaking into the next.
    Values v;
    std::string out, err;
    EXPECT_EQ(ArgParser::Run, ParseInto(row.args, v, out, err)) << err;
    EXPECT_EQ(row.wantName, v.name);
    EXPECT_EQ(row.wantCount, v.count);
    EXPECT_EQ(row.wantVerbose, v.verbose);
    EXPECT_EQ(row.wantFile, v.file);
    EXPECT_EQ(row.wantTags, v.tags);
    // A successful parse must print nothing on either stream.
    EXPECT_EQ("", out);
    EXPECT_EQ("", err);
  }
}

TEST(ArgParser, RefusesWithOneLineTheUsageAndStatusTwo)
{
  // Each refusal ends with these same two lines, so the rows only hold the line that differs. The
  // required option is spelled out in the usage, the optional ones are not.
  const std::string usage =
    "Usage: prog [options] FILE --name TEXT\n'prog --help' shows the options.\n";
  struct Row
  {
    std::vector<std::string> args;
    std::string firstLine;
  };
  // The refused value is echoed as typed: " 3" leaves two spaces after the colon and an empty one
  // leaves nothing before the bracket. For an unknown option the part from the equals sign on is
  // dropped.
  const std::vector<Row> rows = {
    {{"-N", "n", "f", "--bogus"}, "prog: unknown option [--bogus]"},
    {{"-N", "n", "f", "--bogus=3"}, "prog: unknown option [--bogus]"},
    {{"-N", "n", "f", "-x"}, "prog: unknown option [-x]"},
    {{"f"}, "prog: missing required option --name"},
    {{"-N", "n"}, "prog: missing argument FILE"},
    {{"-N", "n", "f", "g"}, "prog: unexpected argument [g]"},
    {{"f", "-N"}, "prog: option -N needs a value"},
    {{"-N", "n", "f", "--verbose=yes"}, "prog: option --verbose takes no value"},
    {{"-N", "n", "f", "-c", "11"}, "prog: bad value for -c: 11 (a whole number from 1 to 10)"},
    {{"-N", "n", "f", "-c", "0"}, "prog: bad value for -c: 0 (a whole number from 1 to 10)"},
    {{"-N", "n", "f", "--count=3x"}, "prog: bad value for --count: 3x (a whole number from 1 to 10)"},
    {{"-N", "n", "f", "--count", " 3"}, "prog: bad value for --count:  3 (a whole number from 1 to 10)"},
    {{"-N", "n", "f", "--count="}, "prog: bad value for --count:  (a whole number from 1 to 10)"},
    {{"-N", "n", "f", "--rate", "nan"}, "prog: bad value for --rate: nan (a number from 0.5 to 100)"},
    {{"-N", "n", "f", "--rate", "0.1"}, "prog: bad value for --rate: 0.1 (a number from 0.5 to 100)"},
    {{"-N", "n", "f", "--tag="}, "prog: bad value for --tag: "},
    // A value checked by the program's own rule says why it is refused.
    {{"-N", "n", "f", "--level", "loud"},
     "prog: bad value for --level: loud (one of quiet, normal)"},
    // --version answers only on its own.
    {{"--version", "f"}, "prog: --version takes no other argument"},
    {{"-N", "n", "--version"}, "prog: --version takes no other argument"},
    // The first refusal is the one reported.
    {{"--bogus", "-c", "0", "f"}, "prog: unknown option [--bogus]"},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.firstLine);
    Values v;
    std::string out, err;
    // Status 2 comes with an empty standard output, so a caller reading the program's output
    // through a pipe gets no error text mixed in.
    EXPECT_EQ(2, ParseInto(row.args, v, out, err));
    EXPECT_EQ(row.firstLine + "\n" + usage, err);
    EXPECT_EQ("", out);
  }
}

TEST(ArgParser, HelpAndVersionWinAnywhereBeforeTheEndOfOptions)
{
  // The last two lines would be refused without the help option, for an unknown option and for a
  // count below 1. Asking for help overrides that even though the mistake comes first.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
         {"--help"}, {"-h"}, {"--bogus", "-h"}, {"-c", "0", "--help", "f"}})
  {
    SCOPED_TRACE(args[0]);
    Values v;
    std::string out, err;
    EXPECT_EQ(0, ParseInto(args, v, out, err));
    EXPECT_EQ("", err);
    // Position 0 means that the output starts with the usage, not merely that it contains it.
    EXPECT_EQ(0u, out.find("Usage: prog [options] FILE --name TEXT\nDoes things.\n"))
      << out;
    // These three lines also pin the layout: the descriptions line up in one column, and an option
    // without a short form is indented to where the long names begin.
    EXPECT_NE(std::string::npos, out.find("\n  -N, --name TEXT  a name (required)\n"))
      << out;
    EXPECT_NE(std::string::npos, out.find("\n      --rate HZ    a rate\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\n  FILE             a file\n")) << out;
  }
  Values v;
  std::string out, err;
  // This succeeds without the required name and FILE, because asking for the version does not need
  // them.
  EXPECT_EQ(0, ParseInto({"--version"}, v, out, err));
  EXPECT_EQ(std::string("prog ") + OST_VERSION + "\n", out);
  // After "--", --help is an argument.
  EXPECT_EQ(ArgParser::Run, ParseInto({"-N", "n", "--", "--help"}, v, out, err));
  EXPECT_EQ("--help", v.file);
}

TEST(ArgParser, CommandsGetTheRestOfTheLine)
{
  std::vector<std::string> seen;
  // Each call builds a new parser, so no parse sees the state of an earlier one. The handler keeps
  // a reference to seen, which therefore has to be declared outside and outlive the parsers.
  auto make = [&seen]
  {
    ArgParser p("tool", "");
    p.Command("run", "run it", [&seen](int _argc, char **_argv)
      {
        seen.assign(_argv, _argv + _argc);
        return 5;
      });
    p.Command("stop", "stop it", [](int, char **) { return 6; });
    return p;
  };
  {
    Capture c;
    // The status is the handler's own return value, passed through. "--x" is unknown to the tool
    // but not refused, because what follows the command belongs to the command.
    EXPECT_EQ(5, make().Parse({"tool", "run", "--x", "y"}));
    // The command's name takes the place of argv[0], so a handler can parse its arguments like a
    // program of its own.
    EXPECT_EQ((std::vector<std::string>{"run", "--x", "y"}), seen);
    EXPECT_EQ("", c.err.str());
  }
  const std::string usage =
    "Usage: tool [options] COMMAND\n'tool --help' shows the options.\n";
  // A suggestion appears only when a command is close to what was typed: "rnu" and "stp" get one,
  // "walk" gets just the list. Options before the command are still checked by the tool itself.
  for (const auto &row : std::vector<std::pair<std::vector<std::string>, std::string>>{
         {{"tool"}, "tool: missing command (commands: run, stop)\n"},
         {{"tool", "walk"}, "tool: unknown command [walk] (commands: run, stop)\n"},
         // A slip of the keyboard is answered with the nearest command.
         {{"tool", "rnu"},
          "tool: unknown command [rnu]; did you mean run? (commands: run, stop)\n"},
         {{"tool", "stp"},
          "tool: unknown command [stp]; did you mean stop? (commands: run, stop)\n"},
         {{"tool", "--version", "run"}, "tool: --version takes no other argument\n"},
         {{"tool", "--bogus", "run"}, "tool: unknown option [--bogus]\n"}})
  {
    SCOPED_TRACE(row.second);
    Capture c;
    EXPECT_EQ(2, make().Parse(row.first));
    EXPECT_EQ(row.second + usage, c.err.str());
  }
  Capture c;
  EXPECT_EQ(0, make().Parse({"tool", "--help"}));
  EXPECT_NE(std::string::npos, c.out.str().find("\nCommands:\n  run ")) << c.out.str();
}

TEST(ArgParser, GivesItsManualPageCommandsAndOptions)
{
  // The space in the name matters: the page title and the NAME section join the words with a
  // hyphen, the synopsis keeps them apart, and SEE ALSO points to the first word. Only the first
  // sentence of the description, without its full stop, goes into the NAME line.
  ArgParser p("tool run", "Runs things. Quickly.");
  std::string file;
  unsigned int wait = 0;
  p.Number("-w,--wait", "MS", "how long to wait", &wait, 0, 10);
  p.Positional("FILE", "a file-name", &file);
  p.Epilog("Exit status 0.");
  {
    Capture c;
    // The page is printed with status 0 although FILE is missing, and it takes its name from the
    // constructor, not from the "run" passed here.
    EXPECT_EQ(0, p.Parse({"run", "--help-man"}));
    const std::string man = c.out.str();
    // Hyphens in names and descriptions are expected as \-, which roff sets as a plain minus sign
    // that can be copied into a shell. The title entry stops after the section number, so what
    // follows it is left open.
    for (const char *want : {".TH \"TOOL\\-RUN\" \"1\" ",
           "\n.SH NAME\ntool\\-run \\- Runs things\n",
           "\n.SH SYNOPSIS\n.B tool run\n[options] FILE\n",
           "\n.SH DESCRIPTION\nRuns things. Quickly.\n.PP\nExit status 0.\n",
           "\n.TP\n.I FILE\na file\\-name\n",
           "\n.TP\n\\fB\\-w\\fR, \\fB\\-\\-wait\\fR \\fIMS\\fR\nhow long to wait\n",
           "\n.SH SEE ALSO\n.BR tool (1)\n"})
    {
      EXPECT_NE(std::string::npos, man.find(want)) << want << "\n" << man;
    }
  }
  {
    Capture c;
    EXPECT_EQ(0, p.Parse({"run", "--help-options"}));
    // The whole output is compared, so the list holds one spelling per line, with the placeholder
    // after those that take a value. The --help-man and --help-options switches themselves do not
    // appear in it.
    EXPECT_EQ("-w MS\n--wait MS\n-h\n--help\n--version\n", c.out.str());
  }
  ArgParser parent("tool", "");
  parent.Command("run", "run it", [](int, char **) { return 0; });
  parent.Command("stop", "stop it", [](int, char **) { return 0; });
  Capture c;
  EXPECT_EQ(0, parent.Parse({"tool", "--help-commands"}));
  // Just the names are printed, one per line and without descriptions, in the order they were
  // declared.
  EXPECT_EQ("run\nstop\n", c.out.str());
}
