// Discovery: the multicast socket, the three threads, the intervals, the
// state printout, and the handling of every discovery message.
#include "ostrand/transport/Discovery.hh"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <iostream>
#include <string>
#include <utility>

#include "DiscoveryPrivate.hh"
#include "NetUtilsPrivate.hh"
#include "SecureKeys.hh"
#include "Realtime.hh"
#include "ostrand/transport/NetUtils.hh"
#include "ostrand/transport/Packet.hh"
#include "ostrand/transport/SecureMode.hh"
#include "platform/platform.hh"

namespace ostrand
{
  namespace transport
  {
    namespace
    {
      /// Largest datagram read at once.
      const size_t RecvBufferSize = 65536;

      /// Longest wait for a datagram in one turn of the reception loop.
      const int ReceptionWaitMs = 250;

      /// Receive buffer asked of the system for the discovery socket. Every
      /// process re-announces each of its endpoints every heartbeat, so with
      /// 200 processes of 10 topics a socket takes in about 2,200 datagrams a
      /// second, in bursts; the system's default (about 200 KiB, some 250
      /// datagrams) overflows while a process is busy or starting.
      const int ReceiveBufferBytes = 4 * 1024 * 1024;

      /// Pause between the farewell and closing the socket.
      const auto ShutdownPause = std::chrono::milliseconds(100);

      /// The two families of messages: tables, types and callbacks differ,
      /// the handling does not.
      struct Family
      {
        TopicStorage *table;
        uint8_t announce;
        uint8_t ask;
        uint8_t withdraw;
        DiscoveryCallback *connection;
        DiscoveryCallback *disconnection;
      };

      Family TopicFamily(DiscoveryPrivate &_d)
      {
        return {&_d.topicInfo, AdvType, SubType, UnadvType,
          &_d.connectionCb, &_d.disconnectionCb};
      }

      Family ServiceFamily(DiscoveryPrivate &_d)
      {
        return {&_d.serviceInfo, AdvSrvType, SubSrvType, UnadvSrvType,
          &_d.srvConnectionCb, &_d.srvDisconnectionCb};
      }
    }

    //////////////////////////////////////////////////
    std::vector<std::pair<std::string, std::string>> DiscoveryInterfacesNow()
    {
      platform::SocketsStartup();
      const char *env = std::getenv("OST_IP");
      std::vector<platform::InterfaceAddress> system;
      long error = 0;
      if (!platform::InterfaceAddresses(system, error))
        system.clear();
      std::vector<std::pair<std::string, std::string>> list;
      for (const auto &i : ChooseInterfaces(system, env ? env : ""))
        list.emplace_back(i.name, i.address);
      return list;
    }

    //////////////////////////////////////////////////
    DiscoveryPrivate::DiscoveryPrivate(const std::string &_pUuid,
      bool _verbose)
      : processUuid(_pUuid), verbose(_verbose), recvBuffer(RecvBufferSize),
        seal(ProcessSecureKeys())
    {
    }

    //////////////////////////////////////////////////
    Discovery::Discovery(const std::string &_pUuid, bool _verbose)
      : dataPtr(new DiscoveryPrivate(_pUuid, _verbose))
    {
      DiscoveryPrivate &d = *this->dataPtr;
      // The interfaces, and with them the host address: OST_IP alone when
      // it is set, as always; otherwise every interface that carries
      // multicast, so that peers on each network this host is on find it.
      const char *env = std::getenv("OST_IP");
      if (env != nullptr && env[0] == '\0')
        std::cerr << "invalid OST_IP (an empty string)" << std::endl;
      d.ostIp = env != nullptr ? env : "";
      std::vector<platform::InterfaceAddress> system;
      long error = 0;
      if (d.ostIp.empty() && !platform::InterfaceAddresses(system, error))
        std::cerr << "GetAdaptersAddresses() failed: " << error << std::endl;
      const std::vector<DiscoveryInterface> chosen =
        ChooseInterfaces(system, d.ostIp);
      d.hostAddr = chosen.front().address;
      // With a relay named and OST_IP unset, the address this process's
      // endpoints are written with, and the one the relays pass on, is the
      // one the (first) relay reaches this host at; each network's own
      // datagrams carry that network's address all the same.
      const std::vector<RelayEndpoint> relays = ConfiguredRelays();
      if (d.ostIp.empty() && !relays.empty())
        d.hostAddr = HostAddressFor(relays, d.hostAddr);
      if (d.ostIp.empty() && d.hostAddr.compare(0, 4, "127.") == 0)
        WarnLoopbackOnly();

      // A key named but refused must not leave the process on the plain
      // wire, where its user believes it is not.
      const SecureModeState_t &mode = ProcessSecureMode();
      if (!mode.error.empty())
      {
        std::cerr << mode.error << std::endl;
        return;
      }

      if (!platform::SocketsStartup())
      {
        std::cerr << "Unable to load WinSock DLL" << std::endl;
        return;
      }
      if (!d.sock.Open())
      {
        std::cerr << "Socket creation failed." << std::endl;
        return;
      }
      if (!d.sock.SetReuseAddress())
      {
        std::cerr << "Error setting socket option (SO_REUSEADDR)."
                  << std::endl;
        return;
      }
      // Where the system can tell, each datagram says which interface it
      // came in on; elsewhere the sender's network tells.
      d.sock.ReportArrivalInterface();
      d.UsePaths(chosen);
      if (d.paths.empty())
        return;
      if (!d.sock.BindAny(DiscoveryPort))
      {
        std::cerr << "Binding to a local port failed." << std::endl;
        return;
      }
      // Best effort: a smaller buffer (the system's limit) still works,
      // it only overflows sooner under many processes.
      d.sock.SetReceiveBuffer(ReceiveBufferBytes);
      d.multicastAddr = platform::MakeDestination(d.multicastGroup,
        DiscoveryPort);
      d.relay.Open(relays);

      d.receptionThread = std::thread(&DiscoveryPrivate::ReceptionLoop, &d);
      d.heartbeatThread = std::thread(&DiscoveryPrivate::HeartbeatLoop, &d);
      d.activityThread = std::thread(&DiscoveryPrivate::ActivityLoop, &d);

      if (d.verbose)
        this->PrintState();
    }

