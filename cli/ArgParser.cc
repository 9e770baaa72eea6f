/*
 * Turns a command line into values in the caller's variables, and writes its own usage, help and
 * roff manual text. The builder calls store options, positionals and commands in registration
 * order, together with setters that write through the caller's pointers, so those variables must
 * outlive Parse. Parse looks each option up with Find and runs its setter; on meeting a command's
 * name it hands over the rest of the line. It returns Run when the caller should go on, and
 * otherwise an exit code: 0 for answered help or version, 2 through Fail, or the command's own
 * result.
 */
#include "ArgParser.hh"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

#ifndef OST_VERSION
#error "OST_VERSION must name the project's version"
#endif

namespace ostrand
{
  namespace cli
  {
    namespace
    {
      std::vector<std::string> SplitNames(const std::string &_names)
      {
        // Empty pieces are dropped but spaces are not trimmed: "-n,--name" gives "-n" and
        // "--name". The callers rely on at least one name being left, since Help reads front() and
        // UsageLine reads back(); the long name belongs last, as that is the one shown for
        // required options.
        std::vector<std::string> out;
        std::stringstream in(_names);
        std::string name;
        while (std::getline(in, name, ','))
        {
          if (!name.empty())
            out.push_back(name);
        }
        return out;
      }

      /// _text folded at spaces into lines of at most _width characters
      /// (a longer word stays whole); lines after the first start with
      /// _indent spaces. Newlines in _text are kept.
      std::string Wrap(const std::string &_text, size_t _width,
        size_t _indent, size_t _first = 0)
      {
        // _first is the column the cursor already stands at, so a caller that has printed a
        // left-hand cell gets its first line folded at the right place too.
        std::string out;
        size_t column = _first;
        std::stringstream lines(_text);
        std::string line;
        bool firstLine = true;
        while (std::getline(lines, line))
        {
          if (!firstLine)
          {
            out += "\n" + std::string(_indent, ' ');
            column = _indent;
          }
          firstLine = false;
          // Reading by words collapses runs of blanks, so spacing inside a line of _text does not
          // survive, only its newlines do.
          std::stringstream words(line);
          std::string word;
          bool lineStart = true;
          while (words >> word)
          {
            // The 1 is the joining space. With _width 10, "alpha beta gamma" keeps "alpha beta" (5
            // + 1 + 4 = 10) and folds before "gamma" (10 + 1 + 5 = 16). The first word of a line
            // is exempt, so an overlong word can't cause an endless or empty fold.
            if (!lineStart && column + 1 + word.size() > _width)
            {
              out += "\n" + std::string(_indent, ' ');
              column = _indent;
              lineStart = true;
            }
            if (!lineStart)
            {
              out += " ";
              ++column;
            }
            out += word;
            column += word.size();
            lineStart = false;
          }
        }
        return out;
      }

      /// Whole decimal integer, nothing before or after it.
      bool ToInteger(const std::string &_text, long long &_out)
      {
        // strtoll skips leading white space by itself, so " 5" has to be refused here. A sign is
        // still accepted.
        if (_text.empty() || std::isspace(static_cast<unsigned char>(_text[0])))
          return false;
        // strtoll reports overflow only through errno and never clears it, so a value left by an
        // earlier call would otherwise refuse a good number.
        errno = 0;
        char *end = nullptr;
        const long long v = std::strtoll(_text.c_str(), &end, 10);
        // end stops at the first character not used: "12x" leaves 'x' and "abc" leaves 'a', so
        // both are refused. _out is written only on success.
        if (errno != 0 || *end != '\0')
          return false;
        _out = v;
        return true;
      }

      /// The range text of a refused number: "a whole number from 1 to 32".
      std::string RangeText(const char *_kind, const std::string &_lo,
        const std::string &_hi)
      {
        return std::string(_kind) + " from " + _lo + " to " + _hi;
      }

      std::string RealText(double _v)
      {
        // Stream formatting gives the short form, such as "0.5", where std::to_string would give
        // "0.500000".
        std::ostringstream out;
        out << _v;
        return out.str();
      }

