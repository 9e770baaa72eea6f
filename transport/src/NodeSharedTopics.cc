// NodeShared, topics: publication, reception of data and control messages,
// the discovery callbacks that connect to and disconnect from remote
// publishers, and what is kept for a publisher or subscriber given up as
// silent (SilentPeers, PeerLiveness.hh) until it is heard again or let go.
// The message layouts are in NodeWire.hh.
#include "ostrand/transport/NodeShared.hh"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "ControlConnections.hh"
#include "HeldMessages.hh"
#include "NodeSharedPrivate.hh"
#include "NodeWire.hh"
#include "PeerLiveness.hh"
#include "ostrand/transport/Packet.hh"

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    void NodeShared::DisconnectData(const std::string &_addr)
    {
      try
      {
        this->WithSubscriberSocket([&]
          {
            // A poll may have taken the first frame of a message out of its
            // pipe already; a disconnect would cut that message in two and
            // abort the reader inside ZeroMQ. Read it whole first.
            if (this->subscriberSocket.get(zmq::sockopt::events) & ZMQ_POLLIN)
              this->RecvDataUpdate();
            this->subscriberSocket.disconnect(_addr);
          });
      }
      catch (const zmq::error_t &)
      {
      }
    }

    //////////////////////////////////////////////////
    void NodeShared::ForgetProcess(const std::string &_pUuid)
    {
      this->remoteSubscriptions.EraseProcess(_pUuid);
      std::map<std::string, std::vector<Address_t>> nodes;
      this->publisherConnections.AddressesOfProcess(_pUuid, nodes);
      this->publisherConnections.EraseProcess(_pUuid);
      std::vector<std::string> addresses;
      for (const auto &topic : nodes)
      {
        for (const auto &address : topic.second)
        {
          // Its control endpoint is its own: nothing queued for it can be
          // delivered any more.
          this->controlConnections->Drop(address.ctrl);
          if (std::find(addresses.begin(), addresses.end(), address.addr) ==
              addresses.end())
          {
            addresses.push_back(address.addr);
          }
        }
      }
      for (const auto &address : addresses)
      {
        if (!this->publisherConnections.ContainsAddress(address))
          this->DisconnectData(address);
      }
    }

    //////////////////////////////////////////////////
    void NodeShared::AnnounceSubscriptions(const std::string &_ctrl,
      const std::vector<std::string> &_topics)
    {
      for (const auto &topic : _topics)
      {
        HandlerStorage<ISubscriptionHandler>::HandlersByNode handlers;
        this->subscriptionHandlers.HandlersOf(topic, handlers);
        for (const auto &node : handlers)
        {
          for (const auto &handler : node.second)
          {
            const std::string nodeUuid =
              handler.second ? handler.second->NodeUuid() : node.first;
            this->SendControl(_ctrl, topic, nodeUuid, NewConnection);
          }
        }
      }
    }

    //////////////////////////////////////////////////
    void NodeShared::SendControl(const std::string &_ctrl,
      const std::string &_topic, const std::string &_nUuid, const int _code)
    {
      this->controlConnections->Send(_ctrl, _topic, this->processUuid, _nUuid,
        _code, std::chrono::steady_clock::now());
    }

    //////////////////////////////////////////////////
    void NodeShared::AnnounceAfterWithdrawal(const std::string &_fqn)
    {
      if (!this->subscriptionHandlers.HasTopicHandlers(_fqn))
        return;
      ProcessAddresses processes;
      if (!this->publisherConnections.AddressesOfTopic(_fqn, processes))
        return;
      std::map<std::string, std::vector<Address_t>> publishers;
      auto &addresses = publishers[_fqn];
      for (const auto &process : processes)
      {
        addresses.insert(addresses.end(), process.second.begin(),
          process.second.end());
      }
      this->AnnounceEach(publishers);
      if (!this->announceSoon.exchange(true))
        this->Wake();
    }

    //////////////////////////////////////////////////
    void NodeShared::SortUnheardSubscriptions()
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      if (this->unheardSubscriptions->Empty() || !this->discovery)
        return;
      std::vector<UnheardSubscriptions::Entry> heard;
      this->unheardSubscriptions->Sort(std::chrono::steady_clock::now(),
        [this](const std::string &_pUuid)
        { return this->discovery->Knows(_pUuid); }, heard);
      for (const auto &e : heard)
      {
        this->remoteSubscriptions.Insert(e.topic, "", "", e.pUuid, e.nUuid,
          Scope::All);
      }
    }

    //////////////////////////////////////////////////
    void NodeShared::TendControlConnections()
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      if (this->controlConnections->Size() == 0)
        return;
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::string> remade;
      this->controlConnections->ReadEvents(now, remade);
      for (const auto &ctrl : remade)
        this->AnnounceAgain(ctrl);

      // The endpoints still in use are listed only when a connection has
      // been idle long enough to be a candidate.
      bool listed = false;
      std::vector<std::string> inUse;
      this->controlConnections->CloseIdle(now,
        [&](const std::string &_ctrl)
        {
          if (!listed)
          {
            listed = true;
            std::vector<std::string> topics;
            this->publisherConnections.Topics(topics);
            for (const auto &topic : topics)
            {
              ProcessAddresses processes;
              this->publisherConnections.AddressesOfTopic(topic, processes);
              for (const auto &process : processes)
                for (const auto &address : process.second)
                  inUse.push_back(address.ctrl);
            }
          }
          return std::find(inUse.begin(), inUse.end(), _ctrl) != inUse.end();
        });
    }

    //////////////////////////////////////////////////
    void NodeShared::AnnounceAgain(const std::string &_ctrl)
    {
      // The state, not the history: a NEW_CONNECTION for every topic this
      // process still takes from that publisher (a repeated one changes
      // nothing there), and the END_CONNECTIONs that may have been lost for
      // the others (an end of nothing changes nothing either).
      std::vector<std::string> taken;
      std::vector<std::string> topics;
      this->publisherConnections.Topics(topics);
      for (const auto &topic : topics)
      {
        ProcessAddresses processes;
        this->publisherConnections.AddressesOfTopic(topic, processes);
        bool fromIt = false;
        for (const auto &process : processes)
        {
          for (const auto &address : process.second)
            fromIt = fromIt || address.ctrl == _ctrl;
        }
        if (fromIt)
          taken.push_back(topic);
      }
      try
      {
        for (const auto &ended : this->controlConnections->Unconfirmed(_ctrl))
        {
          HandlerStorage<ISubscriptionHandler>::HandlersByNode handlers;
          this->subscriptionHandlers.HandlersOf(ended.first, handlers);
          if (handlers.count(ended.second) == 0)
            this->SendControl(_ctrl, ended.first, ended.second, EndConnection);
        }
        this->AnnounceSubscriptions(_ctrl, taken);
      }
      catch (const zmq::error_t &)
      {
        // The connection exists: ZeroMQ took its endpoint before.
      }
    }

    //////////////////////////////////////////////////
    void NodeShared::AnnounceEach(
      const std::map<std::string, std::vector<Address_t>> &_publishers)
    {
      std::map<std::string, std::vector<std::string>> topicsByCtrl;
      for (const auto &topic : _publishers)
      {
        if (!this->subscriptionHandlers.HasTopicHandlers(topic.first))
          continue;
        for (const auto &address : topic.second)
        {
          auto &topics = topicsByCtrl[address.ctrl];
          if (std::find(topics.begin(), topics.end(), topic.first) ==
              topics.end())
          {
            topics.push_back(topic.first);
          }
        }
      }
      for (const auto &ctrl : topicsByCtrl)
      {
        try
        {
          this->AnnounceSubscriptions(ctrl.first, ctrl.second);
        }
        catch (const zmq::error_t &)
        {
          // As in OnConnection: a refused endpoint is passed over.
        }
      }
    }

    //////////////////////////////////////////////////
    bool NodeShared::Publish(const std::string &_topic,
      const std::string &_data)
    {
      return this->PublishFrame(_topic,
        zmq::message_t(_data.data(), _data.size()));
    }

    //////////////////////////////////////////////////
    bool NodeShared::Publish(const std::string &_topic,
      zmq::message_t &&_data)
    {
      return this->PublishFrame(_topic, std::move(_data));
    }

    //////////////////////////////////////////////////
    bool NodeShared::PublishFrame(const std::string &_topic,
      zmq::message_t &&_data)
    {
      // The reports tell which subscriptions the socket holds. Each send
      // takes in those that have arrived: read them now and then, or they
      // pile up for as long as no control message comes. Not at every send:
      // a read that finds none costs ZeroMQ two system calls, and a fast
      // publisher sends far more often than subscribers come. Before holding
      // a message they are read at once, so a subscription that has just
      // arrived is seen.
      const auto now = std::chrono::steady_clock::now();
      if (now - this->reportsReadAt >= SubscriptionReportsInterval)
      {
        this->reportsReadAt = now;
        this->ReadSubscriptionReports();
      }
      else if (!this->SubscriptionReaches(_topic))
      {
        this->reportsReadAt = now;
        this->ReadSubscriptionReports();
      }
      if (!this->SubscriptionReaches(_topic))
      {
        // Every remote subscriber of the topic is between connections (a
        // cut link replaced, a subscriber just announced): the socket would
        // send this to nobody. Held, it reaches them once they are back.
        this->heldMessagesDropped +=
          this->heldMessages->Hold(_topic, std::move(_data));
        if (!this->heldMessages->Empty() && !this->holding.exchange(true))
          this->Wake();
        return true;
      }
      this->SendHeld(_topic);
      return this->SendData(_topic, std::move(_data));
    }

    //////////////////////////////////////////////////
    bool NodeShared::SendData(const std::string &_topic,
      zmq::message_t &&_data)
    {
      try
      {
        wire::DataMessage::Send(this->publisherSocket, _topic,
          this->dataEndpoint, std::move(_data));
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
    void NodeShared::SendHeld(const std::string &_topic)
    {
      if (!this->heldMessages->Holds(_topic))
        return;
      std::vector<zmq::message_t> held = this->heldMessages->Take(_topic);
      if (this->verbose)
      {
        std::cout << "Sending " << held.size() << " messages of topic ["
                  << _topic << "] held for its subscribers" << std::endl;
      }
      for (auto &data : held)
        this->SendData(_topic, std::move(data));
      this->holding = !this->heldMessages->Empty();
    }

    //////////////////////////////////////////////////
    bool NodeShared::SubscriptionReaches(const std::string &_topic) const
    {
      if (!this->countedAllFilters)
        return true;
      if (this->reachedSubscriptions.count(_topic) > 0)
        return true;
      // A subscriber may take the topic through a shorter filter (ZeroMQ
      // matches prefixes); the filters are few.
      for (const auto &filter : this->reachedSubscriptions)
      {
        if (filter.first.size() < _topic.size() &&
            _topic.compare(0, filter.first.size(), filter.first) == 0)
        {
          return true;
        }
      }
      return false;
    }

    //////////////////////////////////////////////////
    void NodeShared::SendHeldMessages()
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      if (this->heldMessages->Empty())
      {
        this->holding = false;
        return;
      }
      this->ReadSubscriptionReports();
      for (const auto &topic : this->heldMessages->Topics())
      {
        if (!this->HasRemoteSubscriber(topic))
        {
          // Its subscribers left (or were let go as silent): nobody is
          // coming back for these.
          this->heldMessagesDropped += this->heldMessages->Drop(topic);
        }
        else if (this->SubscriptionReaches(topic))
        {
          this->SendHeld(topic);
        }
      }
      this->holding = !this->heldMessages->Empty();
    }

    //////////////////////////////////////////////////
    size_t NodeShared::HeldMessageCount() const
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      return this->heldMessages->Count();
    }

    //////////////////////////////////////////////////
    uint64_t NodeShared::HeldMessagesDropped() const
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      return this->heldMessagesDropped;
    }

    //////////////////////////////////////////////////
    void NodeShared::RecvDataUpdate()
    {
      this->RecvDataBatch(1);
    }

    //////////////////////////////////////////////////
    size_t NodeShared::RecvDataBatch(const size_t _max)
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      size_t read = 0;
      while (read < _max && this->RecvOneData())
        ++read;
      return read;
    }

    //////////////////////////////////////////////////
    bool NodeShared::RecvOneData()
    {
      const wire::ReadReport report = {
        "NodeShared::RecvDataUpdate() error: data message of ", &std::cout,
        "Error: "};
      wire::DataMessage msg;
      const wire::Taken taken = wire::ReadReported(msg, this->subscriberSocket,
        report);
      if (taken == wire::Taken::Nothing || taken == wire::Taken::Failed)
        return false;
      ++this->dataMessagesReceived;
      if (taken == wire::Taken::Dropped)
        return true;

      // The topic's text is kept from one message to the next, and the
      // handlers are the table's own shared list: nothing of either is
      // copied per message. The data stays in its frame.
      this->receivedTopic.assign(msg.Topic());
      const std::string &topic = this->receivedTopic;
      const std::shared_ptr<const HandlerStorage<ISubscriptionHandler>::
        Snapshot> handlers = this->subscriptionHandlers.SnapshotOf(topic);
      if (!handlers)
      {
        // A topic whose name only begins with a subscribed one passes the
        // socket's prefix filter, and a message may still be on its way when
        // the last subscription of its topic ends: both are normal, so they
        // are counted, not reported.
        ++this->dataMessagesDropped;
        if (this->verbose)
        {
          std::cout << "Dropped a message of topic [" << topic
                    << "]: not subscribed" << std::endl;
        }
        return true;
      }

      const std::string_view data = msg.Data();
      for (const auto &handler : *handlers)
      {
        if (!handler)
        {
          std::cerr << "Subscription handler is NULL" << std::endl;
          continue;
        }
        Guarded("RecvDataUpdate", topic,
          [&] { handler->DeliverBytes(topic, data.data(), data.size()); });
      }
      return true;
    }

    //////////////////////////////////////////////////
    void NodeShared::RecvControlUpdate()
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      // Subscribers announce themselves here; their subscriptions' reports
      // are read at the same pace, so they never pile up.
      this->ReadSubscriptionReports();

      const wire::ReadReport report = {
        "NodeShared::RecvControlUpdate() error: control message of ",
        &std::cerr, "NodeShared::RecvControlUpdate() error: "};
      wire::ControlMessage msg;
      if (wire::ReadReported(msg, this->controlSocket, report) !=
          wire::Taken::Message)
      {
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
        // Anyone can send this: only a process that discovery knows gets
        // an entry, which leaves with it. One not heard yet (its
        // announcement came before its first datagram) waits a little.
        if (this->discovery && !this->discovery->Knows(procUuid))
        {
          this->unheardSubscriptions->Add(topic, procUuid, nodeUuid,
            std::chrono::steady_clock::now());
          return;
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
        this->unheardSubscriptions->Remove(topic, procUuid, nodeUuid);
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

      // Whatever discovery thought before, the process is there.
      this->HeardFrom(_pUuid);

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
        // One connection per data address and one filter per topic, however
        // many publishers and callbacks bring them: ZeroMQ would receive
        // every message once per connection, and counts filters.
        const bool connect = !this->publisherConnections.ContainsAddress(_addr);
        const bool filter = this->topicFilters.count(_topic) == 0;
        this->WithSubscriberSocket([&]
          {
            if (connect)
            {
              this->subscriberSocket.connect(_addr);
              // Done while the reception thread is out of its poll: the
              // next one takes the data socket in.
              this->pollData = true;
            }
            if (filter)
              this->subscriberSocket.set(zmq::sockopt::subscribe, _topic);
          });
        if (filter)
          this->topicFilters.insert(_topic);

        // The same publisher can be reported twice: by Subscribe, from
        // what discovery knows, and by the discovery thread that was about
        // to report it when Subscribe took the lock. Its subscriptions were
        // announced the first time; Subscribe announces a later node's.
        const bool added = this->publisherConnections.Insert(_topic, _addr,
          _ctrl, _pUuid, _nUuid, _scope);

        if (this->verbose)
        {
          std::cout << "\t* Connected to [" << _addr << "] for data\n";
          std::cout << "\t* Connected to [" << _ctrl << "] for control\n";
        }
        if (added)
          this->AnnounceSubscriptions(_ctrl, {_topic});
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

      if (!_topic.empty() && !_nUuid.empty())
      {
        // One publisher withdrew one topic. The subscriptions of that node,
        // if it subscribes too, stay: only "END_CONNECTION" or its process
        // leaving ends them. The data connection stays while any other
        // topic or node of the same address still uses it.
        Address_t connection;
        if (!this->publisherConnections.FindAddress(_topic, _pUuid, _nUuid,
              connection))
        {
          return;
        }
        this->publisherConnections.EraseNode(_topic, _pUuid, _nUuid);
        if (!this->publisherConnections.ContainsAddress(connection.addr))
          this->DisconnectData(connection.addr);
        return;
      }

      // A process given up as silent may come back: OnSilence keeps what it
      // had until silentPeerKeep has passed.
      if (this->silentPeers->Contains(_pUuid))
        return;
      this->ForgetProcess(_pUuid);
    }

    //////////////////////////////////////////////////
    void NodeShared::OnSilence(const std::string &_pUuid, bool _silent)
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);

      if (this->verbose)
      {
        std::cout << (_silent ? "Silent process " : "Process heard again ")
                  << "[" << _pUuid << "]" << std::endl;
      }

      if (_silent)
      {
        // Only what a process holds here is worth keeping for its return:
        // one that holds nothing (most of a crowd that falls silent) is
        // not remembered.
        std::map<std::string, std::vector<Address_t>> held;
        this->publisherConnections.AddressesOfProcess(_pUuid, held);
        if (held.empty())
          this->remoteSubscriptions.AddressesOfProcess(_pUuid, held);
        if (held.empty())
          return;
        // The memory is bounded: a process it forgets is let go at once,
        // as when its keep time has passed.
        std::vector<std::string> forgotten;
        this->silentPeers->GiveUp(_pUuid, std::chrono::steady_clock::now(),
          &forgotten);
        for (const auto &pUuid : forgotten)
          this->ForgetProcess(pUuid);
        return;
      }
      this->HeardFrom(_pUuid);
    }

    //////////////////////////////////////////////////
    void NodeShared::HeardFrom(const std::string &_pUuid)
    {
      if (!this->silentPeers->HeardFrom(_pUuid))
        return;
      // It may have given this process up in turn and dropped its
      // subscriptions: announce them again (a repeated announcement changes
      // nothing).
      std::map<std::string, std::vector<Address_t>> nodes;
      this->publisherConnections.AddressesOfProcess(_pUuid, nodes);
      this->AnnounceEach(nodes);
    }

    //////////////////////////////////////////////////
    void NodeShared::AnnounceAllSubscriptions()
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      std::vector<std::string> topics;
      this->publisherConnections.Topics(topics);
      std::map<std::string, std::vector<Address_t>> all;
      for (const auto &topic : topics)
      {
        ProcessAddresses processes;
        if (!this->publisherConnections.AddressesOfTopic(topic, processes))
          continue;
        auto &addresses = all[topic];
        for (const auto &process : processes)
        {
          addresses.insert(addresses.end(), process.second.begin(),
            process.second.end());
        }
      }
      this->AnnounceEach(all);
    }

    //////////////////////////////////////////////////
    void NodeShared::ForgetSilentPeers()
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      // Taken out first: forgetting a process delivers what is left of its
      // data, and a subscriber's callback may change the silent peers.
      const std::vector<std::string> expired = this->silentPeers->TakeExpired(
        std::chrono::steady_clock::now(),
        std::chrono::milliseconds(this->silentPeerKeep));
      for (const auto &pUuid : expired)
        this->ForgetProcess(pUuid);
    }

    //////////////////////////////////////////////////
    unsigned int NodeShared::SilentPeerKeep() const
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      return this->silentPeerKeep;
    }

    //////////////////////////////////////////////////
    void NodeShared::SetSilentPeerKeep(const unsigned int _ms)
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      this->silentPeerKeep = _ms;
    }

    //////////////////////////////////////////////////
    size_t NodeShared::SilentPeerCount() const
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      return this->silentPeers->Size();
    }

    //////////////////////////////////////////////////
    void NodeShared::RemoveTopicFilter(const std::string &_topic)
    {
      if (this->topicFilters.erase(_topic) == 0)
        return;
      this->WithSubscriberSocket(
        [&] { this->subscriberSocket.set(zmq::sockopt::unsubscribe, _topic); });
    }
  }
}
