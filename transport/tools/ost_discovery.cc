// ost discovery: runs one discovery service with a fresh process UUID,
// advertises the topics and services given on the command line and prints
// every callback as one line, so that people and tests can watch discovery.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ArgParser.hh"
#include "TransportHelp.hh"
#include "ost_verbs.hh"
#include "ostrand/transport/NetUtils.hh"
#include "ostrand/transport/Discovery.hh"
#include "ostrand/transport/StopRequest.hh"
#include "ostrand/transport/TransportTypes.hh"
#include "ostrand/transport/Uuid.hh"

namespace ostrand
{
  namespace transport
  {
    namespace tools
    {
      namespace
      {
        /// One --advertise or --advertise-srv argument.
        struct Item
        {
          std::string name;
          Scope scope = Scope::All;
        };

        struct Options
        {
          std::vector<Item> topics;
          std::vector<Item> services;
          std::vector<std::string> discover;
          std::vector<std::string> discoverSrv;
          bool hasHeartbeat = false;
          unsigned int heartbeat = 0;
          bool hasSilence = false;
          unsigned int silence = 0;
          bool hasActivity = false;
          unsigned int activity = 0;
          /// Milliseconds to run; 0 runs until a stop request.
          unsigned int forMs = 0;
          bool printState = false;
        };

        /// Guards standard output: callbacks run on several threads, and
        /// each line must come out whole.
        std::mutex outMutex;

        /// An empty field prints as "-", so every line has the same number
        /// of blank-separated words.
        std::string Field(const std::string &_s)
        {
          return _s.empty() ? std::string("-") : _s;
        }

        void PrintLine(const char *_what, const std::string &_topic,
          const std::string &_addr, const std::string &_ctrl,
          const std::string &_pUuid, const std::string &_nUuid,
          const Scope &_scope)
        {
          std::lock_guard<std::mutex> lock(outMutex);
          std::cout << _what << " " << Field(_topic) << " " << Field(_addr)
                    << " " << Field(_ctrl) << " " << Field(_pUuid) << " "
                    << Field(_nUuid) << " " << ScopeName(_scope)
                    << std::endl;
        }

        DiscoveryCallback Printer(const char *_what)
        {
          return [_what](const std::string &_topic, const std::string &_addr,
            const std::string &_ctrl, const std::string &_pUuid,
            const std::string &_nUuid, const Scope &_scope)
          {
            PrintLine(_what, _topic, _addr, _ctrl, _pUuid, _nUuid, _scope);
          };
        }

        /// Print every remote endpoint of one family already in the
        /// tables, as "known" or "srv-known".
        void PrintKnown(const Discovery &_d, const std::string &_ownUuid,
          bool _isSrv)
        {
          std::vector<std::string> names;
          if (_isSrv)
            _d.ServiceList(names);
          else
            _d.TopicList(names);
          for (const std::string &name : names)
          {
            ProcessAddresses addrs;
            if (!(_isSrv ? _d.ServiceAddresses(name, addrs) :
                  _d.TopicAddresses(name, addrs)))
              continue;
            for (const auto &proc : addrs)
            {
              if (proc.first == _ownUuid)
                continue;
              for (const Address_t &a : proc.second)
              {
                PrintLine(_isSrv ? "srv-known" : "known", name, a.addr,
                  a.ctrl, proc.first, a.nUuid, a.scope);
              }
            }
          }
        }

        bool ParseScope(const std::string &_text, Scope &_scope)
        {
          std::string lower;
          for (char c : _text)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (lower == "process")
            _scope = Scope::Process;
          else if (lower == "host")
            _scope = Scope::Host;
          else if (lower == "all")
            _scope = Scope::All;
          else
            return false;
          return true;
        }

