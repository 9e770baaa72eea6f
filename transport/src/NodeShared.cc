#include "ostrand/transport/NodeShared.hh"

#include <zmq.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <utility>

#include "ostrand/transport/Packet.hh"

namespace ostrand
{
  namespace transport
  {
    namespace
    {
      /// Most frames any message of the node layer has (a request).
      constexpr size_t MaxFrames = 7;

      using Frames = std::array<zmq::message_t, MaxFrames>;

      enum class RecvStatus
      {
        /// Nothing was waiting.
        NoFrame,
        /// A whole message of the expected frame count.
        Ok,
        /// A whole message of another frame count; it has been consumed.
        BadCount
      };

      /// \brief Read one whole multipart message without waiting: every part
      /// up to the one without the "more" flag, so a message of the wrong
      /// length never eats into the next one. Throws zmq::error_t.
      /// \param[out] _count Number of frames the message had.
      RecvStatus RecvMessage(zmq::socket_t &_socket, Frames &_frames,
        const size_t _expected, size_t &_count)
      {
        _count = 0;
        bool more = true;
        while (more)
        {
          zmq::message_t scratch;
          zmq::message_t &msg =
            _count < _expected ? _frames[_count] : scratch;
          // The parts of a multipart message arrive together, so after the
          // first one the rest are there already.
          if (!_socket.recv(msg, zmq::recv_flags::dontwait))
            return _count == 0 ? RecvStatus::NoFrame : RecvStatus::BadCount;
          more = msg.more();
          ++_count;
        }
        return _count == _expected ? RecvStatus::Ok : RecvStatus::BadCount;
      }

      inline std::string Text(const zmq::message_t &_msg)
      {
        return std::string(static_cast<const char *>(_msg.data()),
          _msg.size());
      }

      /// \brief Send _n frames, all but the last with "more". Never blocks:
      /// a full queue counts as a failure. Throws zmq::error_t.
      /// \return False if ZeroMQ could not queue a frame at once.
      bool SendFrames(zmq::socket_t &_socket, const std::string *const *_frames,
        const size_t _n)
      {
        for (size_t i = 0; i < _n; ++i)
        {
          const auto flags = i + 1 < _n ?
            (zmq::send_flags::sndmore | zmq::send_flags::dontwait) :
            zmq::send_flags::dontwait;
          if (!_socket.send(zmq::buffer(*_frames[i]), flags))
            return false;
        }
        return true;
      }

      /// \brief SendFrames for frames already in ZeroMQ messages, which are
      /// handed over (left empty) as they are sent.
      bool SendMessages(zmq::socket_t &_socket, zmq::message_t *_frames,
        const size_t _n)
      {
        for (size_t i = 0; i < _n; ++i)
        {
          const auto flags = i + 1 < _n ?
            (zmq::send_flags::sndmore | zmq::send_flags::dontwait) :
            zmq::send_flags::dontwait;
          if (!_socket.send(_frames[i], flags))
            return false;
        }
        return true;
      }

      /// \brief Read the bound endpoint back.
      std::string LastEndpoint(zmq::socket_t &_socket)
      {
        char bindEndPoint[1024] = {0};
        size_t size = sizeof(bindEndPoint);
        if (zmq_getsockopt(_socket.handle(), ZMQ_LAST_ENDPOINT, bindEndPoint,
              &size) != 0)
        {
          throw zmq::error_t();
        }
        bindEndPoint[sizeof(bindEndPoint) - 1] = '\0';
        return std::string(bindEndPoint);
      }

      void ReportNotTcp(const char *_op, const std::string &_endpoint)
      {
        std::cerr << "NodeShared::" << _op << "() error: endpoint ["
                  << _endpoint << "] is not a tcp:// endpoint; not connected"
                  << std::endl;
      }

      /// \brief Run user code of a handler so that nothing it throws ends
      /// the reception or discovery thread.
      template<typename F>
      void Guarded(const char *_op, const std::string &_topic, F &&_f)
      {
        try
        {
          _f();
        }
        catch (const std::exception &_e)
        {
          std::cerr << "NodeShared::" << _op << "() error: handler of ["
                    << _topic << "] threw: " << _e.what() << std::endl;
        }
        catch (...)
        {
          std::cerr << "NodeShared::" << _op << "() error: handler of ["
                    << _topic << "] threw" << std::endl;
        }
      }
    }

