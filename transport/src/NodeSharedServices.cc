// NodeShared, services: the responder's side of a call (answering requests
// with a local responder, keeping and retrying replies whose requester is
// not routable yet), completing pending requests with the responses that
// come on the shared response socket, and the discovery callbacks that
// follow responders. The requester's side (choosing the responder, sending,
// waiting) is in ServiceCall.cc; the message layouts are in NodeWire.hh.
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
#include "ReplyHandOver.hh"
#include "ServiceCall.hh"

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
    void NodeShared::ForgetResponderChoices()
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      if (this->requester)
        this->requester->ForgetChoices();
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
      if (!this->requester)
        return false;
      return this->requester->SendPending(_topic);
    }

    //////////////////////////////////////////////////
    void NodeShared::RecvSrvRequest()
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);

      if (this->verbose)
        std::cout << "Message received requesting a service call" << std::endl;

      const wire::ReadReport report = {
        "NodeShared::RecvSrvRequest() error parsing request: ", &std::cerr,
        "NodeShared::RecvSrvRequest() error parsing request: "};
      wire::RequestMessage request;
      const wire::Taken taken = wire::ReadReported(request,
        this->serviceSocket, report);
      if (taken == wire::Taken::Message || taken == wire::Taken::Dropped)
        ++this->requestsReceived;
      if (taken != wire::Taken::Message)
        return;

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
      // A kept reply is the response of an earlier RecvSrvRequest: its
      // failures are told in the words of that operation's response send.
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
        ReplyHandOver::Release(*handler);
    }

    //////////////////////////////////////////////////
    std::shared_ptr<IReqHandler> NodeShared::RecvSrvResponseLocked()
    {
      if (this->verbose)
      {
        std::cout << "Message received containing a service call REP"
                  << std::endl;
      }

      const wire::ReadReport report = {
        "NodeShared::RecvSrvResponse() error: response of ", &std::cerr,
        "NodeShared::RecvSrvResponse() error: "};
      wire::ResponseMessage response;
      if (wire::ReadReported(response, this->responseSocket, report) !=
          wire::Taken::Message)
      {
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
      ReplyHandOver::Hold(*handler);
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
      if (this->requester)
        this->requester->ForgetChoices();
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
      if (this->requester)
        this->requester->ResponderGone(_addr);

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
