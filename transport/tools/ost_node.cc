// ost topic / ost service: look at a live system through a Node.
//   ost topic list | echo | pub | hz | bw
//   ost service list | call
// The flag forms of earlier versions (topic -l, -e TOPIC, -p TOPIC;
// service -l, -r SERVICE) still work: they name the same commands.
// Message types are named as protobuf full names (zarvo.comm.msgs.zvCommand)
// and looked up among the generated types linked into this program, then
// in the .proto files given with --proto; messages are read and written in
// protobuf text format, or printed as JSON with --json.
#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ArgParser.hh"
#include "ost_verbs.hh"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"
#include "ostrand/transport/Responders.hh"
#include "ostrand/transport/StopRequest.hh"
#include "ostrand/transport/TopicUtils.hh"
#include "zvCommand.pb.h"
#include "zvDevice.pb.h"
#include "zvSensor.pb.h"

namespace ostrand
{
  namespace transport
  {
    namespace tools
    {
      namespace
      {
        using cli::ArgParser;
        using google::protobuf::Message;
        using Need = ArgParser::Need;

        /// Guards standard output: the echo and measuring callbacks run on
        /// the reception thread.
        std::mutex outMutex;

        /// Writes the importer's complaints about a .proto file as
        /// "ost: FILE:LINE:COLUMN: message".
        class ProtoErrors : public google::protobuf::compiler::MultiFileErrorCollector
        {
          public: void AddError(const std::string &_file, int _line,
            int _column, const std::string &_message) override
          {
            std::cerr << "ost: " << _file << ":" << (_line + 1) << ":"
                      << (_column + 1) << ": " << _message << std::endl;
          }
        };

        /// The message types a run knows: the generated ones linked into
        /// ost, then those of the --proto files. Lives as long as the
        /// program (its messages refer to its descriptors).
        class Types
        {
          /// \brief Import one .proto file (its imports are looked for
          /// beside it and among the system's include folders). False, with
          /// the importer's lines on stderr, when it does not parse.
          public: bool Import(const std::string &_path)
          {
            if (!this->importer)
            {
              this->tree.MapPath("", "/usr/include");
              this->importer.reset(new google::protobuf::compiler::Importer(
                &this->tree, &this->errors));
            }
            const size_t slash = _path.rfind('/');
            const std::string dir = slash == std::string::npos ? "." :
              _path.substr(0, slash + 1);
            const std::string file = slash == std::string::npos ? _path :
              _path.substr(slash + 1);
            this->tree.MapPath("", dir);
            if (!this->importer->Import(file))
            {
              std::cerr << "ost: cannot import [" << _path << "]" << std::endl;
              return false;
            }
            return true;
          }

          /// \brief A new empty message of the named type, or null (with
          /// "ost: unknown message type [NAME]" on stderr).
          public: std::unique_ptr<Message> New(const std::string &_type)
          {
            // The device's generated types are linked in only if something
            // refers to them; this does.
            zarvo::comm::msgs::zvCommand::descriptor();
            zarvo::comm::msgs::zvDevice::descriptor();
            zarvo::comm::msgs::zvSensor::descriptor();
            const Message *prototype = nullptr;
            const auto *desc = google::protobuf::DescriptorPool::generated_pool()
              ->FindMessageTypeByName(_type);
            if (desc)
            {
              prototype = google::protobuf::MessageFactory::generated_factory()
                ->GetPrototype(desc);
            }
            else if (this->importer)
            {
              desc = this->importer->pool()->FindMessageTypeByName(_type);
              if (desc)
                prototype = this->dynamic.GetPrototype(desc);
            }
            if (!prototype)
            {
              std::cerr << "ost: unknown message type [" << _type << "]"
                        << std::endl;
              return nullptr;
            }
            return std::unique_ptr<Message>(prototype->New());
          }

          private: google::protobuf::compiler::DiskSourceTree tree;
          private: ProtoErrors errors;
          private: std::unique_ptr<google::protobuf::compiler::Importer> importer;
          private: google::protobuf::DynamicMessageFactory dynamic;
        };

