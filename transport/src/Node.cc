#include "ostrand/transport/Node.hh"

#include <zmq.hpp>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "NodePrivate.hh"
#include "NodeSharedPrivate.hh"
#include "ServiceCall.hh"
#include "ostrand/transport/NodeShared.hh"
#include "ostrand/transport/Packet.hh"
#include "ostrand/transport/TopicUtils.hh"
#include "ostrand/transport/Uuid.hh"

namespace ostrand
{
  namespace transport
  {
    namespace
    {
      /// \brief How this thread's last service call ended.
      thread_local RequestStatus tLastRequestStatus = RequestStatus::Replied;

      /// \brief Whether partition, namespace and name are each valid but
      /// together longer than a discovery datagram can carry.
      bool TooLong(const std::string &_partition, const std::string &_ns,
        const std::string &_name)
      {
        std::string fqn;
        return NameIsValid(_partition) && NameIsValid(_ns) &&
          TopicIsValid(_name) &&
          !FullyQualifiedName(_partition, _ns, _name, fqn);
      }

      /// \brief The limit, in the words of every message about it.
      std::string LengthLimitText()
      {
        return "partition, namespace and name together exceed " +
          std::to_string(MaxFullyQualifiedNameLength) +
          " bytes, the most a discovery datagram can carry";
      }

      /// \brief _name, cut to a length that fits on a console line.
      std::string Abridged(const std::string &_name)
      {
        const std::size_t kShown = 60;
        if (_name.size() <= kShown)
          return _name;
        return _name.substr(0, kShown) + "... (" +
          std::to_string(_name.size()) + " bytes)";
      }

      /// \brief Qualify _name; on failure write "<_what> [name] is not
      /// valid." (or why it is too long) to stderr.
      bool Qualify(const NodePrivate &_d, const char *_what,
        const std::string &_name, std::string &_fqn)
      {
        if (!FullyQualifiedName(_d.partition, _d.ns, _name, _fqn))
        {
          if (TooLong(_d.partition, _d.ns, _name))
          {
            std::cerr << _what << " [" << Abridged(_name) << "] is not "
                      << "valid: " << LengthLimitText() << std::endl;
          }
          else
          {
            std::cerr << _what << " [" << _name << "] is not valid."
                      << std::endl;
          }
          return false;
        }
        return true;
      }

      /// \brief False, with one line on stderr, when the shared node did not
      /// start.
      bool TransportUp(const NodePrivate &_d, const char *_op)
      {
        if (_d.shared->Usable())
          return true;
        std::cerr << "Node::" << _op << "() error: the transport did not "
                  << "start (" << _d.shared->StartupError() << ")"
                  << std::endl;
        return false;
      }

      /// \brief Strip the partition part of every name of a set.
      template<typename Set>
      std::vector<std::string> Stripped(const Set &_set)
      {
        std::vector<std::string> out;
        out.reserve(_set.size());
        for (const auto &name : _set)
          out.push_back(StripPartition(name));
        return out;
      }

      /// Number of calls (RequestMessage, RequestRaw) this thread is inside:
      /// only the outermost uses the thread's kept name and reply buffer.
      thread_local int callsRunning = 0;

      /// \brief Counts one call of this thread while it lives.
      class InCall
      {
        public: InCall() { ++callsRunning; }
        public: ~InCall() { --callsRunning; }
        public: bool Outermost() const { return callsRunning == 1; }
        public: InCall(const InCall &) = delete;
        public: InCall &operator=(const InCall &) = delete;
      };

      /// \brief The fully qualified name of the service _name of _d, kept
      /// by this thread for the outermost call, so that calling the same
      /// service again makes no new text; a nested call qualifies into
      /// _own. Null, with Qualify's line on stderr, for an invalid name.
      const std::string *CalledName(const NodePrivate &_d,
        const std::string &_name, const InCall &_call, std::string &_own)
      {
        struct Last
        {
          bool valid = false;
          std::string partition;
          std::string ns;
          std::string name;
          std::string fqn;
        };
        thread_local Last last;
        if (!_call.Outermost())
          return Qualify(_d, "Topic", _name, _own) ? &_own : nullptr;
        if (last.valid && last.name == _name && last.partition == _d.partition
            && last.ns == _d.ns)
        {
          return &last.fqn;
        }
        last.valid = false;
        if (!Qualify(_d, "Topic", _name, last.fqn))
          return nullptr;
        last.partition = _d.partition;
        last.ns = _d.ns;
        last.name = _name;
        last.valid = true;
        return &last.fqn;
      }

