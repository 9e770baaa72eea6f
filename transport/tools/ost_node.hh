// What the verbs on a Node (ost topic ..., ost service ...) share:
// starting the node with one clear line when the transport does not start,
// checking a name before anything starts, waiting for discovery, the flag
// forms of earlier versions, and the lock of their output.
#ifndef OSTRAND_TRANSPORT_TOOLS_OST_NODE_HH_
#define OSTRAND_TRANSPORT_TOOLS_OST_NODE_HH_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ArgParser.hh"
#include "ostrand/transport/Node.hh"

namespace ostrand
{
  namespace transport
  {
    namespace tools
    {
      /// \brief Guards the results stream: the echo and measuring callbacks
      /// run on the reception thread.
      extern std::mutex outMutex;

      /// \brief The --wait option's help of the verbs that listen first.
      extern const char *const WaitHelp;

      /// \brief One sub-verb: its name, its summary and what runs it.
      struct SubVerb
      {
        const char *name;
        const char *summary;
        int (*run)(int _argc, char **_argv);
      };

      /// \brief Run the sub-verb that _argv names: one table gives the
      /// commands, and the flag forms of earlier versions (_legacy: flag,
      /// sub-verb), which name a sub-verb when the first argument is not
      /// one (the value after the flag becomes its argument).
      int RunSubVerbs(cli::ArgParser &_p, int _argc, char **_argv,
        const std::vector<SubVerb> &_verbs,
        const std::vector<std::pair<std::string, std::string>> &_legacy);

      /// \brief Empty when _name is a valid topic or service name for a node
      /// of this process (OST_PARTITION included), else why not. Checked
      /// before the transport starts, so that a bad name is a usage error.
      std::string NameProblem(const std::string &_name);

      /// \brief True when _node's transport started; otherwise writes the
      /// line of cli::NoTransportLine (naming OST_IP and ost doctor) to
      /// standard error and returns false.
      bool Started(const Node &_node);

      /// \brief Listen for discovery traffic for _ms (names known elsewhere
      /// arrive with the others' heartbeats).
      void Listen(unsigned int _ms);
    }
  }
}
#endif