      /// Edits (insert, delete, replace one character) from _a to _b.
      size_t EditDistance(const std::string &_a, const std::string &_b)
      {
        // One row of the Levenshtein table is enough: before pass i, row[j] holds the distance
        // from the first i - 1 characters of _a to the first j of _b. It starts as 0, 1, 2, ...
        // because reaching j characters from an empty text takes j inserts.
        std::vector<size_t> row(_b.size() + 1);
        for (size_t j = 0; j <= _b.size(); ++j)
          row[j] = j;
        for (size_t i = 1; i <= _a.size(); ++i)
        {
          // diagonal carries the previous row's value at j - 1, which the write to row[j - 1] has
          // already replaced. For "lst" and "list" the rows end in 4, 3, 2 and then 1: one
          // inserted 'i'.
          size_t diagonal = row[0];
          row[0] = i;
          for (size_t j = 1; j <= _b.size(); ++j)
          {
            // Must be saved before row[j] is overwritten; it becomes the diagonal of the next
            // column.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1,
              diagonal + (_a[i - 1] == _b[j - 1] ? 0 : 1)});
            diagonal = above;
          }
        }
        return row[_b.size()];
      }

      /// roff text: backslashes and hyphens escaped, a leading '.' or '\''
      /// kept from being read as a request.
      std::string Roff(const std::string &_text)
      {
        std::string out;
        for (char c : _text)
        {
          if (c == '\\')
            out += "\\e";
          else if (c == '-')
            out += "\\-";
          else
            out += c;
        }
        // "\&" is roff's zero-width character: it prints nothing but moves the '.' or '\'' away
        // from the start of the line, where it would be a request.
        if (!out.empty() && (out[0] == '.' || out[0] == '\''))
          out = "\\&" + out;
        // A line break in a help text starts a new output line.
        std::string lines;
        // Done after the escaping, so that the dots of the inserted ".br" requests stay live.
        // "a\nb" becomes "a", ".br" and "b" on three lines.
        for (char c : out)
        {
          lines += c;
          if (c == '\n')
            lines += ".br\n";
        }
        return lines;
      }

