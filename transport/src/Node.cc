#include "ostrand/transport/Node.hh"

#include <zmq.hpp>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "NodePrivate.hh"
#include "NodeSharedPrivate.hh"
#include "NodeWire.hh"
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

      /// Number of local callbacks (responders answering in this process,
      /// local subscribers) this thread is running inside a node operation,
      /// which holds the shared mutex for them.
      thread_local int callbacksRunning = 0;

      /// \brief Counts one local callback of this thread while it lives.
      class InCallback
      {
        public: InCallback() { ++callbacksRunning; }
        public: ~InCallback() { --callbacksRunning; }
        public: InCallback(const InCallback &) = delete;
        public: InCallback &operator=(const InCallback &) = delete;
      };

      /// \brief False, with one line on stderr naming the cause, when this
      /// thread could not receive the reply of a remote call: the reception
      /// thread (it would have to read the reply itself), or a thread inside
      /// a local callback of an outer node operation (the shared mutex it
      /// holds there is what the reception thread needs to hand the reply
      /// over).
      bool CanWaitForReply(const NodeShared &_shared,
        const std::string &_service)
      {
        if (_shared.OnReceptionThread())
        {
          std::cerr << "Node::Request() error: [" << _service << "] was "
                    << "called on the reception thread (in a subscriber or "
                    << "responder callback), which could not receive its "
                    << "reply; not sent" << std::endl;
          return false;
        }
        if (callbacksRunning > 0)
        {
          std::cerr << "Node::Request() error: [" << _service << "] was "
                    << "called in a local callback of another node "
                    << "operation, which holds the shared mutex that "
                    << "receiving its reply needs; not sent" << std::endl;
          return false;
        }
        return true;
      }

      /// \brief File _handler, send it (or ask discovery for a responder)
      /// and wait for its reply: on a reply socket of its own, read by this
      /// thread, while one is free; otherwise on the shared response socket,
      /// handed over by the reception thread (refused at once where that
      /// cannot work, CanWaitForReply). A request that waits for its
      /// responder to become routable is retried with a short back-off;
      /// every wait releases the shared mutex. _lock holds the shared mutex
      /// exactly once. A call that times out is withdrawn, so it is never
      /// sent later. Blocks for at most _timeout ms.
      /// \return Whether a reply arrived.
      bool SendAndWait(NodePrivate &_d, const std::string &_service,
        const std::string &_fqn, const std::shared_ptr<IReqHandler> &_handler,
        const unsigned int _timeout,
        std::unique_lock<std::recursive_mutex> &_lock)
      {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() +
          std::chrono::milliseconds(_timeout);
        NodeShared &shared = *_d.shared;
        // The caller receives its reply itself when it gets a reply socket;
        // otherwise the reception thread hands it over, which needs that
        // thread free and the shared mutex released while waiting.
        const bool own = shared.TakeReplySocket(*_handler);
        if (!own)
        {
          if (!CanWaitForReply(shared, _service))
          {
            tLastRequestStatus = RequestStatus::NotSent;
            return false;
          }
          shared.PollResponseSocket();
        }
        // Frees the reply socket on every way out.
        struct Release
        {
          NodeShared &shared;
          const IReqHandler &handler;
          ~Release() { this->shared.ReleaseReplySocket(this->handler); }
        } release{shared, *_handler};
        shared.requestHandlers.Add(_fqn, _d.nUuid, _handler);

        // Sending looks the responders up itself: one copy of discovery's
        // addresses per try, not two.
        if (!shared.SendPendingRequests(_fqn))
          shared.discovery->Discover(_fqn, true);

        std::chrono::microseconds backoff = RequestRetryFirst;
        while (!_handler->Sent())
        {
          const Clock::time_point now = Clock::now();
          if (now >= deadline)
            break;
          const Clock::time_point retry = now + backoff;
          // Unsent, it has no reply to wait for: this is the back-off, with
          // the mutex released.
          _handler->WaitForResponseUntil(_lock, std::min(deadline, retry));
          if (!_handler->Sent())
            shared.SendPendingRequests(_fqn);
          backoff = std::min(backoff * 2, RequestRetryMost);
        }
        if (_handler->Sent())
        {
          const bool replied = own ?
            shared.AwaitOwnReply(_fqn, *_handler, deadline, _lock) :
            _handler->WaitForResponseUntil(_lock, deadline);
          if (replied)
          {
            if (own)
              shared.requestHandlers.Remove(_fqn, _d.nUuid, _handler->ReqUuid());
            return true;
          }
        }

        // The caller is told the call failed: it must not go out later.
        shared.requestHandlers.Remove(_fqn, _d.nUuid, _handler->ReqUuid());

        // Known now or sent before: a responder was there but silent.
        ProcessAddresses known;
        tLastRequestStatus = _handler->Sent() ||
          shared.discovery->ServiceAddresses(_fqn, known) ?
          RequestStatus::NoReply : RequestStatus::NoResponder;
        return false;
      }

      /// Number of remote calls (RequestMessage) this thread is inside:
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
      shared.discovery->Unadvertise(TopicKind, fqn, this->dataPtr->nUuid);
      return true;
    }

    //////////////////////////////////////////////////
    bool Node::Publish(const std::string &_topic,
      const google::protobuf::Message &_msg)
    {
      std::string fqn;
      if (!Qualify(*this->dataPtr, "Topic", _topic, fqn) ||
          !TransportUp(*this->dataPtr, "Publish"))
      {
        return false;
      }
      NodeShared &shared = *this->dataPtr->shared;
      std::lock_guard<std::recursive_mutex> lock(shared.mutex);

      if (this->dataPtr->advertisedTopics.count(fqn) == 0)
        return false;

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
            InCallback inCallback;
            handler.second->DeliverLocal(fqn, _msg);
          }
        }
      }

      if (shared.remoteSubscriptions.ContainsTopic(fqn))
      {
        std::string data;
        _msg.SerializeToString(&data);
        shared.Publish(fqn, data);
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

      for (const auto &process : addresses)
      {
        for (const auto &address : process.second)
        {
          if (!IsTcpEndpoint(address.ctrl))
          {
            std::cerr << "Node::Unsubscribe() error: endpoint ["
                      << address.ctrl << "] is not a tcp:// endpoint; "
                      << "not connected" << std::endl;
            continue;
          }
          try
          {
            zmq::socket_t socket(shared.context, ZMQ_DEALER);
            socket.set(zmq::sockopt::linger, UnsubscribeLingerMs);
            socket.connect(address.ctrl);
            wire::ControlMessage::Send(socket, fqn, shared.processUuid,
              this->dataPtr->nUuid, EndConnection);
          }
          catch (const zmq::error_t &_e)
          {
            std::cerr << "Node::Unsubscribe() error notifying ["
                      << address.ctrl << "]: " << _e.what() << std::endl;
          }
        }
      }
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
      bool &_result)
    {
      const InCall call;
      std::string ownName;
      const std::string *name = CalledName(*this->dataPtr, _service, call,
        ownName);
      if (!name)
      {
        tLastRequestStatus = RequestStatus::InvalidName;
        return false;
      }
      if (!TransportUp(*this->dataPtr, "Request"))
      {
        tLastRequestStatus = RequestStatus::NoTransport;
        return false;
      }
      tLastRequestStatus = RequestStatus::Replied;
      const std::string &fqn = *name;
      NodeShared &shared = *this->dataPtr->shared;
      std::unique_lock<std::recursive_mutex> lock(shared.mutex);

      std::shared_ptr<IRepHandler> repHandler;
      if (shared.replyHandlers.FirstHandler(fqn, repHandler) && repHandler)
      {
        // Answered in this process: no network traffic.
        InCallback inCallback;
        repHandler->AnswerLocal(fqn, _req, _rep, _result);
        return true;
      }

      if (!SendAndWait(*this->dataPtr, _service, fqn, _handler, _timeout,
            lock))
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
        _rep.GetReflection()->Swap(&_rep, &scratch);
      }
      _result = outcome;
      return true;
    }

    //////////////////////////////////////////////////
    bool Node::RequestRaw(const std::string &_service,
      const std::string &_req, const unsigned int &_timeout,
      std::string &_rep, bool &_result)
    {
      std::string fqn;
      if (!Qualify(*this->dataPtr, "Topic", _service, fqn))
      {
        tLastRequestStatus = RequestStatus::InvalidName;
        return false;
      }
      if (!TransportUp(*this->dataPtr, "Request"))
      {
        tLastRequestStatus = RequestStatus::NoTransport;
        return false;
      }
      tLastRequestStatus = RequestStatus::Replied;
      NodeShared &shared = *this->dataPtr->shared;
      std::unique_lock<std::recursive_mutex> lock(shared.mutex);

      std::shared_ptr<IRepHandler> repHandler;
      if (shared.replyHandlers.FirstHandler(fqn, repHandler) && repHandler)
      {
        InCallback inCallback;
        repHandler->AnswerData(fqn, _req, _rep, _result);
        return true;
      }

      auto handler = std::make_shared<RawReqHandler>(this->dataPtr->nUuid,
        _req);
      if (!SendAndWait(*this->dataPtr, _service, fqn, handler, _timeout, lock))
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