    //////////////////////////////////////////////////
    Discovery::~Discovery()
    {
      this->Leave();
      this->dataPtr->sock.Close();
      this->dataPtr->relay.Close();
    }

    //////////////////////////////////////////////////
    void Discovery::Leave()
    {
      DiscoveryPrivate &d = *this->dataPtr;
      {
        std::lock_guard<std::mutex> lock(d.exitMutex);
        if (d.exit)
          return;
        d.exit = true;
      }
      d.exitCv.notify_all();

      // A heartbeat turn or an answer already under way finishes before
      // `leaving` is set; none starts after it, so the "BYE" is the last
      // datagram this process sends.
      {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.leaving = true;
      }
      d.SendMsg(ByeType, "", "", "", "", Scope::All);

      std::this_thread::sleep_for(ShutdownPause);

      if (d.receptionThread.joinable())
        d.receptionThread.join();
      if (d.heartbeatThread.joinable())
        d.heartbeatThread.join();
      if (d.activityThread.joinable())
        d.activityThread.join();
    }

    //////////////////////////////////////////////////
    std::string Discovery::HostAddress() const
    {
      return this->dataPtr->hostAddr;
    }

    //////////////////////////////////////////////////
    bool Discovery::EveryInterface() const
    {
      return this->dataPtr->ostIp.empty();
    }

    //////////////////////////////////////////////////
    std::vector<std::pair<std::string, std::string>>
      Discovery::Interfaces() const
    {
      std::vector<std::pair<std::string, std::string>> list;
      std::lock_guard<std::mutex> lock(this->dataPtr->mutex);
      for (const auto &i : this->dataPtr->Interfaces())
        list.emplace_back(i.name, i.address);
      return list;
    }

    //////////////////////////////////////////////////
    std::string Discovery::AddressSeenBy(const std::string &_pUuid) const
    {
      const DiscoveryPrivate &d = *this->dataPtr;
      const auto lock = d.LockForLookup();
      const DiscoveryPrivate::Heard *peer = d.activity.Find(_pUuid);
      if (peer != nullptr && peer->path != 0)
      {
        for (const auto &p : d.paths)
        {
          if (p.iface.index == peer->path)
            return p.iface.address;
        }
      }
      return d.hostAddr;
    }

    //////////////////////////////////////////////////
    unsigned int Discovery::ActivityInterval() const
    {
      std::lock_guard<std::mutex> lock(this->dataPtr->mutex);
      return this->dataPtr->activityInterval;
    }

    //////////////////////////////////////////////////
    unsigned int Discovery::HeartbeatInterval() const
    {
      std::lock_guard<std::mutex> lock(this->dataPtr->mutex);
      return this->dataPtr->heartbeatInterval;
    }

    //////////////////////////////////////////////////
    unsigned int Discovery::RetransInterval() const
    {
      std::lock_guard<std::mutex> lock(this->dataPtr->mutex);
      return this->dataPtr->retransInterval;
    }

    //////////////////////////////////////////////////
    unsigned int Discovery::SilenceInterval() const
    {
      std::lock_guard<std::mutex> lock(this->dataPtr->mutex);
      return this->dataPtr->silenceInterval;
    }

    //////////////////////////////////////////////////
    void Discovery::SetActivityInterval(const unsigned int _ms)
    {
      std::lock_guard<std::mutex> lock(this->dataPtr->mutex);
      this->dataPtr->activityInterval = _ms;
    }

    //////////////////////////////////////////////////
    void Discovery::SetHeartbeatInterval(const unsigned int _ms)
    {
      std::lock_guard<std::mutex> lock(this->dataPtr->mutex);
      this->dataPtr->heartbeatInterval = _ms;
    }

    //////////////////////////////////////////////////
    void Discovery::SetRetransInterval(const unsigned int _ms)
    {
      std::lock_guard<std::mutex> lock(this->dataPtr->mutex);
      this->dataPtr->retransInterval = _ms;
    }