        /// NAME or NAME:SCOPE. A suffix after the last ':' that is not a
        /// scope name stays part of the name.
        bool ParseItem(const std::string &_text, Item &_item)
        {
          _item.name = _text;
          _item.scope = Scope::All;
          const size_t colon = _text.rfind(':');
          if (colon != std::string::npos)
          {
            Scope scope;
            if (ParseScope(_text.substr(colon + 1), scope))
            {
              _item.name = _text.substr(0, colon);
              _item.scope = scope;
            }
          }
          return !_item.name.empty();
        }

        /// Milliseconds: a whole number in [0, 2^32 - 1], digits only.
        bool ParseMs(const std::string &_text, unsigned int &_ms)
        {
          if (_text.empty() || _text.size() > 10 ||
              _text.find_first_not_of("0123456789") != std::string::npos)
            return false;
          const unsigned long long v = std::stoull(_text);
          if (v > 0xffffffffULL)
            return false;
          _ms = static_cast<unsigned int>(v);
          return true;
        }

        const char *const ItemRule = "a name, or NAME:SCOPE with SCOPE one "
          "of process, host, all";
        const char *const MsRule =
          "a whole number of milliseconds from 0 to 4294967295";

        /// Parse the command line into _opt: ArgParser::Run to go on,
        /// else the exit status. One line per option.
        int Parse(int _argc, char **_argv, Options &_opt)
        {
          using ostrand::cli::ArgParser;
          ArgParser p("ost discovery",
            "Runs a discovery service with a fresh process UUID, advertises\n"
            "the given names (SCOPE is process, host or all; all by default)\n"
            "with synthetic endpoints, asks for the --discover names, and\n"
            "prints one line per event until SIGINT, SIGTERM or --for ends it:\n"
            "  advertised|advertised-srv TOPIC ADDR CTRL PUUID NUUID SCOPE\n"
            "  known|srv-known TOPIC ADDR CTRL PUUID NUUID SCOPE\n"
            "      (endpoints heard before the callbacks were installed)\n"
            "  ready PUUID NUUID HOST\n"
            "  connection|disconnection|srv-connection|srv-disconnection\n"
            "      TOPIC ADDR CTRL PUUID NUUID SCOPE\n"
            "  stopped PUUID\n"
            "An empty field prints as '-'.");
          auto item = [](std::vector<Item> &_into)
          {
            return [&_into](const std::string &_v)
            {
              Item it;
              if (!ParseItem(_v, it))
                return false;
              _into.push_back(it);
              return true;
            };
          };
          auto name = [](std::vector<std::string> &_into)
          {
            return [&_into](const std::string &_v)
            {
              if (_v.empty())
                return false;
              _into.push_back(_v);
              return true;
            };
          };
          auto ms = [](bool &_has, unsigned int &_into)
          {
            return [&_has, &_into](const std::string &_v)
            {
              return _has = ParseMs(_v, _into);
            };
          };
          p.Option("--advertise", "TOPIC[:SCOPE]", "advertise a topic "
            "(repeatable)", item(_opt.topics), ArgParser::Need::Optional, ItemRule);
          p.Option("--advertise-srv", "SERVICE[:SCOPE]", "advertise a service "
            "(repeatable)", item(_opt.services), ArgParser::Need::Optional, ItemRule);
          p.Option("--discover", "NAME", "ask for a topic (repeatable)",
            name(_opt.discover), ArgParser::Need::Optional, "a name");
          p.Option("--discover-srv", "NAME", "ask for a service (repeatable)",
            name(_opt.discoverSrv), ArgParser::Need::Optional, "a name");
          p.Option("--heartbeat", "MS", "heartbeat interval",
            ms(_opt.hasHeartbeat, _opt.heartbeat), ArgParser::Need::Optional,
            MsRule);
          p.Option("--silence", "MS", "silence interval",
            ms(_opt.hasSilence, _opt.silence), ArgParser::Need::Optional,
            MsRule);
          p.Option("--activity", "MS", "activity check interval",
            ms(_opt.hasActivity, _opt.activity), ArgParser::Need::Optional,
            MsRule);
          // Milliseconds, as every duration of ost; from 100, so that a
          // count of seconds written for an earlier version is refused
          // rather than read as milliseconds.
          p.Number("--for", "MS", "stop after MS ms, 100..86400000 (default: "
            "run until Ctrl-C)", &_opt.forMs, 100u, 86400000u);
          p.Flag("--print-state", "print the service's state just before it "
            "stops", &_opt.printState);
          return p.Parse(_argc, _argv);
        }
      }