        Types &KnownTypes()
        {
          static Types *types = new Types();
          return *types;
        }

        /// The --proto option of the verbs that name types.
        void ProtoOption(ArgParser &_p)
        {
          _p.Option("--proto", "FILE", "also know the message types of this "
            ".proto file (repeatable)",
            [](const std::string &_v) { return KnownTypes().Import(_v); });
        }

        /// Parse protobuf text into a new message of the named type.
        std::unique_ptr<Message> FromText(const std::string &_type,
          const std::string &_text)
        {
          auto msg = KnownTypes().New(_type);
          if (!msg)
            return nullptr;
          if (!google::protobuf::TextFormat::ParseFromString(_text, msg.get()))
          {
            std::cerr << "ost: [" << _text << "] is not a " << _type
                      << " in text format" << std::endl;
            return nullptr;
          }
          return msg;
        }

        std::string ToText(const Message &_msg)
        {
          std::string text;
          google::protobuf::TextFormat::PrintToString(_msg, &text);
          return text;
        }

        /// One line of JSON by protobuf's own printer, field names as in
        /// the .proto file.
        std::string ToJson(const Message &_msg)
        {
          std::string json;
          google::protobuf::util::JsonPrintOptions options;
          options.preserve_proto_field_names = true;
          google::protobuf::util::MessageToJsonString(_msg, &json, options);
          return json;
        }

        /// _text as a JSON string literal.
        std::string JsonString(const std::string &_text)
        {
          std::string out = "\"";
          for (unsigned char c : _text)
          {
            if (c == '"' || c == '\\')
              out += std::string("\\") + static_cast<char>(c);
            else if (c < 0x20)
            {
              char buf[8];
              std::snprintf(buf, sizeof(buf), "\\u%04x", c);
              out += buf;
            }
            else
              out += static_cast<char>(c);
          }
          return out + "\"";
        }

        /// Listen for discovery traffic for _ms (names known elsewhere
        /// arrive with the others' heartbeats).
        void Listen(unsigned int _ms)
        {
          std::this_thread::sleep_for(std::chrono::milliseconds(_ms));
        }

        /// The flag forms of earlier versions: when the first argument is
        /// not a command, the first of these flags found names the command
        /// and the value after it becomes its argument.
        std::vector<std::string> LegacyForm(int _argc, char **_argv,
          const std::vector<std::string> &_commands,
          const std::vector<std::pair<std::string, std::string>> &_flags)
        {
          std::vector<std::string> args(_argv, _argv + _argc);
          if (args.size() < 2 || std::find(_commands.begin(), _commands.end(),
                args[1]) != _commands.end())
            return args;
          for (size_t i = 1; i < args.size(); ++i)
          {
            for (const auto &f : _flags)
            {
              if (args[i] == f.first)
              {
                args.erase(args.begin() + static_cast<long>(i));
                args.insert(args.begin() + 1, f.second);
                return args;
              }
            }
          }
          return args;
        }

        const char *const WaitHelp =
          "how long to listen for discovery first (default 1500)";

        //////////////////////////////////////////////////
        int ListTopics(int _argc, char **_argv)
        {
          unsigned int wait = 1500;
          bool json = false;
          ArgParser p("ost topic list",
            "Lists the topics discovery hears of within --wait ms.");
          p.Number("--wait", "MS", WaitHelp, &wait, 0, 3600000);
          p.Flag("--json", "print one JSON array of names", &json);
          const int parsed = p.Parse(_argc, _argv);
          if (parsed != ArgParser::Run)
            return parsed;

          Node node;
          if (!node.Usable())
            return 1;
          Listen(wait);
          std::vector<std::string> topics;
          node.TopicList(topics);
          std::sort(topics.begin(), topics.end());
          topics.erase(std::unique(topics.begin(), topics.end()),
            topics.end());
          if (json)
          {
            std::string out = "[";
            for (const auto &t : topics)
              out += (out.size() > 1 ? "," : "") + JsonString(t);
            std::cout << out << "]" << std::endl;
            return 0;
          }
          for (const auto &t : topics)
            std::cout << t << std::endl;
          return 0;
        }

