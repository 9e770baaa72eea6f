// ost topic: list, echo, pub, info, hz, bw, through a Node.
// Messages are read and written in protobuf text format (ost_types.hh),
// printed as JSON with --json, one field with --field, comma-separated
// values with --csv (ost_fields.hh); pub repeats at --rate (ost_repeat.hh).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ArgParser.hh"
#include "Json.hh"
#include "ost_fields.hh"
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
        using google::protobuf::Message;
        using Need = ArgParser::Need;

        //////////////////////////////////////////////////
        int List(int _argc, char **_argv)
        {
          unsigned int wait = 1500;
          bool json = false;
          ArgParser p("ost topic list",
            "Lists the topics discovery hears of within --wait ms.");
          p.Number("--wait", "MS", WaitHelp, &wait, 0, 3600000);
          p.Flag("--json", "print one JSON array of names", &json);
          const int parsed = p.Parse(_argc, _argv);
          // Any value other than Run is handed back as the verb's result, so no node is made
          // unless the command line was accepted.
          if (parsed != ArgParser::Run)
            return parsed;
          if (json)
            ResultsOnly();

          Node node;
          if (!Started(node))
            return 1;
          // Names reach discovery while this wait lasts, so the list must be read after it. With
          // --wait 0 the list is read at once.
          Listen(wait);
          std::vector<std::string> topics;
          node.TopicList(topics);
          // std::unique drops only neighbouring duplicates, so the sort has to come first, and
          // erase then cuts off the leftover tail. For example /b, /a, /b becomes /a, /b, /b and
          // then /a, /b.
          std::sort(topics.begin(), topics.end());
          topics.erase(std::unique(topics.begin(), topics.end()),
            topics.end());
          if (json)
          {
            // The opening bracket alone has size 1, so a larger size means a name is already there
            // and a comma is due. With no topics the output is [].
            std::string out = "[";
            for (const auto &t : topics)
              out += (out.size() > 1 ? "," : "") + JsonString(t);
            Results() << out << "]" << std::endl;
            return 0;
          }
          for (const auto &t : topics)
            Results() << t << std::endl;
          return 0;
        }

        /// How ost topic echo prints one message.
        struct EchoFormat
        {
          bool json = false;
          bool csv = false;
          // Every output form goes through this path. Echo parses it against the message type
          // before it subscribes, and Line relies on that.
          FieldPath field;

          std::string Line(const std::string &_topic, const Message &_msg)
            const
          {
            // CSV is tested first and leaves out the topic name, so the line holds nothing but
            // values. Echo refuses --csv together with --json, so this order never hides a
            // requested form.
            if (this->csv)
              return this->field.Csv(_msg) + "\n";
            if (this->json)
            {
              return "{\"topic\":" + JsonString(_topic) + ",\"message\":" +
                this->field.Json(_msg) + "}\n";
            }
            // The text may or may not end in a newline, and it may be empty. One is added only
            // where it is missing, so "---" starts its own line: a text of "3" on topic /a prints
            // as "topic: /a", "3" and "---" on three lines.
            std::string text = this->field.Text(_msg);
            if (text.empty() || text.back() != '\n')
              text += "\n";
            return "topic: " + _topic + "\n" + text + "---\n";
          }
        };

        //////////////////////////////////////////////////
        int Echo(int _argc, char **_argv)
        {
          std::string topic;
          std::string type;
          std::string path;
          long long count = 0;
          EchoFormat format;
          ArgParser p("ost topic echo",
            "Prints every message of TOPIC: in text format, each followed by "
            "a line \"---\"; as one JSON object per line with --json; as one "
            "line of comma-separated values with --csv. --field prints only "
            "the field PATH names (motor_pos, motor_pos[3], a.b.c). Stops "
            "after COUNT messages or on Ctrl-C.");
          p.Positional("TOPIC", "the topic to print", &topic);
          p.Text("-t,--type", "NAME", "message type, a protobuf full name "
            "such as zarvo.comm.msgs.zvSensor", &type, Need::Required);
          p.Number("-n,--count", "COUNT", "stop after COUNT messages (0: "
            "never)", &count, 0, 1LL << 62);
          p.Flag("--json", "print {\"topic\": ..., \"message\": ...} per line",
            &format.json);
          p.Flag("--csv", "print the values of each message as one line, "
            "separated by commas", &format.csv);
          p.Text("-f,--field", "PATH", "print only this field of each "
            "message", &path);
          ProtoOption(p);
          const int parsed = p.Parse(_argc, _argv);
          if (parsed != ArgParser::Run)
            return parsed;
          if (format.json && format.csv)
            return p.Fail("--json and --csv exclude each other");
          // For NameProblem and FieldPath::Parse an empty string means accepted. NewMessage
          // signals failure with a null pointer instead and puts the reason in the same variable.
          std::string why = NameProblem(topic);
          if (!why.empty())
            return p.Fail(why);
          // This one message has two uses: its descriptor checks the --field path, and its New()
          // makes the message each delivery is parsed into.
          auto prototype = NewMessage(type, why);
          if (!prototype)
            return p.Fail(why);
          // Checked before the node exists, so a path that does not fit the type is refused as a
          // command line error rather than at the first message.
          why = format.field.Parse(path, prototype->GetDescriptor());
          if (!why.empty())
            return p.Fail("bad value for --field: " + path + " (" + why + ")");
          const bool machine = format.json || format.csv;
          if (machine)
            ResultsOnly();

          CatchStopRequests();
          // Made before the node, so it outlives the subscription.
          long long seen = 0;
          Node node;
          if (!Started(node))
            return 1;
          // The callback holds references to prototype, format and seen. All three are declared
          // before the node and are therefore destroyed after it; keep that order when moving
          // declarations.
          const bool ok = node.SubscribeRaw(topic,
            [&prototype, &format, count, &seen](const std::string &_topic,
              const std::string &_data)
            {
              // A new message per delivery means no field of an earlier one can show up in this
              // one.
              std::unique_ptr<Message> msg(prototype->New());
              // Held until the callback returns, so a complaint or a printed message stays in one
              // piece, and the count of seen messages changes under the same lock.
              std::lock_guard<std::mutex> lock(outMutex);
              // Partial, then checked: protobuf's own parse would also write
              // a log line of its own for a missing required field.
              if (!msg->ParsePartialFromString(_data) ||
                  !msg->IsInitialized())
              {
                std::cerr << "ost: message on [" << _topic
                          << "] does not parse as "
                          << msg->GetDescriptor()->full_name() << std::endl;
                // Returning here skips the counting below, so a message that does not parse does
                // not use up one of the COUNT messages.
                return;
              }
              // Line already ends in a newline, so only a flush is needed. It lets a program
              // reading from a pipe get each message as it arrives.
              Results() << format.Line(_topic, *msg) << std::flush;
              // With a count of 0 the first test fails and seen is never touched. With a count of
              // 3, seen goes 1, 2, 3 and the third message asks for the stop, after it has been
              // printed. Testing for equality makes the request once.
              if (count > 0 && ++seen == count)
                RequestStop();
            });
          if (!ok)
            return 1;
          // The main thread only waits here, for Ctrl-C or for the callback's RequestStop; the
          // printing is done in the callback.
          WaitForStopRequest();
          // Data of a topic that only begins with the echoed one reaches the
          // socket too and is dropped there without a word: say how much
          // (in text form only; machine-readable output stays one message
          // per line).
          const uint64_t dropped =
            NodeShared::Instance()->DataMessagesDropped();
          if (dropped > 0 && !machine)
          {
            // The node is still subscribed at this point, so the callback may be printing at the
            // same moment.
            std::lock_guard<std::mutex> lock(outMutex);
            Results() << "dropped: " << dropped
                      << " messages of topics not subscribed" << std::endl;
          }
          return 0;
        }

        /// Wait, up to _wait ms, until every announced subscriber of _fqn
        /// has its subscription at our publisher socket.
        ///
        /// A remote subscriber hears of the topic through discovery, then
        /// announces itself (a control message) and subscribes (a
        /// subscription its socket sends to ours; our XPUB socket reports
        /// it). Either may arrive first, and a message published before the
        /// subscription has arrived is dropped for that subscriber. The
        /// subscribers already running all hear the advertisement at once
        /// but answer one by one: the first arrivals alone make the counts
        /// equal. So the wait ends when every announced subscriber's
        /// subscription has arrived and no new subscriber has been heard of
        /// for 500 ms, or at the deadline.
        ///
        /// Returns false when a stop request (Ctrl-C) ended the wait.
        bool AwaitSubscribers(const std::string &_fqn, unsigned int _wait,
          size_t &_announced, size_t &_reached)
        {
          using Clock = std::chrono::steady_clock;
          NodeShared *shared = NodeShared::Instance();
          const auto settle = std::chrono::milliseconds(500);
          const auto deadline = Clock::now() + std::chrono::milliseconds(_wait);
          // Counting the quiet time from entry means the early end cannot come before 500 ms have
          // passed. With a _wait below that, the deadline decides.
          auto changed = Clock::now();
          while (true)
          {
            // _announced and _reached are both input and output: they carry the last look's counts
            // into this one, so the caller has to start them at a known value, as Publish does
            // with 0.
            const size_t wasAnnounced = _announced;
            const size_t wasReached = _reached;
            shared->SubscriptionProgress(_fqn, _announced, _reached);
            const auto now = Clock::now();
            // A change in either direction restarts the quiet time, so a subscriber that leaves
            // delays the end just as a new one does.
            if (_announced != wasAnnounced || _reached != wasReached)
              changed = now;
            // Say _wait is 1500. A subscriber announced at 100 ms and reached at 120 ms ends the
            // wait near 620 ms; a second one, complete at 410 ms, moves that to about 910 ms. With
            // no subscriber it lasts the full 1500 ms. The deadline also returns true, so the
            // caller must judge success from the counts. With a _wait of 0 the counts are still
            // read once.
            if ((_announced > 0 && _reached >= _announced &&
                 now - changed >= settle) || now >= deadline)
              return true;
            // This is the pause between two looks, 5 ms, and also the check for a stop request, so
            // Ctrl-C is noticed quickly even during a long wait.
            if (WaitForStopRequest(0.005))
              return false;
          }
        }

        //////////////////////////////////////////////////
        int Publish(int _argc, char **_argv)
        {
          std::string topic;
          std::string type;
          std::string text;
          unsigned int wait = 1500;
          Repeat repeat;
          ArgParser p("ost topic pub",
            "Publishes a message, given in text format, on TOPIC, after "
            "waiting up to --wait ms until the subscription of every "
            "subscriber that has announced itself has reached this "
            "publisher and no new one has announced itself for 500 ms: "
            "once, or --count times at --rate (then a summary line). Exits 1 "
            "when no subscriber was seen (the messages then reach nobody "
            "outside this process) or when not every announced one was "
            "reached (it says how many were).");
          p.Positional("TOPIC", "the topic to publish on", &topic);
          p.Text("-t,--type", "NAME", "message type, a protobuf full name",
            &type, Need::Required);
          p.Text("-m,--msg", "TEXT", "the message in protobuf text format",
            &text, Need::Required);
          p.Number("--wait", "MS", "longest wait for subscribers (default "
            "1500)", &wait, 0, 3600000);
          repeat.Options(p, "message");
          ProtoOption(p);
          const int parsed = p.Parse(_argc, _argv);
          if (parsed != ArgParser::Run)
            return parsed;
          std::string why = NameProblem(topic);
          if (!why.empty())
            return p.Fail(why);
          // The text is parsed before the topic is advertised, so a malformed message never makes
          // remote processes hear of a publisher.
          auto msg = FromText(type, text, why);
          if (!msg)
            return p.Fail(why);

          CatchStopRequests();
          Node node;
          // Advertising has to come before AwaitSubscribers: remote subscribers learn of this
          // publisher through discovery and only then announce themselves.
          if (!Started(node) || !node.Advertise(topic))
            return 1;
          std::string fqn;
          // Subscription counts are looked up by the fully qualified name, while Advertise and
          // Publish take the name as the user gave it.
          FullyQualifiedName(node.Partition(), node.NameSpace(), topic, fqn);
          size_t announced = 0;
          size_t reached = 0;
          if (!AwaitSubscribers(fqn, wait, announced, reached))
          {
            // Nothing has been sent yet, so a stop during the wait counts as a failure.
            std::cerr << "ost: stopped before publishing" << std::endl;
            return 1;
          }

          bool failed = false;
          const long long sent = repeat.Run([&](long long)
            {
              // The result is kept outside the lambda because Run hands back only a number; the
              // code after it needs to know whether a publish failed.
              failed = !node.Publish(topic, *msg);
              // A subscriber that comes during a stream counts too, and one
              // that leaves before its end still was reached.
              size_t a = 0, r = 0;
              NodeShared::Instance()->SubscriptionProgress(fqn, a, r);
              // Keeping the maximum makes these peak counts over the whole stream. If 2 of 2 were
              // reached and one leaves, the look gives 1 and 1 but 2 and 2 stay; if 3 are present
              // later, both rise to 3.
              announced = std::max(announced, a);
              reached = std::max(reached, r);
              return !failed;
            });
          if (failed)
            return 1;
          // The wording follows the number of messages asked for, not the number sent: "published
          // to [/a]" for one, "published 5 messages to [/a]" for a stream.
          std::string line = repeat.Times() == 1 ? "published to [" + topic +
            "]" : "published " + std::to_string(sent) + " messages to [" +
            topic + "]";
          // Subscribers that announced themselves but whose subscriptions never arrived are
          // reported like none at all. This return also skips the pause below, as no subscription
          // was seen that frames could leave for.
          if (announced == 0 || reached == 0)
          {
            Results() << line << " (no remote subscriber)" << std::endl;
            return 1;
          }
          // With 3 announced and 2 reached the line ends in "(2 of 3 subscribers reached)", and
          // the same comparison makes the exit status 1 at the end.
          if (reached < announced)
          {
            line += " (" + std::to_string(reached) + " of " +
              std::to_string(announced) + " subscribers reached)";
          }
          Results() << line << std::endl;
          // The publisher socket does not linger: let the frames leave.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return reached < announced ? 1 : 0;
        }

        //////////////////////////////////////////////////
        int Info(int _argc, char **_argv)
        {
          std::string topic;
          unsigned int wait = 1500;
          bool json = false;
          ArgParser p("ost topic info",
            "Prints the publishers and the subscribers of TOPIC heard within "
            "--wait ms. Subscribers announce themselves to publishers only: "
            "to hear them, ost offers TOPIC itself while it waits, and "
            "publishes nothing on it.");
          p.Positional("TOPIC", "the topic", &topic);
          p.Number("--wait", "MS", WaitHelp, &wait, 0, 3600000);
          p.Flag("--json", "print one JSON object", &json);
          const int parsed = p.Parse(_argc, _argv);
          if (parsed != ArgParser::Run)
            return parsed;
          const std::string why = NameProblem(topic);
          if (!why.empty())
            return p.Fail(why);
          if (json)
            ResultsOnly();

          Node node;
          if (!Started(node) || !node.Advertise(topic))
            return 1;
          // The wait must follow Advertise and precede the lookup, since subscribers answer the
          // offer only while it stands.
          Listen(wait);
          std::string fqn;
          FullyQualifiedName(node.Partition(), node.NameSpace(), topic, fqn);
          NodeShared *shared = NodeShared::Instance();
          ProcessAddresses publishers;
          ProcessAddresses subscribers;
          {
            // Both lookups happen under one lock, so the two lists belong to the same moment. They
            // fill local maps, and the inner scope frees the mutex before any formatting.
            std::lock_guard<std::recursive_mutex> lock(shared->mutex);
            shared->discovery->TopicAddresses(fqn, publishers);
            shared->remoteSubscriptions.AddressesOfTopic(fqn, subscribers);
          }
          // Our own offer is not a publisher.
          publishers.erase(shared->processUuid);
          // The offer is withdrawn once the lists are copied; everything below works on the local
          // maps.
          node.Unadvertise(topic);

          // The text and the JSON form are built in the same loops, and only one of them is
          // printed.
          size_t nPub = 0, nSub = 0;
          std::string pubText, subText, pubJson, subJson;
          for (const auto &process : publishers)
          {
            for (const Address_t &a : process.second)
            {
              // Counts are per address entry, not per process: a process with two entries for the
              // topic adds 2.
              ++nPub;
              pubText += "  " + ResponderText(process.first, a.addr) +
                ", node " + a.nUuid + "\n";
              pubJson += std::string(pubJson.empty() ? "" : ",") +
                "{\"process\":" + JsonString(process.first) + ",\"node\":" +
                JsonString(a.nUuid) + ",\"address\":" + JsonString(a.addr) +
                "}";
            }
          }
          for (const auto &process : subscribers)
          {
            for (const Address_t &a : process.second)
            {
              ++nSub;
              subText += "  process " + process.first + ", node " + a.nUuid +
                "\n";
              // The comma goes in front of every object but the first, so an empty list leaves
              // subJson empty and prints as [].
              subJson += std::string(subJson.empty() ? "" : ",") +
                "{\"process\":" + JsonString(process.first) + ",\"node\":" +
                JsonString(a.nUuid) + "}";
            }
          }
          if (json)
          {
            Results() << "{\"topic\":" << JsonString(topic)
                      << ",\"publishers\":[" << pubJson
                      << "],\"subscribers\":[" << subJson << "]}"
                      << std::endl;
            return 0;
          }
          // Each entry in pubText and subText ends in its own newline, so the next heading starts
          // on a fresh line even when a list is empty.
          Results() << "topic: " << topic << "\npublishers: " << nPub << "\n"
                    << pubText << "subscribers: " << nSub << "\n" << subText
                    << std::flush;
          return 0;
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
            // The time is read while the lock is held, and the clock is steady, so times in the
            // deque never go backwards and the gaps in Measure are never negative.
            this->samples.push_back({Clock::now(), _bytes});
            // One message is added per call, so removing one is enough to stay within the limit.
            // With a size of 3, the fourth message pushes out the first.
            if (this->samples.size() > this->size)
              this->samples.pop_front();
            // A separate total is needed because the number of samples stops growing once the
            // window is full.
            ++this->arrived;
          }

          /// \brief A copy of the window and whether something arrived
          /// since the last call.
          public: std::deque<std::pair<Clock::time_point, size_t>> Take(
            bool &_fresh)
          {
            // Handing out a copy lets the caller compute and print without holding up the
            // reception thread.
            std::lock_guard<std::mutex> lock(this->mutex);
            // If 7 have arrived and 5 were reported, the window is fresh; a second call with no
            // arrival compares 7 with 7 and is not. The old samples are returned either way, so
            // the caller has to look at _fresh.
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
          // The lower limit is 2 because one gap, and so one rate, needs two messages.
          p.Number("-w,--window", "N", "messages to measure over (default "
            "100)", &window, 2, 1000000);
          p.Number("-n,--count", "COUNT", "stop after COUNT reports (0: "
            "never)", &reports, 0, 1LL << 62);
          const int parsed = p.Parse(_argc, _argv);
          if (parsed != ArgParser::Run)
            return parsed;
          const std::string why = NameProblem(topic);
          if (!why.empty())
            return p.Fail(why);

          CatchStopRequests();
          // Made before the node, so it outlives the subscription: the
          // reception thread may deliver until the node is gone.
          Window samples(window);
          Node node;
          if (!Started(node))
            return 1;
          // Only the size of the serialized bytes is used, so hz and bw need no message type and
          // also work for types this program does not know.
          if (!node.SubscribeRaw(topic,
                [&samples](const std::string &, const std::string &_data)
                { samples.Add(_data.size()); }))
            return 1;
          for (long long printed = 0; reports == 0 || printed < reports;
               ++printed)
          {
            // Waiting comes first, so the first report appears after about a second of listening,
            // and a stop request ends the loop without another report.
            if (WaitForStopRequest(1.0))
              break;
            bool fresh = false;
            const auto s = samples.Take(fresh);
            std::lock_guard<std::mutex> lock(outMutex);
            // Without the freshness test a topic that went silent would keep showing its last
            // rate. This line counts as a report too, because continue still advances the loop
            // counter.
            if (!fresh || s.size() < 2)
            {
              Results() << "no new messages" << std::endl;
              continue;
            }
            const double span = std::chrono::duration<double>(
              s.back().first - s.front().first).count();
            char line[256];
            if (_bandwidth)
            {
              // For messages of 100, 200 and 300 bytes over 2 s the total is 600. The rate leaves
              // out the first message, (600 - 100) / 2 = 250 B/s, while the mean covers all three,
              // 200 B.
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
              // The huge starting value for smallest is replaced by the first gap, and there is at
              // least one because windows of fewer than two messages were turned away above.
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
              // There is one gap fewer than there are messages. Arrivals at 0, 0.1 and 0.3 s give
              // gaps of 0.1 and 0.2, a mean of 0.15 and a rate of 6.667 Hz.
              const double n = static_cast<double>(s.size() - 1);
              const double mean = sum / n;
              // This is the mean of the squares minus the square of the mean: for gaps 0.1 and
              // 0.2, 0.025 - 0.0225 = 0.0025, a deviation of 0.05 s. With equal gaps rounding can
              // push the difference slightly below zero, and the clamp keeps sqrt from returning
              // NaN.
              const double dev = std::sqrt(std::max(0.0,
                squares / n - mean * mean));
              // If all arrivals carry the same time the mean is 0, and the rate prints as 0
              // instead of dividing by zero.
              std::snprintf(line, sizeof(line),
                "rate: %.3f Hz  min %.6f s  max %.6f s  std dev %.6f s  "
                "window %zu", mean > 0 ? 1.0 / mean : 0.0, smallest, largest,
                dev, s.size());
            }
            Results() << line << std::endl;
          }
          return 0;
        }
      }

      //////////////////////////////////////////////////
      int TopicMain(int _argc, char **_argv)
      {
        ArgParser p("ost topic", "Lists, prints, publishes, describes and "
          "measures topics.");
        // The last list given to RunSubVerbs maps these earlier options to verb names. In the verb
        // table, hz and bw share Measure through small lambdas that fix its third argument, so
        // they fit the same two-argument form as the other verbs.
        p.Epilog("Earlier forms, still accepted: -l (list), -e TOPIC (echo), "
          "-p TOPIC (pub).");
        // Add a sub-verb: one line here.
        return RunSubVerbs(p, _argc, _argv, {
            {"list", "list the topics discovery hears of", List},
            {"echo", "print the messages of a topic", Echo},
            {"pub", "publish a message, once or at a rate", Publish},
            {"info", "print the publishers and subscribers of a topic", Info},
            {"hz", "print the rate of a topic once a second",
             [](int _n, char **_a) { return Measure(_n, _a, false); }},
            {"bw", "print the bandwidth of a topic once a second",
             [](int _n, char **_a) { return Measure(_n, _a, true); }},
          }, {{"-l", "list"}, {"--list", "list"}, {"-e", "echo"},
              {"--echo", "echo"}, {"-p", "pub"}, {"--pub", "pub"}});
      }
    }
  }
}
