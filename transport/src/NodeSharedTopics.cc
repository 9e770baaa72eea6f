// NodeShared, topics: publication, reception of data and control messages,
// and the discovery callbacks that connect to and disconnect from remote
// publishers. The message layouts are in NodeWire.hh.
#include "ostrand/transport/NodeShared.hh"

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "NodeSharedPrivate.hh"
#include "NodeWire.hh"
#include "ostrand/transport/Packet.hh"

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    bool NodeShared::Publish(const std::string &_topic,
      const std::string &_data)
    {
      try
      {
        wire::DataMessage::Send(this->publisherSocket, _topic,
          this->dataEndpoint, _data);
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

      wire::DataMessage msg;
      try
      {
        const wire::ReadResult read = msg.Read(this->subscriberSocket);
        if (read.status == wire::ReadStatus::Nothing)
          return;
        if (read.status == wire::ReadStatus::BadCount)
        {
          std::cerr << "NodeShared::RecvDataUpdate() error: data message of "
                    << read.frames << " frames instead of "
                    << wire::DataMessage::FrameCount << "; dropped"
                    << std::endl;
          return;
        }
      }
      catch (const zmq::error_t &_e)
      {
        std::cout << "Error: " << _e.what() << std::endl;
        return;
      }

      const std::string topic(msg.Topic());
      const std::string data(msg.Data());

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
      // Subscribers announce themselves here; their subscriptions' reports
      // are read at the same pace, so they never pile up.
      this->ReadSubscriptionReports();

      wire::ControlMessage msg;
      try
      {
        const wire::ReadResult read = msg.Read(this->controlSocket);
        if (read.status == wire::ReadStatus::Nothing)
          return;
        if (read.status == wire::ReadStatus::BadCount)
        {
          std::cerr << "NodeShared::RecvControlUpdate() error: control "
                    << "message of " << read.frames << " frames instead of "
                    << wire::ControlMessage::FrameCount << "; dropped"
                    << std::endl;
          return;
        }
      }
      catch (const zmq::error_t &_e)
      {
        std::cerr << "NodeShared::RecvControlUpdate() error: " << _e.what()
                  << std::endl;
        return;
      }

      // Only a whole decimal number is a code; anything else is dropped
      // without a word.
      int code = 0;
      if (!msg.Code(code))
        return;
      const std::string topic(msg.Topic());
      const std::string procUuid(msg.ProcessUuid());
      const std::string nodeUuid(msg.NodeUuid());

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
        // Queued at once and delivered when the connection is up; closing
        // the socket leaves them the linger time for that.
        socket.set(zmq::sockopt::linger, ControlLingerMs);
        socket.connect(_ctrl);

        HandlerStorage<ISubscriptionHandler>::HandlersByNode handlers;
        this->subscriptionHandlers.HandlersOf(_topic, handlers);
        for (const auto &node : handlers)
        {
          for (const auto &handler : node.second)
          {
            const std::string nodeUuid =
              handler.second ? handler.second->NodeUuid() : node.first;
            wire::ControlMessage::Send(socket, _topic, this->processUuid,
              nodeUuid, NewConnection);
          }
        }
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

  }
}
