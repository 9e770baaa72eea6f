// The one command-line parser of the project's programs (ost and its
// verbs, zv_sim). Every program gets the same rules:
//   --help and -h print the help to stdout (status 0), --version prints
//   "<program> <version>" (status 0);
//   --opt=value and --opt value; "--" ends the options;
//   an unknown option, a missing or bad value (with what is allowed), a
//   missing required option or argument, an unexpected argument, an
//   unknown command (with the commands there are): one line on stderr
//   naming it, then the usage line, status 2;
//   --version takes no other argument.
// The same declarations give the manual page and what shell completion
// offers, through three options that --help does not list:
//   --help-man       the manual page (roff) of this program or command;
//   --help-commands  its commands, one a line;
//   --help-options   its options, one a line ("--proto FILE" for one that
//                    takes a value).
// A program declares each option in one line:
//   ArgParser p("zv_sim", "A simulated device ...");
//   p.Number("--motors", "N", "motors, 1..32 (default 12)", &motors, 1, 32);
//   p.Flag("-l,--list", "list the topics", &list);
//   const int status = p.Parse(argc, argv);
//   if (status != ArgParser::Run) return status;
#ifndef OSTRAND_CLI_ARGPARSER_HH_
#define OSTRAND_CLI_ARGPARSER_HH_

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace ostrand
{
  namespace cli
  {
    /// \brief Version text printed by --version (the project's version).
    const char *Version();

    /// \brief Declares the options, arguments and commands of one program
    /// or verb, then parses its command line. Not thread-safe; meant for
    /// main().
    class ArgParser
    {
      /// \brief Parse()'s value when the program should go on.
      public: static constexpr int Run = -1;

      /// \brief Whether an option or argument must be given.
      public: enum class Need { Optional, Required };

      /// \brief _prog is the name in messages and usage ("ost topic echo");
      /// _about is the text under the usage line in --help.
      public: ArgParser(std::string _prog, std::string _about);

      /// \brief A switch without value. _names: "-l,--list", "--json" ...
      public: ArgParser &Flag(const std::string &_names,
        const std::string &_help, bool *_out);

      /// \brief An option with a value. _set stores a value and returns
      /// false when the value is bad ("PROG: bad value for --opt: V", then
      /// " (_allowed)" when _allowed is not empty). It runs once per
      /// occurrence, in command-line order.
      public: ArgParser &Option(const std::string &_names,
        const std::string &_valueName, const std::string &_help,
        std::function<bool(const std::string &)> _set,
        Need _need = Need::Optional, const std::string &_allowed = "");

      /// \brief An option whose check says why it refuses a value: _check
      /// stores the value and returns an empty string, or returns the
      /// reason ("PROG: bad value for --opt: V (reason)").
      public: ArgParser &Checked(const std::string &_names,
        const std::string &_valueName, const std::string &_help,
        std::function<std::string(const std::string &)> _check,
        Need _need = Need::Optional);

      /// \brief An option whose value is any text.
      public: ArgParser &Text(const std::string &_names,
        const std::string &_valueName, const std::string &_help,
        std::string *_out, Need _need = Need::Optional);

      /// \brief An option whose value is a whole decimal number in
      /// [_lo, _hi]; a refusal names the range.
      public: ArgParser &Number(const std::string &_names,
        const std::string &_valueName, const std::string &_help,
        long long *_out, long long _lo, long long _hi,
        Need _need = Need::Optional);
      public: ArgParser &Number(const std::string &_names,
        const std::string &_valueName, const std::string &_help, int *_out,
        int _lo, int _hi, Need _need = Need::Optional);
      public: ArgParser &Number(const std::string &_names,
        const std::string &_valueName, const std::string &_help,
        unsigned int *_out, unsigned int _lo, unsigned int _hi,
        Need _need = Need::Optional);

      /// \brief An option whose value is a finite decimal number in
      /// [_lo, _hi]; a refusal names the range.
      public: ArgParser &Real(const std::string &_names,
        const std::string &_valueName, const std::string &_help,
        double *_out, double _lo, double _hi, Need _need = Need::Optional);

      /// \brief The next positional argument, in declaration order.
      public: ArgParser &Positional(const std::string &_name,
        const std::string &_help, std::string *_out,
        Need _need = Need::Required);

      /// \brief A command (verb): the first argument that is not an option
      /// names one, and _run gets the arguments from it on (_argv[0] is the
      /// command's name) and returns the exit status. A parser has commands
      /// or positional arguments, not both.
      public: ArgParser &Command(const std::string &_name,
        const std::string &_summary,
        std::function<int(int _argc, char **_argv)> _run);

      /// \brief Text printed after the options in --help.
      public: ArgParser &Epilog(const std::string &_text);

      /// \brief Parse _argv[1] .. _argv[_argc - 1] (_argv[0] is the
      /// program's or verb's own name). Returns Run when the program should
      /// go on, 0 after --help or --version, 2 after a refused command line
      /// (message and usage written to stderr). With commands, runs the one
      /// named and returns its status.
      public: int Parse(int _argc, char **_argv);

      /// \brief The same, for arguments held as strings.
      public: int Parse(const std::vector<std::string> &_args);

      /// \brief "Usage: PROG ..." (one line).
      public: std::string UsageLine() const;

      /// \brief The whole help text: usage, about, options, commands.
      public: void Help(std::ostream &_out) const;

      /// \brief The same as a manual page of section 1, in roff: the page
      /// of "ost topic echo" is ost-topic-echo(1), and names its parent
      /// and its commands' pages under SEE ALSO.
      public: void Man(std::ostream &_out) const;

      /// \brief Refuse the command line from the program's own checks:
      /// "PROG: _message" and the usage line on stderr. Returns 2.
      public: int Fail(const std::string &_message) const;

      /// \brief The program's name as given to the constructor.
      public: const std::string &Prog() const { return this->prog; }

      private: struct Opt
      {
        std::vector<std::string> names;
        std::string valueName;
        std::string help;
        bool *flag = nullptr;
        /// Stores the value and returns true, or returns false and sets
        /// its second argument to why (empty: no more to say).
        std::function<bool(const std::string &, std::string &)> set;
        Need need = Need::Optional;
        bool seen = false;
      };

      private: struct Pos
      {
        std::string name;
        std::string help;
        std::string *out;
        Need need;
      };

      private: struct Cmd
      {
        std::string name;
        std::string summary;
        std::function<int(int, char **)> run;
      };

      private: Opt *Find(const std::string &_name);
      private: std::string CommandNames() const;
      private: int UnknownCommand(const std::string &_name) const;
      private: std::string Names(const Opt &_opt) const;

      private: std::string prog;
      private: std::string about;
      private: std::string epilog;
      private: std::vector<Opt> options;
      private: std::vector<Pos> positionals;
      private: std::vector<Cmd> commands;
    };
  }
}
#endif