        //////////////////////////////////////////////////
        int ListServices(int _argc, char **_argv)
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

          Node node;
          if (!node.Usable())
            return 1;
          Listen(wait);
          // The fully qualified names carry the partition: "@" partition
          // "@" path.
          std::vector<std::string> names;
          NodeShared *shared = NodeShared::Instance();
          shared->ServiceList(names);
          std::sort(names.begin(), names.end());
          names.erase(std::unique(names.begin(), names.end()), names.end());
          std::string out = "[";
          // Each service, then (in text) every process that offers it; a
          // call goes to the one marked "used".
          for (const auto &name : names)
          {
            const auto last = name.rfind('@');
            const std::string partition = (last != std::string::npos &&
              last > 0) ? name.substr(1, last - 1) : "";
            if (json)
            {
              out += (out.size() > 1 ? "," : "") + std::string("{\"name\":") +
                JsonString(StripPartition(name)) + ",\"partition\":" +
                JsonString(partition) + "}";
            }
            else
            {
              std::cout << StripPartition(name) << "\tpartition: ["
                        << partition << "]" << std::endl;
              ProcessAddresses responders;
              shared->ServiceResponders(name, responders);
              const Address_t *used = ChosenResponder(responders);
              for (const auto &process : responders)
              {
                for (const auto &address : process.second)
                {
                  std::cout << "\tresponder: "
                            << ResponderText(process.first, address.addr)
                            << (used == &address ? " (used)" : "")
                            << std::endl;
                }
              }
            }
          }
          if (json)
            std::cout << out << "]" << std::endl;
          return 0;
        }

        //////////////////////////////////////////////////
        int Echo(int _argc, char **_argv)
        {
          std::string topic;
          std::string type;
          long long count = 0;
          bool json = false;
          ArgParser p("ost topic echo",
            "Prints every message of TOPIC: in text format, each followed by "
            "a line \"---\", or as one JSON object per line with --json. "
            "Stops after COUNT messages or on Ctrl-C.");
          p.Positional("TOPIC", "the topic to print", &topic);
          p.Text("-t,--type", "NAME", "message type, a protobuf full name "
            "such as zarvo.comm.msgs.zvSensor", &type, Need::Required);
          p.Number("-n,--count", "COUNT", "stop after COUNT messages (0: "
            "never)", &count, 0, 1LL << 62);
          p.Flag("--json", "print {\"topic\": ..., \"message\": ...} per line",
            &json);
          ProtoOption(p);
          const int parsed = p.Parse(_argc, _argv);
          if (parsed != ArgParser::Run)
            return parsed;
          if (!KnownTypes().New(type))
            return 2;

          CatchStopRequests();
          // Made before the node, so it outlives the subscription.
          long long seen = 0;
          Node node;
          if (!node.Usable())
            return 1;
          const bool ok = node.SubscribeRaw(topic,
            [type, count, json, &seen](const std::string &_topic,
              const std::string &_data)
            {
              auto msg = KnownTypes().New(type);
              std::lock_guard<std::mutex> lock(outMutex);
              if (!msg || !msg->ParseFromString(_data))
              {
                std::cerr << "ost: message on [" << _topic
                          << "] does not parse as " << type << std::endl;
                return;
              }
              if (json)
              {
                std::cout << "{\"topic\":" << JsonString(_topic)
                          << ",\"message\":" << ToJson(*msg) << "}"
                          << std::endl;
              }
              else
              {
                std::cout << "topic: " << _topic << std::endl
                          << ToText(*msg) << "---" << std::endl;
              }
              if (count > 0 && ++seen == count)
                RequestStop();
            });
          if (!ok)
            return 1;
          WaitForStopRequest();
          // Data of a topic that only begins with the echoed one reaches the
          // socket too and is dropped there without a word: say how much
          // (in text form only; JSON output stays one message per line).
          const uint64_t dropped =
            NodeShared::Instance()->DataMessagesDropped();
          if (dropped > 0 && !json)
          {
            std::lock_guard<std::mutex> lock(outMutex);
            std::cout << "dropped: " << dropped
                      << " messages of topics not subscribed" << std::endl;
          }
          return 0;
        }

