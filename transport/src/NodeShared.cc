// NodeShared, start-up, shutdown and the reception loop: the instance, its
// sockets and endpoints, the thread that reads the four receiving sockets
// and runs the loop's timers, and the lookups the ost tool makes. Topics are
// in NodeSharedTopics.cc, the responder's side of services in
// NodeSharedServices.cc, the requester's in ServiceCall.cc.
#include "ostrand/transport/NodeShared.hh"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include "ConnectionLiveness.hh"
#include "ControlConnections.hh"
#include "CurveSecurity.hh"
#include "DiscoveryInterfaces.hh"
#include "HeldMessages.hh"
#include "NodeSharedPrivate.hh"
#include "PeerLiveness.hh"
#include "Realtime.hh"
#include "ReceptionPoll.hh"
#include "ReceptionTimers.hh"
#include "RequesterEndpoints.hh"
#include "ServiceCall.hh"
#include "ostrand/transport/SecureMode.hh"
#include "platform/platform.hh"

namespace ostrand
{
  namespace transport
  {
    namespace
    {
      /// \brief Read the endpoint a socket is bound to back. Throws
      /// zmq::error_t.
      std::string LastEndpoint(zmq::socket_t &_socket)
      {
        char bindEndPoint[EndpointBufferSize] = {0};
        size_t size = sizeof(bindEndPoint);
        if (zmq_getsockopt(_socket.handle(), ZMQ_LAST_ENDPOINT, bindEndPoint,
              &size) != 0)
        {
          throw zmq::error_t();
        }
        bindEndPoint[sizeof(bindEndPoint) - 1] = '\0';
        return std::string(bindEndPoint);
      }
    }

    //////////////////////////////////////////////////
    int64_t MaxMessageBytes(bool &_valid)
    {
      _valid = true;
      const char *env = std::getenv("OST_MAX_MESSAGE_BYTES");
      if (!env)
        return DefaultMaxMessageBytes;
      const std::string text(env);
      // At most 18 digits: any such number fits in 64 bits.
      const bool digits = !text.empty() && text.size() <= 18 &&
        text.find_first_not_of("0123456789") == std::string::npos;
      if (digits)
      {
        const int64_t n = std::stoll(text);
        if (n > 0)
          return n;
      }
      _valid = false;
      return DefaultMaxMessageBytes;
    }

    //////////////////////////////////////////////////
    bool IsTcpEndpoint(const std::string &_endpoint)
    {
      return _endpoint.compare(0, 6, "tcp://") == 0 && _endpoint.size() > 6;
    }

    //////////////////////////////////////////////////
    void ReportNotTcp(const char *_op, const std::string &_endpoint)
    {
      std::cerr << "NodeShared::" << _op << "() error: endpoint ["
                << _endpoint << "] is not a tcp:// endpoint; not connected"
                << std::endl;
    }

    //////////////////////////////////////////////////
    NodeShared *NodeShared::Instance()
    {
      // Built on first use and never destroyed: other threads may still be
      // inside node operations when the process ends (main returned, or
      // exit was called, while they wait for replies), and they go on
      // using the object until the process is gone. At exit it only stops:
      // the reception thread ends and discovery says "BYE", so peers drop
      // this process at once. Except when the process ends with this code
      // in a Windows DLL: its static objects are destroyed once the other
      // threads are gone, and joining them would then wait forever.
      struct Owner
      {
        Owner()
        {
          platform::KeepLibraryLoaded();
        }
        ~Owner()
        {
          if (!platform::ProcessIsEnding())
            this->shared->EndAtExit();
        }
        NodeShared *shared = new NodeShared();
      };
      static Owner owner;
      return owner.shared;
    }

    //////////////////////////////////////////////////
    NodeShared::NodeShared()
      : NodeShared(DefaultPollTimeoutMs)
    {
    }