      /// \brief This thread's scratch message of _rep's type, made on its
      /// first use. Typed calls (Node::Request) only come here, so the type
      /// is a generated class whose descriptor lives as long as the program.
      /// A reply is parsed into it and then swapped with the caller's
      /// message, so sub-messages and arrays are reused from one call to
      /// the next; per thread, because calls of several threads run at once.
      google::protobuf::Message &Scratch(const google::protobuf::Message &_rep)
      {
        thread_local std::unordered_map<const google::protobuf::Descriptor *,
          std::unique_ptr<google::protobuf::Message>> scratch;
        std::unique_ptr<google::protobuf::Message> &message =
          scratch[_rep.GetDescriptor()];
        if (!message)
          message.reset(_rep.New());
        return *message;
      }

      /// \brief The start of every call of _d: qualify _service (see
      /// CalledName), check that the transport runs, take the shared mutex
      /// into _lock and look for a responder of this process, into _local.
      /// \return The fully qualified name; null, with the thread's last
      /// status set (InvalidName, NoTransport) and the mutex not taken, when
      /// the call cannot be made. The status is Replied otherwise.
      const std::string *BeginCall(NodePrivate &_d, const std::string &_service,
        const InCall &_call, std::string &_own,
        std::unique_lock<std::recursive_mutex> &_lock,
        std::shared_ptr<IRepHandler> &_local)
      {
        const std::string *fqn = CalledName(_d, _service, _call, _own);
        if (!fqn)
        {
          tLastRequestStatus = RequestStatus::InvalidName;
          return nullptr;
        }
        if (!TransportUp(_d, "Request"))
        {
          tLastRequestStatus = RequestStatus::NoTransport;
          return nullptr;
        }
        tLastRequestStatus = RequestStatus::Replied;
        _lock = std::unique_lock<std::recursive_mutex>(_d.shared->mutex);
        if (!_d.shared->replyHandlers.FirstHandler(*fqn, _local))
          _local.reset();
        return fqn;
      }

      /// \brief The remote part of a call of _d: _handler goes out and its
      /// reply comes back (ServiceCall), within _timeout ms. _lock holds the
      /// shared mutex once.
      /// \return Whether the reply arrived; if not, the thread's last status
      /// says why.
      bool CallRemote(NodePrivate &_d, const std::string &_service,
        const std::string &_fqn, const std::shared_ptr<IReqHandler> &_handler,
        const unsigned int _timeout,
        std::unique_lock<std::recursive_mutex> &_lock)
      {
        ServiceCall call(*_d.shared, _service, _fqn, _handler);
        if (call.Run(_d.nUuid, _timeout, _lock))
          return true;
        tLastRequestStatus = call.Failure();
        return false;
      }

      /// \brief Send the control message _code for node _nUuid's
      /// subscription to _fqn to the control endpoint of each publisher in
      /// _publishers. _op names the caller in the error lines.
      void TellPublishers(NodeShared &_shared,
        const ProcessAddresses &_publishers, const std::string &_fqn,
        const std::string &_nUuid, const int _code, const char *_op)
      {
        for (const auto &process : _publishers)
        {
          for (const auto &address : process.second)
          {
            if (!IsTcpEndpoint(address.ctrl))
            {
              std::cerr << "Node::" << _op << "() error: endpoint ["
                        << address.ctrl << "] is not a tcp:// endpoint; "
                        << "not connected" << std::endl;
              continue;
            }
            try
            {
              _shared.SendControl(address.ctrl, _fqn, _nUuid, _code);
            }
            catch (const zmq::error_t &_e)
            {
              std::cerr << "Node::" << _op << "() error notifying ["
                        << address.ctrl << "]: " << _e.what() << std::endl;
            }
          }
        }
      }
    }

    //////////////////////////////////////////////////
    Node::Node()
      : Node(*NodeShared::Instance())
    {
    }