        //////////////////////////////////////////////////
        int Publish(int _argc, char **_argv)
        {
          std::string topic;
          std::string type;
          std::string text;
          unsigned int wait = 1500;
          ArgParser p("ost topic pub",
            "Publishes one message, given in text format, on TOPIC, after "
            "waiting up to --wait ms until the subscription of every "
            "subscriber that has announced itself has reached this "
            "publisher and no new one has announced itself for 500 ms. "
            "Exits 1 when no subscriber was seen (the message then reaches "
            "nobody outside this process) or when not every announced one "
            "was reached (it says how many were).");
          p.Positional("TOPIC", "the topic to publish on", &topic);
          p.Text("-t,--type", "NAME", "message type, a protobuf full name",
            &type, Need::Required);
          p.Text("-m,--msg", "TEXT", "the message in protobuf text format",
            &text, Need::Required);
          p.Number("--wait", "MS", "longest wait for subscribers (default "
            "1500)", &wait, 0, 3600000);
          ProtoOption(p);
          const int parsed = p.Parse(_argc, _argv);
          if (parsed != ArgParser::Run)
            return parsed;
          auto msg = FromText(type, text);
          if (!msg)
            return 2;

          Node node;
          if (!node.Usable() || !node.Advertise(topic))
            return 1;

          // A remote subscriber hears of the topic through discovery, then
          // announces itself (a control message) and subscribes (a
          // subscription its socket sends to ours; our XPUB socket reports
          // it). Either may arrive first, and a message published before
          // the subscription has arrived is dropped for that subscriber.
          // The subscribers already running all hear the advertisement at
          // once but answer one by one: the first arrivals alone make the
          // counts equal. So wait, up to --wait ms, until every announced
          // subscriber's subscription has arrived and no new subscriber has
          // been heard of for a while.
          std::string fqn;
          FullyQualifiedName(node.Partition(), node.NameSpace(), topic, fqn);
          NodeShared *shared = NodeShared::Instance();
          using Clock = std::chrono::steady_clock;
          const auto settle = std::chrono::milliseconds(500);
          const auto deadline = Clock::now() + std::chrono::milliseconds(wait);
          size_t announced = 0;
          size_t reached = 0;
          auto changed = Clock::now();
          while (true)
          {
            const size_t wasAnnounced = announced;
            const size_t wasReached = reached;
            shared->SubscriptionProgress(fqn, announced, reached);
            const auto now = Clock::now();
            if (announced != wasAnnounced || reached != wasReached)
              changed = now;
            if ((announced > 0 && reached >= announced &&
                 now - changed >= settle) || now >= deadline)
              break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          if (!node.Publish(topic, *msg))
            return 1;
          if (announced == 0 || reached == 0)
          {
            std::cout << "published to [" << topic << "] (no remote "
                      << "subscriber)" << std::endl;
            return 1;
          }
          std::cout << "published to [" << topic << "]";
          if (reached < announced)
          {
            std::cout << " (" << reached << " of " << announced
                      << " subscribers reached)";
          }
          std::cout << std::endl;
          // The publisher socket does not linger: let the frames leave.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return reached < announced ? 1 : 0;
        }

        /// Arrival times and sizes of the last messages of one topic, for
        /// hz and bw.
        class Window
        {
          public: using Clock = std::chrono::steady_clock;

          public: explicit Window(size_t _size) : size(_size) {}

          /// \brief Record one message (reception thread).
          public: void Add(size_t _bytes)
          {
            std::lock_guard<std::mutex> lock(this->mutex);
            this->samples.push_back({Clock::now(), _bytes});
            if (this->samples.size() > this->size)
              this->samples.pop_front();
            ++this->arrived;
          }

          /// \brief A copy of the window and whether something arrived
          /// since the last call.
          public: std::deque<std::pair<Clock::time_point, size_t>> Take(
            bool &_fresh)
          {
            std::lock_guard<std::mutex> lock(this->mutex);
            _fresh = this->arrived != this->reported;
            this->reported = this->arrived;
            return this->samples;
          }

          private: const size_t size;
          /// \brief Guards samples, arrived and reported.
          private: std::mutex mutex;
          private: std::deque<std::pair<Clock::time_point, size_t>> samples;
          private: unsigned long long arrived = 0;
          private: unsigned long long reported = 0;
        };

        /// ost topic hz and bw: subscribe on raw bytes, print one report a
        /// second over the last --window messages.
        int Measure(int _argc, char **_argv, bool _bandwidth)
        {
          std::string topic;
          unsigned int window = 100;
          long long reports = 0;
          ArgParser p(_bandwidth ? "ost topic bw" : "ost topic hz",
            _bandwidth ?
              "Prints, once a second, the bandwidth of TOPIC over its last "
              "--window messages: bytes per second, and the mean, smallest "
              "and largest message size." :
              "Prints, once a second, the rate of TOPIC over its last "
              "--window messages: messages per second, and the smallest, "
              "largest and standard deviation of the gaps between them.");
          p.Positional("TOPIC", "the topic to measure", &topic);
          p.Number("-w,--window", "N", "messages to measure over (default "
            "100)", &window, 2, 1000000);
          p.Number("-n,--count", "COUNT", "stop after COUNT reports (0: "
            "never)", &reports, 0, 1LL << 62);
          const int parsed = p.Parse(_argc, _argv);
          if (parsed != ArgParser::Run)
            return parsed;

          CatchStopRequests();
          // Made before the node, so it outlives the subscription: the
          // reception thread may deliver until the node is gone.
          Window samples(window);
          Node node;
          if (!node.Usable())
            return 1;
          if (!node.SubscribeRaw(topic,
                [&samples](const std::string &, const std::string &_data)
                { samples.Add(_data.size()); }))
            return 1;
          for (long long printed = 0; reports == 0 || printed < reports;
               ++printed)
          {
            if (WaitForStopRequest(1.0))
              break;
            bool fresh = false;
            const auto s = samples.Take(fresh);
            std::lock_guard<std::mutex> lock(outMutex);
            if (!fresh || s.size() < 2)
            {
              std::cout << "no new messages" << std::endl;
              continue;
            }
            const double span = std::chrono::duration<double>(
              s.back().first - s.front().first).count();
            char line[256];
            if (_bandwidth)
            {
              size_t total = 0;
              size_t smallest = s.front().second;
              size_t largest = 0;
              for (const auto &e : s)
              {
                total += e.second;
                smallest = std::min(smallest, e.second);
                largest = std::max(largest, e.second);
              }
              // The first message opens the span; the others filled it.
              const double rate = span > 0 ?
                static_cast<double>(total - s.front().second) / span : 0;
              std::snprintf(line, sizeof(line),
                "bandwidth: %.1f B/s  mean %.1f B  min %zu B  max %zu B  "
                "window %zu", rate, static_cast<double>(total) /
                static_cast<double>(s.size()), smallest, largest, s.size());
            }
            else
            {
              double smallest = 1e300, largest = 0, sum = 0, squares = 0;
              for (size_t i = 1; i < s.size(); ++i)
              {
                const double gap = std::chrono::duration<double>(
                  s[i].first - s[i - 1].first).count();
                smallest = std::min(smallest, gap);
                largest = std::max(largest, gap);
                sum += gap;
                squares += gap * gap;
              }
              const double n = static_cast<double>(s.size() - 1);
              const double mean = sum / n;
              const double dev = std::sqrt(std::max(0.0,
                squares / n - mean * mean));
              std::snprintf(line, sizeof(line),
                "rate: %.3f Hz  min %.6f s  max %.6f s  std dev %.6f s  "
                "window %zu", mean > 0 ? 1.0 / mean : 0.0, smallest, largest,
                dev, s.size());
            }
            std::cout << line << std::endl;
          }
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
          ArgParser p("ost service call",
            "Calls SERVICE once and prints the reply in text format, then "
            "\"result: true\" or \"result: false\". Exits 0 when the result "
            "is true, 1 otherwise.");
          p.Positional("SERVICE", "the service to call", &service);
          p.Text("--req-type", "NAME", "request type, a protobuf full name",
            &reqType, Need::Required);
          p.Text("--rep-type", "NAME", "reply type, a protobuf full name",
            &repType, Need::Required);
          p.Text("--req", "TEXT", "the request in protobuf text format",
            &reqText, Need::Required);
          p.Number("--timeout", "MS", "how long to wait for the reply "
            "(default 1000)", &timeout, 0, 3600000);
          ProtoOption(p);
          const int parsed = p.Parse(_argc, _argv);
          if (parsed != ArgParser::Run)
            return parsed;
          auto req = FromText(reqType, reqText);
          auto rep = KnownTypes().New(repType);
          if (!req || !rep)
            return 2;
          std::string reqData;
          req->SerializeToString(&reqData);

          Node node;
          if (!node.Usable())
            return 1;
          std::string fqn;
          if (!FullyQualifiedName(node.Partition(), node.NameSpace(),
                service, fqn))
          {
            std::cerr << "ost: [" << service << "] is not a valid "
                      << "service name" << std::endl;
            return 2;
          }
          std::string repData;
          bool result = false;
          if (!node.RequestRaw(service, reqData, timeout, repData, result))
          {
            std::cout << "no reply from [" << service << "] within "
                      << timeout << " ms" << std::endl;
            return 1;
          }
          if (result && !rep->ParseFromString(repData))
          {
            std::cerr << "ost: the reply does not parse as " << repType
                      << std::endl;
            return 1;
          }
          if (result)
            std::cout << ToText(*rep);
          std::cout << "result: " << (result ? "true" : "false") << std::endl;
          return result ? 0 : 1;
        }
      }