    //////////////////////////////////////////////////
    void Discovery::SetSilenceInterval(const unsigned int _ms)
    {
      std::lock_guard<std::mutex> lock(this->dataPtr->mutex);
      this->dataPtr->silenceInterval = _ms;
    }

    //////////////////////////////////////////////////
    void Discovery::Advertise(const int &_kind, const std::string &_topic,
      const std::string &_addr, const std::string &_ctrl,
      const std::string &_nUuid, const Scope &_scope)
    {
      DiscoveryPrivate &d = *this->dataPtr;
      const auto lock = d.LockForLookup();
      const Family f = _kind == TopicKind ? TopicFamily(d) : ServiceFamily(d);
      f.table->Insert(_topic, _addr, _ctrl, d.processUuid, _nUuid, _scope);
      if (_scope == Scope::Process || d.leaving)
        return;
      d.SendMsg(f.announce, _topic, _addr, _ctrl, _nUuid, _scope);
    }

    //////////////////////////////////////////////////
    void Discovery::Unadvertise(const int &_kind, const std::string &_topic,
      const std::string &_nUuid)
    {
      DiscoveryPrivate &d = *this->dataPtr;
      const auto lock = d.LockForLookup();
      const Family f = _kind == TopicKind ? TopicFamily(d) : ServiceFamily(d);
      Address_t found;
      if (!f.table->FindAddress(_topic, d.processUuid, _nUuid, found))
        return;
      f.table->EraseNode(_topic, d.processUuid, _nUuid);
      if (found.scope == Scope::Process || d.leaving)
        return;
      d.SendMsg(f.withdraw, _topic, found.addr, found.ctrl, _nUuid,
        found.scope);
    }

    //////////////////////////////////////////////////
    bool Discovery::Knows(const std::string &_pUuid) const
    {
      const DiscoveryPrivate &d = *this->dataPtr;
      const auto lock = d.LockForLookup();
      return _pUuid == d.processUuid || d.activity.Contains(_pUuid);
    }

    //////////////////////////////////////////////////
    void Discovery::Discover(const std::string &_topic, bool _isSrv)
    {
      DiscoveryPrivate &d = *this->dataPtr;
      DiscoveryCallback cb;
      ProcessAddresses known;
      {
        const auto lock = d.LockForLookup();
        const Family f = _isSrv ? ServiceFamily(d) : TopicFamily(d);
        cb = *f.connection;
        if (!d.leaving)
          d.SendMsg(f.ask, _topic, "", "", "", Scope::All);
        if (f.table->ContainsTopic(_topic))
          f.table->AddressesOfTopic(_topic, known);
      }

      if (!cb)
        return;
      for (const auto &proc : known)
      {
        for (const auto &a : proc.second)
          cb(_topic, a.addr, a.ctrl, proc.first, a.nUuid, a.scope);
      }
    }

    //////////////////////////////////////////////////
    bool Discovery::TopicAddresses(const std::string &_topic,
      ProcessAddresses &_addresses) const
    {
      const auto lock = this->dataPtr->LockForLookup();
      return this->dataPtr->topicInfo.AddressesOfTopic(_topic, _addresses);
    }

    //////////////////////////////////////////////////
    bool Discovery::ServiceAddresses(const std::string &_service,
      ProcessAddresses &_addresses) const
    {
      const auto lock = this->dataPtr->LockForLookup();
      return this->dataPtr->serviceInfo.AddressesOfTopic(_service,
        _addresses);
    }

    //////////////////////////////////////////////////
    void Discovery::TopicList(std::vector<std::string> &_topics) const
    {
      const auto lock = this->dataPtr->LockForLookup();
      this->dataPtr->topicInfo.Topics(_topics);
    }

    //////////////////////////////////////////////////
    void Discovery::ServiceList(std::vector<std::string> &_services) const
    {
      const auto lock = this->dataPtr->LockForLookup();
      this->dataPtr->serviceInfo.Topics(_services);
    }

    //////////////////////////////////////////////////
    void Discovery::SetConnectionCallback(const DiscoveryCallback &_cb)
    {
      std::lock_guard<std::mutex> lock(this->dataPtr->mutex);
      this->dataPtr->connectionCb = _cb;
    }

    //////////////////////////////////////////////////
    void Discovery::SetDisconnectionCallback(const DiscoveryCallback &_cb)
    {
      std::lock_guard<std::mutex> lock(this->dataPtr->mutex);
      this->dataPtr->disconnectionCb = _cb;
    }

    //////////////////////////////////////////////////
    void Discovery::SetSrvConnectionCallback(const DiscoveryCallback &_cb)
    {
      std::lock_guard<std::mutex> lock(this->dataPtr->mutex);
      this->dataPtr->srvConnectionCb = _cb;
    }

    //////////////////////////////////////////////////
    void Discovery::SetSrvDisconnectionCallback(const DiscoveryCallback &_cb)
    {
      std::lock_guard<std::mutex> lock(this->dataPtr->mutex);
      this->dataPtr->srvDisconnectionCb = _cb;
    }