    //////////////////////////////////////////////////
    Node::Node(NodeShared &_shared)
      : dataPtr(new NodePrivate(_shared))
    {
      const char *envPartition = std::getenv("OST_PARTITION");
      if (envPartition)
      {
        const std::string partition = envPartition;
        if (TooLong(partition, "", "/x"))
        {
          // Every name of this node would be refused: say why once, here.
          std::cerr << "Invalid OST_PARTITION value [" << Abridged(partition)
                    << "]: " << LengthLimitText()
                    << "; using the default partition" << std::endl;
        }
        else if (NameIsValid(partition))
        {
          this->dataPtr->partition = partition;
        }
        else
        {
          std::cerr << "Invalid OST_PARTITION value [" << partition << "]"
                    << std::endl;
        }
      }
      this->dataPtr->nUuid = Uuid().Text();
    }

    //////////////////////////////////////////////////
    Node::Node(const std::string &_partition, const std::string &_ns)
      : Node()
    {
      if (TooLong("", _ns, "x"))
      {
        std::cerr << "Namespace [" << Abridged(_ns) << "] is not valid: "
                  << LengthLimitText() << "." << std::endl;
        std::cerr << "Using default namespace." << std::endl;
      }
      else if (NameIsValid(_ns))
      {
        this->dataPtr->ns = _ns;
      }
      else
      {
        std::cerr << "Namespace [" << _ns << "] is not valid." << std::endl;
        std::cerr << "Using default namespace." << std::endl;
      }

      if (TooLong(_partition, "", "/x"))
      {
        std::cerr << "Partition [" << Abridged(_partition) << "] is not "
                  << "valid: " << LengthLimitText() << "." << std::endl;
        std::cerr << "Using default partition." << std::endl;
      }
      else if (NameIsValid(_partition))
      {
        this->dataPtr->partition = _partition;
      }
      else
      {
        std::cerr << "Partition [" << _partition << "] is not valid."
                  << std::endl;
        std::cerr << "Using default partition." << std::endl;
      }
      this->dataPtr->nUuid = Uuid().Text();
    }

    //////////////////////////////////////////////////
    Node::~Node()
    {
      // Each withdrawal catches its own transport errors, so nothing leaves
      // a destructor; a failing one must not keep the others from running.
      try
      {
        for (const auto &topic : this->SubscribedTopics())
          this->Unsubscribe(topic);
        assert(this->SubscribedTopics().empty());

        for (const auto &topic : this->AdvertisedTopics())
          this->Unadvertise(topic);
        assert(this->AdvertisedTopics().empty());

        for (const auto &service : this->AdvertisedServices())
          this->UnadvertiseSrv(service);
        assert(this->AdvertisedServices().empty());
      }
      catch (const std::exception &_e)
      {
        std::cerr << "Node::~Node() error: " << _e.what() << std::endl;
      }
    }

    //////////////////////////////////////////////////
    bool Node::Advertise(const std::string &_topic, const Scope &_scope)
    {
      std::string fqn;
      if (!Qualify(*this->dataPtr, "Topic", _topic, fqn) ||
          !TransportUp(*this->dataPtr, "Advertise"))
      {
        return false;
      }
      NodeShared &shared = *this->dataPtr->shared;
      std::lock_guard<std::recursive_mutex> lock(shared.mutex);

      this->dataPtr->advertisedTopics.insert(fqn);
      shared.discovery->Advertise(TopicKind, fqn, shared.dataEndpoint,
        shared.controlEndpoint, this->dataPtr->nUuid, _scope);
      return true;
    }

    //////////////////////////////////////////////////
    bool Node::Unadvertise(const std::string &_topic)
    {
      std::string fqn;
      if (!Qualify(*this->dataPtr, "Topic", _topic, fqn) ||
          !TransportUp(*this->dataPtr, "Unadvertise"))
      {
        return false;
      }
      NodeShared &shared = *this->dataPtr->shared;
      std::lock_guard<std::recursive_mutex> lock(shared.mutex);

      this->dataPtr->advertisedTopics.erase(fqn);
      auto &names = this->dataPtr->publishNames;
      for (auto it = names.begin(); it != names.end();)
        it = *it->second == fqn ? names.erase(it) : std::next(it);
      shared.discovery->Unadvertise(TopicKind, fqn, this->dataPtr->nUuid);
      // A publisher of the topic may take the withdrawal for the end of this
      // process's subscription to it as well.
      shared.AnnounceAfterWithdrawal(fqn);
      return true;
    }

