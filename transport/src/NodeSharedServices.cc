// NodeShared, services: the one service-call path (choose the responder,
// make sure of the connection, send the pending requests), answering
// requests with a local responder, completing pending requests with their
// responses, and the discovery callbacks that follow responders. The
// message layouts are in NodeWire.hh.
#include "ostrand/transport/NodeShared.hh"
#include "ostrand/transport/Responders.hh"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "NodeSharedPrivate.hh"
#include "NodeWire.hh"

namespace ostrand
{
  namespace transport
  {
    namespace
    {
      /// \brief Whether _list holds _endpoint.
      bool Holds(const std::vector<std::string> &_list,
        const std::string &_endpoint)
      {
        return std::find(_list.begin(), _list.end(), _endpoint) !=
          _list.end();
      }
    }

    //////////////////////////////////////////////////
    bool NodeShared::ConnectToResponder(const std::string &_addr)
    {
      if (Holds(this->serviceConnections, _addr))
        return true;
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
      // Its readiness starts afresh: sends fail until the connection is up.
      this->services->responders.erase(_addr);
      if (this->verbose)
      {
        std::cout << "\t* Connected to [" << _addr
                  << "] for service requests" << std::endl;
      }
      return true;
    }

    //////////////////////////////////////////////////
    ReplySocket::ReplySocket(zmq::context_t &_context,
      const std::string &_hostAddress)
      : socket(_context, ZMQ_ROUTER), identity(Uuid().Text())
    {
      const int zero = 0;
      this->socket.set(zmq::sockopt::linger, zero);
      this->socket.set(zmq::sockopt::routing_id, this->identity);
      // It listens for responders like the response socket, so it refuses
      // what that socket refuses (the start-up warned of a bad setting).
      bool validMax = true;
      this->socket.set(zmq::sockopt::maxmsgsize, MaxMessageBytes(validMax));
      this->socket.bind("tcp://" + _hostAddress + ":*");
      this->endpoint = this->socket.get(zmq::sockopt::last_endpoint);
    }

    //////////////////////////////////////////////////
    const ReplySocket *NodeShared::ReplySocketOf(
      const IReqHandler &_handler) const
    {
      for (const auto &own : this->services->replySockets)
      {
        if (own && own->user == &_handler)
          return own.get();
      }
      return nullptr;
    }

    //////////////////////////////////////////////////
    bool NodeShared::TakeReplySocket(const IReqHandler &_handler)
    {
      for (auto &own : this->services->replySockets)
      {
        if (!own)
        {
          try
          {
            own.reset(new ReplySocket(this->context, this->hostAddress));
          }
          catch (const zmq::error_t &_e)
          {
            std::cerr << "NodeShared::TakeReplySocket() error: " << _e.what()
                      << std::endl;
            return false;
          }
          if (this->verbose)
          {
            std::cout << "Bind at: [" << own->endpoint
                      << "] for srv. responses, identity [" << own->identity
                      << "]" << std::endl;
          }
        }
        if (!own->user)
        {
          own->user = &_handler;
          return true;
        }
      }
      return false;
    }

    //////////////////////////////////////////////////
    void NodeShared::ReleaseReplySocket(const IReqHandler &_handler)
    {
      for (auto &own : this->services->replySockets)
      {
        if (own && own->user == &_handler)
          own->user = nullptr;
      }
    }

    //////////////////////////////////////////////////
    bool NodeShared::AwaitOwnReply(const std::string &_topic,
      IReqHandler &_handler, const std::chrono::steady_clock::time_point _until,
      std::unique_lock<std::recursive_mutex> &_lock)
    {
      using Clock = std::chrono::steady_clock;
      // Only this thread uses the socket until it is released, and the
      // table entry stays while it is taken.
      zmq::socket_t &socket =
        const_cast<ReplySocket *>(this->ReplySocketOf(_handler))->socket;
      _lock.unlock();
      wire::ResponseMessage response;
      for (;;)
      {
        const Clock::time_point now = Clock::now();
        if (now >= _until)
          break;
        // Rounded up: a wait never ends just before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          _until - now);
        zmq_pollitem_t item = {socket.handle(), 0, ZMQ_POLLIN, 0};
        const int rc = zmq_poll(&item, 1, static_cast<long>(left.count()));
        if (rc < 0 && zmq_errno() == ETERM)
          break;
        if (rc <= 0)
          continue;
        // Everything waiting is read: older replies go, then this one.
        for (;;)
        {
          wire::ReadResult read;
          try
          {
            read = response.Read(socket);
          }
          catch (const zmq::error_t &_e)
          {
            std::cerr << "NodeShared::RecvSrvResponse() error: " << _e.what()
                      << std::endl;
            break;
          }
          if (read.status == wire::ReadStatus::Nothing)
            break;
          if (read.status == wire::ReadStatus::BadCount)
          {
            std::cerr << "NodeShared::RecvSrvResponse() error: response of "
                      << read.frames << " frames instead of "
                      << wire::ResponseMessage::FrameCount << "; dropped"
                      << std::endl;
            continue;
          }
          if (response.ReqUuid() != _handler.ReqUuid() ||
              response.NodeUuid() != _handler.NodeUuid() ||
              response.Topic() != _topic)
          {
            // The reply of an earlier call on this socket that gave up.
            std::cerr << "Received a service call response but I don't have "
                      << "a handler for it" << std::endl;
            continue;
          }
          _lock.lock();
          const std::string_view reply = response.Reply();
          _handler.DeliverResponseBytes(_topic, reply.data(), reply.size(),
            response.Result());
          return true;
        }
      }
      _lock.lock();
      return false;
    }