    //////////////////////////////////////////////////
    void Discovery::SetSilenceCallback(const SilenceCallback &_cb)
    {
      std::lock_guard<std::mutex> lock(this->dataPtr->mutex);
      this->dataPtr->silenceCb = _cb;
    }

    //////////////////////////////////////////////////
    void Discovery::PrintState() const
    {
      this->dataPtr->PrintState();
    }

    //////////////////////////////////////////////////
    bool Discovery::Secure() const
    {
      return this->dataPtr->seal.Secure();
    }

    //////////////////////////////////////////////////
    DiscoveryRefusals_t Discovery::Refusals() const
    {
      return this->dataPtr->seal.Refusals();
    }

    //////////////////////////////////////////////////
    void DiscoveryPrivate::PrintState() const
    {
      const DiscoveryPrivate &d = *this;
      std::lock_guard<std::mutex> lock(d.mutex);
      std::cout << "---------------" << std::endl;
      std::cout << "Discovery state" << std::endl;
      std::cout << "\tUUID: " << d.processUuid << std::endl;
      std::cout << "Settings" << std::endl;
      std::cout << "\tActivity: " << d.activityInterval << " ms." << std::endl;
      std::cout << "\tHeartbeat: " << d.heartbeatInterval << "ms."
                << std::endl;
      std::cout << "\tRetrans.: " << d.retransInterval << " ms." << std::endl;
      std::cout << "\tSilence: " << d.silenceInterval << " ms." << std::endl;
      std::cout << "Known msgs" << std::endl;
      d.topicInfo.Print();
      std::cout << "Known services" << std::endl;
      d.serviceInfo.Print();

      const DiscoveryPrivate::Clock::time_point now =
        DiscoveryPrivate::Clock::now();
      std::cout << "Activity" << std::endl;
      if (d.activity.Empty())
        std::cout << "\t<empty>" << std::endl;
      d.activity.ForEach([now](const std::string &_pUuid,
          const DiscoveryPrivate::Clock::time_point _last)
        {
          const int64_t since = static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(
              now - _last).count());
          std::cout << "\t" << _pUuid << std::endl;
          std::cout << "\t\t" << "Since: " << since << " ms. ago. "
                    << std::endl;
        });
      std::cout << "---------------" << std::endl;
    }

    //////////////////////////////////////////////////
    bool DiscoveryPrivate::ExitRequested()
    {
      std::lock_guard<std::mutex> lock(this->exitMutex);
      return this->exit;
    }

    //////////////////////////////////////////////////
    bool DiscoveryPrivate::WaitForExit(Clock::time_point _deadline)
    {
      std::unique_lock<std::mutex> lock(this->exitMutex);
      return this->exitCv.wait_until(lock, _deadline,
        [this] { return this->exit; });
    }

    //////////////////////////////////////////////////
    void DiscoveryPrivate::ReceptionLoop()
    {
      MakeThisThreadRealtime();
      // The multicast socket, and the relay socket when a relay is named.
      zmq_pollitem_t items[2];
      items[0].socket = nullptr;
      items[0].fd = static_cast<zmq_fd_t>(this->sock.Native());
      items[0].events = ZMQ_POLLIN;
      items[0].revents = 0;
      items[1] = items[0];
      items[1].fd = static_cast<zmq_fd_t>(this->relay.Native());
      const int count = this->relay.Active() ? 2 : 1;
      zmq_pollitem_t &item = items[0];

      while (true)
      {
        items[0].revents = 0;
        items[1].revents = 0;
        const int rc = zmq_poll(items, count, ReceptionWaitMs);
        if (rc < 0)
        {
          // A signal cut the wait short: simply wait again. Anything else
          // is reported and retried after one reception wait, so a broken
          // poll neither ends the process nor spins.
          if (zmq_errno() != EINTR)
          {
            std::cerr << "Discovery::ReceptionLoop() error: "
                      << zmq_strerror(zmq_errno()) << std::endl;
            if (this->WaitForExit(Clock::now() +
                  std::chrono::milliseconds(ReceptionWaitMs)))
              return;
          }
        }
        else
        {
          if (item.revents & ZMQ_POLLIN)
            this->ReceiveUpdate();
          if (items[1].revents & ZMQ_POLLIN)
            this->ReceiveRelayUpdate();
          if (this->verbose && rc > 0)
            this->PrintState();
        }

        if (this->ExitRequested())
          return;
      }
    }

    //////////////////////////////////////////////////
    void DiscoveryPrivate::HeartbeatLoop()
    {
      MakeThisThreadRealtime();
      while (true)
      {
        // An interface that came up since the last turn is announced on
        // in this very turn; one that went away is no longer sent on.
        this->RecheckInterfaces();
        unsigned int pause;
        {
          std::lock_guard<std::mutex> lock(this->mutex);
          if (!this->leaving)
          {
            this->SendMsg(HeartbeatType, "", "", "", "", Scope::All);

            std::map<std::string, std::vector<Address_t>> nodes;
            this->topicInfo.AddressesOfProcess(this->processUuid, nodes);
            for (const auto &topic : nodes)
            {
              for (const auto &a : topic.second)
              {
                this->SendMsg(AdvType, topic.first, a.addr, a.ctrl, a.nUuid,
                  a.scope);
              }
            }

            this->serviceInfo.AddressesOfProcess(this->processUuid, nodes);
            for (const auto &srv : nodes)
            {
              for (const auto &a : srv.second)
              {
                this->SendMsg(AdvSrvType, srv.first, a.addr, a.ctrl,
                  a.nUuid, a.scope);
              }
            }
          }
          pause = this->heartbeatInterval;
        }

        if (this->WaitForExit(Clock::now() +
              std::chrono::milliseconds(pause)))
          return;
      }
    }

