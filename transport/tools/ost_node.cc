// ost topic / ost service: look at a live system through a Node. Message
// types are named as protobuf full names (zarvo.comm.msgs.zvCommand) and
// looked up among the generated types linked into this program; messages
// are read and written in protobuf text format.
#include <signal.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ost_verbs.hh"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"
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
        using google::protobuf::Message;

        struct Options
        {
          bool list = false;
          std::string echo;
          std::string publish;
          std::string request;
          std::string type;
          std::string msg;
          std::string reqType;
          std::string repType;
          std::string req;
          unsigned int timeout = 1000;
          /// How long to listen for discovery before listing or publishing.
          unsigned int wait = 1500;
          /// Messages to echo before leaving; 0 runs until a signal.
          long count = 0;
        };

        /// Guards standard output: the echo callback runs on the reception
        /// thread.
        std::mutex outMutex;

        /// The generated types of the device are linked in only if
        /// something refers to them; this does.
        void LinkDeviceTypes()
        {
          zarvo::comm::msgs::zvCommand::descriptor();
          zarvo::comm::msgs::zvDevice::descriptor();
          zarvo::comm::msgs::zvSensor::descriptor();
        }

        /// A new empty message of the named type, or null (with a line on
        /// stderr) if no linked type has that name.
        std::unique_ptr<Message> NewMessage(const std::string &_type)
        {
          LinkDeviceTypes();
          const auto *desc = google::protobuf::DescriptorPool::generated_pool()
            ->FindMessageTypeByName(_type);
          if (!desc)
          {
            std::cerr << "ost: unknown message type [" << _type << "]"
                      << std::endl;
            return nullptr;
          }
          const Message *prototype =
            google::protobuf::MessageFactory::generated_factory()
              ->GetPrototype(desc);
          return std::unique_ptr<Message>(prototype ? prototype->New() :
            nullptr);
        }

        /// Parse protobuf text into a new message of the named type.
        std::unique_ptr<Message> FromText(const std::string &_type,
          const std::string &_text)
        {
          auto msg = NewMessage(_type);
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

        /// Take the value after option _i; false if there is none.
        bool Value(int _argc, char **_argv, int &_i, std::string &_out)
        {
          if (_i + 1 >= _argc)
          {
            std::cerr << "ost: " << _argv[_i] << " needs a value" << std::endl;
            return false;
          }
          _out = _argv[++_i];
          return true;
        }

        bool Number(const std::string &_text, unsigned long &_out)
        {
          if (_text.empty() ||
              !std::all_of(_text.begin(), _text.end(), ::isdigit))
          {
            std::cerr << "ost: [" << _text << "] is not a number" << std::endl;
            return false;
          }
          _out = std::strtoul(_text.c_str(), nullptr, 10);
          return true;
        }

        /// Parse the options shared by both verbs; false on a bad one.
        bool Parse(int _argc, char **_argv, Options &_o)
        {
          for (int i = 1; i < _argc; ++i)
          {
            const std::string arg = _argv[i];
            std::string v;
            unsigned long n = 0;
            if (arg == "-l" || arg == "--list")
              _o.list = true;
            else if (arg == "-e" || arg == "--echo")
            {
              if (!Value(_argc, _argv, i, _o.echo)) return false;
            }
            else if (arg == "-p" || arg == "--pub")
            {
              if (!Value(_argc, _argv, i, _o.publish)) return false;
            }
            else if (arg == "-r" || arg == "--req-service")
            {
              if (!Value(_argc, _argv, i, _o.request)) return false;
            }
            else if (arg == "--type" || arg == "-t")
            {
              if (!Value(_argc, _argv, i, _o.type)) return false;
            }
            else if (arg == "--msg" || arg == "-m")
            {
              if (!Value(_argc, _argv, i, _o.msg)) return false;
            }
            else if (arg == "--req-type")
            {
              if (!Value(_argc, _argv, i, _o.reqType)) return false;
            }
            else if (arg == "--rep-type")
            {
              if (!Value(_argc, _argv, i, _o.repType)) return false;
            }
            else if (arg == "--req")
            {
              if (!Value(_argc, _argv, i, _o.req)) return false;
            }
            else if (arg == "--timeout" || arg == "--wait" || arg == "-n")
            {
              if (!Value(_argc, _argv, i, v) || !Number(v, n)) return false;
              if (arg == "--timeout")
                _o.timeout = static_cast<unsigned int>(n);
              else if (arg == "--wait")
                _o.wait = static_cast<unsigned int>(n);
              else
                _o.count = static_cast<long>(n);
            }
            else
            {
              std::cerr << "ost: unknown option [" << arg << "]" << std::endl;
              return false;
            }
          }
          return true;
        }

        /// Listen for discovery traffic for _ms (names known elsewhere
        /// arrive with the others' heartbeats).
        void Listen(unsigned int _ms)
        {
          std::this_thread::sleep_for(std::chrono::milliseconds(_ms));
        }

        /// Block the stop signals in every thread made from here on, so that
        /// WaitForStop receives them.
        sigset_t StopSignals()
        {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGINT);
          sigaddset(&set, SIGTERM);
          pthread_sigmask(SIG_BLOCK, &set, nullptr);
          return set;
        }

        void WaitForStop(const sigset_t &_set)
        {
          int sig = 0;
          sigwait(&_set, &sig);
        }

        int ListTopics(const Options &_o)
        {
          Node node;
          if (!node.Usable())
            return 1;
          Listen(_o.wait);
          std::vector<std::string> topics;
          node.TopicList(topics);
          std::sort(topics.begin(), topics.end());
          topics.erase(std::unique(topics.begin(), topics.end()),
            topics.end());
          for (const auto &t : topics)
            std::cout << t << std::endl;
          return 0;
        }

        int ListServices(const Options &_o)
        {
          Node node;
          if (!node.Usable())
            return 1;
          Listen(_o.wait);
          // The fully qualified names carry the partition: "@" partition
          // "@" path.
          std::vector<std::string> names;
          NodeShared::Instance()->ServiceList(names);
          std::sort(names.begin(), names.end());
          names.erase(std::unique(names.begin(), names.end()), names.end());
          for (const auto &name : names)
          {
            const auto last = name.rfind('@');
            const std::string partition = (last != std::string::npos &&
              last > 0) ? name.substr(1, last - 1) : "";
            std::cout << StripPartition(name) << "\tpartition: ["
                      << partition << "]" << std::endl;
          }
          return 0;
        }

        int Echo(const Options &_o)
        {
          if (_o.type.empty())
          {
            std::cerr << "ost: topic -e needs --type NAME" << std::endl;
            return 2;
          }
          if (!NewMessage(_o.type))
            return 2;
          const sigset_t stop = StopSignals();
          Node node;
          if (!node.Usable())
            return 1;
          const std::string type = _o.type;
          long seen = 0;
          const long count = _o.count;
          const bool ok = node.SubscribeRaw(_o.echo,
            [type, count, &seen](const std::string &_topic,
              const std::string &_data)
            {
              auto msg = NewMessage(type);
              std::lock_guard<std::mutex> lock(outMutex);
              if (!msg || !msg->ParseFromString(_data))
              {
                std::cerr << "ost: message on [" << _topic
                          << "] does not parse as " << type << std::endl;
                return;
              }
              std::cout << "topic: " << _topic << std::endl
                        << ToText(*msg) << "---" << std::endl;
              if (count > 0 && ++seen == count)
                kill(getpid(), SIGTERM);
            });
          if (!ok)
            return 1;
          WaitForStop(stop);
          return 0;
        }

        int Publish(const Options &_o)
        {
          if (_o.type.empty())
          {
            std::cerr << "ost: topic -p needs --type NAME" << std::endl;
            return 2;
          }
          auto msg = FromText(_o.type, _o.msg);
          if (!msg)
            return 2;
          Node node;
          if (!node.Usable() || !node.Advertise(_o.publish))
            return 1;

          // Remote subscribers register after they hear of the topic; give
          // them up to --wait ms, then publish whatever the case.
          std::string fqn;
          FullyQualifiedName(node.Partition(), node.NameSpace(), _o.publish,
            fqn);
          NodeShared *shared = NodeShared::Instance();
          const auto deadline = std::chrono::steady_clock::now() +
            std::chrono::milliseconds(_o.wait);
          bool subscribed = false;
          while (!subscribed && std::chrono::steady_clock::now() < deadline)
          {
            subscribed = shared->HasRemoteSubscriber(fqn);
            if (!subscribed)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          if (!node.Publish(_o.publish, *msg))
            return 1;
          std::cout << "published to [" << _o.publish << "]"
                    << (subscribed ? "" : " (no remote subscriber)")
                    << std::endl;
          // The publisher socket does not linger: let the frames leave.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return 0;
        }

        int Call(const Options &_o)
        {
          if (_o.reqType.empty() || _o.repType.empty())
          {
            std::cerr << "ost: service -r needs --req-type and --rep-type"
                      << std::endl;
            return 2;
          }
          auto req = FromText(_o.reqType, _o.req);
          auto rep = NewMessage(_o.repType);
          if (!req || !rep)
            return 2;
          std::string reqData;
          req->SerializeToString(&reqData);

          Node node;
          if (!node.Usable())
            return 1;
          std::string fqn;
          if (!FullyQualifiedName(node.Partition(), node.NameSpace(),
                _o.request, fqn))
          {
            std::cerr << "ost: [" << _o.request << "] is not a valid "
                      << "service name" << std::endl;
            return 2;
          }
          std::string repData;
          bool result = false;
          if (!node.RequestRaw(_o.request, reqData, _o.timeout, repData,
                result))
          {
            std::cout << "no reply from [" << _o.request << "] within "
                      << _o.timeout << " ms" << std::endl;
            return 1;
          }
          if (result && !rep->ParseFromString(repData))
          {
            std::cerr << "ost: the reply does not parse as " << _o.repType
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
        Options o;
        if (!Parse(_argc, _argv, o))
          return 2;
        if (o.list)
          return ListTopics(o);
        if (!o.echo.empty())
          return Echo(o);
        if (!o.publish.empty())
          return Publish(o);
        TopicUsage(std::cerr);
        return 2;
      }

      //////////////////////////////////////////////////
      void TopicUsage(std::ostream &_out)
      {
        _out << "Usage: ost topic -l [--wait MS]" << std::endl
             << "       ost topic -e TOPIC --type NAME [-n COUNT]" << std::endl
             << "       ost topic -p TOPIC --type NAME --msg TEXT "
             << "[--wait MS]" << std::endl
             << "  -l          list the topics discovery hears of within "
             << "--wait ms (1500)" << std::endl
             << "  -e TOPIC    print every message of TOPIC as NAME in text "
             << "format; stop after COUNT or on Ctrl-C" << std::endl
             << "  -p TOPIC    publish one message given in text format, "
             << "after waiting up to --wait ms for a subscriber" << std::endl
             << "  NAME is a protobuf full name, e.g. "
             << "zarvo.comm.msgs.zvSensor" << std::endl;
      }

      //////////////////////////////////////////////////
      int ServiceMain(int _argc, char **_argv)
      {
        Options o;
        if (!Parse(_argc, _argv, o))
          return 2;
        if (o.list)
          return ListServices(o);
        if (!o.request.empty())
          return Call(o);
        ServiceUsage(std::cerr);
        return 2;
      }

      //////////////////////////////////////////////////
      void ServiceUsage(std::ostream &_out)
      {
        _out << "Usage: ost service -l [--wait MS]" << std::endl
             << "       ost service -r SERVICE --req-type NAME --rep-type "
             << "NAME --req TEXT [--timeout MS]" << std::endl
             << "  -l          list the services discovery hears of within "
             << "--wait ms (1500), with their partition" << std::endl
             << "  -r SERVICE  call SERVICE once (time-out 1000 ms) and print "
             << "the reply in text format and the result" << std::endl
             << "  NAME is a protobuf full name, e.g. "
             << "zarvo.comm.msgs.zvCommand" << std::endl;
      }
    }
  }
}
