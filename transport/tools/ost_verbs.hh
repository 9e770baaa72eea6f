// The verbs of the ost tool. Each verb lives in a source of its own and is
// listed once in ost.cc.
#ifndef OSTRAND_TRANSPORT_TOOLS_OST_VERBS_HH_
#define OSTRAND_TRANSPORT_TOOLS_OST_VERBS_HH_

namespace ostrand
{
  namespace transport
  {
    namespace tools
    {
      /// \brief A verb's entry point: _argc and _argv hold the arguments
      /// from the verb's name on (_argv[0] is the verb itself). Returns the
      /// process exit status (2 for a refused command line).
      using VerbMain = int (*)(int _argc, char **_argv);

      /// \brief ost discovery: run a discovery service, advertise what it is
      /// told and print every callback as one line (ost_discovery.cc).
      int DiscoveryMain(int _argc, char **_argv);

      /// \brief ost topic and ost service: list, echo, publish, measure and
      /// call through a Node (ost_node.cc).
      int TopicMain(int _argc, char **_argv);
      int ServiceMain(int _argc, char **_argv);

      /// \brief ost doctor: listen to discovery, report what blocks it and
      /// give a verdict (ost_doctor.cc).
      int DoctorMain(int _argc, char **_argv);

      /// \brief ost relay: carry discovery between clients that name this
      /// host in OST_RELAY and the multicast group of its networks
      /// (ost_relay.cc).
      int RelayMain(int _argc, char **_argv);

      /// \brief ost record and ost play: topics to an MCAP file and back
      /// (ost_record.cc).
      int RecordMain(int _argc, char **_argv);
      int PlayMain(int _argc, char **_argv);

      /// \brief ost key: make the key file of secure mode (ost_key.cc).
      int KeyMain(int _argc, char **_argv);
    }
  }
}
#endif