    //////////////////////////////////////////////////
    bool Node::Publish(const std::string &_topic,
      const google::protobuf::Message &_msg)
    {
      NodeShared &shared = *this->dataPtr->shared;
      std::unique_lock<std::recursive_mutex> lock(shared.mutex);
      auto &names = this->dataPtr->publishNames;
      std::shared_ptr<const std::string> name;
      const auto known = names.find(_topic);
      if (known != names.end())
      {
        // Published under this name before, and still advertised.
        name = known->second;
      }
      else
      {
        // Checked and qualified without the lock, as every operation does
        // before it takes it.
        lock.unlock();
        std::string qualified;
        if (!Qualify(*this->dataPtr, "Topic", _topic, qualified) ||
            !TransportUp(*this->dataPtr, "Publish"))
        {
          return false;
        }
        lock.lock();
        if (this->dataPtr->advertisedTopics.count(qualified) == 0)
          return false;
        name = std::make_shared<const std::string>(std::move(qualified));
        if (names.size() < NodePrivate::MaxPublishNames)
          names.emplace(_topic, name);
      }
      const std::string &fqn = *name;

      HandlerStorage<ISubscriptionHandler>::HandlersByNode handlers;
      if (shared.subscriptionHandlers.HandlersOf(fqn, handlers))
      {
        for (const auto &node : handlers)
        {
          for (const auto &handler : node.second)
          {
            if (!handler.second)
            {
              std::cerr << "Node::Publish(): Subscription handler is NULL"
                        << std::endl;
              continue;
            }
            InLocalCallback inCallback;
            handler.second->DeliverLocal(fqn, _msg);
          }
        }
      }

      if (shared.HasRemoteSubscriber(fqn))
      {
        // The message is serialised straight into the frame the socket
        // sends: no buffer of our own, no copy of a large message.
        const size_t size = _msg.ByteSizeLong();
        if (size > static_cast<size_t>(std::numeric_limits<int>::max()))
        {
          std::cerr << "Node::Publish(): a message of " << size
                    << " bytes is too large to serialise" << std::endl;
          return false;
        }
        zmq::message_t data(size);
        _msg.SerializeWithCachedSizesToArray(
          static_cast<uint8_t *>(data.data()));
        shared.Publish(fqn, std::move(data));
      }
      return true;
    }

    //////////////////////////////////////////////////
    bool Node::SubscribeRaw(const std::string &_topic,
      std::function<void(const std::string &, const std::string &)> _cb)
    {
      auto handler =
        std::make_shared<RawSubscriptionHandler>(this->NodeUuid(), _cb);
      return this->SubscribeHandler(_topic, handler);
    }

    //////////////////////////////////////////////////
    bool Node::SubscribeHandler(const std::string &_topic,
      const std::shared_ptr<ISubscriptionHandler> &_handler)
    {
      std::string fqn;
      if (!Qualify(*this->dataPtr, "Topic", _topic, fqn) ||
          !TransportUp(*this->dataPtr, "Subscribe"))
      {
        return false;
      }
      NodeShared &shared = *this->dataPtr->shared;
      std::lock_guard<std::recursive_mutex> lock(shared.mutex);

      this->dataPtr->subscribedTopics.insert(fqn);
      shared.subscriptionHandlers.Add(fqn, this->dataPtr->nUuid, _handler);
      // Publishers of the topic this process is connected to already (for
      // another node, or an earlier subscription) hear of this node here;
      // OnConnection announces every node to those it connects to now.
      ProcessAddresses connected;
      if (shared.publisherConnections.AddressesOfTopic(fqn, connected))
      {
        TellPublishers(shared, connected, fqn, this->dataPtr->nUuid,
          NewConnection, "Subscribe");
      }
      // Known publishers are reported to OnConnection on this thread.
      shared.discovery->Discover(fqn, false);
      return true;
    }