    //////////////////////////////////////////////////
    void DiscoveryPrivate::ActivityLoop()
    {
      MakeThisThreadRealtime();
      while (true)
      {
        const std::vector<std::string> gone = this->ExpireSilent(Clock::now());
        DiscoveryCallback cb;
        Discovery::SilenceCallback silenceCb;
        unsigned int pause;
        {
          std::lock_guard<std::mutex> lock(this->mutex);
          cb = this->disconnectionCb;
          silenceCb = this->silenceCb;
          pause = this->activityInterval;
        }

        for (const auto &pUuid : gone)
        {
          if (silenceCb)
            silenceCb(pUuid, true);
          if (cb)
            cb("", "", "", pUuid, "", Scope::All);
        }
        // A crowd of processes gone at once leaves many small blocks free
        // between others: give their pages back to the system.
        if (gone.size() >= ReleaseAfterExpired)
          platform::ReleaseFreeMemory();

        if (this->WaitForExit(Clock::now() +
              std::chrono::milliseconds(pause)))
          return;
      }
    }

    //////////////////////////////////////////////////
    std::vector<std::string> DiscoveryPrivate::ExpireSilent(
      Clock::time_point _now)
    {
      auto silent = [this, _now](Clock::time_point _last)
      {
        const auto silentMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(
            _now - _last).count();
        return silentMs > static_cast<int64_t>(this->silenceInterval);
      };

      // Those heard longest ago first: the search ends at the first one
      // still alive.
      std::vector<std::string> candidates;
      {
        std::lock_guard<std::mutex> lock(this->mutex);
        candidates = this->activity.Silent(silent);
      }

      std::vector<std::string> gone;
      for (size_t first = 0; first < candidates.size(); first += ExpiryBatch)
      {
        if (first > 0)
          this->GiveWayToLookups();
        const size_t last = std::min(candidates.size(), first + ExpiryBatch);
        std::lock_guard<std::mutex> lock(this->mutex);
        for (size_t i = first; i < last; ++i)
        {
          Clock::time_point last;
          // Heard from again (or gone by "BYE") since it was picked.
          if (!this->activity.LastHeard(candidates[i], last) || !silent(last))
            continue;
          this->topicInfo.EraseProcess(candidates[i]);
          this->serviceInfo.EraseProcess(candidates[i]);
          this->silent.GiveUp(candidates[i], _now);
          this->activity.Erase(candidates[i]);
          gone.push_back(candidates[i]);
        }
      }
      return gone;
    }

    //////////////////////////////////////////////////
    std::unique_lock<std::mutex> DiscoveryPrivate::LockForLookup() const
    {
      ++this->lookupsWaiting;
      std::unique_lock<std::mutex> lock(this->mutex);
      --this->lookupsWaiting;
      return lock;
    }

    //////////////////////////////////////////////////
    void DiscoveryPrivate::GiveWayToLookups() const
    {
      const auto until = Clock::now() + GiveWayLimit;
      while (this->lookupsWaiting.load() > 0 && Clock::now() < until)
        std::this_thread::yield();
    }

    //////////////////////////////////////////////////
    void DiscoveryPrivate::ReceiveUpdate()
    {
      std::string fromAddr;
      uint16_t fromPort = 0;
      unsigned int arrival = 0;
      const long received = this->sock.RecvFrom(this->recvBuffer.data(),
        this->recvBuffer.size(), fromAddr, fromPort, arrival);
      if (received < 0)
      {
        std::cerr << "Receive failed" << std::endl;
        return;
      }

      if (this->verbose)
      {
        std::cout << "\nReceived discovery update from " << fromAddr << ": "
                  << fromPort << std::endl;
      }

      const char *packet = nullptr;
      size_t packetSize = 0;
      if (!this->seal.Open(this->recvBuffer.data(),
            static_cast<size_t>(received), packet, packetSize))
        return;
      this->DispatchUpdate(fromAddr, packet, packetSize, arrival);
    }

    //////////////////////////////////////////////////
    void DiscoveryPrivate::ReceiveRelayUpdate()
    {
      std::string fromAddr;
      const long received = this->relay.Receive(this->recvBuffer.data(),
        this->recvBuffer.size(), fromAddr);
      // A failed read, or a datagram from anyone but a relay: dropped.
      if (received < 0)
        return;
      if (this->verbose)
      {
        std::cout << "\nReceived discovery update from relay " << fromAddr
                  << std::endl;
      }
      // A relay passes on the bytes it was given, sealed as they left
      // their sender.
      const char *packet = nullptr;
      size_t packetSize = 0;
      if (!this->seal.Open(this->recvBuffer.data(),
            static_cast<size_t>(received), packet, packetSize))
        return;
      // Whatever a relay passes on comes from another host as far as scope
      // goes, even from a relay on this one: a sender text that is no
      // address never matches `hostAddr`, so nothing of Host scope is taken
      // from it, nor given in answer to an ask it carried.
      this->DispatchUpdate("relay " + fromAddr, packet, packetSize,
        RelayArrival);
    }

