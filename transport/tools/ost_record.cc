// ost record / ost play: topics to an MCAP file and back.
//   ost record -o FILE [--topic TOPIC]... [--type [TOPIC=]NAME]...
//   ost record --info FILE
//   ost play FILE [--rate FACTOR]
// A recorded message keeps its bytes as they came and the wall-clock time
// they arrived (log time; the transport does not carry when a message was
// published, so its publish time is the same). The wire does not carry a
// topic's message type either: each topic's type is taken from --type, and
// a topic without one is written without a schema (its bytes alone).
#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ArgParser.hh"
#include "Mcap.hh"
#include "ProtoSchema.hh"
#include "ost_verbs.hh"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"
#include "ostrand/transport/StopRequest.hh"
#include "ostrand/transport/TopicUtils.hh"
#include "zvCommand.pb.h"
#include "zvDevice.pb.h"
#include "zvRecord.pb.h"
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
        using Clock = std::chrono::steady_clock;

        /// \brief How long before a message's time ost play stops sleeping
        /// and waits actively.
        const std::chrono::microseconds kSpin(200);

        /// \brief Writes the importer's complaints about a .proto file.
        class ImportErrors : public google::protobuf::compiler::MultiFileErrorCollector
        {
          public: void AddError(const std::string &_file, int _line,
            int _column, const std::string &_message) override
          {
            std::cerr << "ost: " << _file << ":" << (_line + 1) << ":"
                      << (_column + 1) << ": " << _message << std::endl;
          }
        };

        /// \brief The message types a recording can name: those linked into
        /// ost, then those of --proto files.
        class RecordTypes
        {
          public: bool Import(const std::string &_path)
          {
            if (!this->importer)
            {
              this->tree.MapPath("", "/usr/include");
              this->importer.reset(new google::protobuf::compiler::Importer(
                &this->tree, &this->errors));
            }
            const size_t slash = _path.rfind('/');
            this->tree.MapPath("", slash == std::string::npos ? "." : _path.substr(0, slash + 1));
            if (!this->importer->Import(slash == std::string::npos ? _path : _path.substr(slash + 1)))
            {
              std::cerr << "ost: cannot import [" << _path << "]" << std::endl;
              return false;
            }
            return true;
          }

          /// \brief The descriptor of _name, or null.
          public: const google::protobuf::Descriptor *Find(const std::string &_name)
          {
            // Referred to, so that the device's types are linked in.
            zarvo::comm::msgs::zvCommand::descriptor();
            zarvo::comm::msgs::zvDevice::descriptor();
            zarvo::comm::msgs::zvSensor::descriptor();
            zarvo::comm::msgs::zvUpdateCall::descriptor();
            const auto *d = google::protobuf::DescriptorPool::generated_pool()
              ->FindMessageTypeByName(_name);
            if (!d && this->importer)
              d = this->importer->pool()->FindMessageTypeByName(_name);
            return d;
          }

          private: google::protobuf::compiler::DiskSourceTree tree;
          private: ImportErrors errors;
          private: std::unique_ptr<google::protobuf::compiler::Importer> importer;
        };

        int64_t WallNowNs()
        {
          return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch()).count();
        }

        /// \brief _ns (since 1970) as "YYYY-MM-DD HH:MM:SS.mmm UTC".
        std::string WallText(uint64_t _ns)
        {
          const std::time_t s = static_cast<std::time_t>(_ns / 1000000000ull);
          std::tm tm;
#ifdef _WIN32
          gmtime_s(&tm, &s);
#else
          gmtime_r(&s, &tm);
#endif
          char buf[64];
          std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
          char out[80];
          std::snprintf(out, sizeof(out), "%s.%03u UTC", buf,
            static_cast<unsigned>((_ns / 1000000ull) % 1000));
          return out;
        }

        /// \brief One message on its way from the reception thread to the
        /// file.
        struct Arrival
        {
          std::string topic;
          uint64_t logTime;
          std::string data;
        };

        /// \brief The messages between the subscriptions (reception thread)
        /// and the writer thread, bounded by their bytes: beyond the bound
        /// a message is dropped and counted.
        class ArrivalQueue
        {
          /// \brief At most _maxBytes queued; _limit messages in all (0: no
          /// limit), after which a stop is requested.
          public: ArrivalQueue(size_t _maxBytes, long long _limit)
            : maxBytes(_maxBytes), limit(_limit) {}

          /// \brief Queue one message; never blocks on the writer.
          public: void Push(const std::string &_topic, const std::string &_data)
          {
            const uint64_t t = static_cast<uint64_t>(WallNowNs());
            std::lock_guard<std::mutex> lock(this->mutex);
            if (this->limit > 0 && this->taken >= this->limit)
              return;
            if (++this->taken == this->limit)
              RequestStop();
            if (this->bytes + _data.size() > this->maxBytes)
            {
              ++this->dropped;
              return;
            }
            this->bytes += _data.size();
            this->items.push_back({_topic, t, _data});
            if (this->items.size() == 1)
              this->wake.notify_one();
          }

          /// \brief Move what is queued into _out; waits up to 100 ms for
          /// something. False once Close was called and nothing is left.
          public: bool Take(std::deque<Arrival> &_out)
          {
            std::unique_lock<std::mutex> lock(this->mutex);
            this->wake.wait_for(lock, std::chrono::milliseconds(100),
              [this] { return !this->items.empty() || this->closed; });
            _out.swap(this->items);
            this->bytes = 0;
            return !(this->closed && _out.empty());
          }

          public: void Close()
          {
            std::lock_guard<std::mutex> lock(this->mutex);
            this->closed = true;
            this->wake.notify_one();
          }

          public: uint64_t Dropped()
          {
            std::lock_guard<std::mutex> lock(this->mutex);
            return this->dropped;
          }

          /// \brief Guards everything below.
          private: std::mutex mutex;
          private: std::condition_variable wake;
          private: std::deque<Arrival> items;
          private: size_t bytes = 0;
          private: const size_t maxBytes;
          private: const long long limit;
          private: long long taken = 0;
          private: uint64_t dropped = 0;
          private: bool closed = false;
        };

        //////////////////////////////////////////////////
        int Info(const std::string &_path)
        {
          zarvo::record::McapReader reader;
          std::string error;
          if (!reader.Open(_path, error))
          {
            std::cerr << "ost record: " << error << std::endl;
            return 1;
          }
          const auto &st = reader.Stats();
          std::cout << "file: " << _path << std::endl;
          std::cout << "messages: " << st.messageCount << " in " << st.chunkCount
                    << " chunks" << std::endl;
          if (st.messageCount > 0)
          {
            char span[64];
            std::snprintf(span, sizeof(span), "%.3f",
              static_cast<double>(st.messageEndTime - st.messageStartTime) * 1e-9);
            std::cout << "start: " << WallText(st.messageStartTime) << std::endl
                      << "end: " << WallText(st.messageEndTime) << std::endl
                      << "duration: " << span << " s" << std::endl;
          }
          if (reader.CutOff())
            std::cout << "cut off: yes: " << reader.CutOffNote() << std::endl;
          else
            std::cout << "cut off: no" << std::endl;
          std::cout << "channels: " << reader.Channels().size() << std::endl;
          for (const auto &entry : reader.Channels())
          {
            const auto &ch = entry.second;
            const auto s = reader.Schemas().find(ch.schemaId);
            const auto n = st.channelMessageCounts.find(ch.id);
            std::cout << "  " << ch.topic << "\t"
                      << (s == reader.Schemas().end() ? "(no schema)" : s->second.name)
                      << "\t" << (n == st.channelMessageCounts.end() ? 0 : n->second)
                      << " messages" << std::endl;
          }
          return 0;
        }
      }

      //////////////////////////////////////////////////
      int RecordMain(int _argc, char **_argv)
      {
        std::string output;
        std::string info;
        std::vector<std::string> topics;
        std::map<std::string, std::string> typeOf;
        std::string defaultType;
        std::string compressionName;
        long long forMs = 0;
        long long count = 0;
        long long chunkBytes = 1 << 20;
        RecordTypes types;
        ArgParser p("ost record",
          "Writes every message of the given topics, or of every topic it "
          "hears of, to an MCAP file until Ctrl-C, --for ms or --count "
          "messages; "
          "or, with --info, prints what a recording holds.");
        p.Text("-o,--output", "FILE", "the file to write", &output);
        p.Text("--info", "FILE", "print the channels, message counts and time "
          "span of FILE, then exit", &info);
        p.Option("--topic", "TOPIC", "record this topic (repeatable; none: "
          "every topic heard of)",
          [&topics](const std::string &_v) { topics.push_back(_v); return true; });
        p.Option("--type", "[TOPIC=]NAME", "the message type of TOPIC, or of "
          "every topic without its own (repeatable); a topic without a type "
          "is written without a schema",
          [&](const std::string &_v)
          {
            const size_t eq = _v.rfind('=');
            if (eq == std::string::npos)
              defaultType = _v;
            else
              typeOf[_v.substr(0, eq)] = _v.substr(eq + 1);
            return true;
          });
        p.Option("--proto", "FILE", "also know the message types of this "
          ".proto file (repeatable)",
          [&types](const std::string &_v) { return types.Import(_v); });
        p.Number("--for", "MS", "stop after MS milliseconds (0: at Ctrl-C)",
          &forMs, 0, 1LL << 40);
        p.Number("-n,--count", "COUNT", "stop after COUNT messages in all "
          "(0: no limit)", &count, 0, 1LL << 62);
        p.Text("--compression", "NAME", "none (default), zstd or lz4", &compressionName);
        p.Number("--chunk-size", "BYTES", "close a chunk at this size "
          "(default 1048576)", &chunkBytes, 1, 1LL << 32);
        const int parsed = p.Parse(_argc, _argv);
        if (parsed != ArgParser::Run)
          return parsed;
        if (!info.empty())
          return Info(info);
        if (output.empty())
          return p.Fail("missing option --output (or --info FILE)");

        zarvo::record::WriterOptions options;
        if (!zarvo::record::ParseCompression(compressionName, options.compression))
          return p.Fail("unknown or unavailable compression [" + compressionName + "]");
        options.chunkSize = static_cast<uint64_t>(chunkBytes);
        options.library = "ost record";
        // Every named type must exist before anything is recorded.
        std::vector<std::string> named(1, defaultType);
        for (const auto &t : typeOf)
          named.push_back(t.second);
        for (const auto &name : named)
        {
          if (!name.empty() && !types.Find(name))
            return p.Fail("unknown message type [" + name + "]");
        }

        zarvo::record::McapWriter file;
        std::string error;
        if (!file.Open(output, options, error))
        {
          std::cerr << "ost record: " << error << std::endl;
          return 1;
        }

        CatchStopRequests();
        ArrivalQueue queue(256u << 20, count);
        // The writer: channels made as their first message comes, each
        // message written in the order it arrived.
        std::map<std::string, uint64_t> counts;
        std::string writeError;
        std::thread writer([&]
          {
            std::map<std::string, uint16_t> channels;
            std::map<std::string, uint16_t> schemas;
            std::map<uint16_t, uint32_t> sequence;
            std::deque<Arrival> batch;
            while (queue.Take(batch))
            {
              for (const auto &m : batch)
              {
                auto ch = channels.find(m.topic);
                if (ch == channels.end())
                {
                  const auto t = typeOf.find(m.topic);
                  const std::string type = t != typeOf.end() ? t->second : defaultType;
                  uint16_t schema = 0;
                  if (!type.empty())
                  {
                    auto s = schemas.find(type);
                    if (s == schemas.end())
                    {
                      s = schemas.emplace(type, file.AddSchema(type,
                        zarvo::record::kProtobuf,
                        zarvo::record::FileDescriptorSetOf(types.Find(type)))).first;
                    }
                    schema = s->second;
                  }
                  ch = channels.emplace(m.topic, file.AddChannel(schema, m.topic,
                    type.empty() ? "" : zarvo::record::kProtobuf)).first;
                }
                if (writeError.empty() && !file.Write(ch->second, sequence[ch->second]++,
                      m.logTime, m.logTime, m.data.data(), m.data.size()))
                  writeError = file.Error();
                ++counts[m.topic];
              }
              batch.clear();
            }
          });

        int status = 0;
        {
          Node node;
          if (!node.Usable())
            status = 1;
          std::set<std::string> subscribed;
          auto subscribe = [&](const std::string &_topic)
            {
              if (!subscribed.insert(_topic).second)
                return;
              if (!node.SubscribeRaw(_topic, [&queue](const std::string &_t,
                    const std::string &_data) { queue.Push(_t, _data); }))
                std::cerr << "ost record: cannot subscribe to [" << _topic << "]" << std::endl;
            };
          for (const auto &t : topics)
            subscribe(t);
          const auto deadline = Clock::now() + std::chrono::milliseconds(forMs);
          while (status == 0)
          {
            if (topics.empty())
            {
              // Every topic heard of, as discovery learns of them.
              std::vector<std::string> heard;
              node.TopicList(heard);
              for (const auto &t : heard)
                subscribe(t);
            }
            double wait = 0.2;
            if (forMs > 0)
            {
              const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
              if (left <= 0)
                break;
              wait = std::min(wait, left);
            }
            if (WaitForStopRequest(wait))
              break;
          }
          // The node goes here: no message arrives after it.
        }
        queue.Close();
        writer.join();
        if (!file.Close() && writeError.empty())
          writeError = file.Error();
        uint64_t total = 0;
        for (const auto &c : counts)
          total += c.second;
        std::cout << "ost record: " << total << " messages on " << counts.size()
                  << " topics written to " << output << " (" << file.FileBytes()
                  << " bytes); " << queue.Dropped() << " dropped" << std::endl;
        if (!writeError.empty())
        {
          std::cerr << "ost record: " << writeError << std::endl;
          return 1;
        }
        return status;
      }

      //////////////////////////////////////////////////
      int PlayMain(int _argc, char **_argv)
      {
        std::string path;
        double rate = 1.0;
        unsigned int wait = 1500;
        ArgParser p("ost play",
          "Publishes the messages of a recording again, on their topics, "
          "with their recorded timing (scaled by --rate), once every topic "
          "has subscribers that have connected and none has come for 250 "
          "ms, or after --wait ms.");
        p.Positional("FILE", "the MCAP recording", &path);
        p.Real("--rate", "FACTOR", "playback speed: 2 plays twice as fast "
          "(default 1)", &rate, 1e-3, 1e6);
        p.Number("--wait", "MS", "longest wait for subscribers before the "
          "first message (default 1500)", &wait, 0, 3600000);
        const int parsed = p.Parse(_argc, _argv);
        if (parsed != ArgParser::Run)
          return parsed;

        zarvo::record::McapReader reader;
        std::string error;
        if (!reader.Open(path, error))
        {
          std::cerr << "ost play: " << error << std::endl;
          return 1;
        }
        if (reader.CutOff())
          std::cerr << "ost play: " << path << " was cut off (" << reader.CutOffNote()
                    << "); playing up to its last complete chunk" << std::endl;

        CatchStopRequests();
        Node node;
        if (!node.Usable())
          return 1;
        std::map<uint16_t, std::string> topicOf;
        std::vector<std::string> fqns;
        for (const auto &entry : reader.Channels())
        {
          if (!node.Advertise(entry.second.topic))
            return 1;
          topicOf[entry.first] = entry.second.topic;
          std::string fqn;
          FullyQualifiedName(node.Partition(), node.NameSpace(), entry.second.topic, fqn);
          fqns.push_back(fqn);
        }

        // As ost topic pub: a message sent before a subscriber's
        // subscription has reached this publisher is lost to it. With
        // several topics and subscribers, one subscriber may have reached
        // one topic before another has even announced itself on it: go on
        // once every topic has subscribers, all reached, and nothing has
        // changed for a quarter of a second (a process subscribes to all
        // its topics at once), or at the deadline.
        NodeShared *shared = NodeShared::Instance();
        const auto deadline = Clock::now() + std::chrono::milliseconds(wait);
        const auto settle = std::chrono::milliseconds(250);
        std::vector<std::pair<size_t, size_t>> last;
        auto since = Clock::now();
        while (Clock::now() < deadline)
        {
          bool all = true;
          std::vector<std::pair<size_t, size_t>> now;
          for (const auto &fqn : fqns)
          {
            size_t announced = 0;
            size_t reached = 0;
            shared->SubscriptionProgress(fqn, announced, reached);
            all = all && announced > 0 && reached >= announced;
            now.emplace_back(announced, reached);
          }
          if (now != last)
          {
            last = now;
            since = Clock::now();
          }
          else if (all && Clock::now() - since >= settle)
            break;
          if (WaitForStopRequest(0.005))
            return 0;
        }

        // The bytes go out as they were recorded: parsed into a type
        // without fields, they are kept whole and written back unchanged.
        zarvo::record::SchemaTypes schemaTypes;
        std::unique_ptr<google::protobuf::Message> opaque = schemaTypes.NewOpaque();
        uint64_t first = 0;
        bool started = false;
        Clock::time_point origin;
        uint64_t sent = 0;
        bool stopped = false;
        const bool ok = reader.ForEachMessage([&](const zarvo::record::MessageView &_m)
          {
            if (!started)
            {
              started = true;
              first = _m.logTime;
              origin = Clock::now();
            }
            if (_m.logTime > first)
            {
              const auto due = origin + std::chrono::nanoseconds(
                static_cast<int64_t>(static_cast<double>(_m.logTime - first) / rate));
              // A sleep wakes late by the timer's slack and the scheduler's
              // delay: sleep to just before the time, then wait it out.
              std::this_thread::sleep_until(due - kSpin);
              while (Clock::now() < due)
                std::this_thread::yield();
            }
            if (WaitForStopRequest(0))
            {
              stopped = true;
              return false;
            }
            if (!opaque->ParseFromArray(_m.data, static_cast<int>(_m.size)))
            {
              std::cerr << "ost play: a message on [" << topicOf[_m.channelId]
                        << "] is not protobuf; skipped" << std::endl;
              return true;
            }
            if (node.Publish(topicOf[_m.channelId], *opaque))
              ++sent;
            return true;
          }, error);
        if (!ok)
        {
          std::cerr << "ost play: " << error << std::endl;
          return 1;
        }
        // The publisher socket does not linger: let the last frames leave
        // before the transport closes it (as ost topic pub does).
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::cout << "ost play: " << sent << " messages on " << topicOf.size()
                  << " topics published" << (stopped ? " (stopped)" : "") << std::endl;
        return 0;
      }
    }
  }
}
