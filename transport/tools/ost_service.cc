// ost service: list and call, through a Node. Requests are written in
// protobuf text format (ost_types.hh); call repeats at --rate and sums up
// the times and failures (ost_repeat.hh).
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "ArgParser.hh"
#include "Json.hh"
#include "ost_node.hh"
#include "ost_output.hh"
#include "ost_repeat.hh"
#include "ost_types.hh"
#include "ost_verbs.hh"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"
#include "ostrand/transport/Responders.hh"
#include "ostrand/transport/StopRequest.hh"
#include "ostrand/transport/TopicUtils.hh"

namespace ostrand
{
  namespace transport
  {
    namespace tools
    {
      namespace
      {
        using cli::ArgParser;
        using cli::JsonString;
        using Need = ArgParser::Need;

        //////////////////////////////////////////////////
        int List(int _argc, char **_argv)
        {
          unsigned int wait = 1500;
          bool json = false;
          ArgParser p("ost service list",
            "Lists the services discovery hears of within --wait ms, with "
            "their partition.");
          p.Number("--wait", "MS", WaitHelp, &wait, 0, 3600000);
          p.Flag("--json", "print one JSON array of {name, partition}", &json);
          const int parsed = p.Parse(_argc, _argv);
          if (parsed != ArgParser::Run)
            return parsed;
          if (json)
            ResultsOnly();

          Node node;
          if (!Started(node))
            return 1;
          // The names are read only once this wait is over, so a service not heard of by then is
          // absent from the list. A short --wait trades completeness for speed.
          Listen(wait);
          // The fully qualified names carry the partition: "@" partition
          // "@" path.
          std::vector<std::string> names;
          NodeShared *shared = NodeShared::Instance();
          shared->ServiceList(names);
          std::sort(names.begin(), names.end());
          // unique() drops only neighbours that are equal, so it relies on the sort above, which
          // also keeps the output order the same from run to run.
          names.erase(std::unique(names.begin(), names.end()), names.end());
          std::string out = "[";
          // Each service, then (in text) every process that offers it; a
          // call goes to the one marked "used".
          for (const auto &name : names)
          {
            // For "@lab@/echo" the last "@" is at 4, and substr(1, 3) gives "lab". For "@@/echo"
            // it is at 1 and the partition is empty. The test for last > 0 keeps last - 1 from
            // wrapping round when the only "@" comes first.
            const auto last = name.rfind('@');
            const std::string partition = (last != std::string::npos &&
              last > 0) ? name.substr(1, last - 1) : "";
            if (json)
            {
              // out starts as "[", so a size above 1 means an entry is already there and a comma
              // is due.
              out += (out.size() > 1 ? "," : "") + std::string("{\"name\":") +
                JsonString(StripPartition(name)) + ",\"partition\":" +
                JsonString(partition) + "}";
              continue;
            }
            Results() << StripPartition(name) << "\tpartition: ["
                      << partition << "]" << std::endl;
            ProcessAddresses responders;
            shared->ServiceResponders(name, responders);
            // The match below compares the addresses of objects, not their values. Both loops must
            // therefore go by reference, and responders must stay unchanged while used is in hand;
            // a copied entry would never be marked.
            const Address_t *used = ChosenResponder(responders);
            for (const auto &process : responders)
            {
              for (const auto &address : process.second)
              {
                Results() << "\tresponder: "
                          << ResponderText(process.first, address.addr)
                          << (used == &address ? " (used)" : "")
                          << std::endl;
              }
            }
          }
          // The closing bracket is added even when no service was found, so the output is then
          // "[]", still a valid array.
          if (json)
            Results() << out << "]" << std::endl;
          return 0;
        }