    //////////////////////////////////////////////////
    bool IsTcpEndpoint(const std::string &_endpoint)
    {
      return _endpoint.compare(0, 6, "tcp://") == 0 && _endpoint.size() > 6;
    }

    //////////////////////////////////////////////////
    NodeShared *NodeShared::Instance()
    {
      // Built on first use, destroyed at exit after every Node made after it.
      static NodeShared instance;
      return &instance;
    }

    //////////////////////////////////////////////////
    NodeShared::NodeShared()
      : context(1, 1024),
        publisherSocket(context, ZMQ_PUB),
        subscriberSocket(context, ZMQ_SUB),
        controlSocket(context, ZMQ_DEALER),
        requestSocket(context, ZMQ_ROUTER),
        responseSocket(context, ZMQ_ROUTER),
        serviceSocket(context, ZMQ_ROUTER),
        wakeSender(context, ZMQ_PAIR),
        wakeReceiver(context, ZMQ_PAIR)
    {
      const char *envVerbose = std::getenv("OST_VERBOSE");
      this->verbose = envVerbose && std::string(envVerbose) == "1";

      this->processUuid = Uuid().Text();
      this->discovery.reset(new Discovery(this->processUuid, false));

      try
      {
        this->hostAddress = this->discovery->HostAddress();
        const std::string anyTcpEp = "tcp://" + this->hostAddress + ":*";
        const int zero = 0;
        const int one = 1;

        this->publisherSocket.set(zmq::sockopt::linger, zero);
        this->publisherSocket.bind(anyTcpEp);
        this->dataEndpoint = LastEndpoint(this->publisherSocket);

        this->controlSocket.bind(anyTcpEp);
        this->controlEndpoint = LastEndpoint(this->controlSocket);

        this->responseIdentityText = this->responseIdentity.Text();
        this->responseSocket.set(zmq::sockopt::routing_id,
          this->responseIdentityText);
        this->responseSocket.bind(anyTcpEp);
        this->responseEndpoint = LastEndpoint(this->responseSocket);

        const std::string serviceId = this->serviceIdentity.Text();
        this->serviceSocket.set(zmq::sockopt::routing_id, serviceId);
        this->serviceSocket.set(zmq::sockopt::linger, zero);
        this->serviceSocket.set(zmq::sockopt::router_mandatory, one);
        this->serviceSocket.bind(anyTcpEp);
        this->serviceEndpoint = LastEndpoint(this->serviceSocket);

        this->requestSocket.set(zmq::sockopt::linger, zero);
        this->requestSocket.set(zmq::sockopt::router_mandatory, one);

        const std::string wakeEp = "inproc://ost-node-wake-" +
          this->processUuid;
        this->wakeReceiver.set(zmq::sockopt::linger, zero);
        this->wakeReceiver.bind(wakeEp);
        this->wakeSender.set(zmq::sockopt::linger, zero);
        this->wakeSender.connect(wakeEp);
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
        std::bind(&NodeShared::OnDisconnection, this, _1, _2, _3, _4, _5, _6));
      this->discovery->SetSrvConnectionCallback(
        std::bind(&NodeShared::OnSrvConnection, this, _1, _2, _3, _4, _5, _6));
      this->discovery->SetSrvDisconnectionCallback(
        std::bind(&NodeShared::OnSrvDisconnection, this, _1, _2, _3, _4, _5,
          _6));
    }