    //////////////////////////////////////////////////
    bool DiscoveryPrivate::ScopeAllows(Scope _scope,
      const std::string &_peerAddr) const
    {
      if (_scope == Scope::Process)
        return false;
      if (_scope != Scope::Host || _peerAddr == this->hostAddr)
        return true;
      for (const auto &p : this->paths)
      {
        if (p.iface.address == _peerAddr)
          return true;
      }
      return false;
    }

    //////////////////////////////////////////////////
    void DiscoveryPrivate::Fire(const std::vector<PendingCall> &_calls)
    {
      for (const auto &c : _calls)
        c.cb(c.topic, c.addr, c.ctrl, c.pUuid, c.nUuid, c.scope);
    }

    //////////////////////////////////////////////////
    void DiscoveryPrivate::DispatchUpdate(const std::string &_fromAddr,
      const char *_data, size_t _count, const unsigned int _arrivalIndex)
    {
      std::vector<PendingCall> due;
      // The callbacks run once the lock is released, also when the datagram
      // is dropped half way: a process heard from again is news even then.
      struct FireAtExit
      {
        const std::vector<PendingCall> &calls;
        ~FireAtExit() { Fire(this->calls); }
      } fireAtExit{due};
      {
        std::lock_guard<std::mutex> lock(this->mutex);

        // A header that does not fit says nothing trustworthy, not even who
        // sent it: drop it before anything is recorded.
        Header header;
        const size_t headerSize = header.Unpack(_data, _count);
        if (headerSize == 0)
          return;

        const std::string sender = header.PUuid();
        if (sender == this->processUuid)
          return;

        const Clock::time_point now = Clock::now();
        bool isNew = false;
        Heard &heard = this->activity.Heard(sender, now, &isNew);
        if (this->silent.HeardFrom(sender))
        {
          if (this->silenceCb)
          {
            const Discovery::SilenceCallback back = this->silenceCb;
            due.push_back({[back](const std::string &, const std::string &,
                const std::string &, const std::string &_pUuid,
                const std::string &, const Scope &) { back(_pUuid, false); },
              "", "", "", sender, "", Scope::All});
          }
        }

        const bool onItsPath = this->ThroughItsPath(sender, heard,
          isNew, _fromAddr, _arrivalIndex, now, due);

        const uint8_t type = header.Type();
        if (type < AdvType || type > UnadvSrvType)
        {
          std::cerr << "Unknown message type [" << static_cast<char>(type)
                    << "]\n";
          return;
        }
        // The same process through another network says nothing new: its
        // announcements there carry the addresses of that network, which
        // would stand beside those already known as a second responder or
        // publisher. Its farewell counts from anywhere.
        if (!onItsPath && type != ByeType)
          return;

        const char *body = _data + headerSize;
        const size_t bodySize = _count - headerSize;

        switch (type)
        {
          case AdvType:
          case AdvSrvType:
          {
            const Family f = type == AdvType ?
              TopicFamily(*this) : ServiceFamily(*this);
            AdvertiseMsg msg;
            if (msg.UnpackBody(body, bodySize) == 0)
              return;
            if (!this->ScopeAllows(msg.GetScope(), _fromAddr))
              return;
            const std::string topic = msg.Topic();
            const std::string addr = msg.Addr();
            const std::string ctrl = msg.Ctrl();
            const std::string nUuid = msg.NUuid();
            const Scope scope = msg.GetScope();
            if (f.table->Insert(topic, addr, ctrl, sender, nUuid, scope) &&
                *f.connection)
            {
              due.push_back({*f.connection, topic, addr, ctrl, sender, nUuid,
                scope});
            }
            break;
          }
          case SubType:
          case SubSrvType:
          {
            const Family f = type == SubType ?
              TopicFamily(*this) : ServiceFamily(*this);
            SubscriptionMsg msg;
            if (msg.UnpackBody(body, bodySize) == 0)
              return;
            // A process that has said goodbye answers nobody: an answer
            // would bring it back to the tables of the others.
            if (this->leaving)
              return;
            const std::string topic = msg.Topic();
            // Only the own list is copied: a topic known from many
            // processes costs no more than one this process offers alone.
            std::vector<Address_t> own;
            if (!f.table->AddressesOfTopicProcess(topic, this->processUuid,
                  own))
              return;
            for (const auto &a : own)
            {
              if (!this->ScopeAllows(a.scope, _fromAddr))
                continue;
              this->SendMsg(f.announce, topic, a.addr, a.ctrl, a.nUuid,
                a.scope);
            }
            break;
          }
          case UnadvType:
          case UnadvSrvType:
          {
            const Family f = type == UnadvType ?
              TopicFamily(*this) : ServiceFamily(*this);
            AdvertiseMsg msg;
            if (msg.UnpackBody(body, bodySize) == 0)
              return;
            if (!this->ScopeAllows(msg.GetScope(), _fromAddr))
              return;
            const std::string topic = msg.Topic();
            const std::string nUuid = msg.NUuid();
            f.table->EraseNode(topic, sender, nUuid);
            if (*f.disconnection)
            {
              due.push_back({*f.disconnection, topic, msg.Addr(), msg.Ctrl(),
                sender, nUuid, msg.GetScope()});
            }
            break;
          }
          case HeartbeatType:
            break;
          case ByeType:
          {
            this->activity.Erase(sender);
            this->topicInfo.EraseProcess(sender);
            this->serviceInfo.EraseProcess(sender);
            if (this->disconnectionCb)
            {
              due.push_back({this->disconnectionCb, "", "", "", sender, "",
                Scope::All});
            }
            if (this->srvDisconnectionCb)
            {
              due.push_back({this->srvDisconnectionCb, "", "", "", sender, "",
                Scope::All});
            }
            break;
          }
          default:
            break;
        }
      }
    }