      //////////////////////////////////////////////////
      int DiscoveryMain(int _argc, char **_argv)
      {
        Options opt;
        const int rc = Parse(_argc, _argv, opt);
        if (rc != ostrand::cli::ArgParser::Run)
          return rc;

        // Taken before the service starts its threads, so only the wait
        // below receives Ctrl-C and termination.
        CatchStopRequests();

        const std::string pUuid = Uuid().Text();
        const std::string nUuid = Uuid().Text();
        std::unique_ptr<Discovery> discovery(new Discovery(pUuid));
        const std::string host = discovery->HostAddress();
        // A service on an address this host does not have sends and hears
        // nothing: say so, as every program does when its transport cannot
        // start.
        const std::vector<std::string> own = HostIPv4Addresses();
        if (std::find(own.begin(), own.end(), host) == own.end())
        {
          // Its own complaints first (it says goodbye as it goes), ours as
          // the last word.
          discovery.reset();
          std::cerr << cli::NoTransportLine("ost", std::getenv("OST_IP"),
            host, own) << std::endl;
          return 1;
        }

        if (opt.hasHeartbeat)
          discovery->SetHeartbeatInterval(opt.heartbeat);
        if (opt.hasSilence)
          discovery->SetSilenceInterval(opt.silence);
        if (opt.hasActivity)
          discovery->SetActivityInterval(opt.activity);

        discovery->SetConnectionCallback(Printer("connection"));
        discovery->SetDisconnectionCallback(Printer("disconnection"));
        discovery->SetSrvConnectionCallback(Printer("srv-connection"));
        discovery->SetSrvDisconnectionCallback(Printer("srv-disconnection"));

        // Datagrams handled before the callbacks were in place only filled
        // the tables; report those endpoints once, as "known".
        PrintKnown(*discovery, pUuid, false);
        PrintKnown(*discovery, pUuid, true);

        // Synthetic endpoints: nothing listens on them; they only have to
        // differ from each other.
        int port = 10000;
        for (const Item &t : opt.topics)
        {
          const std::string addr = "tcp://" + host + ":" + std::to_string(port);
          const std::string ctrl =
            "tcp://" + host + ":" + std::to_string(port + 1);
          port += 2;
          discovery->Advertise(TopicKind, t.name, addr, ctrl, nUuid, t.scope);
          PrintLine("advertised", t.name, addr, ctrl, pUuid, nUuid, t.scope);
        }
        for (const Item &s : opt.services)
        {
          const std::string addr = "tcp://" + host + ":" + std::to_string(port);
          const std::string ctrl = Uuid().Text();
          port += 2;
          discovery->Advertise(ServiceKind, s.name, addr, ctrl, nUuid, s.scope);
          PrintLine("advertised-srv", s.name, addr, ctrl, pUuid, nUuid,
            s.scope);
        }

        {
          std::lock_guard<std::mutex> lock(outMutex);
          std::cout << "ready " << pUuid << " " << nUuid << " " << host
                    << std::endl;
        }

        for (const std::string &name : opt.discover)
          discovery->Discover(name, false);
        for (const std::string &name : opt.discoverSrv)
          discovery->Discover(name, true);

        WaitForStopRequest(opt.forMs > 0 ? opt.forMs / 1000.0 : -1);

        if (opt.printState)
        {
          std::lock_guard<std::mutex> lock(outMutex);
          discovery->PrintState();
        }
        discovery.reset();
        {
          std::lock_guard<std::mutex> lock(outMutex);
          std::cout << "stopped " << pUuid << std::endl;
        }
        return 0;
      }
    }
  }
}