    //////////////////////////////////////////////////
    bool Node::Unsubscribe(const std::string &_topic)
    {
      std::string fqn;
      if (!Qualify(*this->dataPtr, "Topic", _topic, fqn) ||
          !TransportUp(*this->dataPtr, "Unsubscribe"))
      {
        return false;
      }
      NodeShared &shared = *this->dataPtr->shared;
      std::lock_guard<std::recursive_mutex> lock(shared.mutex);

      shared.subscriptionHandlers.RemoveNode(fqn, this->dataPtr->nUuid);
      this->dataPtr->subscribedTopics.erase(fqn);

      if (!shared.subscriptionHandlers.HasTopicHandlers(fqn))
      {
        try
        {
          shared.RemoveTopicFilter(fqn);
        }
        catch (const zmq::error_t &_e)
        {
          std::cerr << "Node::Unsubscribe() error: " << _e.what()
                    << std::endl;
        }
      }

      ProcessAddresses addresses;
      if (!shared.discovery->TopicAddresses(fqn, addresses))
        return false;
      // Behind this node's NEW_CONNECTION, on the same connection.
      TellPublishers(shared, addresses, fqn, this->dataPtr->nUuid,
        EndConnection, "Unsubscribe");
      return true;
    }

    //////////////////////////////////////////////////
    bool Node::AdvertiseSrvRaw(const std::string &_service,
      std::function<void(const std::string &, const std::string &,
        std::string &, bool &)> _cb, const Scope &_scope)
    {
      auto handler = std::make_shared<RawRepHandler>(_cb);
      return this->AdvertiseSrvHandler(_service, handler, _scope);
    }

    //////////////////////////////////////////////////
    bool Node::AdvertiseSrvHandler(const std::string &_service,
      const std::shared_ptr<IRepHandler> &_handler, const Scope &_scope)
    {
      std::string fqn;
      if (!Qualify(*this->dataPtr, "Service", _service, fqn) ||
          !TransportUp(*this->dataPtr, "AdvertiseSrv"))
      {
        return false;
      }
      NodeShared &shared = *this->dataPtr->shared;
      std::lock_guard<std::recursive_mutex> lock(shared.mutex);

      this->dataPtr->advertisedServices.insert(fqn);
      shared.replyHandlers.Add(fqn, this->dataPtr->nUuid, _handler);
      shared.PollServiceSocket();
      shared.discovery->Advertise(ServiceKind, fqn, shared.serviceEndpoint,
        shared.serviceIdentity.Text(), this->dataPtr->nUuid, _scope);
      return true;
    }

    //////////////////////////////////////////////////
    bool Node::UnadvertiseSrv(const std::string &_service)
    {
      std::string fqn;
      if (!Qualify(*this->dataPtr, "Service", _service, fqn) ||
          !TransportUp(*this->dataPtr, "UnadvertiseSrv"))
      {
        return false;
      }
      NodeShared &shared = *this->dataPtr->shared;
      std::lock_guard<std::recursive_mutex> lock(shared.mutex);

      this->dataPtr->advertisedServices.erase(fqn);
      shared.replyHandlers.RemoveNode(fqn, this->dataPtr->nUuid);
      shared.discovery->Unadvertise(ServiceKind, fqn, this->dataPtr->nUuid);
      return true;
    }

    //////////////////////////////////////////////////
    std::vector<std::string> Node::SubscribedTopics() const
    {
      std::lock_guard<std::recursive_mutex> lock(this->dataPtr->shared->mutex);
      return Stripped(this->dataPtr->subscribedTopics);
    }

    //////////////////////////////////////////////////
    std::vector<std::string> Node::AdvertisedTopics() const
    {
      std::lock_guard<std::recursive_mutex> lock(this->dataPtr->shared->mutex);
      return Stripped(this->dataPtr->advertisedTopics);
    }

    //////////////////////////////////////////////////
    std::vector<std::string> Node::AdvertisedServices() const
    {
      std::lock_guard<std::recursive_mutex> lock(this->dataPtr->shared->mutex);
      return Stripped(this->dataPtr->advertisedServices);
    }

    //////////////////////////////////////////////////
    void Node::TopicList(std::vector<std::string> &_topics) const
    {
      if (!TransportUp(*this->dataPtr, "TopicList"))
        return;
      NodeShared &shared = *this->dataPtr->shared;
      std::lock_guard<std::recursive_mutex> lock(shared.mutex);
      shared.discovery->TopicList(_topics);
      for (auto &topic : _topics)
        topic = StripPartition(topic);
    }