    //////////////////////////////////////////////////
    long DiscoveryPrivate::SendDatagram(const Path &_path,
      const std::vector<char> &_datagram) const
    {
      return _path.out.SendTo(_datagram.data(), _datagram.size(),
        this->multicastAddr);
    }

    //////////////////////////////////////////////////
    bool DiscoveryPrivate::ThroughItsPath(const std::string &_pUuid,
      Heard &_heard, const bool _isNew, const std::string &_fromAddr,
      const unsigned int _arrivalIndex, const Clock::time_point _now,
      std::vector<PendingCall> &_due)
    {
      // The arrival interface as the system tells it: also one of this
      // host that is not a path (a process of this host heard through the
      // loopback, or through another network while OST_IP holds this one
      // to a single interface) tells one network from another. Where the
      // system does not tell, the sender's network does.
      unsigned int path = _arrivalIndex;
      if (path == 0 && !this->paths.empty())
      {
        path = this->paths[ArrivalInterface(this->pathInterfaces, 0,
          _fromAddr)].iface.index;
      }
      if (_isNew || _heard.path == path)
      {
        _heard.path = path;
        _heard.lastOnPath = _now;
        return true;
      }

      // Heard on another network only: while its own path still brings
      // it, that one stands; once that path has been silent for longer
      // than a process may be (its interface went away, here or there),
      // the process is listened to through this one, and what was known of
      // it through the old one goes, as when it leaves.
      const auto silentMs = std::chrono::duration_cast<
        std::chrono::milliseconds>(_now - _heard.lastOnPath).count();
      if (silentMs <= static_cast<int64_t>(this->silenceInterval))
        return false;
      this->topicInfo.EraseProcess(_pUuid);
      this->serviceInfo.EraseProcess(_pUuid);
      if (this->disconnectionCb)
      {
        _due.push_back({this->disconnectionCb, "", "", "", _pUuid, "",
          Scope::All});
      }
      if (this->srvDisconnectionCb)
      {
        _due.push_back({this->srvDisconnectionCb, "", "", "", _pUuid, "",
          Scope::All});
      }
      _heard.path = path;
      _heard.lastOnPath = _now;
      return true;
    }

    //////////////////////////////////////////////////
    bool DiscoveryPrivate::OpenPath(Path &_path)
    {
      if (!_path.out.Open())
      {
        std::cerr << "Socket creation failed." << std::endl;
        return false;
      }
      if (!_path.out.SetMulticastInterface(_path.iface.address))
      {
        std::cerr << "Error setting socket option (IP_MULTICAST_IF)."
                  << std::endl;
        return false;
      }
      if (!this->sock.JoinGroup(this->multicastGroup, _path.iface.address))
      {
        std::cerr << "Error setting socket option (IP_ADD_MEMBERSHIP)."
                  << std::endl;
        return false;
      }
      return true;
    }

    //////////////////////////////////////////////////
    void DiscoveryPrivate::UsePaths(
      const std::vector<DiscoveryInterface> &_chosen)
    {
      std::vector<Path> kept;
      for (Path &p : this->paths)
      {
        if (std::find(_chosen.begin(), _chosen.end(), p.iface) !=
            _chosen.end())
        {
          kept.push_back(std::move(p));
        }
        else
        {
          // The interface may be gone already, which has left the group.
          this->sock.LeaveGroup(this->multicastGroup, p.iface.address);
        }
      }
      std::vector<Path> next;
      for (const DiscoveryInterface &i : _chosen)
      {
        auto old = std::find_if(kept.begin(), kept.end(),
          [&i](const Path &_p) { return _p.iface == i; });
        if (old != kept.end())
        {
          next.push_back(std::move(*old));
          continue;
        }
        Path p;
        p.iface = i;
        if (this->OpenPath(p))
          next.push_back(std::move(p));
      }
      this->paths = std::move(next);
      this->pathInterfaces = this->Interfaces();
      this->chosenInterfaces = _chosen;
    }