    //////////////////////////////////////////////////
    void NodeShared::ForgetResponderChoices()
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      this->services->choices.clear();
    }

    //////////////////////////////////////////////////
    void NodeShared::PollServiceSocket()
    {
      if (!this->pollService.exchange(true))
        this->Wake();
    }

    //////////////////////////////////////////////////
    void NodeShared::PollResponseSocket()
    {
      if (!this->pollResponse.exchange(true))
        this->Wake();
    }

    //////////////////////////////////////////////////
    bool NodeShared::SendPendingRequests(const std::string &_topic)
    {
      if (!this->discovery)
        return false;
      ServiceState &services = *this->services;
      auto known = services.choices.find(_topic);
      if (known == services.choices.end())
      {
        ServiceState::Choices found;
        if (!this->discovery->ServiceAddresses(_topic, found.addresses))
          return false;
        for (const auto &process : found.addresses)
        {
          for (const auto &address : process.second)
          {
            // A process's first tcp:// record stands for the process.
            if (IsTcpEndpoint(address.addr))
            {
              found.order.push_back({address.addr, address.ctrl});
              break;
            }
          }
        }
        known = services.choices.emplace(_topic, std::move(found)).first;
      }
      ServiceState::Choices &choices = known->second;
      // The responders in order; each request goes to the first that takes
      // it, or waits for the first that may still become routable.
      const std::vector<ServiceState::Choice> &order = choices.order;
      const auto now = std::chrono::steady_clock::now();

      this->requestHandlers.ForEachHandlerOf(_topic,
        [&](const std::shared_ptr<IReqHandler> &_handler)
        {
          if (!_handler || _handler->Sent())
            return;
          // This process calls the service: a second process offering it
          // is worth one warning (looked for once per list).
          if (!choices.used)
          {
            choices.used = true;
            this->duplicateResponders.Check(_topic, choices.addresses,
              std::cerr);
          }
          // Serialized once per request, on its first try.
          std::string &data = services.requestBytes;
          bool serialized = false;
          for (const ServiceState::Choice &choice : order)
          {
            const ServiceState::Choice *responder = &choice;
            // Connected only now that a request is to go to it.
            if (!this->ConnectToResponder(responder->addr))
              continue;
            if (!serialized)
            {
              _handler->SerializeRequest(data);
              serialized = true;
            }
            ServiceState::Responder &state =
              services.responders[responder->addr];
            wire::SendStatus status = wire::SendStatus::Full;
            try
            {
              const ReplySocket *own = this->ReplySocketOf(*_handler);
              status = wire::RequestMessage::Send(this->requestSocket,
                responder->ctrl, _topic,
                own ? own->endpoint : this->responseEndpoint,
                own ? own->identity : this->responseIdentityText,
                _handler->NodeUuid(), _handler->ReqUuid(), data);
            }
            catch (const zmq::error_t &)
            {
              // Dropped below, like a full queue.
            }
            if (status == wire::SendStatus::NotRoutable)
            {
              if (!state.refusing)
              {
                state.refusing = true;
                state.since = now;
              }
              // Not routable yet: wait for it (the caller retries), unless
              // it has refused for too long; then the next one is tried.
              if (now - state.since < ResponderPassOver)
                return;
              continue;
            }
            state.refusing = false;
            if (this->verbose && status == wire::SendStatus::Sent)
            {
              std::cout << "Found a service call responser at ["
                        << responder->addr << "]" << std::endl;
            }
            // Sent, or dropped by ZeroMQ: it stays marked as sent, and the
            // caller's wait ends by its reply or its time-out.
            _handler->MarkSent(true);
            return;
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

      wire::RequestMessage request;
      try
      {
        const wire::ReadResult read = request.Read(this->serviceSocket);
        if (read.status == wire::ReadStatus::Nothing)
          return;
        ++this->requestsReceived;
        if (read.status == wire::ReadStatus::BadCount)
        {
          std::cerr << "NodeShared::RecvSrvRequest() error parsing request: "
                    << read.frames << " frames instead of "
                    << wire::RequestMessage::FrameCount << "; dropped"
                    << std::endl;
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
      const std::string topic(request.Topic());
      const std::string sender(request.Sender());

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
          const std::string_view data = request.Data();
          repHandler->AnswerBytes(topic, data.data(), data.size(), rep,
            result);
        });

      try
      {
        if (!Holds(this->serviceConnections, sender))
        {
          // No pause: a reply that cannot be routed yet is kept below.
          this->serviceSocket.connect(sender);
          this->serviceConnections.push_back(sender);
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

      ServiceState &state = *this->services;
      state.replies.push_back({wire::ResponseMessage::AnswerTo(request, rep,
        result), sender, std::chrono::steady_clock::now() + ReplyRetryTime});
      this->SendReply(sender, state);
    }

    //////////////////////////////////////////////////
    void NodeShared::SendReply(const std::string &_sender, ServiceState &_s)
    {
      // Replies to one requester leave in the order they were made: a new
      // one waits behind an older one that is still kept.
      const bool older = std::any_of(_s.replies.begin(),
        _s.replies.end() - 1, [&](const ServiceState::Reply &_r)
        { return _r.sender == _sender; });
      if (older)
      {
        this->repliesWaiting = true;
        return;
      }
      ServiceState::Reply &reply = _s.replies.back();
      try
      {
        const wire::SendStatus status = reply.message.Send(this->serviceSocket);
        if (status == wire::SendStatus::NotRoutable)
        {
          this->repliesWaiting = true;
          return;
        }
        if (status == wire::SendStatus::Full)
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
      _s.replies.pop_back();
    }

    //////////////////////////////////////////////////
    void NodeShared::RetryReplies()
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      ServiceState &state = *this->services;
      const auto now = std::chrono::steady_clock::now();
      // Senders found not routable in this pass: their later replies wait.
      std::vector<std::string> blocked;
      for (auto it = state.replies.begin(); it != state.replies.end();)
      {
        if (std::find(blocked.begin(), blocked.end(), it->sender) !=
            blocked.end())
        {
          ++it;
          continue;
        }
        wire::SendStatus status = wire::SendStatus::Full;
        std::string error;
        try
        {
          status = it->message.Send(this->serviceSocket);
        }
        catch (const zmq::error_t &_e)
        {
          error = _e.what();
        }
        if (error.empty() && status == wire::SendStatus::NotRoutable)
        {
          if (now < it->deadline)
          {
            blocked.push_back(it->sender);
            ++it;
            continue;
          }
          std::cerr << "NodeShared::RecvSrvRequest() error sending response: "
                    << "requester [" << it->sender << "] not reachable within "
                    << ReplyRetryTime.count() << " ms; dropped" << std::endl;
        }
        else if (error.empty() && status == wire::SendStatus::Full)
        {
          std::cerr << "NodeShared::RecvSrvRequest() error sending response: "
                    << zmq_strerror(EAGAIN) << std::endl;
        }
        else if (!error.empty())
        {
          std::cerr << "NodeShared::RecvSrvRequest() error sending response: "
                    << error << std::endl;
        }
        it = state.replies.erase(it);
      }
      this->repliesWaiting = !state.replies.empty();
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

      wire::ResponseMessage response;
      try
      {
        const wire::ReadResult read = response.Read(this->responseSocket);
        if (read.status == wire::ReadStatus::Nothing)
          return nullptr;
        if (read.status == wire::ReadStatus::BadCount)
        {
          std::cerr << "NodeShared::RecvSrvResponse() error: response of "
                    << read.frames << " frames instead of "
                    << wire::ResponseMessage::FrameCount << "; dropped"
                    << std::endl;
          return nullptr;
        }
      }
      catch (const zmq::error_t &_e)
      {
        std::cerr << "NodeShared::RecvSrvResponse() error: " << _e.what()
                  << std::endl;
        return nullptr;
      }

      const std::string topic(response.Topic());
      const std::string nodeUuid(response.NodeUuid());
      const std::string reqUuid(response.ReqUuid());

      std::shared_ptr<IReqHandler> handler;
      if (!this->requestHandlers.FindHandler(topic, nodeUuid, reqUuid,
            handler) || !handler)
      {
        std::cerr << "Received a service call response but I don't have a "
                  << "handler" << " for it" << std::endl;
        return nullptr;
      }
      handler->HoldSignal();
      // The reply frame is handed over where it lies: the handler copies it
      // once, or parses it in place.
      const std::string_view reply = response.Reply();
      handler->DeliverResponseBytes(topic, reply.data(), reply.size(),
        response.Result());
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

      // An endpoint learnt from the network is never connected unless it is
      // tcp://; a tcp:// one only when a request is to go to it.
      if (!IsTcpEndpoint(_addr))
        ReportNotTcp("OnSrvConnection", _addr);
      this->services->choices.clear();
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
      this->services->responders.erase(_addr);
      this->services->choices.clear();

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