    //////////////////////////////////////////////////
    NodeShared::NodeShared(const int _pollTimeout)
      : context(RealtimeContext(ContextIoThreads, ContextMaxSockets)),
        publisherSocket(context, ZMQ_XPUB),
        subscriberSocket(context, ZMQ_SUB),
        controlSocket(context, ZMQ_DEALER),
        requestSocket(context, ZMQ_ROUTER),
        responseSocket(context, ZMQ_ROUTER),
        serviceSocket(context, ZMQ_ROUTER),
        wakeSender(context, ZMQ_PAIR),
        wakeReceiver(context, ZMQ_PAIR),
        pollTimeout(_pollTimeout),
        heldMessages(new HeldMessages(HeldPerTopic, HeldBytes)),
        silentPeers(new SilentPeers(SilentPeerMemory)),
        unheardSubscriptions(new UnheardSubscriptions()),
        services(new ServiceState()),
        controlConnections(new ControlConnections(context))
    {
      platform::RaiseDescriptorLimit();
      const char *envVerbose = std::getenv("OST_VERBOSE");
      this->verbose = envVerbose && std::string(envVerbose) == "1";

      this->processUuid = Uuid().Text();

      // A key named but refused must not leave the process on the plain
      // wire, where its user believes it is not.
      const SecureModeState_t &mode = ProcessSecureMode();
      if (!mode.error.empty())
      {
        this->startupError = mode.error;
        std::cerr << "NodeShared() Error: " << mode.error << std::endl;
        return;
      }
      if (mode.secure && !zmq_has("curve"))
      {
        this->startupError = "secure mode (" + std::string(KeyFileVariable) +
          ") needs a ZeroMQ library built with CURVE";
        std::cerr << "NodeShared() Error: " << this->startupError
                  << std::endl;
        return;
      }
      this->discovery.reset(new Discovery(this->processUuid, false));

      try
      {
        this->hostAddress = this->discovery->HostAddress();
        // One listening socket on every address serves every network the
        // host is on, also one that comes up later (Wi-Fi), at no cost per
        // network; binding each address would need a socket per address
        // and socket, made and dropped as interfaces come and go.
        this->bindHost = this->discovery->EveryInterface() ? "0.0.0.0" :
          this->hostAddress;
        const std::string anyTcpEp = "tcp://" + this->bindHost + ":*";
        auto boundAt = [this](zmq::socket_t &_socket)
        {
          return EndpointWithHost(LastEndpoint(_socket), this->hostAddress);
        };
        const int zero = 0;
        const int one = 1;

        // Every socket that receives from other processes refuses a
        // message larger than this: ZeroMQ drops the connection that
        // announces one instead of taking it into memory.
        bool validMax = true;
        const int64_t maxBytes = MaxMessageBytes(validMax);
        if (!validMax)
        {
          std::cerr << "NodeShared() warning: OST_MAX_MESSAGE_BYTES ["
                    << std::getenv("OST_MAX_MESSAGE_BYTES")
                    << "] is not a positive whole number of bytes; using "
                    << maxBytes << std::endl;
        }
        for (zmq::socket_t *socket : {&this->publisherSocket,
               &this->subscriberSocket, &this->controlSocket,
               &this->requestSocket, &this->responseSocket,
               &this->serviceSocket})
        {
          socket->set(zmq::sockopt::maxmsgsize, maxBytes);
        }
        // The sockets that connect to peers: subscriptions, requests, and
        // the replies a responder sends to its callers.
        for (zmq::socket_t *socket : {&this->subscriberSocket,
               &this->requestSocket, &this->serviceSocket})
          KeepConnectionsLive(*socket, Connects::Yes);
        KeepConnectionsLive(this->responseSocket, Connects::No);

        // Secure mode: CURVE on every socket that meets other processes,
        // its handler running before the first bind.
        this->zapHandler = StartSecurity(this->context);
        for (zmq::socket_t *socket : {&this->publisherSocket,
               &this->controlSocket, &this->serviceSocket})
          SecureConnections(*socket, CurveRole::Server);
        for (zmq::socket_t *socket : {&this->subscriberSocket,
               &this->requestSocket, &this->responseSocket})
          SecureConnections(*socket, CurveRole::Client);

        // A peer that connects and never completes its greeting is let go
        // after a few seconds: idle connections cannot pile up against
        // the descriptor limit.
        for (zmq::socket_t *socket : {&this->publisherSocket,
               &this->controlSocket, &this->responseSocket,
               &this->serviceSocket})
        {
          socket->set(zmq::sockopt::handshake_ivl, HandshakeIntervalMs);
        }
        // What other processes send to the data socket (subscriptions) and
        // the control socket waits in short queues: a peer that sends
        // faster than they are read is held back by TCP, not buffered here.
        this->publisherSocket.set(zmq::sockopt::rcvhwm, InboundHighWater);
        // Nothing but subscriptions comes in on it, and a filter longer
        // than any topic name matches nothing.
        this->publisherSocket.set(zmq::sockopt::maxmsgsize,
          std::min(maxBytes, MaxSubscriptionBytes));
        this->controlSocket.set(zmq::sockopt::rcvhwm, InboundHighWater);
        // Many subscribers may connect at once.
        this->controlSocket.set(zmq::sockopt::backlog, ControlBacklog);

        this->publisherSocket.set(zmq::sockopt::linger, zero);
        // Every subscription and unsubscription is reported, duplicates
        // included, so each subscriber's arrival can be counted.
        this->publisherSocket.set(zmq::sockopt::xpub_verboser, one);
        this->publisherSocket.bind(anyTcpEp);
        this->dataEndpoint = boundAt(this->publisherSocket);

        this->controlSocket.bind(anyTcpEp);
        this->controlEndpoint = boundAt(this->controlSocket);

        this->responseIdentityText = this->responseIdentity.Text();
        this->responseSocket.set(zmq::sockopt::routing_id,
          this->responseIdentityText);
        this->responseSocket.bind(anyTcpEp);
        this->responseEndpoint = boundAt(this->responseSocket);

        const std::string serviceId = this->serviceIdentity.Text();
        this->serviceSocket.set(zmq::sockopt::routing_id, serviceId);
        this->serviceSocket.set(zmq::sockopt::linger, zero);
        this->serviceSocket.set(zmq::sockopt::router_mandatory, one);
        this->serviceSocket.bind(anyTcpEp);
        this->serviceEndpoint = boundAt(this->serviceSocket);
        this->services->endpoints.reset(new RequesterEndpoints(
          this->serviceSocket, this->context,
          "ost-service-events-" + this->processUuid));

        this->requestSocket.set(zmq::sockopt::linger, zero);
        this->requestSocket.set(zmq::sockopt::router_mandatory, one);
        // Only a connection that is up takes a request: when a responder's
        // connection breaks (its process died), its identity stops being
        // routable at once, so the next responder is tried, instead of the
        // request waiting in a pipe kept for a reconnection that never comes.
        this->requestSocket.set(zmq::sockopt::immediate, one);

        const std::string wakeEp = "inproc://ost-node-wake-" +
          this->processUuid;
        this->wakeReceiver.set(zmq::sockopt::linger, zero);
        this->wakeReceiver.bind(wakeEp);
        this->wakeSender.set(zmq::sockopt::linger, zero);
        this->wakeSender.connect(wakeEp);

        this->requester.reset(new Requester(*this));
      }
      catch (const zmq::error_t &_e)
      {
        // The host process (a MATLAB session, say) must survive: the
        // transport stays unusable instead, and says so on every use.
        this->startupError = _e.what();
        std::cerr << "NodeShared() Error: " << _e.what() << std::endl;
        this->discovery.reset();
        return;
      }

      if (this->verbose)
      {
        std::cout << "Current host address: " << this->hostAddress
                  << std::endl;
        std::cout << "Process UUID: " << this->processUuid << std::endl;
        std::cout << "Bind at: [" << this->dataEndpoint << "] for pub/sub\n";
        std::cout << "Bind at: [" << this->controlEndpoint
                  << "] for control\n";
        std::cout << "Bind at: [" << this->serviceEndpoint
                  << "] for srv. calls\n";
        std::cout << "Identity for receiving srv. requests: ["
                  << this->serviceIdentity.Text() << "]" << std::endl;
        std::cout << "Identity for receiving srv. responses: ["
                  << this->responseIdentity.Text() << "]" << std::endl;
      }

      this->usable = true;
      this->receptionThread = std::thread(&NodeShared::ReceptionLoop, this);
      this->receptionThreadId = this->receptionThread.get_id();

      using namespace std::placeholders;
      this->discovery->SetConnectionCallback(
        std::bind(&NodeShared::OnConnection, this, _1, _2, _3, _4, _5, _6));
      this->discovery->SetDisconnectionCallback(
        [this](const std::string &_topic, const std::string &_addr,
          const std::string &_ctrl, const std::string &_pUuid,
          const std::string &_nUuid, const Scope &_scope)
        {
          this->OnDisconnection(_topic, _addr, _ctrl, _pUuid, _nUuid, _scope);
          // No topic: a whole process is gone. One that fell silent is
          // reported here only, not to the service callback, and its
          // responders must leave the responder choices as well.
          if (_topic.empty())
            this->ForgetResponderChoices();
        });
      this->discovery->SetSrvConnectionCallback(
        std::bind(&NodeShared::OnSrvConnection, this, _1, _2, _3, _4, _5, _6));
      this->discovery->SetSilenceCallback(
        std::bind(&NodeShared::OnSilence, this, _1, _2));
      this->discovery->SetSrvDisconnectionCallback(
        std::bind(&NodeShared::OnSrvDisconnection, this, _1, _2, _3, _4, _5,
          _6));
    }

