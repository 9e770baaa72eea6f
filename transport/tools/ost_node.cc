/*
 * Gives the node verbs their common start: RunSubVerbs picks the sub-verb, NameProblem vets a name
 * without a node, Started explains a node that is not usable, and Listen blocks the caller while
 * discovery runs. Failures are returned as text or written to standard error, so the caller
 * chooses the exit status.
 */
#include "ost_node.hh"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "TransportHelp.hh"
#include "ostrand/transport/NetUtils.hh"
#include "ostrand/transport/SecureMode.hh"
#include "ostrand/transport/TopicUtils.hh"

namespace ostrand
{
  namespace transport
  {
    namespace tools
    {
      std::mutex outMutex;

      const char *const WaitHelp =
        "how long to listen for discovery first (default 1500)";

      //////////////////////////////////////////////////
      int RunSubVerbs(cli::ArgParser &_p, int _argc, char **_argv,
        const std::vector<SubVerb> &_verbs,
        const std::vector<std::pair<std::string, std::string>> &_legacy)
      {
        for (const SubVerb &v : _verbs)
          _p.Command(v.name, v.summary, v.run);
        std::vector<std::string> args(_argv, _argv + _argc);
        // A sub-verb in first place wins: the old flags are then not looked for, and the same
        // spelling later on stays an ordinary option.
        const bool named = args.size() >= 2 && std::any_of(_verbs.begin(),
          _verbs.end(), [&args](const SubVerb &_v) { return args[1] == _v.name; });
        if (!named)
        {
          for (size_t i = 1; i < args.size(); ++i)
          {
            // The arguments are scanned in order, so the earliest legacy flag on the line decides,
            // whatever its place in the table.
            const auto f = std::find_if(_legacy.begin(), _legacy.end(),
              [&](const std::pair<std::string, std::string> &_l)
              { return _l.first == args[i]; });
            if (f != _legacy.end())
            {
              // With the pair {"-e", "echo"}, "topic -e /a" becomes "topic echo /a", and "topic /a
              // -e" becomes the same. Since i is at least 1, args[0] survives the erase and
              // begin() + 1 stays a valid place to insert.
              args.erase(args.begin() + static_cast<long>(i));
              args.insert(args.begin() + 1, f->second);
              break;
            }
          }
        }
        return _p.Parse(args);
      }

      //////////////////////////////////////////////////
      std::string NameProblem(const std::string &_name)
      {
        if (!TopicIsValid(_name))
        {
          return "[" + _name + "] is not a valid name (it is not empty nor "
            "\"/\", and has no blank, '~', '@' or \"//\")";
        }
        // Null when the variable is unset, so it is tested before each use; unset counts as the
        // empty partition.
        const char *partition = std::getenv("OST_PARTITION");
        std::string fqn;
        if (partition && !NameIsValid(partition))
          return "OST_PARTITION [" + std::string(partition) + "] is not valid";
        if (!FullyQualifiedName(partition ? partition : "", "", _name, fqn))
        {
          return "[" + _name + "] is too long: with its partition a name "
            "holds at most " + std::to_string(MaxFullyQualifiedNameLength) +
            " bytes";
        }
        return "";
      }

      //////////////////////////////////////////////////
      bool Started(const Node &_node)
      {
        if (_node.Usable())
          return true;
        // A key refused is the reason, not the address.
        const std::string keyError = ProcessSecureMode().error;
        // An empty error means the key is not the cause, and the address line below is printed
        // instead.
        if (!keyError.empty())
        {
          std::cerr << "ost: the transport did not start: " << keyError
                    << std::endl;
          return false;
        }
        std::cerr << cli::NoTransportLine("ost", std::getenv("OST_IP"),
          determineIP(), HostIPv4Addresses()) << std::endl;
        return false;
      }

      //////////////////////////////////////////////////
      void Listen(unsigned int _ms)
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(_ms));
      }
    }
  }
}
