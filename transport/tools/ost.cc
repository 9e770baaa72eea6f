// ost: the transport's command-line tool. The first argument names a verb;
// the rest belongs to that verb.
#include <cstring>
#include <iostream>

#include "ost_verbs.hh"

namespace
{
  using namespace ostrand::transport::tools;

  struct Verb
  {
    /// Name typed on the command line.
    const char *name;
    /// One line shown in the general usage.
    const char *summary;
    VerbMain run;
    VerbUsage usage;
  };

  // Add a verb: one line here, its functions declared in ost_verbs.hh.
  const Verb verbs[] = {
    {"discovery", "run a discovery service and print what it reports",
      DiscoveryMain, DiscoveryUsage},
    {"topic", "list, echo or publish topics", TopicMain, TopicUsage},
    {"service", "list or call services", ServiceMain, ServiceUsage},
  };

  void Usage(std::ostream &_out)
  {
    _out << "Usage: ost VERB [OPTIONS]" << std::endl;
    _out << "Verbs:" << std::endl;
    for (const Verb &v : verbs)
      _out << "  " << v.name << "\t" << v.summary << std::endl;
    _out << "'ost help VERB' shows the options of one verb." << std::endl;
  }

  const Verb *Find(const char *_name)
  {
    for (const Verb &v : verbs)
    {
      if (std::strcmp(v.name, _name) == 0)
        return &v;
    }
    return nullptr;
  }
}

int main(int argc, char **argv)
{
  if (argc < 2)
  {
    Usage(std::cerr);
    return 2;
  }
  const char *name = argv[1];
  if (std::strcmp(name, "help") == 0 || std::strcmp(name, "--help") == 0 ||
      std::strcmp(name, "-h") == 0)
  {
    const Verb *v = argc > 2 ? Find(argv[2]) : nullptr;
    if (v)
      v->usage(std::cout);
    else
      Usage(std::cout);
    return 0;
  }
  const Verb *v = Find(name);
  if (!v)
  {
    std::cerr << "ost: unknown verb [" << name << "]" << std::endl;
    Usage(std::cerr);
    return 2;
  }
  return v->run(argc - 1, argv + 1);
}
