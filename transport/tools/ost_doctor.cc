// ost doctor: what to run when a device is not seen. Listens to the
// discovery group for a while beside a probe heartbeat of its own, then
// says what it heard, what it ignored and why, and gives one verdict.
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ArgParser.hh"
#include "DatagramSeal.hh"
#include "DiscoveryInterfaces.hh"
#include "RelayCore.hh"
#include "RelayLink.hh"
#include "SecureKeys.hh"
#include "ost_verbs.hh"
#include "ostrand/transport/Discovery.hh"
#include "ostrand/transport/NetUtils.hh"
#include "ostrand/transport/Packet.hh"
#include "ostrand/transport/SecureMode.hh"
#include "ostrand/transport/TopicUtils.hh"
#include "ostrand/transport/Uuid.hh"
#include "platform/platform.hh"
#include "platform/udp_socket.hh"

namespace ostrand
{
  namespace transport
  {
    namespace tools
    {
      namespace
      {
        using Clock = std::chrono::steady_clock;

        /// The group every discovery service multicasts to.
        const char *const kGroup = "224.0.0.7";

        /// What was heard of one other process.
        struct Process
        {
          // Where the latest datagram came from. For one passed on by a relay this is "relay ADDR"
          // text instead of the sender's own address.
          std::string host;
          // Partitions seen in the names this process advertised, withdrew or asked for; "" stands
          // for no partition. It stays empty for a process that was heard only through heartbeats
          // or a goodbye, and the report then says "unknown".
          std::set<std::string> partitions;
          /// "path (topic|service)" per partition.
          std::map<std::string, std::set<std::string>> offers;
        };

        /// The partition part of "@partition@path" ("" when there is none).
        std::string PartitionOf(const std::string &_fqn)
        {
          // Searches from the end, so the cut falls at the '@' before the path: "@/p@/scan" has
          // its last '@' at 3 and gives substr(1, 2), which is "/p". "@@/scan" gives an empty
          // partition, and so does a name whose only '@' comes first.
          const auto last = _fqn.rfind('@');
          return (last != std::string::npos && last > 0) ?
            _fqn.substr(1, last - 1) : "";
        }

        std::string Shown(const std::string &_partition)
        {
          // The brackets keep a real partition name apart from the bare word "none", which means
          // no partition.
          return _partition.empty() ? "none" : "[" + _partition + "]";
        }

        /// What one relay said of itself, if it answered.
        struct RelayStatus
        {
          // Matched against the source address and port of what arrives on the relay socket.
          RelayEndpoint endpoint;
          // Set by a status reply and also by a discovery datagram the relay passed on, so it can
          // be true while fields is still empty.
          bool answered = false;
          // The pairs of the latest status reply; the report reads "clients", "processes" and
          // "dropped".
          std::map<std::string, std::string> fields;
        };

        /// Why _seal dropped the datagram it was given last: the counter
        /// that moved from _before.
        std::string RefusalReason(const DiscoveryRefusals_t &_before,
          const DiscoveryRefusals_t &_after)
        {
          // Works only if _before was taken directly before the Open call that failed. With an
          // older snapshot, the counter moved by an earlier datagram would decide the reason.
          if (_after.sealedUnread != _before.sealedUnread)
            return "sealed (a process in secure mode): set OST_KEY to read it";
          if (_after.plain != _before.plain)
            return "not sealed (a process without the key)";
          if (_after.unopened != _before.unopened)
            return "sealed with another key, or changed on the way";
          if (_after.replayed != _before.replayed)
            return "sealed, heard before (replayed)";
          // Reached when none of the four counters above moved, which leaves the time window as
          // the reason.
          return "sealed, its sender's clock more than " +
            std::to_string(SealTimeWindow.count()) + " s from this one's";
        }