    //////////////////////////////////////////////////
    NodeShared::~NodeShared()
    {
      this->StopReception();

      // No discovery callback can run after this.
      this->discovery.reset();

      // Queued outgoing frames (subscriptions to a peer that is gone, say)
      // must not keep the context from terminating.
      const int zero = 0;
      for (zmq::socket_t *socket : {&this->subscriberSocket,
             &this->controlSocket, &this->responseSocket})
      {
        try
        {
          socket->set(zmq::sockopt::linger, zero);
        }
        catch (const zmq::error_t &)
        {
        }
      }
      // The members go in reverse order: tables, sockets, then the context.
    }

    //////////////////////////////////////////////////
    void NodeShared::StopReception()
    {
      {
        std::lock_guard<std::mutex> lock(this->exitMutex);
        this->exitRequested = true;
      }
      // Woken, the loop leaves its poll at once and sees the flag.
      if (this->receptionThread.joinable())
      {
        std::lock_guard<std::mutex> lock(this->pollMutex);
        this->Wake();
      }
      if (this->receptionThread.joinable())
        this->receptionThread.join();
    }

    //////////////////////////////////////////////////
    void NodeShared::EndAtExit()
    {
      this->StopReception();
      // Discovery stays (calls still in flight look their responders up in
      // its tables); only its threads end, after the "BYE".
      if (this->discovery)
        this->discovery->Leave();
    }

