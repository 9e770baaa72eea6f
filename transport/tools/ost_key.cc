// ost key: make the key file of secure mode.
#include <iostream>
#include <string>

#include "ArgParser.hh"
#include "ost_node.hh"
#include "ost_verbs.hh"
#include "ostrand/transport/SecureMode.hh"

namespace ostrand
{
  namespace transport
  {
    namespace tools
    {
      namespace
      {
        using cli::ArgParser;

        //////////////////////////////////////////////////
        int New(int _argc, char **_argv)
        {
          // Parse fills this through the pointer given to Positional, so it holds a path only once
          // Parse has returned ArgParser::Run.
          std::string file;
          ArgParser p("ost key new",
            "Writes a new secret of 32 random bytes to FILE, readable and "
            "writable by its owner only. FILE must not exist: a key in use "
            "is never overwritten.");
          p.Positional("FILE", "the key file to create", &file);
          p.Epilog("Give the file (by a private channel) to every machine "
            "and user that may take part, and set OST_KEY=FILE for every "
            "program (zv_sim --key FILE). Processes without it neither hear "
            "nor reach those with it.");
          // Any result but ArgParser::Run is already the exit status, so it goes straight back and
          // no file is written.
          const int parsed = p.Parse(_argc, _argv);
          if (parsed != ArgParser::Run)
            return parsed;
          // Failure comes back as text, not as an exception or a code: an empty string means the
          // key was written, anything else is printed and ends the verb with 1.
          const std::string error = WriteNewKeyFile(file);
          if (!error.empty())
          {
            std::cerr << "ost key new: " << error << std::endl;
            return 1;
          }
          // Only the path is printed, never the secret, since this output may land in a terminal
          // log.
          std::cout << "wrote a new key to " << file
                    << "; use it with OST_KEY=" << file << std::endl;
          return 0;
        }
      }

      //////////////////////////////////////////////////
      int KeyMain(int _argc, char **_argv)
      {
        // The legacy list passed below is empty, so RunSubVerbs hands the arguments to the parser
        // unchanged.
        ArgParser p("ost key", "Makes the key file of secure mode.");
        // Add a sub-verb: one line here.
        return RunSubVerbs(p, _argc, _argv, {
            {"new", "write a new key file", New},
          }, {});
      }
    }
  }
}