        /// Everything a listening run learns.
        struct Findings
        {
          // Set by Classify when a datagram carries the probe's own UUID; if it stays false after
          // listening, the verdict is blocked.
          bool ownHeard = false;
          // One entry per configured relay, made before listening starts, so that a relay which
          // never answers still gets its line in the report.
          std::vector<RelayStatus> relays;
          // Keyed by the sender's process UUID. Whether this map is empty decides between the
          // "alone" verdict and the others at the end.
          std::map<std::string, Process> processes;
          /// reason -> (sender text -> count)
          std::map<std::string, std::map<std::string, int>> ignored;
          /// fully qualified service -> processes offering it
          std::map<std::string, std::set<std::string>> responders;
        };

        /// Sort one datagram of _count bytes from _from into _f. _own is
        /// this run's probe UUID; _partition this host's, qualified ("/p"
        /// or "").
        void Classify(const char *_data, size_t _count,
          const std::string &_from, const std::string &_own,
          const std::string &_partition, Findings &_f)
        {
          // The checks run from the outside in: header, own probe, version, type, body, partition,
          // endpoint. A datagram is filed under the first one that stops it.
          Header header;
          const size_t headerSize = header.Unpack(_data, _count);
          if (headerSize == 0)
          {
            // Without a readable header there is no UUID to name, so the sender is known by its
            // address alone.
            ++_f.ignored["malformed"][_from];
            return;
          }
          const std::string sender = header.PUuid();
          // Comes before anything is stored, so the probe never counts as another process and
          // cannot turn "alone" into "ok".
          if (sender == _own)
          {
            _f.ownHeard = true;
            return;
          }
          const std::string who = "process " + sender + " on host " + _from;
          // Returns before the sender is entered in processes: a process of another version shows
          // up under the ignored datagrams only, and its body is not read.
          if (header.Version() != DiscoveryProtocolVersion)
          {
            ++_f.ignored["another version (" +
              std::to_string(header.Version()) + ")"][who];
            return;
          }
          const uint8_t type = header.Type();
          // A range test, so it relies on AdvType being the lowest and UnadvSrvType the highest of
          // the known type values. A new type outside that range would be counted as malformed
          // here.
          if (type < AdvType || type > UnadvSrvType)
          {
            ++_f.ignored["malformed"][who];
            return;
          }
          // The entry is created here, before the body is read. A process whose body turns out
          // malformed, or that only sends heartbeats, therefore still counts as heard.
          Process &p = _f.processes[sender];
          p.host = _from;

          const char *body = _data + headerSize;
          const size_t bodySize = _count - headerSize;
          std::string name;
          std::string addr;
          // Advertising and withdrawing, for topics and services alike, share one message layout,
          // so one branch reads all four.
          if (type == AdvType || type == AdvSrvType || type == UnadvType ||
              type == UnadvSrvType)
          {
            AdvertiseMsg msg;
            if (msg.UnpackBody(body, bodySize) == 0)
            {
              ++_f.ignored["malformed"][who];
              return;
            }
            name = msg.Topic();
            addr = msg.Addr();
          }
          else if (type == SubType || type == SubSrvType)
          {
            SubscriptionMsg msg;
            if (msg.UnpackBody(body, bodySize) == 0)
            {
              ++_f.ignored["malformed"][who];
              return;
            }
            // addr stays empty for a subscription; the type test further down returns before it
            // would be looked at.
            name = msg.Topic();
          }
          else
          {
            // HEARTBEAT and BYE name nothing.
            return;
          }

          const std::string partition = PartitionOf(name);
          // Recorded before the comparison below, because the final verdict needs to know which
          // other partitions were heard.
          p.partitions.insert(partition);
          if (partition != _partition)
          {
            // For a host without a partition that hears "@/lab@/scan", the reason reads "another
            // partition ([/lab])". The process stays in the table, but its offer is not listed.
            ++_f.ignored["another partition (" + Shown(partition) + ")"][who];
            return;
          }
          // Subscriptions and withdrawals have done their part by naming a partition. A withdrawal
          // does not erase an offer, so the report lists what was offered at some time during the
          // run.
          if (type != AdvType && type != AdvSrvType)
            return;
          if (addr.compare(0, 6, "tcp://") != 0)
          {
            ++_f.ignored["an endpoint that is not tcp:// (" + addr + ")"][who];
            return;
          }
          const bool service = type == AdvSrvType;
          // Keeps what follows the last '@' and adds the kind: "@/p@/scan" becomes "/scan
          // (topic)". As a set, it holds a repeated advertisement once.
          p.offers[partition].insert(name.substr(name.rfind('@') + 1) +
            (service ? " (service)" : " (topic)"));
          // Only services are collected, so several processes advertising one topic are not
          // reported. The set holds UUIDs, so one process repeating its advertisement remains a
          // single responder.
          if (service)
            _f.responders[name].insert(sender);
        }
      }