    //////////////////////////////////////////////////
    void NodeShared::Wake()
    {
      try
      {
        this->wakeSender.send(zmq::const_buffer(), zmq::send_flags::dontwait);
      }
      catch (const zmq::error_t &)
      {
        // A wake-up already queued does as well.
      }
    }

    //////////////////////////////////////////////////
    void NodeShared::ReceptionLoop()
    {
      MakeThisThreadRealtime();
      using Clock = std::chrono::steady_clock;
      // The sockets the loop serves, in the order served. The data socket
      // takes part once it has been connected to a publisher, the service
      // sockets once they can have input (a local responder exists; a reply
      // comes through this thread); until then what arrives waits in them.
      // Whatever the loop does with a socket, it looks at it again before
      // the next wait (ReceptionPoll's rule); a socket other code uses on
      // this thread or between two waits is named below where that happens.
      ReceptionPoll poll;
      ReceptionPoll::Id data = 0, control = 0, service = 0, serviceEvents = 0,
        response = 0, wakeUp = 0;
      try
      {
        data = poll.Add(this->subscriberSocket);
        control = poll.Add(this->controlSocket);
        service = poll.Add(this->serviceSocket);
        serviceEvents = poll.Add(this->services->endpoints->Events());
        response = poll.Add(this->responseSocket);
        wakeUp = poll.Add(this->wakeReceiver);
      }
      catch (const zmq::error_t &_e)
      {
        // Only a context already ending refuses a socket's descriptor.
        std::cerr << "NodeShared::ReceptionLoop() error: " << _e.what()
                  << std::endl;
        return;
      }
      ReceptionTimers timers;
      // Kept replies are retried with a back-off, and requester endpoints
      // that stay unreachable let go, when the responder's side says; the
      // retries send on the service socket.
      const ReceptionTimers::Id retryReplies = timers.Add(
        [this, &poll, service]
        {
          this->RetryReplies({});
          poll.Look(service);
        });
      // Processes silent for too long are let go about once per poll
      // period, whatever the traffic; the first time at once.
      ReceptionTimers::Id letGo = 0;
      letGo = timers.Add([this, &timers, &letGo]
        {
          this->ForgetSilentPeers();
          this->TendControlConnections();
          this->SortUnheardSubscriptions();
          timers.Arm(letGo,
            Clock::now() + std::chrono::milliseconds(this->pollTimeout));
        });
      timers.Arm(letGo, Clock::now());
      // The second announcement after a stop (see below).
      const ReceptionTimers::Id announceAgain = timers.Add(
        [this] { this->AnnounceAllSubscriptions(); });
      // Messages held for subscribers on their way back go out soon after
      // their subscriptions arrive (NodeShared::Publish).
      const ReceptionTimers::Id sendHeld = timers.Add(
        [this] { this->SendHeldMessages(); });
      StopDetector stop;

      uint64_t subscriberUsesSeen = this->subscriberSocketUses.load();

      // One clock read per cycle, at its end, stands for the start of the
      // next: between the two only the exit flag is looked at. A cycle that
      // served one request thus goes from its reply to its wait without
      // reading the clock again.
      Clock::time_point start = Clock::now();
      for (;;)
      {
        // Nothing else needs the loop before a socket is readable or a
        // timer is due.
        if (this->announceSoon.exchange(false))
        {
          timers.Arm(announceAgain,
            start + std::chrono::milliseconds(WithdrawalAnnounceDelayMs));
        }
        if (this->holding.load())
        {
          timers.ArmIfIdle(sendHeld,
            start + std::chrono::milliseconds(HeldRetryMs));
        }
        const int64_t workAt = this->serviceWorkAt.load();
        if (workAt == NoServiceWork)
          timers.Disarm(retryReplies);
        else
          timers.Arm(retryReplies, Clock::time_point(Clock::duration(workAt)));
        const int timeout = timers.PollTimeoutMs(start, this->pollTimeout);
        {
          // A thread that waits to change subscriberSocket goes first.
          std::unique_lock<std::mutex> lock(this->pollMutex);
          this->pollChanged.wait(lock,
            [this] { return this->socketWaiters == 0; });
          this->polling = true;
        }
        // Read after the wait for socketWaiters: a first connection of the
        // data socket made meanwhile takes part at once, and a change made
        // to it by another thread (or by this one, in a handler) has it
        // looked at again.
        poll.Enable(data, this->pollData.load());
        const bool serving = this->pollService.load();
        poll.Enable(service, serving);
        poll.Enable(serviceEvents, serving);
        poll.Enable(response, this->pollResponse.load());
        const uint64_t subscriberUses = this->subscriberSocketUses.load();
        if (subscriberUses != subscriberUsesSeen)
        {
          subscriberUsesSeen = subscriberUses;
          poll.Look(data);
        }
        const int rc = poll.Wait(timeout);
        {
          std::lock_guard<std::mutex> lock(this->pollMutex);
          this->polling = false;
        }
        this->pollChanged.notify_all();
        if (rc < 0 && zmq_errno() == ETERM)
          return;
        if (rc == 0)
        {
          // Quiet for a whole wait: look at every socket once, so that a
          // use of one that went unnoticed delays its input by one poll
          // period at worst, never for good.
          poll.LookAll();
        }
        const Clock::time_point polled = Clock::now();
        if (stop.Stopped(polled, timeout))
        {
          // The poll returned far later than it was asked to: the whole
          // process was stopped. Announce at once, and once more a little
          // later for a publisher whose silence check gave this process up
          // just before its first heartbeat after the stop arrived.
          this->AnnounceAllSubscriptions();
          timers.Arm(announceAgain,
            polled + std::chrono::milliseconds(StoppedLimitMs));
        }
        if (poll.Readable(wakeUp))
        {
          // Wake-ups only end the wait: drop them all (which leaves the
          // socket asked about).
          zmq::message_t wake;
          try
          {
            while (this->wakeReceiver.recv(wake, zmq::recv_flags::dontwait))
            {
            }
          }
          catch (const zmq::error_t &)
          {
            poll.Look(wakeUp);
          }
        }
        // A responder or subscriber callback may make a call whose wait, on
        // this thread, serves the service sockets.
        const uint64_t nestedBefore = this->nestedServing;
        if (poll.Readable(data))
        {
          // Data comes in bursts: a batch per cycle, bounded so that the
          // sockets after it wait no longer than that. A batch that ended
          // on an empty socket has asked ZeroMQ about it already.
          if (this->RecvDataBatch(DataBatch) == DataBatch)
            poll.Look(data);
        }
        if (poll.Readable(control))
        {
          this->RecvControlUpdate();
          poll.Look(control);
        }
        if (poll.Readable(service))
        {
          // Read, then answered on the same socket.
          this->RecvSrvRequest();
          poll.Look(service);
        }
        if (poll.Readable(serviceEvents))
        {
          // Read until none is left; may retry kept replies.
          this->RecvServiceEvents();
          poll.Look(serviceEvents);
          poll.Look(service);
        }
        if (poll.Readable(response))
        {
          this->RecvSrvResponse();
          poll.Look(response);
        }
        if (this->nestedServing != nestedBefore)
        {
          poll.Look(service);
          poll.Look(serviceEvents);
        }
        start = Clock::now();
        // Timers' work takes time of its own: the cycle ends after it.
        if (timers.RunDue(start))
          start = Clock::now();
        stop.CycleEnded(start);

        std::lock_guard<std::mutex> lock(this->exitMutex);
        if (this->exitRequested)
          return;
      }
    }