    //////////////////////////////////////////////////
    void DiscoveryPrivate::RecheckInterfaces()
    {
      if (!this->ostIp.empty())
        return;
      std::vector<platform::InterfaceAddress> system;
      long error = 0;
      // A failed query says nothing about the interfaces: keep them.
      if (!platform::InterfaceAddresses(system, error))
        return;
      const std::vector<DiscoveryInterface> chosen =
        ChooseInterfaces(system, this->ostIp);
      std::lock_guard<std::mutex> lock(this->mutex);
      // Compared with the last choice, not with the paths in use: an
      // interface that refused its path is tried again when the list
      // changes, not every heartbeat with a message each time.
      if (this->leaving || chosen == this->chosenInterfaces)
        return;
      this->UsePaths(chosen);
    }

    //////////////////////////////////////////////////
    std::vector<DiscoveryInterface> DiscoveryPrivate::Interfaces() const
    {
      std::vector<DiscoveryInterface> list;
      for (const Path &p : this->paths)
        list.push_back(p.iface);
      return list;
    }

    //////////////////////////////////////////////////
    void DiscoveryPrivate::SendMsg(uint8_t _type, const std::string &_topic,
      const std::string &_addr, const std::string &_ctrl,
      const std::string &_nUuid, const Scope &_scope, uint16_t _flags) const
    {
      const Header header(DiscoveryProtocolVersion, this->processUuid, _type,
        _flags);

      if (_type < AdvType || _type > UnadvSrvType)
      {
        std::cerr << "Discovery::SendMsg() error: Unrecognized message"
                  << " type [" << static_cast<char>(_type) << "]"
                  << std::endl;
        return;
      }

      std::vector<char> buffer;
      size_t packed = 0;
      switch (_type)
      {
        case AdvType:
        case UnadvType:
        case AdvSrvType:
        case UnadvSrvType:
        {
          const AdvertiseMsg msg(header, _topic, _addr, _ctrl, _nUuid,
            _scope, "not used");
          buffer.resize(msg.PackedSize());
          packed = msg.Pack(buffer.data());
          break;
        }
        case SubType:
        case SubSrvType:
        {
          const SubscriptionMsg msg(header, _topic);
          buffer.resize(msg.PackedSize());
          packed = msg.Pack(buffer.data());
          break;
        }
        default:
        {
          buffer.resize(header.PackedSize());
          packed = header.Pack(buffer.data());
          break;
        }
      }
      // The packet classes have written their own message.
      if (packed == 0)
        return;
      // In secure mode every datagram is sealed as it leaves: this one, and
      // below each path's own copy (its endpoints differ).
      bool sealFailed = false;
      const auto sealInPlace = [this, &sealFailed](std::vector<char> &_d)
      {
        if (this->seal.Secure() && !this->seal.Seal(_d))
          sealFailed = true;
      };
      sealInPlace(buffer);
      if (sealFailed)
      {
        std::cerr << "Discovery::SendMsg() error: the datagram could not be "
                  << "sealed" << std::endl;
        return;
      }

      // Each relay gets the very bytes the group would get with this
      // process's own address (`hostAddr`), but an endpoint of scope Process
      // or Host must not leave this host.
      const bool carriesEndpoints = _type == AdvType || _type == UnadvType ||
        _type == AdvSrvType || _type == UnadvSrvType;
      const bool staysOnHost = carriesEndpoints &&
        (_scope == Scope::Process || _scope == Scope::Host);
      const size_t relayed = staysOnHost ? 0 :
        this->relay.Send(buffer.data(), buffer.size());

      bool allSent = !this->paths.empty();
      for (const Path &path : this->paths)
      {
        // Peers of each network reach this process at its address there;
        // only an own endpoint changes from one path to the next.
        const std::string addr = carriesEndpoints ?
          LocalizeEndpoint(_addr, this->hostAddr, path.iface.address) : _addr;
        const std::string ctrl = carriesEndpoints ?
          LocalizeEndpoint(_ctrl, this->hostAddr, path.iface.address) : _ctrl;
        if (addr == _addr && ctrl == _ctrl)
        {
          allSent = this->SendDatagram(path, buffer) ==
            static_cast<long>(buffer.size()) && allSent;
          continue;
        }
        const AdvertiseMsg msg(header, _topic, addr, ctrl, _nUuid, _scope,
          "not used");
        std::vector<char> localized(msg.PackedSize());
        const bool packedHere = msg.Pack(localized.data()) == localized.size();
        sealInPlace(localized);
        allSent = packedHere && !sealFailed &&
          this->SendDatagram(path, localized) ==
            static_cast<long>(localized.size()) && allSent;
      }
      // Where the group cannot be reached (no route for multicast), a
      // datagram a relay took is not lost.
      if (!allSent && relayed == 0)
      {
        std::cerr << "Exception sending a message" << std::endl;
        return;
      }

      if (this->verbose)
      {
        std::cout << "\t* Sending " << MessageTypeNames.at(_type) << " msg ["
                  << _topic << "]" << std::endl;
      }
    }
  }
}
