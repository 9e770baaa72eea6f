// ost: the transport's command-line tool. The first argument names a verb;
// the rest belongs to that verb. Every verb parses its arguments with the
// one parser (cli/ArgParser.hh), which also gives each verb's manual page
// and what shell completion offers: a verb added here is in both.
#include <string>
#include <vector>

#include "ArgParser.hh"
#include "ost_verbs.hh"

int main(int _argc, char **_argv)
{
  using namespace ostrand::transport::tools;
  ostrand::cli::ArgParser ost("ost",
    "Looks at and takes part in a live system on the transport.");
  ost.Epilog("Environment: OST_PARTITION, OST_IP, OST_RELAY, OST_VERBOSE, OST_KEY. "
    "Exit status "
    "0 on success, 1 when the verb failed, 2 on a usage error.");
  // Add a verb: one line here, its function declared in ost_verbs.hh.
  ost.Command("discovery", "run a discovery service and print what it reports",
    DiscoveryMain);
  ost.Command("topic", "list, echo, publish, describe topics; their rate and "
    "bandwidth", TopicMain);
  ost.Command("service", "list or call services", ServiceMain);
  ost.Command("doctor", "say why devices or processes are not seen",
    DoctorMain);
  ost.Command("relay", "relay discovery for hosts that multicast does not "
    "reach", RelayMain);
  ost.Command("record", "write topics to an MCAP file; --info: what a file holds",
    RecordMain);
  ost.Command("play", "publish a recording again with its timing", PlayMain);
  ost.Command("key", "make the key file of secure mode (OST_KEY)", KeyMain);
  // "ost help topic echo" is "ost topic echo --help".
  ost.Command("help", "show the options of one verb: ost help VERB [SUBVERB]",
    [&ost](int _n, char **_args)
    {
      std::string verb;
      std::string sub;
      ostrand::cli::ArgParser help("ost help",
        "Shows the help of a verb, or of one of its sub-verbs.");
      help.Positional("VERB", "the verb (topic, service ...)", &verb,
        ostrand::cli::ArgParser::Need::Optional);
      help.Positional("SUBVERB", "one of its sub-verbs (echo, call ...)",
        &sub, ostrand::cli::ArgParser::Need::Optional);
      const int parsed = help.Parse(_n, _args);
      if (parsed != ostrand::cli::ArgParser::Run)
        return parsed;
      std::vector<std::string> args{"ost"};
      for (const std::string *word : {&verb, &sub})
      {
        if (!word->empty())
          args.push_back(*word);
      }
      args.push_back("--help");
      return ost.Parse(args);
    });
  return ost.Parse(_argc, _argv);
}