      //////////////////////////////////////////////////
      int TopicMain(int _argc, char **_argv)
      {
        ArgParser p("ost topic", "Lists, prints, publishes and measures "
          "topics.");
        p.Command("list", "list the topics discovery hears of", ListTopics);
        p.Command("echo", "print the messages of a topic", Echo);
        p.Command("pub", "publish one message", Publish);
        p.Command("hz", "print the rate of a topic once a second",
          [](int _n, char **_a) { return Measure(_n, _a, false); });
        p.Command("bw", "print the bandwidth of a topic once a second",
          [](int _n, char **_a) { return Measure(_n, _a, true); });
        p.Epilog("Earlier forms, still accepted: -l (list), -e TOPIC (echo), "
          "-p TOPIC (pub).");
        return p.Parse(LegacyForm(_argc, _argv,
          {"list", "echo", "pub", "hz", "bw"}, {{"-l", "list"},
          {"--list", "list"}, {"-e", "echo"}, {"--echo", "echo"},
          {"-p", "pub"}, {"--pub", "pub"}}));
      }

      //////////////////////////////////////////////////
      int ServiceMain(int _argc, char **_argv)
      {
        ArgParser p("ost service", "Lists and calls services.");
        p.Command("list", "list the services discovery hears of",
          ListServices);
        p.Command("call", "call a service once", Call);
        p.Epilog("Earlier forms, still accepted: -l (list), -r SERVICE "
          "(call).");
        return p.Parse(LegacyForm(_argc, _argv, {"list", "call"},
          {{"-l", "list"}, {"--list", "list"}, {"-r", "call"},
          {"--req-service", "call"}}));
      }
    }
  }
}