        //////////////////////////////////////////////////
        int Call(int _argc, char **_argv)
        {
          std::string service;
          std::string reqType;
          std::string repType;
          std::string reqText;
          unsigned int timeout = 1000;
          Repeat repeat;
          ArgParser p("ost service call",
            "Calls SERVICE and prints the reply in text format, then "
            "\"result: true\" or \"result: false\"; once, or --count times "
            "at --rate, followed by a summary of the calls' outcomes and "
            "times. Exits 0 when every call had the result true, 1 "
            "otherwise.");
          p.Positional("SERVICE", "the service to call", &service);
          p.Text("--req-type", "NAME", "request type, a protobuf full name",
            &reqType, Need::Required);
          p.Text("--rep-type", "NAME", "reply type, a protobuf full name",
            &repType, Need::Required);
          p.Text("--req", "TEXT", "the request in protobuf text format",
            &reqText, Need::Required);
          p.Number("--timeout", "MS", "how long to wait for each reply "
            "(default 1000)", &timeout, 0, 3600000);
          repeat.Options(p, "call");
          ProtoOption(p);
          const int parsed = p.Parse(_argc, _argv);
          if (parsed != ArgParser::Run)
            return parsed;
          // The name, the request text and both types are checked before a node starts, so a
          // mistyped command line ends in Fail() and not as a failed call.
          std::string why = NameProblem(service);
          if (!why.empty())
            return p.Fail(why);
          auto req = FromText(reqType, reqText, why);
          if (!req)
            return p.Fail(why);
          // Made once and reused for every reply. An unknown reply type thus shows up before any
          // request has gone out.
          auto rep = NewMessage(repType, why);
          if (!rep)
            return p.Fail(why);
          // Serialized once, outside the loop: every repetition sends the same bytes, and the work
          // stays out of the measured time.
          std::string reqData;
          req->SerializeToString(&reqData);

          // Has to come before repeat.Run(), whose waits between calls end early on a stop request
          // only if these are being caught.
          CatchStopRequests();
          Node node;
          if (!Started(node))
            return 1;
          CallStats stats;
          // Every path through the callback calls stats.Add() once and returns true. A failed call
          // is therefore counted but does not end the repetition; only the count or a stop request
          // does.
          repeat.Run([&](long long)
            {
              using Clock = std::chrono::steady_clock;
              std::string repData;
              bool result = false;
              const auto start = Clock::now();
              const bool replied = node.RequestRaw(service, reqData, timeout,
                repData, result);
              // Taken right after the request returns, so parsing and printing are left out. The
              // time spent on a call without a reply goes into the summary as well and can raise
              // its mean and max.
              const double ms = std::chrono::duration<double, std::milli>(
                Clock::now() - start).count();
              // Two different failures: replied is false when no answer came, while result is the
              // service's own verdict in an answer that did come.
              if (!replied)
              {
                Results() << "no reply from [" << service << "] within "
                          << timeout << " ms" << std::endl;
                stats.Add(ms, "no reply");
                return true;
              }
              rep->Clear();
              // Partial, then checked: protobuf's own parse would also write
              // a log line of its own for a missing required field.
              if (result && (!rep->ParsePartialFromString(repData) ||
                  !rep->IsInitialized()))
              {
                // The service said true, but its bytes do not fit --rep-type or lack a required
                // field. No "result:" line is printed for such a call, and it is counted under a
                // kind of its own.
                std::cerr << "ost: the reply does not parse as " << repType
                          << std::endl;
                stats.Add(ms, "bad reply");
                return true;
              }
              // With result false the reply data is neither parsed nor printed; only the result
              // line below appears.
              if (result)
                Results() << ToText(*rep);
              Results() << "result: " << (result ? "true" : "false")
                        << std::endl;
              // Add() takes the empty string as success; any other text becomes a kind of failure
              // in the summary.
              stats.Add(ms, result ? "" : "result false");
              return true;
            });
          // Times() is 1 for a plain call and for --count 1, which need no summary. It is 0 with
          // --rate alone, so that run prints one after Ctrl-C.
          if (repeat.Times() != 1)
            Results() << stats.Summary() << std::endl;
          // One failure among many is enough for status 1: nine good calls out of ten still exit
          // with 1.
          return stats.AllOk() ? 0 : 1;
        }
      }

      //////////////////////////////////////////////////
      int ServiceMain(int _argc, char **_argv)
      {
        ArgParser p("ost service", "Lists and calls services.");
        // The earlier flags are mapped in the second table below to names in the first, so "-r"
        // ends up in Call(). Renaming a sub-verb means changing its aliases too.
        p.Epilog("Earlier forms, still accepted: -l (list), -r SERVICE "
          "(call).");
        // Add a sub-verb: one line here.
        return RunSubVerbs(p, _argc, _argv, {
            {"list", "list the services discovery hears of", List},
            {"call", "call a service, once or at a rate", Call},
          }, {{"-l", "list"}, {"--list", "list"}, {"-r", "call"},
              {"--req-service", "call"}});
      }
    }
  }
}