    //////////////////////////////////////////////////
    NodeShared::~NodeShared()
    {
      {
        std::lock_guard<std::mutex> lock(this->exitMutex);
        this->exitRequested = true;
      }
      // The loop notices the flag after its current poll (at most
      // pollTimeout); joining is enough, no fixed pause is needed.
      if (this->receptionThread.joinable())
        this->receptionThread.join();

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
    void NodeShared::ReceptionLoop()
    {
      for (;;)
      {
        zmq_pollitem_t items[] = {
          {this->subscriberSocket.handle(), 0, ZMQ_POLLIN, 0},
          {this->controlSocket.handle(), 0, ZMQ_POLLIN, 0},
          {this->serviceSocket.handle(), 0, ZMQ_POLLIN, 0},
          {this->responseSocket.handle(), 0, ZMQ_POLLIN, 0},
          {this->wakeReceiver.handle(), 0, ZMQ_POLLIN, 0},
        };
        int rc;
        {
          std::lock_guard<std::mutex> lock(this->pollMutex);
          rc = zmq_poll(items, 5, this->pollTimeout);
        }
        if (rc < 0 && zmq_errno() == ETERM)
          return;
        if (rc > 0 && (items[4].revents & ZMQ_POLLIN))
        {
          // Someone waits to change subscriberSocket; it goes ahead as soon
          // as the poll is left. Drop the wake-ups.
          zmq::message_t wake;
          try
          {
            while (this->wakeReceiver.recv(wake, zmq::recv_flags::dontwait))
            {
            }
          }
          catch (const zmq::error_t &)
          {
          }
        }
        // Any other poll failure (an interruption) just starts a new cycle.
        if (rc > 0)
        {
          if (items[0].revents & ZMQ_POLLIN)
            this->RecvDataUpdate();
          if (items[1].revents & ZMQ_POLLIN)
            this->RecvControlUpdate();
          if (items[2].revents & ZMQ_POLLIN)
            this->RecvSrvRequest();
          if (items[3].revents & ZMQ_POLLIN)
            this->RecvSrvResponse();
        }

        std::lock_guard<std::mutex> lock(this->exitMutex);
        if (this->exitRequested)
          return;
      }
    }

    //////////////////////////////////////////////////
    bool NodeShared::Publish(const std::string &_topic,
      const std::string &_data)
    {
      try
      {
        this->publisherSocket.send(zmq::buffer(_topic),
          zmq::send_flags::sndmore);
        this->publisherSocket.send(zmq::buffer(this->dataEndpoint),
          zmq::send_flags::sndmore);
        this->publisherSocket.send(zmq::buffer(_data),
          zmq::send_flags::none);
      }
      catch (const zmq::error_t &_e)
      {
        std::cerr << "NodeShared::Publish() Error: " << _e.what()
                  << std::endl;
        return false;
      }
      ++this->dataMessagesSent;
      return true;
    }

    //////////////////////////////////////////////////
    void NodeShared::RecvDataUpdate()
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);

      Frames frames;
      size_t count = 0;
      try
      {
        const RecvStatus status =
          RecvMessage(this->subscriberSocket, frames, 3, count);
        if (status == RecvStatus::NoFrame)
          return;
        ++this->dataMessagesReceived;
        if (status == RecvStatus::BadCount)
        {
          std::cerr << "NodeShared::RecvDataUpdate() error: data message of "
                    << count << " frames instead of 3; dropped" << std::endl;
          return;
        }
      }
      catch (const zmq::error_t &_e)
      {
        std::cout << "Error: " << _e.what() << std::endl;
        return;
      }

      const std::string topic = Text(frames[0]);
      const std::string data = Text(frames[2]);

      HandlerStorage<ISubscriptionHandler>::HandlersByNode handlers;
      if (!this->subscriptionHandlers.HandlersOf(topic, handlers))
      {
        std::cerr << "I am not subscribed to topic [" << topic << "]\n";
        return;
      }

      for (const auto &node : handlers)
      {
        for (const auto &handler : node.second)
        {
          if (!handler.second)
          {
            std::cerr << "Subscription handler is NULL" << std::endl;
            continue;
          }
          Guarded("RecvDataUpdate", topic,
            [&] { handler.second->DeliverData(topic, data); });
        }
      }
    }

