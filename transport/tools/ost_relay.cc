// ost relay: discovery for processes that multicast cannot reach. Clients
// (processes with OST_RELAY naming this host) send it by unicast what they
// multicast; it passes every datagram on, byte for byte, to its other
// clients and to the multicast group of this host's networks, and what it
// hears on the group to its clients. The rules live in RelayCore; this
// file owns the sockets.
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ArgParser.hh"
#include "DatagramSeal.hh"
#include "RelayCore.hh"
#include "RelayFanout.hh"
#include "RelayLink.hh"
#include "ost_verbs.hh"
#include "ostrand/transport/Discovery.hh"
#include "ostrand/transport/NetUtils.hh"
#include "ostrand/transport/SecureMode.hh"
#include "ostrand/transport/StopRequest.hh"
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
        using Clock = RelayCore::Clock;

        const char *const kGroup = "224.0.0.7";

        /// Receive and send buffers asked of the system: a relay takes in
        /// the datagrams of every process it serves in bursts, and sends
        /// each to all its clients.
        const int BufferBytes = 8 * 1024 * 1024;

        /// Longest wait in one turn of the loop: the silence checks run at
        /// least this often.
        const int TurnMs = 100;

        /// Datagrams read from one socket in a row before the other gets
        /// its turn.
        const int Batch = 64;

        /// One interface the relay speaks multicast on: the socket it sends
        /// to the group from (its own port, so that what it hears back is
        /// known as its own).
        struct Interface
        {
          std::string addr;
          platform::UdpSocket out;
        };

        void PrintCounters(const RelayCore &_core)
        {
          const RelayCounters &c = _core.Counters();
          std::cout << "counters: from-clients=" << c.fromClients
                    << " from-multicast=" << c.fromMulticast
                    << " to-clients=" << c.toClients
                    << " to-multicast=" << c.toMulticast
                    << " replayed=" << c.replayed
                    << " replay-cut=" << c.replayCut
                    << " registered=" << c.registered
                    << " byes=" << c.byes << " silent=" << c.silent
                    << " dropped-malformed=" << c.droppedMalformed
                    << " dropped-type=" << c.droppedType
                    << " dropped-host-scope=" << c.droppedHostScope
                    << " host-scope-from-clients=" << c.hostScopeFromClients
                    << " dropped-table-full=" << c.droppedTableFull
                    << " dropped-sealed=" << c.droppedSealed
                    << " own=" << c.droppedOwn
                    << " not-kept=" << c.notKept
                    << " clients=" << _core.ClientCount()
                    << " processes=" << _core.ProcessCount()
                    << " kept=" << _core.KeptCount() << std::endl;
        }
      }

      //////////////////////////////////////////////////
      int RelayMain(int _argc, char **_argv)
      {
        unsigned int port = DefaultRelayPort;
        std::string ips;
        RelayLimits limits;
        unsigned int maxClients = static_cast<unsigned int>(limits.maxClients);
        unsigned int silence = limits.silenceMs;
        unsigned int statsMs = 0;
        unsigned int lanes = static_cast<unsigned int>(
          RelayFanout::DefaultLanes(std::thread::hardware_concurrency()));
        ostrand::cli::ArgParser p("ost relay",
          "Relays discovery for processes that multicast does not reach "
          "(Wi-Fi that isolates clients, VPNs, cloud networks). Run it on a "
          "host of the device's network; on the host that lacks multicast "
          "set OST_RELAY=THIS_HOST[:PORT]. It listens on a UDP port of its "
          "own, passes each datagram of a client to its other clients and "
          "to the multicast group of this host's networks, and what it "
          "hears on the group to its clients. It carries discovery only: "
          "calls and messages go straight between the processes. Prints "
          "\"relay: ...\" once ready and its counters when it stops.");
        p.Number("--port", "PORT", "UDP port for the clients, 1..65535 "
          "(default 11320)", &port, 1u, 65535u);
        p.Text("--ip", "ADDR[,ADDR...]", "the interfaces to speak multicast "
          "on (default: OST_IP if set, else every IPv4 interface but "
          "loopback, else loopback)", &ips);
        p.Number("--max-clients", "N", "clients at most, 1..100000 (default "
          "1024); a datagram from one more is dropped and counted",
          &maxClients, 1u, 100000u);
        p.Number("--silence", "MS", "drop a client or process silent for "
          "longer, 100..600000 ms (default 3000, as discovery)", &silence,
          100u, 600000u);
        p.Number("--threads", "N", "threads that send to the clients, "
          "1..64 (default: one fewer than the cores, at most 4; 1 sends on "
          "the relay's one loop)", &lanes, 1u, 64u);
        p.Number("--stats", "MS", "print the counters every MS ms, "
          "0..86400000 (default 0: only when it stops)", &statsMs, 0u,
          86400000u);
        p.Epilog("Exit status 0 when stopped by Ctrl-C or SIGTERM, 1 when "
          "its sockets cannot be opened, 2 on a usage error. Environment: "
          "OST_IP, OST_KEY (secure mode: the relay opens what it carries and "
          "passes it on sealed).");
        const int parsed = p.Parse(_argc, _argv);
        if (parsed != ostrand::cli::ArgParser::Run)
          return parsed;
        limits.maxClients = maxClients;
        limits.silenceMs = silence;

        CatchStopRequests();
        platform::SocketsStartup();

        std::vector<std::string> addrs;
        if (ips.empty())
        {
          const char *env = std::getenv("OST_IP");
          if (env && env[0] != '\0')
            ips = env;
        }
        if (!ips.empty())
        {
          size_t start = 0;
          while (start <= ips.size())
          {
            size_t comma = ips.find(',', start);
            if (comma == std::string::npos)
              comma = ips.size();
            const std::string a = ips.substr(start, comma - start);
            if (!a.empty())
              addrs.push_back(a);
            start = comma + 1;
          }
        }
        else
        {
          for (const auto &a : HostIPv4Addresses())
          {
            if (a.compare(0, 4, "127.") != 0 &&
                std::find(addrs.begin(), addrs.end(), a) == addrs.end())
              addrs.push_back(a);
          }
          if (addrs.empty())
            addrs.push_back("127.0.0.1");
        }

        RelayCore core(limits);
        // With OST_KEY the relay opens what it carries, to judge it as a
        // discovery service would, and passes it on sealed; a key named
        // but refused must not leave it relaying in the open.
        const SecureModeState_t &mode = ProcessSecureMode();
        if (!mode.error.empty())
        {
          std::cerr << mode.error << std::endl;
          return 1;
        }
        DatagramSeal seal(ProcessSecureKeys());
        if (seal.Secure())
          core.UseSeal(&seal);

        platform::UdpSocket clients;
        if (!clients.Open() || !clients.BindAny(static_cast<uint16_t>(port)))
        {
          std::cerr << "ost relay: UDP port " << port << " cannot be bound "
                    << "(another relay on it?)" << std::endl;
          return 1;
        }
        clients.SetReceiveBuffer(BufferBytes);

        // Heard on the group: bound to the discovery port beside the
        // discovery services of this host, joined on every interface.
        platform::UdpSocket group;
        if (!group.Open() || !group.SetReuseAddress() ||
            !group.BindAny(DiscoveryPort))
        {
          std::cerr << "ost relay: the discovery port " << DiscoveryPort
                    << " cannot be bound" << std::endl;
          return 1;
        }
        group.SetReceiveBuffer(BufferBytes);

        std::vector<Interface> interfaces;
        for (const auto &a : addrs)
        {
          Interface itf;
          itf.addr = a;
          std::string localAddr;
          uint16_t localPort = 0;
          if (!group.JoinGroup(kGroup, a) || !itf.out.Open() ||
              !itf.out.SetMulticastInterface(a) || !itf.out.Bind(a, 0) ||
              !itf.out.LocalEndpoint(localAddr, localPort))
          {
            std::cerr << "ost relay: multicast on " << a << " cannot be "
                      << "used; left out" << std::endl;
            continue;
          }
          core.AddOwnSender({localAddr, localPort});
          interfaces.push_back(std::move(itf));
        }
        if (interfaces.empty())
        {
          std::cerr << "ost relay: no interface to speak multicast on"
                    << std::endl;
          return 1;
        }
        const platform::UdpDestination groupDest =
          platform::MakeDestination(kGroup, DiscoveryPort);

        // Each datagram goes to every other client: with a crowd, most of
        // the relay's work, spread over lanes of its own.
        RelayFanout fanout(clients, lanes);

        {
          std::string list;
          for (const auto &i : interfaces)
            list += (list.empty() ? "" : ",") + i.addr;
          std::cout << "relay: port " << port << ", multicast on " << list
                    << ", clients at most " << limits.maxClients
                    << ", silence " << limits.silenceMs << " ms, "
                    << fanout.Lanes() << " sending thread"
                    << (fanout.Lanes() == 1 ? "" : "s")
                    << (seal.Secure() ? ", secure mode" : "") << std::endl;
        }

        std::atomic<bool> stop{false};
        std::thread worker([&]()
        {
          std::vector<char> buffer(65536);
          RelayActions actions;
          zmq_pollitem_t items[2];
          items[0].socket = nullptr;
          items[0].fd = static_cast<zmq_fd_t>(clients.Native());
          items[0].events = ZMQ_POLLIN;
          items[1] = items[0];
          items[1].fd = static_cast<zmq_fd_t>(group.Native());
          auto nextStats = Clock::now() + std::chrono::milliseconds(statsMs);
          auto nextExpiry = Clock::now();

          auto send = [&](const char *_data, size_t _size,
            const RelayEndpoint &_from)
          {
            fanout.Send(_data, _size, actions.toClients);
            if (actions.toMulticast)
            {
              for (const auto &i : interfaces)
                i.out.SendTo(_data, _size, groupDest);
            }
            if (!actions.toSender.empty())
              fanout.SendEach(actions.toSender, _from);
          };

          while (!stop.load())
          {
            items[0].revents = 0;
            items[1].revents = 0;
            const int rc = zmq_poll(items, 2, TurnMs);
            const auto now = Clock::now();
            if (now >= nextExpiry)
            {
              core.Expire(now);
              nextExpiry = now + std::chrono::milliseconds(TurnMs);
            }
            if (statsMs > 0 && now >= nextStats)
            {
              PrintCounters(core);
              nextStats = now + std::chrono::milliseconds(statsMs);
            }
            if (rc <= 0)
              continue;
            for (int k = 0; k < 2; ++k)
            {
              if (!(items[k].revents & ZMQ_POLLIN))
                continue;
              const platform::UdpSocket &s = k == 0 ? clients : group;
              for (int n = 0; n < Batch; ++n)
              {
                RelayEndpoint from;
                const long got = s.RecvFrom(buffer.data(), buffer.size(),
                  from.addr, from.port);
                if (got < 0)
                  break;
                if (k == 0)
                {
                  core.FromClient(from, buffer.data(),
                    static_cast<size_t>(got), Clock::now(), actions);
                }
                else
                {
                  core.FromMulticast(from, buffer.data(),
                    static_cast<size_t>(got), Clock::now(), actions);
                }
                send(buffer.data(), static_cast<size_t>(got), from);
                if (s.WaitReadable(0) != 1)
                  break;
              }
            }
          }
        });

        WaitForStopRequest();
        stop = true;
        worker.join();
        PrintCounters(core);
        return 0;
      }
    }
  }
}
