// ost: the transport's command-line tool. The first argument names a verb;
// the rest belongs to that verb. Every verb parses its arguments with the
// one parser (cli/ArgParser.hh).
#include <string>
#include <vector>

#include "ArgParser.hh"
#include "ost_verbs.hh"

int main(int _argc, char **_argv)
{
  using namespace ostrand::transport::tools;
  ostrand::cli::ArgParser ost("ost",
    "Looks at and takes part in a live system on the transport.");
  // Add a verb: one line here, its function declared in ost_verbs.hh.
  ost.Command("discovery", "run a discovery service and print what it reports",
    DiscoveryMain);
  ost.Command("topic", "list, echo, publish topics; their rate and bandwidth",
    TopicMain);
  ost.Command("service", "list or call services", ServiceMain);
  ost.Command("doctor", "say why devices or processes are not seen",
    DoctorMain);
  ost.Command("record", "write topics to an MCAP file; --info: what a file holds",
    RecordMain);
  ost.Command("play", "publish a recording again with its timing", PlayMain);
  // "ost help VERB" is "ost VERB --help".
  ost.Command("help", "show the options of one verb: ost help VERB",
    [&ost](int _n, char **_args)
    {
      std::vector<std::string> args{"ost"};
      if (_n > 1)
        args.push_back(_args[1]);
      args.push_back("--help");
      return ost.Parse(args);
    });
  return ost.Parse(_argc, _argv);
}