    //////////////////////////////////////////////////
    void NodeShared::RecvControlUpdate()
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);

      Frames frames;
      size_t count = 0;
      try
      {
        const RecvStatus status =
          RecvMessage(this->controlSocket, frames, 4, count);
        if (status == RecvStatus::NoFrame)
          return;
        if (status == RecvStatus::BadCount)
        {
          std::cerr << "NodeShared::RecvControlUpdate() error: control "
                    << "message of " << count << " frames instead of 4; "
                    << "dropped" << std::endl;
          return;
        }
      }
      catch (const zmq::error_t &_e)
      {
        std::cerr << "NodeShared::RecvControlUpdate() error: " << _e.what()
                  << std::endl;
        return;
      }

      const std::string topic = Text(frames[0]);
      const std::string procUuid = Text(frames[1]);
      const std::string nodeUuid = Text(frames[2]);
      const std::string data = Text(frames[3]);

      // Only a whole decimal number is a code.
      if (data.empty() || data.size() > 9 ||
          !std::all_of(data.begin(), data.end(),
            [](char _c) { return _c >= '0' && _c <= '9'; }))
      {
        return;
      }
      const int code = std::atoi(data.c_str());

      if (code == NewConnection)
      {
        if (this->verbose)
        {
          std::cout << "Registering a new remote connection" << std::endl;
          std::cout << "\tProc UUID: [" << procUuid << "]\n";
          std::cout << "\tNode UUID: [" << nodeUuid << "]\n";
        }
        this->remoteSubscriptions.Insert(topic, "", "", procUuid, nodeUuid,
          Scope::All);
      }
      else if (code == EndConnection)
      {
        if (this->verbose)
        {
          std::cout << "Registering the end of a remote connection"
                    << std::endl;
          std::cout << "\tProc UUID: " << procUuid << std::endl;
          std::cout << "\tNode UUID: [" << nodeUuid << "]\n";
        }
        this->remoteSubscriptions.EraseNode(topic, procUuid, nodeUuid);
      }
    }

    //////////////////////////////////////////////////
    void NodeShared::OnConnection(const std::string &_topic,
      const std::string &_addr, const std::string &_ctrl,
      const std::string &_pUuid, const std::string &_nUuid,
      const Scope &_scope)
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);

      if (this->verbose)
      {
        std::cout << "Connection callback" << std::endl;
        std::cout << "Topic: " << _topic << std::endl;
        std::cout << "Addr: " << _addr << std::endl;
        std::cout << "Ctrl Addr: " << _ctrl << std::endl;
        std::cout << "Process UUID: [" << _pUuid << "]" << std::endl;
        std::cout << "Node UUID: [" << _nUuid << "]" << std::endl;
      }

      if (!this->subscriptionHandlers.HasTopicHandlers(_topic) ||
          _pUuid == this->processUuid)
      {
        return;
      }

      if (!IsTcpEndpoint(_addr))
      {
        ReportNotTcp("OnConnection", _addr);
        return;
      }
      if (!IsTcpEndpoint(_ctrl))
      {
        ReportNotTcp("OnConnection", _ctrl);
        return;
      }

      try
      {
        const bool connect = !this->publisherConnections.ContainsAddress(_addr);
        this->WithSubscriberSocket([&]
          {
            if (connect)
              this->subscriberSocket.connect(_addr);
            this->subscriberSocket.set(zmq::sockopt::subscribe, _topic);
          });

        this->publisherConnections.Insert(_topic, _addr, _ctrl, _pUuid,
          _nUuid, _scope);

        zmq::socket_t socket(this->context, ZMQ_DEALER);
        if (this->verbose)
        {
          std::cout << "\t* Connected to [" << _addr << "] for data\n";
          std::cout << "\t* Connected to [" << _ctrl << "] for control\n";
        }
        const int lingerVal = 300;
        socket.set(zmq::sockopt::linger, lingerVal);
        socket.connect(_ctrl);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        HandlerStorage<ISubscriptionHandler>::HandlersByNode handlers;
        this->subscriptionHandlers.HandlersOf(_topic, handlers);
        const std::string code = std::to_string(NewConnection);
        for (const auto &node : handlers)
        {
          for (const auto &handler : node.second)
          {
            const std::string nodeUuid =
              handler.second ? handler.second->NodeUuid() : node.first;
            const std::string *frames[] = {&_topic, &this->processUuid,
              &nodeUuid, &code};
            SendFrames(socket, frames, 4);
          }
        }
        // Closing lets the queued messages leave within the linger time.
      }
      catch (const zmq::error_t &)
      {
        // A refused endpoint ends the callback silently; the discovery
        // thread goes on.
      }
    }

    //////////////////////////////////////////////////
    void NodeShared::OnDisconnection(const std::string &_topic,
      const std::string &/*_addr*/, const std::string &/*_ctrl*/,
      const std::string &_pUuid, const std::string &_nUuid,
      const Scope &/*_scope*/)
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);

      if (this->verbose)
      {
        std::cout << "New disconnection detected " << std::endl;
        std::cout << "\tProcess UUID: " << _pUuid << std::endl;
      }

      // A disconnect that ZeroMQ refuses (not connected any more) is passed
      // over; the table updates still happen.
      auto disconnect = [this](const std::string &_endpoint)
      {
        try
        {
          this->WithSubscriberSocket([&]
            {
              // A poll may have taken the first frame of a message out of
              // its pipe already; a disconnect would cut that message in two
              // and abort the reader inside ZeroMQ. Read it whole first.
              if (this->subscriberSocket.get(zmq::sockopt::events) &
                  ZMQ_POLLIN)
              {
                this->RecvDataUpdate();
              }
              this->subscriberSocket.disconnect(_endpoint);
            });
        }
        catch (const zmq::error_t &)
        {
        }
      };

      if (!_topic.empty() && !_nUuid.empty())
      {
        this->remoteSubscriptions.EraseNode(_topic, _pUuid, _nUuid);
        Address_t connection;
        if (!this->publisherConnections.FindAddress(_topic, _pUuid, _nUuid,
              connection))
        {
          return;
        }
        disconnect(connection.addr);
        this->publisherConnections.EraseNode(_topic, _pUuid, _nUuid);
        return;
      }

      this->remoteSubscriptions.EraseProcess(_pUuid);
      std::map<std::string, std::vector<Address_t>> nodes;
      this->publisherConnections.AddressesOfProcess(_pUuid, nodes);
      std::vector<std::string> addresses;
      for (const auto &topic : nodes)
      {
        for (const auto &address : topic.second)
        {
          if (std::find(addresses.begin(), addresses.end(), address.addr) ==
              addresses.end())
          {
            addresses.push_back(address.addr);
          }
        }
      }
      for (const auto &address : addresses)
        disconnect(address);
      this->publisherConnections.EraseProcess(_pUuid);
    }

    //////////////////////////////////////////////////
    bool NodeShared::ConnectToResponder(const std::string &_addr)
    {
      if (std::find(this->serviceConnections.begin(),
            this->serviceConnections.end(), _addr) !=
          this->serviceConnections.end())
      {
        return true;
      }
      try
      {
        this->requestSocket.connect(_addr);
      }
      catch (const zmq::error_t &_e)
      {
        std::cerr << "NodeShared::ConnectToResponder() error connecting to ["
                  << _addr << "]: " << _e.what() << std::endl;
        return false;
      }
      this->serviceConnections.push_back(_addr);
      // The responder's identity is routable only once the connection is
      // made (sends to it fail until then).
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (this->verbose)
      {
        std::cout << "\t* Connected to [" << _addr
                  << "] for service requests" << std::endl;
      }
      return true;
    }

    //////////////////////////////////////////////////
    bool NodeShared::SendPendingRequests(const std::string &_topic)
    {
      ProcessAddresses addresses;
      if (!this->discovery ||
          !this->discovery->ServiceAddresses(_topic, addresses))
      {
        return false;
      }

      // The first responder, in process order, that can be reached over
      // tcp://; the others are never connected to, so never sent to.
      const Address_t *responser = nullptr;
      for (const auto &process : addresses)
      {
        for (const auto &address : process.second)
        {
          if (IsTcpEndpoint(address.addr))
          {
            responser = &address;
            break;
          }
        }
        if (responser)
          break;
      }
      if (!responser)
        return true;

      const std::string &responserAddr = responser->addr;
      const std::string &responserId = responser->ctrl;
      if (this->verbose)
      {
        std::cout << "Found a service call responser at [" << responserAddr
                  << "]" << std::endl;
      }

      // A responder that discovery learnt of before this node's callbacks
      // were installed (or after a disconnection) was never connected:
      // connect now rather than lose the requests.
      if (!this->ConnectToResponder(responserAddr))
        return true;

      // Walked in place: serializing and sending run no user code and
      // change no table.
      this->requestHandlers.ForEachHandlerOf(_topic,
        [&](const std::shared_ptr<IReqHandler> &_handler)
        {
          if (!_handler || _handler->Sent())
            return;
          _handler->MarkSent(true);
          const std::string data = _handler->SerializedRequest();
          const std::string *frames[] = {&responserId, &_topic,
            &this->responseEndpoint, &this->responseIdentityText,
            &_handler->NodeUuid(), &_handler->ReqUuid(), &data};
          try
          {
            SendFrames(this->requestSocket, frames, 7);
          }
          catch (const zmq::error_t &)
          {
            // Dropped: it stays marked as sent, and the caller's wait ends
            // by its time-out.
          }
        });
      return true;
    }

    //////////////////////////////////////////////////
    void NodeShared::RecvSrvRequest()
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);

      if (this->verbose)
        std::cout << "Message received requesting a service call" << std::endl;

      Frames frames;
      size_t count = 0;
      try
      {
        const RecvStatus status =
          RecvMessage(this->serviceSocket, frames, 7, count);
        if (status == RecvStatus::NoFrame)
          return;
        ++this->requestsReceived;
        if (status == RecvStatus::BadCount)
        {
          std::cerr << "NodeShared::RecvSrvRequest() error parsing request: "
                    << count << " frames instead of 7; dropped" << std::endl;
          return;
        }
      }
      catch (const zmq::error_t &_e)
      {
        std::cerr << "NodeShared::RecvSrvRequest() error parsing request: "
                  << _e.what() << std::endl;
        return;
      }

      // The requester's identity, node UUID and request UUID go back as
      // they came and the request bytes are parsed where they lie: only the
      // two texts used as keys become strings.
      const std::string topic = Text(frames[1]);
      const std::string sender = Text(frames[2]);

      std::shared_ptr<IRepHandler> repHandler;
      if (!this->replyHandlers.FirstHandler(topic, repHandler) || !repHandler)
      {
        std::cerr << "I do not have a service call registered for topic ["
                  << topic << "]\n";
        return;
      }

      // Checked before the responder runs: a call that cannot be answered
      // must not act.
      if (!IsTcpEndpoint(sender))
      {
        ReportNotTcp("RecvSrvRequest", sender);
        return;
      }

      std::string rep;
      bool result = false;
      Guarded("RecvSrvRequest", topic,
        [&]
        {
          repHandler->AnswerBytes(topic,
            static_cast<const char *>(frames[6].data()), frames[6].size(), rep,
            result);
        });
      const std::string resultStr = result ? "1" : "0";

      try
      {
        if (std::find(this->serviceConnections.begin(),
              this->serviceConnections.end(), sender) ==
            this->serviceConnections.end())
        {
          this->serviceSocket.connect(sender);
          this->serviceConnections.push_back(sender);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (this->verbose)
          {
            std::cout << "\t* Connected to [" << sender
                      << "] for sending a response" << std::endl;
          }
        }
      }
      catch (const zmq::error_t &_e)
      {
        std::cerr << "NodeShared::RecvSrvRequest() error connecting to ["
                  << sender << "]: " << _e.what() << std::endl;
        return;
      }

      try
      {
        zmq::message_t reply[] = {std::move(frames[3]), std::move(frames[1]),
          std::move(frames[4]), std::move(frames[5]),
          zmq::message_t(rep.data(), rep.size()),
          zmq::message_t(resultStr.data(), resultStr.size())};
        if (!SendMessages(this->serviceSocket, reply, 6))
        {
          std::cerr << "NodeShared::RecvSrvRequest() error sending response: "
                    << zmq_strerror(EAGAIN) << std::endl;
        }
      }
      catch (const zmq::error_t &_e)
      {
        std::cerr << "NodeShared::RecvSrvRequest() error sending response: "
                  << _e.what() << std::endl;
      }
    }

    //////////////////////////////////////////////////
    void NodeShared::RecvSrvResponse()
    {
      std::shared_ptr<IReqHandler> handler;
      {
        std::lock_guard<std::recursive_mutex> lock(this->mutex);
        handler = this->RecvSrvResponseLocked();
      }
      // The waiter is woken only now that the mutex it needs is free.
      if (handler)
        handler->ReleaseSignal();
    }

    //////////////////////////////////////////////////
    std::shared_ptr<IReqHandler> NodeShared::RecvSrvResponseLocked()
    {
      if (this->verbose)
      {
        std::cout << "Message received containing a service call REP"
                  << std::endl;
      }

      Frames frames;
      size_t count = 0;
      try
      {
        const RecvStatus status =
          RecvMessage(this->responseSocket, frames, 6, count);
        if (status == RecvStatus::NoFrame)
          return nullptr;
        if (status == RecvStatus::BadCount)
        {
          std::cerr << "NodeShared::RecvSrvResponse() error: response of "
                    << count << " frames instead of 6; dropped" << std::endl;
          return nullptr;
        }
      }
      catch (const zmq::error_t &_e)
      {
        std::cerr << "NodeShared::RecvSrvResponse() error: " << _e.what()
                  << std::endl;
        return nullptr;
      }

      const std::string topic = Text(frames[1]);
      const std::string nodeUuid = Text(frames[2]);
      const std::string reqUuid = Text(frames[3]);
      const bool result = frames[5].size() == 1 &&
        *static_cast<const char *>(frames[5].data()) == '1';

      std::shared_ptr<IReqHandler> handler;
      if (!this->requestHandlers.FindHandler(topic, nodeUuid, reqUuid,
            handler) || !handler)
      {
        std::cerr << "Received a service call response but I don't have a "
                  << "handler" << " for it" << std::endl;
        return nullptr;
      }
      handler->HoldSignal();
      handler->DeliverResponse(topic, Text(frames[4]), result);
      this->requestHandlers.Remove(topic, nodeUuid, reqUuid);
      return handler;
    }

    //////////////////////////////////////////////////
    void NodeShared::OnSrvConnection(const std::string &_topic,
      const std::string &_addr, const std::string &_ctrl,
      const std::string &_pUuid, const std::string &_nUuid,
      const Scope &/*_scope*/)
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);

      if (this->verbose)
      {
        std::cout << "Service call connection callback" << std::endl;
        std::cout << "Topic: " << _topic << std::endl;
        std::cout << "Addr: " << _addr << std::endl;
        std::cout << "Zmq ID: " << _ctrl << std::endl;
        std::cout << "Process UUID: [" << _pUuid << "]" << std::endl;
        std::cout << "Node UUID: [" << _nUuid << "]" << std::endl;
      }

      if (!IsTcpEndpoint(_addr))
        ReportNotTcp("OnSrvConnection", _addr);
      else
        this->ConnectToResponder(_addr);

      this->SendPendingRequests(_topic);
    }

    //////////////////////////////////////////////////
    void NodeShared::OnSrvDisconnection(const std::string &_topic,
      const std::string &_addr, const std::string &_ctrl,
      const std::string &_pUuid, const std::string &_nUuid,
      const Scope &/*_scope*/)
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);

      this->serviceConnections.erase(std::remove(
        this->serviceConnections.begin(), this->serviceConnections.end(),
        _addr), this->serviceConnections.end());

      if (this->verbose)
      {
        std::cout << "Service call disconnection callback" << std::endl;
        std::cout << "Topic: " << _topic << std::endl;
        std::cout << "Addr: " << _addr << std::endl;
        std::cout << "ZMQ id: " << _ctrl << std::endl;
        std::cout << "Process UUID: [" << _pUuid << "]" << std::endl;
        std::cout << "Node UUID: [" << _nUuid << "]" << std::endl;
      }
    }
  }
}
