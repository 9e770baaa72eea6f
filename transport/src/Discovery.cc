// Discovery: the multicast socket, the three threads, the intervals, the
// state printout, and the handling of every discovery message.
#include "ostrand/transport/Discovery.hh"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <utility>

#include "DiscoveryPrivate.hh"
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
      d.hostAddr = determineIP();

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
      if (!d.sock.SetMulticastInterface(d.hostAddr))
      {
        std::cerr << "Error setting socket option (IP_MULTICAST_IF)."
                  << std::endl;
        return;
      }
      if (!d.sock.JoinGroup(d.multicastGroup, d.hostAddr))
      {
        std::cerr << "Error setting socket option (IP_ADD_MEMBERSHIP)."
                  << std::endl;
        return;
      }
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
      return _pUuid == d.processUuid || d.activity.count(_pUuid) > 0;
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
      if (d.activity.empty())
        std::cout << "\t<empty>" << std::endl;
      for (const auto &entry : d.activity)
      {
        const int64_t since = static_cast<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(
            now - entry.second).count());
        std::cout << "\t" << entry.first << std::endl;
        std::cout << "\t\t" << "Since: " << since << " ms. ago. "
                  << std::endl;
      }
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
      zmq_pollitem_t item;
      item.socket = nullptr;
      item.fd = static_cast<zmq_fd_t>(this->sock.Native());
      item.events = ZMQ_POLLIN;
      item.revents = 0;

      while (true)
      {
        item.revents = 0;
        const int rc = zmq_poll(&item, 1, ReceptionWaitMs);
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
        else if (item.revents & ZMQ_POLLIN)
        {
          this->ReceiveUpdate();
          if (this->verbose)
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

      std::vector<std::string> candidates;
      {
        std::lock_guard<std::mutex> lock(this->mutex);
        for (const auto &entry : this->activity)
        {
          if (silent(entry.second))
            candidates.push_back(entry.first);
        }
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
          auto entry = this->activity.find(candidates[i]);
          // Heard from again (or gone by "BYE") since it was picked.
          if (entry == this->activity.end() || !silent(entry->second))
            continue;
          this->topicInfo.EraseProcess(candidates[i]);
          this->serviceInfo.EraseProcess(candidates[i]);
          this->silent.GiveUp(candidates[i], _now);
          this->activity.erase(entry);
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
      const long received = this->sock.RecvFrom(this->recvBuffer.data(),
        this->recvBuffer.size(), fromAddr, fromPort);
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
      this->DispatchUpdate(fromAddr, packet, packetSize);
    }

    //////////////////////////////////////////////////
    bool DiscoveryPrivate::ScopeAllows(Scope _scope,
      const std::string &_peerAddr) const
    {
      if (_scope == Scope::Process)
        return false;
      if (_scope == Scope::Host && _peerAddr != this->hostAddr)
        return false;
      return true;
    }

    //////////////////////////////////////////////////
    void DiscoveryPrivate::Fire(const std::vector<PendingCall> &_calls)
    {
      for (const auto &c : _calls)
        c.cb(c.topic, c.addr, c.ctrl, c.pUuid, c.nUuid, c.scope);
    }

    //////////////////////////////////////////////////
    void DiscoveryPrivate::DispatchUpdate(const std::string &_fromAddr,
      const char *_data, size_t _count)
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

        this->activity[sender] = Clock::now();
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

        const uint8_t type = header.Type();
        if (type < AdvType || type > UnadvSrvType)
        {
          std::cerr << "Unknown message type [" << static_cast<char>(type)
                    << "]\n";
          return;
        }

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
            this->activity.erase(sender);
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
      if (!this->seal.Seal(buffer))
      {
        std::cerr << "Discovery::SendMsg() error: the datagram could not be "
                  << "sealed" << std::endl;
        return;
      }

      const long sent = this->sock.SendTo(buffer.data(), buffer.size(),
        this->multicastAddr);
      if (sent != static_cast<long>(buffer.size()))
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