      /// The head of _text for a manual page's NAME line: up to its first
      /// ". ", ':', ';' or ',' (a short phrase, as whatis shows it).
      std::string Synopsis(const std::string &_text)
      {
        // Newlines become spaces first, so a sentence that ends at a line break is found by the ".
        // " search as well.
        std::string flat = _text;
        std::replace(flat.begin(), flat.end(), '\n', ' ');
        // find returns npos, the largest size_t, when there is no match, so taking the minimum
        // picks the earliest stop that exists. "Lists topics. Then exits." gives "Lists topics".
        size_t end = flat.find(". ");
        for (char stop : {':', ';', ','})
          end = std::min(end, flat.find(stop));
        std::string head = end == std::string::npos ? flat :
          flat.substr(0, end);
        // A single sentence that ends the text has no space after its dot, so the search above
        // misses that dot.
        if (!head.empty() && head.back() == '.')
          head.pop_back();
        return head;
      }
    }

    //////////////////////////////////////////////////
    const char *Version()
    {
      return OST_VERSION;
    }

    //////////////////////////////////////////////////
    ArgParser::ArgParser(std::string _prog, std::string _about)
      : prog(std::move(_prog)), about(std::move(_about))
    {
    }

    //////////////////////////////////////////////////
    ArgParser &ArgParser::Flag(const std::string &_names,
      const std::string &_help, bool *_out)
    {
      // A non-null flag pointer is how Parse and --help-options tell a flag from an option with a
      // value. set stays empty here, so _out must not be null.
      Opt o;
      o.names = SplitNames(_names);
      o.help = _help;
      o.flag = _out;
      this->options.push_back(o);
      return *this;
    }

    //////////////////////////////////////////////////
    ArgParser &ArgParser::Option(const std::string &_names,
      const std::string &_valueName, const std::string &_help,
      std::function<bool(const std::string &)> _set, Need _need,
      const std::string &_allowed)
    {
      Opt o;
      o.names = SplitNames(_names);
      o.valueName = _valueName;
      o.help = _help;
      // The setter owns copies of _set and _allowed, so the arguments may be temporaries. _why is
      // filled in before the test but Parse reads it only after a refusal; when _allowed is empty
      // the message carries no reason.
      o.set = [set = std::move(_set), _allowed](const std::string &_v,
        std::string &_why)
      {
        _why = _allowed;
        return set(_v);
      };
      o.need = _need;
      this->options.push_back(o);
      return *this;
    }

    //////////////////////////////////////////////////
    ArgParser &ArgParser::Checked(const std::string &_names,
      const std::string &_valueName, const std::string &_help,
      std::function<std::string(const std::string &)> _check, Need _need)
    {
      Opt o;
      o.names = SplitNames(_names);
      o.valueName = _valueName;
      o.help = _help;
      // Here the check explains its own refusal: an empty string from _check means the value is
      // accepted, and any other text becomes the reason shown in brackets.
      o.set = [check = std::move(_check)](const std::string &_v,
        std::string &_why)
      {
        _why = check(_v);
        return _why.empty();
      };
      o.need = _need;
      this->options.push_back(o);
      return *this;
    }

    //////////////////////////////////////////////////
    ArgParser &ArgParser::Text(const std::string &_names,
      const std::string &_valueName, const std::string &_help,
      std::string *_out, Need _need)
    {
      // Takes any string, the empty one included, so "--name=" sets *_out to "".
      return this->Option(_names, _valueName, _help,
        [_out](const std::string &_v) { *_out = _v; return true; }, _need);
    }

    //////////////////////////////////////////////////
    ArgParser &ArgParser::Number(const std::string &_names,
      const std::string &_valueName, const std::string &_help,
      long long *_out, long long _lo, long long _hi, Need _need)
    {
      // Both bounds are inclusive, and *_out keeps its earlier value when the text is refused, so
      // a default set by the caller survives.
      return this->Option(_names, _valueName, _help,
        [_out, _lo, _hi](const std::string &_v)
        {
          long long n = 0;
          if (!ToInteger(_v, n) || n < _lo || n > _hi)
            return false;
          *_out = n;
          return true;
        }, _need, RangeText("a whole number", std::to_string(_lo),
          std::to_string(_hi)));
    }

    //////////////////////////////////////////////////
    ArgParser &ArgParser::Number(const std::string &_names,
      const std::string &_valueName, const std::string &_help, int *_out,
      int _lo, int _hi, Need _need)
    {
      return this->Option(_names, _valueName, _help,
        [_out, _lo, _hi](const std::string &_v)
        {
          // Parsed in the wider type and checked against the int bounds before the cast, so a
          // number too large for int is refused rather than cut down.
          long long n = 0;
          if (!ToInteger(_v, n) || n < _lo || n > _hi)
            return false;
          *_out = static_cast<int>(n);
          return true;
        }, _need, RangeText("a whole number", std::to_string(_lo),
          std::to_string(_hi)));
    }

    //////////////////////////////////////////////////
    ArgParser &ArgParser::Number(const std::string &_names,
      const std::string &_valueName, const std::string &_help,
      unsigned int *_out, unsigned int _lo, unsigned int _hi, Need _need)
    {
      return this->Option(_names, _valueName, _help,
        [_out, _lo, _hi](const std::string &_v)
        {
          long long n = 0;
          // The comparison is made in signed long long, so "-1" stays negative and fails the lower
          // bound instead of wrapping round to a huge unsigned value.
          if (!ToInteger(_v, n) || n < static_cast<long long>(_lo) ||
              n > static_cast<long long>(_hi))
            return false;
          *_out = static_cast<unsigned int>(n);
          return true;
        }, _need, RangeText("a whole number", std::to_string(_lo),
          std::to_string(_hi)));
    }

    //////////////////////////////////////////////////
    ArgParser &ArgParser::Real(const std::string &_names,
      const std::string &_valueName, const std::string &_help,
      double *_out, double _lo, double _hi, Need _need)
    {
      return this->Option(_names, _valueName, _help,
        [_out, _lo, _hi](const std::string &_v)
        {
          // As with ToInteger, strtod would skip leading white space silently.
          if (_v.empty() || std::isspace(static_cast<unsigned char>(_v[0])))
            return false;
          errno = 0;
          char *end = nullptr;
          const double d = std::strtod(_v.c_str(), &end);
          // strtod accepts "inf" and "nan" as numbers. The isfinite test is needed for nan above
          // all, since it compares false with both bounds and would pass the range check.
          if (errno != 0 || *end != '\0' || !std::isfinite(d) || d < _lo ||
              d > _hi)
            return false;
          *_out = d;
          return true;
        }, _need, RangeText("a number", RealText(_lo), RealText(_hi)));
    }

    //////////////////////////////////////////////////
    ArgParser &ArgParser::Positional(const std::string &_name,
      const std::string &_help, std::string *_out, Need _need)
    {
      // Registration order is the order in which Parse fills these in, so required ones belong
      // before optional ones.
      this->positionals.push_back({_name, _help, _out, _need});
      return *this;
    }

    //////////////////////////////////////////////////
    ArgParser &ArgParser::Command(const std::string &_name,
      const std::string &_summary,
      std::function<int(int _argc, char **_argv)> _run)
    {
      // Once a parser has a command, Parse treats the first word that isn't an option as a command
      // name and never fills positionals.
      this->commands.push_back({_name, _summary, std::move(_run)});
      return *this;
    }

    //////////////////////////////////////////////////
    ArgParser &ArgParser::Epilog(const std::string &_text)
    {
      this->epilog = _text;
      return *this;
    }

    //////////////////////////////////////////////////
    ArgParser::Opt *ArgParser::Find(const std::string &_name)
    {
      // Names are compared whole, dashes included, and the first registered match wins. The
      // pointer is into the options vector, so it must not be kept across another call that adds
      // an option.
      for (Opt &o : this->options)
      {
        for (const std::string &n : o.names)
        {
          if (n == _name)
            return &o;
        }
      }
      return nullptr;
    }

    //////////////////////////////////////////////////
    std::string ArgParser::Names(const Opt &_opt) const
    {
      std::string out;
      for (const std::string &n : _opt.names)
        out += (out.empty() ? "" : ", ") + n;
      return out;
    }

    //////////////////////////////////////////////////
    std::string ArgParser::UsageLine() const
    {
      // Man cuts "Usage: ", the program name and one space off the front of this line, so that
      // beginning must stay as it is.
      std::string line = "Usage: " + this->prog + " [options]";
      if (!this->commands.empty())
        line += " COMMAND";
      for (const Pos &p : this->positionals)
      {
        line += p.need == Need::Required ? " " + p.name : " [" + p.name + "]";
      }
      for (const Opt &o : this->options)
      {
        if (o.need == Need::Required)
          line += " " + o.names.back() + " " + o.valueName;
      }
      return line;
    }

    //////////////////////////////////////////////////
    void ArgParser::Help(std::ostream &_out) const
    {
      struct Row
      {
        std::string left;
        std::string right;
      };
      std::vector<Row> opts;
      for (const Opt &o : this->options)
      {
        // Rows without a short name line their long names up with the
        // others' long names.
        std::string left = this->Names(o);
        // The four spaces stand for the width of "-n, ". Only the first name is looked at, so a
        // short name has to be registered first to be lined up.
        if (o.names.front().rfind("--", 0) == 0)
          left = "    " + left;
        if (!o.valueName.empty())
          left += " " + o.valueName;
        opts.push_back({left, o.help +
          (o.need == Need::Required ? " (required)" : "")});
      }
      opts.push_back({"-h, --help", "show this help and exit"});
      opts.push_back({"    --version", "show the version and exit"});
      std::vector<Row> args;
      for (const Pos &p : this->positionals)
        args.push_back({p.name, p.help});
      std::vector<Row> cmds;
      for (const Cmd &c : this->commands)
        cmds.push_back({c.name, c.summary});

      // One width is shared by the three tables, so the help text starts in the same column
      // throughout.
      size_t width = 0;
      for (const auto *rows : {&opts, &args, &cmds})
      {
        for (const Row &r : *rows)
          width = std::max(width, r.left.size());
      }
      auto print = [&](const char *_title, const std::vector<Row> &_rows)
      {
        if (_rows.empty())
          return;
        _out << "\n" << _title << ":\n";
        for (const Row &r : _rows)
        {
          // Two spaces before the cell and at least two after it put the text at width + 4, which
          // is therefore both the starting column and the indent. A widest cell of "-n, --name
          // NAME" (15) puts it at column 19.
          _out << "  " << r.left << std::string(width - r.left.size() + 2, ' ')
               << Wrap(r.right, 79, width + 4, width + 4) << "\n";
        }
      };

      _out << this->UsageLine() << "\n";
      if (!this->about.empty())
        _out << Wrap(this->about, 79, 0) << "\n";
      print("Arguments", args);
      print("Options", opts);
      print("Commands", cmds);
      if (!this->commands.empty())
      {
        _out << "'" << this->prog << " COMMAND --help' shows the options of "
             << "one command.\n";
      }
      if (!this->epilog.empty())
        _out << "\n" << Wrap(this->epilog, 79, 0) << "\n";
      _out.flush();
    }

    //////////////////////////////////////////////////
    int ArgParser::Fail(const std::string &_message) const
    {
      // Written to stderr, so that output piped from the program doesn't mix with the message. The
      // returned 2 is meant to be passed on as the exit code.
      std::cerr << this->prog << ": " << _message << "\n"
                << this->UsageLine() << "\n"
                << "'" << this->prog << " --help' shows the options."
                << std::endl;
      return 2;
    }

    //////////////////////////////////////////////////
    int ArgParser::Parse(const std::vector<std::string> &_args)
    {
      // The strings are not copied: the pointers lead into _args and hold only as long as it does.
      // The first element must be the program or command name, because reading starts at index 1.
      std::vector<char *> argv;
      for (const std::string &a : _args)
        argv.push_back(const_cast<char *>(a.c_str()));
      // Keeps the argv convention of a null pointer after the last word; it is not counted in the
      // size passed on.
      argv.push_back(nullptr);
      return this->Parse(static_cast<int>(_args.size()), argv.data());
    }

    //////////////////////////////////////////////////
    std::string ArgParser::CommandNames() const
    {
      std::string names;
      for (const Cmd &c : this->commands)
        names += (names.empty() ? "" : ", ") + c.name;
      return names;
    }

    //////////////////////////////////////////////////
    int ArgParser::UnknownCommand(const std::string &_name) const
    {
      // The nearest command, if it is a typing slip away.
      const Cmd *nearest = nullptr;
      // Starting at 3 with a strict comparison allows at most two edits, and a tie goes to the
      // command registered first.
      size_t best = 3;
      for (const Cmd &c : this->commands)
      {
        const size_t d = EditDistance(_name, c.name);
        // The second test stops very short names from matching everything: any two-letter word is
        // within 2 edits of "ls", but 2 is not below its length. "lst" is 1 edit from "list" and
        // is suggested.
        if (d < best && d < c.name.size())
        {
          best = d;
          nearest = &c;
        }
      }
      return this->Fail("unknown command [" + _name + "]" +
        (nearest ? "; did you mean " + nearest->name + "?" : "") +
        " (commands: " + this->CommandNames() + ")");
    }

    //////////////////////////////////////////////////
    int ArgParser::Parse(int _argc, char **_argv)
    {
      // The first refusal is kept while the rest is read, so that --help
      // anywhere on the line still answers with the help.
      std::string refusal;
      // Later refusals are dropped, so the message names the leftmost problem.
      auto refuse = [&refusal](const std::string &_why)
      {
        if (refusal.empty())
          refusal = _why;
      };
      // --version answers only when it stands alone.
      bool version = false;
      // Counts options and plain words but neither --version nor "--", so that the check after the
      // loop can tell whether --version stood alone.
      int others = 0;
      size_t nextPositional = 0;
      bool optionsEnded = false;
      for (int i = 1; i < _argc; ++i)
      {
        const std::string arg = _argv[i];
        if (!optionsEnded && arg == "--")
        {
          optionsEnded = true;
          continue;
        }
        // A lone "-" is left to be a plain argument. After "--" everything is plain, which is how
        // a positional such as "-5" can be given.
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-')
        {
          std::string name = arg;
          std::string value;
          bool inlineValue = false;
          const size_t eq = arg.find('=');
          // Only long options take "=value", split at the first '=': "--set=a=b" gives the value
          // "a=b". A short "-n=5" is looked up whole.
          if (arg.rfind("--", 0) == 0 && eq != std::string::npos)
          {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
          }
          // Answered at once, ahead of any refusal kept so far. Setters for the options to the
          // left have already run by then.
          if (name == "-h" || name == "--help")
          {
            this->Help(std::cout);
            return 0;
          }
          if (name == "--help-man")
          {
            this->Man(std::cout);
            return 0;
          }
          if (name == "--help-commands")
          {
            for (const Cmd &c : this->commands)
              std::cout << c.name << "\n";
            std::cout.flush();
            return 0;
          }
          if (name == "--help-options")
          {
            for (const Opt &o : this->options)
            {
              for (const std::string &n : o.names)
              {
                // Prints one name per line, followed by the value's name where the option takes
                // one, which makes it easy for a script to read.
                std::cout << n << (o.flag ? "" : " " + o.valueName)
                          << "\n";
              }
            }
            std::cout << "-h\n--help\n--version" << std::endl;
            return 0;
          }
          if (name == "--version")
          {
            version = true;
            continue;
          }
          ++others;
          Opt *o = this->Find(name);
          if (!o)
          {
            refuse("unknown option [" + name + "]");
            continue;
          }
          // Set before the value is checked. That is harmless to the required-option test, since a
          // refused value makes Parse fail before reaching it.
          o->seen = true;
          if (o->flag)
          {
            if (inlineValue)
              refuse("option " + name + " takes no value");
            else
              *o->flag = true;
            continue;
          }
          if (!inlineValue)
          {
            if (i + 1 >= _argc)
            {
              refuse("option " + name + " needs a value");
              continue;
            }
            // The next word is taken whatever it looks like, so "--offset -5" works; the loop
            // index moves past it so that it isn't read again as an option.
            value = _argv[++i];
          }
          std::string why;
          if (!o->set(value, why))
          {
            refuse("bad value for " + name + ": " + value +
              (why.empty() ? "" : " (" + why + ")"));
          }
          continue;
        }
        ++others;
        if (!this->commands.empty())
        {
          // An earlier refusal or --version has to be settled before the command runs, because
          // control doesn't come back to the checks after the loop.
          if (!refusal.empty())
            return this->Fail(refusal);
          if (version)
            return this->Fail("--version takes no other argument");
          for (const Cmd &c : this->commands)
          {
            // The command gets the rest of the line with its own name as argv[0], so it can pass
            // both arguments straight to another parser's Parse, which starts at index 1. Options
            // after the name are the command's, including --help.
            if (c.name == arg)
              return c.run(_argc - i, _argv + i);
          }
          return this->UnknownCommand(arg);
        }
        if (nextPositional < this->positionals.size())
          *this->positionals[nextPositional++].out = arg;
        else
          refuse("unexpected argument [" + arg + "]");
      }
      // The refusal goes first: a misspelt option would otherwise be reported as a missing
      // argument.
      if (!refusal.empty())
        return this->Fail(refusal);
      // Comes before the checks for missing pieces, so --version works alone even when a command
      // or an argument is required.
      if (version)
      {
        if (others > 0)
          return this->Fail("--version takes no other argument");
        // Only the first word of prog is printed, so a subcommand's parser named "tool list" still
        // reports "tool". With no space, find gives npos and substr keeps the whole name.
        std::cout << this->prog.substr(0, this->prog.find(' ')) << " "
                  << Version() << std::endl;
        return 0;
      }
      if (!this->commands.empty())
        return this->Fail("missing command (commands: " +
          this->CommandNames() + ")");
      for (const Opt &o : this->options)
      {
        if (o.need == Need::Required && !o.seen)
          return this->Fail("missing required option " + o.names.back());
      }
      // Words fill positionals from the front, so the ones from nextPositional on are exactly
      // those not given.
      for (size_t p = nextPositional; p < this->positionals.size(); ++p)
      {
        if (this->positionals[p].need == Need::Required)
          return this->Fail("missing argument " + this->positionals[p].name);
      }
      return Run;
    }

    //////////////////////////////////////////////////
    void ArgParser::Man(std::ostream &_out) const
    {
      // Manual pages for subcommands are named with hyphens: "tool list" becomes "tool-list", and
      // "TOOL-LIST" in the title.
      std::string page = this->prog;
      std::replace(page.begin(), page.end(), ' ', '-');
      std::string title = page;
      for (char &c : title)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const std::string program = this->prog.substr(0, this->prog.find(' '));
      // Each piece of caller text goes through Roff on its own while the requests and font escapes
      // are written raw; escaping the joined result would print the markup as text.
      _out << ".TH \"" << Roff(title) << "\" \"1\" \"\" \""
           << Roff(program) << " " << Roff(Version()) << "\" \"User Commands\"\n"
           << ".SH NAME\n" << Roff(page) << " \\- "
           << Roff(Synopsis(this->about)) << "\n"
           << ".SH SYNOPSIS\n.B " << Roff(this->prog) << "\n"
           << Roff(this->UsageLine().substr(
                std::string("Usage: ").size() + this->prog.size() + 1)) << "\n"
           << ".SH DESCRIPTION\n" << Roff(this->about) << "\n";
      if (!this->epilog.empty())
        _out << ".PP\n" << Roff(this->epilog) << "\n";
      if (!this->positionals.empty())
      {
        _out << ".SH ARGUMENTS\n";
        for (const Pos &p : this->positionals)
          _out << ".TP\n.I " << Roff(p.name) << "\n" << Roff(p.help) << "\n";
      }
      _out << ".SH OPTIONS\n";
      for (const Opt &o : this->options)
      {
        std::string names;
        // "\fB" and "\fR" switch to bold and back, and "\fI" below to italic, so the commas
        // between the names stay in the normal font.
        for (const std::string &n : o.names)
          names += (names.empty() ? "" : ", ") + ("\\fB" + Roff(n) + "\\fR");
        if (!o.valueName.empty())
          names += " \\fI" + Roff(o.valueName) + "\\fR";
        _out << ".TP\n" << names << "\n" << Roff(o.help)
             << (o.need == Need::Required ? " (required)" : "") << "\n";
      }
      _out << ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nshow the help and exit\n"
           << ".TP\n\\fB\\-\\-version\\fR\nshow the version and exit\n";
      std::string seeAlso;
      if (!this->commands.empty())
      {
        _out << ".SH COMMANDS\n";
        for (const Cmd &c : this->commands)
        {
          _out << ".TP\n.B " << Roff(c.name) << "\n" << Roff(c.summary)
               << "\n";
          // Each entry but the last needs its comma at the end of the line, hence ",\n" is put
          // before every entry after the first.
          seeAlso += std::string(seeAlso.empty() ? "" : ",\n") + ".BR " +
            Roff(page + "-" + c.name) + " (1)";
        }
      }
      // A space in prog means this is a subcommand. Cutting at the last one gives the direct
      // parent: "tool topic list" refers to "tool-topic", which is listed ahead of this parser's
      // own commands.
      const size_t lastSpace = this->prog.rfind(' ');
      if (lastSpace != std::string::npos)
      {
        std::string parent = this->prog.substr(0, lastSpace);
        std::replace(parent.begin(), parent.end(), ' ', '-');
        seeAlso = ".BR " + Roff(parent) + " (1)" +
          (seeAlso.empty() ? "" : ",\n" + seeAlso);
      }
      if (!seeAlso.empty())
        _out << ".SH SEE ALSO\n" << seeAlso << "\n";
      _out.flush();
    }
  }
}
