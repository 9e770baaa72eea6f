// The verbs of the ost tool. Each verb lives in a source of its own and is
// listed once in the table of ost.cc.
#ifndef OSTRAND_TRANSPORT_TOOLS_OST_VERBS_HH_
#define OSTRAND_TRANSPORT_TOOLS_OST_VERBS_HH_

#include <iosfwd>

namespace ostrand
{
  namespace transport
  {
    namespace tools
    {
      /// \brief A verb's entry point: _argc and _argv hold the arguments
      /// after the verb's name (_argv[0] is the verb itself). Returns the
      /// process exit status.
      using VerbMain = int (*)(int _argc, char **_argv);

      /// \brief Writes a verb's usage lines to _out.
      using VerbUsage = void (*)(std::ostream &_out);

      /// \brief ost discovery: run a discovery service, advertise what it is
      /// told and print every callback as one line (ost_discovery.cc).
      int DiscoveryMain(int _argc, char **_argv);
      void DiscoveryUsage(std::ostream &_out);

      /// \brief ost topic and ost service: list, echo, publish and call
      /// through a Node (ost_node.cc).
      int TopicMain(int _argc, char **_argv);
      void TopicUsage(std::ostream &_out);
      int ServiceMain(int _argc, char **_argv);
      void ServiceUsage(std::ostream &_out);
    }
  }
}
#endif