      //////////////////////////////////////////////////
      int DoctorMain(int _argc, char **_argv)
      {
        unsigned int listenMs = 3000;
        ostrand::cli::ArgParser p("ost doctor",
          "Listens to discovery for a while beside a probe heartbeat, then "
          "prints the address in use and where it came from, this host's "
          "interfaces, whether the probe was heard, the processes heard, the "
          "datagrams ignored and why, services offered by several processes, "
          "and a verdict.");
        p.Number("--for", "MS", "how long to listen, 100..600000 ms "
          "(default 3000)", &listenMs, 100u, 600000u);
        p.Epilog("Exit status 0 when discovery works and another process "
          "was heard, 1 when something blocks it, 2 on a usage error, 3 when "
          "no other process was heard. With OST_RELAY set it also asks each "
          "relay whether it answers and how many processes it relays, and "
          "listens to what it passes on. Environment: OST_IP, OST_PARTITION, "
          "OST_RELAY, OST_KEY.");
        const int parsed = p.Parse(_argc, _argv);
        if (parsed != ostrand::cli::ArgParser::Run)
          return parsed;

        platform::SocketsStartup();
        const char *env = std::getenv("OST_IP");
        // An OST_IP that is set but empty counts as not set, both for choosing interfaces and for
        // the wording of the report.
        const bool fromEnv = env && env[0] != '\0';
        // The interfaces the transport would use, chosen as it chooses
        // them: OST_IP alone, or every interface that carries multicast;
        // with a relay named, the address announced is the one the relay
        // reaches this host at.
        std::vector<platform::InterfaceAddress> system;
        long queryError = 0;
        platform::InterfaceAddresses(system, queryError);
        const std::vector<DiscoveryInterface> uses =
          ChooseInterfaces(system, fromEnv ? env : "");
        const std::vector<RelayEndpoint> relays = ConfiguredRelays();
        // front() needs ChooseInterfaces to return at least one entry. With relays configured, the
        // result can differ from that first interface's address.
        const std::string address =
          HostAddressFor(relays, uses.front().address);
        // This host's own IPv4 addresses, as opposed to uses, which holds the interfaces discovery
        // works on. The chosen address is checked against this list below.
        const std::vector<std::string> interfaces = HostIPv4Addresses();
        std::cout << "address: " << address << " ("
                  << (fromEnv ? "from OST_IP" :
                      "looked up; OST_IP is not set") << ")" << std::endl;
        std::string list;
        for (const auto &a : interfaces)
          list += (list.empty() ? "" : ", ") + a;
        std::cout << "interfaces: " << (list.empty() ? "none found" : list)
                  << std::endl;
        // Discovery sends and listens on each of these.
        std::string usesList;
        for (const auto &i : uses)
        {
          std::cout << "discovery uses: "
                    << (i.name.empty() ? "(no interface)" : i.name) << " "
                    << i.address << std::endl;
          usesList += (usesList.empty() ? "" : ", ") + i.address;
        }

        // The partition as a node of this process would take it.
        std::string partition;
        const char *envPartition = std::getenv("OST_PARTITION");
        // Qualifies a made-up topic "/x" and cuts the partition out again, so the value has the
        // same form as the partitions in received names and the two can be compared as strings. If
        // the name cannot be qualified, partition stays empty.
        std::string probe;
        if (envPartition && FullyQualifiedName(envPartition, "", "/x", probe))
          partition = PartitionOf(probe);
        std::cout << "partition: " << Shown(partition) << std::endl;

        // Reasons that prevent discovery, in the order they are found. The verdict prints only the
        // first, so the order of the checks is also their priority: key, address, group, own
        // heartbeat, relays. A reason does not end the run; the rest of the report is still
        // printed.
        std::vector<std::string> blocked;
        const SecureModeState_t &mode = ProcessSecureMode();
        if (!mode.error.empty())
        {
          std::cout << "mode: key refused: " << mode.error << std::endl;
          blocked.push_back(mode.error);
        }
        else if (mode.secure)
        {
          std::cout << "mode: secure (key file " << mode.keyFile
                    << "): datagrams sealed, connections CURVE" << std::endl;
        }
        else
        {
          std::cout << "mode: plain (OST_KEY is not set)" << std::endl;
        }
        // One seal serves both sockets and both directions, so its refusal counters at the end
        // cover multicast and relayed datagrams together.
        DatagramSeal seal(ProcessSecureKeys());
        if (std::find(interfaces.begin(), interfaces.end(), address) ==
            interfaces.end())
        {
          blocked.push_back(std::string(fromEnv ? "OST_IP is set to " :
            "the looked-up address ") + address +
            ", which is not an address of this host");
        }

        platform::UdpSocket sock;
        // Address reuse has to be set before the bind: discovery services already running on this
        // host hold the same port, and the bind could fail beside them.
        bool joined = sock.Open() && sock.SetReuseAddress();
        // A single interface that cannot be joined makes joined false for good, and the remaining
        // joins and the bind are then skipped.
        for (const auto &i : uses)
          joined = joined && sock.JoinGroup(kGroup, i.address);
        joined = joined && sock.BindAny(DiscoveryPort);
        std::string relayList;
        for (const auto &r : relays)
          relayList += (relayList.empty() ? "" : ", ") + r.Text();
        // Read again only for the wording: it tells a variable that is set but yields no usable
        // relay from one that is not set.
        const char *relayEnv = std::getenv(RelayVariable);
        std::cout << "relay: " << (relays.empty() ?
          std::string(relayEnv && relayEnv[0] != '\0' ?
            "none usable in OST_RELAY" : "not set (OST_RELAY)") :
          relayList) << std::endl;

        // The probe's own socket toward the relays: what a discovery
        // service with OST_RELAY sends them, it sends them too.
        platform::UdpSocket relaySock;
        std::vector<platform::UdpDestination> relayDests;
        // Port 0 lets the system pick a free port. If the socket cannot be opened or bound,
        // relayDests stays empty and the loop below sends to no relay and polls only the group
        // socket.
        if (!relays.empty() && relaySock.Open() && relaySock.BindAny(0))
        {
          for (const auto &r : relays)
            relayDests.push_back(platform::MakeDestination(r.addr, r.port));
        }

        std::cout << "multicast: group " << kGroup << " port "
                  << DiscoveryPort << " on " << usesList << ": "
                  << (joined ? "joined" : "cannot join") << std::endl;
        if (!joined)
        {
          blocked.push_back("the discovery group cannot be joined on " +
            usesList);
        }

        Findings f;
        for (const auto &r : relays)
          f.relays.push_back({r, false, {}});
        const std::string own = Uuid().Text();
        // The probe, the listening and the "own heartbeat" line all depend on the joined group
        // socket; without it the report goes straight on to the relays.
        if (joined)
        {
          Header hb(DiscoveryProtocolVersion, own, HeartbeatType);
          std::vector<char> beat(hb.PackedSize());
          hb.Pack(beat.data());
          // Seal changes the buffer it is given, so the unsealed heartbeat is kept here and copied
          // back before each send.
          std::vector<char> plainBeat = beat;
          const auto dest = platform::MakeDestination(kGroup, DiscoveryPort);
          // 64 KiB is more than the largest UDP payload, so a datagram is not cut short on
          // receipt.
          std::vector<char> buffer(65536);
          // Measured on the steady clock, so setting the system time during the run neither
          // shortens nor prolongs it.
          const auto end = Clock::now() + std::chrono::milliseconds(listenMs);
          auto nextBeat = Clock::now();
          bool sendFailed = false;
          const std::string query = RelayCore::MakeStatusQuery();
          // Asked at the start and again half way, once the probe has
          // registered: the later answer counts it among the clients.
          auto nextQuery = relayDests.empty() ? end : Clock::now();
          // With the default of 3000 ms the second query falls due after 1500 ms, which leaves the
          // relay the other half to answer.
          const auto lastQuery = Clock::now() +
            std::chrono::milliseconds(listenMs / 2);
          // With a null socket, zmq_poll watches the plain descriptor in fd, so the UDP sockets
          // can be polled without any ZeroMQ socket.
          zmq_pollitem_t items[2];
          items[0].socket = nullptr;
          items[0].fd = static_cast<zmq_fd_t>(sock.Native());
          items[0].events = ZMQ_POLLIN;
          items[1] = items[0];
          items[1].fd = static_cast<zmq_fd_t>(relaySock.Native());
          // Without relay destinations only the first item is polled, since relaySock may not be
          // open.
          const int count = relayDests.empty() ? 1 : 2;
          while (true)
          {
            const auto now = Clock::now();
            if (now >= end)
              break;
            if (now >= nextBeat)
            {
              // One probe out of each interface, as discovery sends, each
              // sealed afresh: a sealed datagram sent twice is a replay to
              // its receivers.
              for (const auto &i : uses)
              {
                beat = plainBeat;
                // Stops at the first step that fails, so nothing goes out unsealed or through the
                // wrong interface. One failure in any round sets sendFailed, which adds a hint to
                // the report but does not block by itself.
                if (!seal.Seal(beat) ||
                    !sock.SetMulticastInterface(i.address) ||
                    sock.SendTo(beat.data(), beat.size(), dest) < 0)
                {
                  sendFailed = true;
                }
              }
              // Send results are not checked here: a relay that cannot be reached shows itself by
              // not answering.
              for (const auto &d : relayDests)
              {
                beat = plainBeat;
                if (seal.Seal(beat))
                  relaySock.SendTo(beat.data(), beat.size(), d);
              }
              // Counted from now, not from the time the beat was due, so a delayed turn is not
              // followed by a burst. The default 3000 ms gives about six beats.
              nextBeat = now + std::chrono::milliseconds(500);
            }
            if (now >= nextQuery && !relayDests.empty())
            {
              for (const auto &d : relayDests)
                relaySock.SendTo(query.data(), query.size(), d);
              // The first query sets the next one to lastQuery; once that time is reached, the
              // next is set to end, where the loop stops. So there are two queries and no third.
              nextQuery = now >= lastQuery ? end : lastQuery;
            }
            // Sleeps until the earliest of the end, the next beat and the next query. The cast
            // drops fractions of a millisecond, and the 1 added below makes up for that: 499.7 ms
            // becomes 499 + 1 = 500, instead of waking just early and spinning.
            const auto wait = std::chrono::duration_cast<
              std::chrono::milliseconds>(std::min({end, nextBeat,
                nextQuery}) - now);
            items[0].revents = 0;
            // Cleared by hand because the relay item is tested below even when count is 1 and
            // zmq_poll does not touch it.
            items[1].revents = 0;
            // Never a negative wait: zmq_poll would take it as "forever".
            const long waitMs = std::max<long>(0,
              static_cast<long>(wait.count())) + 1;
            // A timeout or an error goes back to the top, where the deadlines are checked.
            if (zmq_poll(items, count, waitMs) <= 0)
              continue;
            std::string from;
            uint16_t port = 0;
            if (items[0].revents & ZMQ_POLLIN)
            {
              const long n = sock.RecvFrom(buffer.data(), buffer.size(), from,
                port);
              if (n > 0)
              {
                // Taken right before Open, so that RefusalReason can see which counter this one
                // datagram moved.
                const DiscoveryRefusals_t before = seal.Refusals();
                const char *packet = nullptr;
                size_t packetSize = 0;
                if (seal.Open(buffer.data(), static_cast<size_t>(n), packet,
                      packetSize))
                {
                  Classify(packet, packetSize, from, own, partition, f);
                }
                else
                {
                  // A datagram that did not open has no header to read, so its sender is named by
                  // host and not by process.
                  ++f.ignored[RefusalReason(before, seal.Refusals())][
                    "host " + from];
                }
              }
            }
            if (items[1].revents & ZMQ_POLLIN)
            {
              const long n = relaySock.RecvFrom(buffer.data(), buffer.size(),
                from, port);
              // Points into f.relays, which must not grow or shrink during the loop.
              RelayStatus *r = nullptr;
              for (auto &x : f.relays)
              {
                // Both address and port must match; a datagram from anyone else on this socket is
                // dropped without being counted.
                if (x.endpoint.addr == from && x.endpoint.port == port)
                  r = &x;
              }
              if (n <= 0 || r == nullptr)
                continue;
              std::map<std::string, std::string> fields;
              // Tried before the discovery path: a status reply is read as it arrives, while
              // relayed discovery has to go through the seal first.
              if (RelayCore::ParseStatus(buffer.data(),
                    static_cast<size_t>(n), fields))
              {
                r->answered = true;
                // Replaces the whole map, so the reply to the second query overrides the first.
                r->fields = fields;
              }
              else
              {
                // A relay also sends what it heard: discovery like any,
                // sealed as it left its sender.
                r->answered = true;
                const DiscoveryRefusals_t before = seal.Refusals();
                const char *packet = nullptr;
                size_t packetSize = 0;
                if (seal.Open(buffer.data(), static_cast<size_t>(n), packet,
                      packetSize))
                {
                  // The source address of the datagram is the relay's, so the report names the
                  // relay in place of the sender's host. The process UUID still comes from the
                  // header.
                  Classify(packet, packetSize, "relay " + r->endpoint.Text(),
                    own, partition, f);
                }
                else
                {
                  ++f.ignored[RefusalReason(before, seal.Refusals())][
                    "relay " + r->endpoint.Text()];
                }
              }
            }
          }
          // The others would keep the probe in their tables until it went
          // silent: say goodbye.
          Header bye(DiscoveryProtocolVersion, own, ByeType);
          std::vector<char> byeData(bye.PackedSize());
          bye.Pack(byeData.data());
          for (const auto &i : uses)
          {
            // A fresh copy for each interface, as with the heartbeats: sealing changes the buffer,
            // and receivers would take a second send of the same sealed bytes for a replay.
            std::vector<char> sealedBye = byeData;
            if (seal.Seal(sealedBye) && sock.SetMulticastInterface(i.address))
              sock.SendTo(sealedBye.data(), sealedBye.size(), dest);
          }
          for (const auto &d : relayDests)
          {
            std::vector<char> sealedBye = byeData;
            if (seal.Seal(sealedBye))
              relaySock.SendTo(sealedBye.data(), sealedBye.size(), d);
          }

          std::cout << "own heartbeat: "
                    << (f.ownHeard ? "heard" : "NOT heard") << " within "
                    << listenMs << " ms"
                    << (sendFailed ? " (sending to the group failed)" : "")
                    << std::endl;
          // Rests on multicast being looped back to the sending host. If even that copy does not
          // arrive, silence from others says nothing about them.
          if (!f.ownHeard)
          {
            blocked.push_back("this host does not hear its own multicast "
              "heartbeat on " + usesList + (sendFailed ?
              " (sending to the group fails: is there a route for it?)" :
              ""));
          }
        }

        std::vector<std::string> silentRelays;
        for (const auto &r : f.relays)
        {
          std::cout << "relay " << r.endpoint.Text() << ": ";
          if (!r.answered)
          {
            std::cout << "does NOT answer within " << listenMs << " ms"
                      << std::endl;
            silentRelays.push_back(r.endpoint.Text());
            continue;
          }
          // Gives "?" for a missing key, as when the relay passed on discovery datagrams but no
          // status reply arrived.
          auto field = [&r](const char *_k)
          {
            const auto it = r.fields.find(_k);
            return it == r.fields.end() ? std::string("?") : it->second;
          };
          std::cout << "answers; relays for " << field("clients")
                    << " client(s) (this probe included), keeps the "
                    << "advertisements of " << field("processes")
                    << " process(es), dropped " << field("dropped")
                    << " datagram(s)" << std::endl;
        }

        std::cout << "processes heard: " << f.processes.size() << std::endl;
        // Processes with at least one name in this host's partition. One that uses several
        // partitions counts here and also adds its others to otherPartitions.
        size_t inPartition = 0;
        std::set<std::string> otherPartitions;
        for (const auto &entry : f.processes)
        {
          const Process &p = entry.second;
          std::string parts;
          for (const auto &q : p.partitions)
          {
            parts += (parts.empty() ? "" : ", ") + Shown(q);
            if (q != partition)
              otherPartitions.insert(q);
          }
          if (p.partitions.count(partition))
            ++inPartition;
          std::cout << "  process " << entry.first << " on host " << p.host
                    << ", partition " << (parts.empty() ? "unknown" : parts)
                    << std::endl;
          // Classify stores offers only for this host's partition, so the offers of a process
          // heard elsewhere do not appear.
          for (const auto &offers : p.offers)
          {
            for (const auto &o : offers.second)
              std::cout << "    offers " << o << std::endl;
          }
        }

        std::cout << "ignored datagrams:" << (f.ignored.empty() ? " none" : "")
                  << std::endl;
        for (const auto &reason : f.ignored)
        {
          for (const auto &sender : reason.second)
          {
            std::cout << "  " << sender.second << " from " << sender.first
                      << ": " << reason.first << std::endl;
          }
        }

        // The line is left open: either the first duplicate ends it, or " none" is added after the
        // loop.
        std::cout << "duplicate responders:";
        bool duplicates = false;
        for (const auto &srv : f.responders)
        {
          // A service offered by one process is the normal case; from two on, all their UUIDs are
          // listed.
          if (srv.second.size() < 2)
            continue;
          if (!duplicates)
            std::cout << std::endl;
          duplicates = true;
          std::cout << "  " << srv.first.substr(srv.first.rfind('@') + 1)
                    << " offered by";
          for (const auto &p : srv.second)
            std::cout << " " << p;
          std::cout << std::endl;
        }
        if (!duplicates)
          std::cout << " none" << std::endl;

        // Blocks only when all relays are silent, since one that answers is enough to be relayed.
        // With two configured and one silent, only that relay's own line says so. As all are
        // silent here, the first silent relay and the first configured one are the same, so
        // address and port belong together.
        if (!silentRelays.empty() && silentRelays.size() == f.relays.size())
        {
          blocked.push_back("the relay " + silentRelays.front() + " does not "
            "answer: is `ost relay` running there, and UDP port " +
            std::to_string(f.relays.front().endpoint.port) + " open between "
            "the hosts?");
        }
        // Comes before the verdicts on what was heard: a local obstacle gives status 1 even if
        // other processes got through.
        if (!blocked.empty())
        {
          std::cout << "verdict: blocked: " << blocked.front() << std::endl;
          return 1;
        }
        // Needs a name from another partition. Processes heard only through heartbeats leave
        // otherPartitions empty and do not lead here.
        if (inPartition == 0 && !otherPartitions.empty())
        {
          std::string others;
          for (const auto &q : otherPartitions)
            others += (others.empty() ? "" : ", ") + Shown(q);
          std::cout << "verdict: blocked: processes were heard only in "
                    << "another partition (" << others << "); this host is "
                    << "in partition " << Shown(partition)
                    << ": set OST_PARTITION to match" << std::endl;
          return 1;
        }
        // The refusal counts matter only if no process could be read at all; otherwise refused
        // datagrams appear just in the ignored list. The tests below go in order, so with several
        // kinds refused the first match gives the advice.
        const DiscoveryRefusals_t refused = seal.Refusals();
        // This run has no key to read them with, so the advice is to set one; the next case is for
        // a key that does not fit.
        if (f.processes.empty() && refused.sealedUnread > 0)
        {
          std::cout << "verdict: blocked: a process in secure mode was "
                    << "heard; set OST_KEY to its key file" << std::endl;
          return 1;
        }
        if (f.processes.empty() && refused.unopened > 0)
        {
          std::cout << "verdict: blocked: processes in secure mode with "
                    << "another key (or altered datagrams) were heard; set "
                    << "OST_KEY to the key file they use" << std::endl;
          return 1;
        }
        // These did open with this key and failed on time alone, so the advice concerns the clocks
        // and not the key file.
        if (f.processes.empty() && refused.outOfTime > 0)
        {
          std::cout << "verdict: blocked: processes with this key were "
                    << "heard, but their clocks are more than "
                    << SealTimeWindow.count() << " s from this host's: "
                    << "set the clocks right (NTP)" << std::endl;
          return 1;
        }
        if (f.processes.empty() && refused.plain > 0)
        {
          std::cout << "verdict: blocked: only processes without the key "
                    << "were heard; secure mode reaches none of them: give "
                    << "them the key (OST_KEY), or run this one without"
                    << std::endl;
          return 1;
        }
        // Nothing was read and none of the four refusals above applies. It has its own exit
        // status, 3, so a script can tell "nobody there" from "something blocks it".
        if (f.processes.empty())
        {
          // The probe heard itself only shows that this host loops its own
          // multicast back; nothing is known about the network beyond it.
          std::cout << "verdict: alone: no other process was heard within "
                    << listenMs << " ms" << std::endl
                    << "likely causes, the likeliest first:" << std::endl
                    << "  1. nothing else is running in reach: start the "
                    << "device (or zv_sim), or run ost doctor on its host"
                    << std::endl
                    << "  2. the network filters multicast (Wi-Fi client "
                    << "isolation, an access point or switch that drops it): "
                    << (relays.empty() ?
                        "run `ost relay` on a host of the device's network "
                        "and set OST_RELAY to that host here; or try a wired "
                        "link or another network, or have " :
                        "the relay heard nobody either: run it on a host of "
                        "the device's network; or have ")
                    << kGroup << " allowed" << std::endl
                    << "  3. a firewall drops UDP port " << DiscoveryPort
                    << ": allow it in and out on both hosts" << std::endl
                    << "  4. the wrong interface: discovery uses " << usesList
                    << (fromEnv ? " (OST_IP)" : " (looked up)")
                    << "; set OST_IP to this host's address on the device's "
                    << "network (this host has "
                    << (list.empty() ? "none" : list) << ")" << std::endl;
          return 3;
        }
        // Also reached when the processes heard sent nothing but heartbeats: the line then says "0
        // processes heard in this partition" and the status is still 0. Several responders for one
        // service are mentioned but do not change the status.
        std::cout << "verdict: ok: discovery works; " << inPartition
                  << " process" << (inPartition == 1 ? "" : "es")
                  << " heard in this partition"
                  << (duplicates ? "; a service has several responders" : "")
                  << std::endl;
        return 0;
      }
    }
  }
}
