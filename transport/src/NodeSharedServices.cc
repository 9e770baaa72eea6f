// NodeShared, services: the one service-call path (choose the responder,
// make sure of the connection, send the pending requests), answering
// requests with a local responder, completing pending requests with their
// responses, and the discovery callbacks that follow responders. The
// message layouts are in NodeWire.hh.
#include "ostrand/transport/NodeShared.hh"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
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
      /// \brief The responder a request of a service goes to: the first
      /// address record that can be reached over tcp:// of the process with
      /// the smallest UUID that has one (the map is ordered by process UUID).
      /// Null when there is none.
      const Address_t *ChooseResponder(const ProcessAddresses &_addresses)
      {
        for (const auto &process : _addresses)
        {
          for (const auto &address : process.second)
          {
            if (IsTcpEndpoint(address.addr))
              return &address;
          }
        }
        return nullptr;
      }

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
      // The responder's identity is routable only once the connection is
      // made (sends to it fail until then).
      std::this_thread::sleep_for(ResponderConnectPause);
      if (this->verbose)
      {
        std::cout << "\t* Connected to [" << _addr
                  << "] for service requests" << std::endl;
      }
      return true;
    }

    //////////////////////////////////////////////////
    bool NodeShared::SendPendingRequests(const std::string &_topic,
      const std::string &_announced)
    {
      // An announced endpoint is connected whether or not it is the one
      // chosen below.
      if (!_announced.empty())
        this->ConnectToResponder(_announced);

      ProcessAddresses addresses;
      if (!this->discovery ||
          !this->discovery->ServiceAddresses(_topic, addresses))
      {
        return false;
      }

      // Only the chosen responder is ever sent to.
      const Address_t *responder = ChooseResponder(addresses);
      if (!responder)
        return true;

      const std::string &responderAddr = responder->addr;
      const std::string &responderId = responder->ctrl;
      if (this->verbose)
      {
        std::cout << "Found a service call responser at [" << responderAddr
                  << "]" << std::endl;
      }

      // A responder that discovery learnt of before this node's callbacks
      // were installed (or after a disconnection) was never connected:
      // connect now rather than lose the requests.
      if (!this->ConnectToResponder(responderAddr))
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
          try
          {
            wire::RequestMessage::Send(this->requestSocket, responderId,
              _topic, this->responseEndpoint, this->responseIdentityText,
              _handler->NodeUuid(), _handler->ReqUuid(), data);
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
          this->serviceSocket.connect(sender);
          this->serviceConnections.push_back(sender);
          std::this_thread::sleep_for(RequesterConnectPause);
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
        if (!wire::ResponseMessage::SendAnswer(this->serviceSocket, request,
              rep, result))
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

      // An endpoint learnt from the network is connected only when it is
      // tcp://; the pending requests go out either way.
      const bool tcp = IsTcpEndpoint(_addr);
      if (!tcp)
        ReportNotTcp("OnSrvConnection", _addr);
      this->SendPendingRequests(_topic, tcp ? _addr : std::string());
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