    //////////////////////////////////////////////////
    void Node::ServiceList(std::vector<std::string> &_services) const
    {
      if (!TransportUp(*this->dataPtr, "ServiceList"))
        return;
      NodeShared &shared = *this->dataPtr->shared;
      std::lock_guard<std::recursive_mutex> lock(shared.mutex);
      shared.discovery->ServiceList(_services);
      for (auto &service : _services)
        service = StripPartition(service);
    }

    //////////////////////////////////////////////////
    bool Node::RequestMessage(const std::string &_service,
      const google::protobuf::Message &_req,
      const std::shared_ptr<IReqHandler> &_handler,
      const unsigned int _timeout, google::protobuf::Message &_rep,
      bool &_result, const ReplySwap _swap)
    {
      const InCall call;
      std::string ownName;
      std::unique_lock<std::recursive_mutex> lock;
      std::shared_ptr<IRepHandler> local;
      const std::string *name = BeginCall(*this->dataPtr, _service, call,
        ownName, lock, local);
      if (!name)
        return false;
      const std::string &fqn = *name;
      if (local)
      {
        // Answered in this process: no network traffic.
        InLocalCallback inCallback;
        local->AnswerLocal(fqn, _req, _rep, _result);
        return true;
      }

      if (!CallRemote(*this->dataPtr, _service, fqn, _handler, _timeout, lock))
        return false;

      // The record has left the table; its bytes can be taken over. The
      // outermost call swaps them with this thread's buffer, so the two
      // buffers go back and forth between the thread and its kept record.
      thread_local std::string kept;
      std::string own;
      std::string &data = call.Outermost() ? kept : own;
      data.swap(_handler->ResponseData());
      const bool outcome = _handler->Outcome();
      lock.unlock();

      if (outcome)
      {
        // A failed parse leaves only the scratch message half-filled; the
        // next parse clears it first.
        google::protobuf::Message &scratch = Scratch(_rep);
        if (!scratch.ParseFromString(data))
        {
          std::cerr << "Node::Request() error: the response of [" << _service
                    << "] does not parse as "
                    << _rep.GetDescriptor()->full_name() << std::endl;
          tLastRequestStatus = RequestStatus::UnreadableReply;
          _result = false;
          return true;
        }
        // After the swap the scratch holds the previous sub-objects of _rep,
        // which the next parse reuses.
        _swap(_rep, scratch);
      }
      _result = outcome;
      return true;
    }

    //////////////////////////////////////////////////
    bool Node::RequestRaw(const std::string &_service,
      const std::string &_req, const unsigned int &_timeout,
      std::string &_rep, bool &_result)
    {
      const InCall call;
      std::string ownName;
      std::unique_lock<std::recursive_mutex> lock;
      std::shared_ptr<IRepHandler> local;
      const std::string *name = BeginCall(*this->dataPtr, _service, call,
        ownName, lock, local);
      if (!name)
        return false;
      const std::string &fqn = *name;
      if (local)
      {
        InLocalCallback inCallback;
        local->AnswerData(fqn, _req, _rep, _result);
        return true;
      }

      auto handler = std::make_shared<RawReqHandler>(this->dataPtr->nUuid,
        _req);
      if (!CallRemote(*this->dataPtr, _service, fqn, handler, _timeout, lock))
        return false;

      _result = handler->Outcome();
      if (_result)
        _rep.swap(handler->ResponseData());
      return true;
    }

    //////////////////////////////////////////////////
    RequestStatus Node::LastRequestStatus()
    {
      return tLastRequestStatus;
    }

    //////////////////////////////////////////////////
    std::string Node::NodeUuid() const
    {
      return this->dataPtr->nUuid;
    }

    //////////////////////////////////////////////////
    const std::string &Node::NodeUuidRef() const
    {
      return this->dataPtr->nUuid;
    }

    //////////////////////////////////////////////////
    std::string Node::Partition() const
    {
      return this->dataPtr->partition;
    }

    //////////////////////////////////////////////////
    std::string Node::NameSpace() const
    {
      return this->dataPtr->ns;
    }

    //////////////////////////////////////////////////
    bool Node::Usable() const
    {
      return this->dataPtr->shared->Usable();
    }
  }
}