    //////////////////////////////////////////////////
    void NodeShared::ServiceList(std::vector<std::string> &_services) const
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      if (this->discovery)
        this->discovery->ServiceList(_services);
    }

    //////////////////////////////////////////////////
    void NodeShared::ServiceResponders(const std::string &_fqn,
      ProcessAddresses &_addresses) const
    {
      _addresses.clear();
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      if (this->discovery)
        this->discovery->ServiceAddresses(_fqn, _addresses);
    }

    //////////////////////////////////////////////////
    uint64_t NodeShared::DataMessagesDropped() const
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      return this->dataMessagesDropped;
    }

    //////////////////////////////////////////////////
    bool NodeShared::HasRemoteSubscriber(const std::string &_fqn) const
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      return this->remoteSubscriptions.ContainsTopic(_fqn) ||
        this->unheardSubscriptions->Has(_fqn);
    }

    //////////////////////////////////////////////////
    void NodeShared::SubscriptionProgress(const std::string &_fqn,
      size_t &_announced, size_t &_reached)
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      this->ReadSubscriptionReports();
      ProcessAddresses subscribers;
      this->remoteSubscriptions.AddressesOfTopic(_fqn, subscribers);
      _announced = subscribers.size() +
        this->unheardSubscriptions->ProcessesOf(_fqn);
      const auto reached = this->reachedSubscriptions.find(_fqn);
      _reached = reached == this->reachedSubscriptions.end() ? 0 :
        static_cast<size_t>(reached->second);
    }

    //////////////////////////////////////////////////
    void NodeShared::ReadSubscriptionReports()
    {
      if (!this->usable)
        return;
      try
      {
        zmq::message_t report;
        while (this->publisherSocket.recv(report, zmq::recv_flags::dontwait))
        {
          // One byte, 1 (subscribe) or 0 (unsubscribe), then the filter.
          if (report.size() < 1)
            continue;
          const char *bytes = static_cast<const char *>(report.data());
          const std::string filter(bytes + 1, report.size() - 1);
          if (bytes[0] == 1)
          {
            // Any peer may send any filter: the table of counts is bounded.
            auto it = this->reachedSubscriptions.find(filter);
            if (it != this->reachedSubscriptions.end())
              ++it->second;
            else if (this->reachedSubscriptions.size() < MaxCountedFilters)
              this->reachedSubscriptions.emplace(filter, 1);
            else
              this->countedAllFilters = false;
          }
          else if (bytes[0] == 0)
          {
            auto it = this->reachedSubscriptions.find(filter);
            if (it != this->reachedSubscriptions.end() && --it->second <= 0)
              this->reachedSubscriptions.erase(it);
          }
        }
      }
      catch (const zmq::error_t &_e)
      {
        std::cerr << "NodeShared::ReadSubscriptionReports() error: "
                  << _e.what() << std::endl;
      }
    }
  }
}
