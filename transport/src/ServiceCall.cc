#include "ServiceCall.hh"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iostream>
#include <string_view>

#include "DiscoveryInterfaces.hh"
#include "NodeSharedPrivate.hh"
#include "NodeWire.hh"
#include "ostrand/transport/NodeShared.hh"

namespace ostrand
{
  namespace transport
  {
    namespace
    {
      /// Number of local callbacks this thread is running inside a node
      /// operation (InLocalCallback).
      thread_local int callbacksRunning = 0;

      /// \brief Whether _list holds _endpoint.
      bool Holds(const std::vector<std::string> &_list,
        const std::string &_endpoint)
      {
        return std::find(_list.begin(), _list.end(), _endpoint) !=
          _list.end();
      }
    }

    //////////////////////////////////////////////////
    InLocalCallback::InLocalCallback()
    {
      ++callbacksRunning;
    }

    //////////////////////////////////////////////////
    InLocalCallback::~InLocalCallback()
    {
      --callbacksRunning;
    }

    //////////////////////////////////////////////////
    bool InLocalCallback::Any()
    {
      return callbacksRunning > 0;
    }

    //////////////////////////////////////////////////
    Requester::Requester(NodeShared &_shared)
      : shared(_shared),
        replySockets(_shared.context, _shared.bindHost, _shared.hostAddress,
          _shared.verbose)
    {
    }

    //////////////////////////////////////////////////
    bool Requester::Connect(const std::string &_addr)
    {
      if (Holds(this->shared.serviceConnections, _addr))
        return true;
      try
      {
        this->shared.requestSocket.connect(_addr);
      }
      catch (const zmq::error_t &_e)
      {
        std::cerr << "Requester::Connect() error connecting to ["
                  << _addr << "]: " << _e.what() << std::endl;
        return false;
      }
      this->shared.serviceConnections.push_back(_addr);
      // Its readiness starts afresh: sends fail until the connection is up.
      this->readiness.erase(_addr);
      if (this->shared.verbose)
      {
        std::cout << "\t* Connected to [" << _addr
                  << "] for service requests" << std::endl;
      }
      return true;
    }

    //////////////////////////////////////////////////
    void Requester::ForgetChoices()
    {
      this->choices.clear();
    }

    //////////////////////////////////////////////////
    void Requester::ResponderCame(const std::string &_topic,
      const std::string &_addr, const std::string &_ctrl,
      const std::string &_pUuid, const std::string &_nUuid,
      const Scope _scope)
    {
      auto known = this->choices.find(_topic);
      if (known == this->choices.end())
        return;
      Choices &c = known->second;
      std::vector<Address_t> &records = c.addresses[_pUuid];
      for (const auto &record : records)
      {
        // Told again (a repeated advertisement): nothing new.
        if (record.addr == _addr && record.nUuid == _nUuid)
          return;
      }
      records.push_back({_addr, _ctrl, _nUuid, _scope});
      // As ChoicesOf: the process's first tcp:// record stands for it, in
      // the order of the process UUIDs.
      const auto at = std::lower_bound(c.order.begin(), c.order.end(),
        _pUuid, [](const Choice &_c, const std::string &_p)
        { return _c.pUuid < _p; });
      const bool listed = at != c.order.end() && at->pUuid == _pUuid;
      if (listed || !IsTcpEndpoint(_addr))
        return;
      const std::string usedBefore = c.order.empty() ? std::string() :
        c.order.front().pUuid;
      c.order.insert(at, {_addr, _ctrl, _pUuid});
      if (c.used && !usedBefore.empty())
      {
        // Only the newcomer is news: the one used so far and it (it is used
        // from now on if it sorts first).
        ProcessAddresses pair;
        pair[usedBefore] = c.addresses[usedBefore];
        pair[_pUuid] = records;
        this->duplicateResponders.Check(_topic, pair, std::cerr);
      }
    }

    //////////////////////////////////////////////////
    void Requester::ResponderGone(const std::string &_addr)
    {
      this->readiness.erase(_addr);
      this->choices.clear();
    }

    //////////////////////////////////////////////////
    Requester::Choices *Requester::ChoicesOf(const std::string &_topic)
    {
      auto known = this->choices.find(_topic);
      if (known != this->choices.end())
        return &known->second;
      Choices found;
      if (!this->shared.discovery->ServiceAddresses(_topic, found.addresses))
        return nullptr;
      for (const auto &process : found.addresses)
      {
        for (const auto &address : process.second)
        {
          // A process's first tcp:// record stands for the process.
          if (IsTcpEndpoint(address.addr))
          {
            found.order.push_back({address.addr, address.ctrl,
              process.first});
            break;
          }
        }
      }
      return &this->choices.emplace(_topic, std::move(found)).first->second;
    }

    //////////////////////////////////////////////////
    bool Requester::SendPending(const std::string &_topic,
      const IReqHandler *_own, const ReplySocket *_ownSocket)
    {
      if (!this->shared.discovery)
        return false;
      Choices *found = this->ChoicesOf(_topic);
      if (!found)
        return false;
      const auto now = std::chrono::steady_clock::now();
      this->shared.requestHandlers.ForEachHandlerOf(_topic,
        [&](const std::shared_ptr<IReqHandler> &_handler)
        {
          if (!_handler || _handler->Sent())
            return;
          const ReplySocket *replyTo = _handler.get() == _own ? _ownSocket :
            this->replySockets.HeldBy(*_handler);
          this->SendTo(_topic, *found, *_handler, replyTo, now);
        });
      return true;
    }

    //////////////////////////////////////////////////
    bool Requester::SendOne(const std::string &_topic, IReqHandler &_handler,
      const ReplySocket &_replyTo)
    {
      if (!this->shared.discovery)
        return false;
      Choices *found = this->ChoicesOf(_topic);
      if (!found)
        return false;
      this->SendTo(_topic, *found, _handler, &_replyTo,
        std::chrono::steady_clock::now());
      return true;
    }

    //////////////////////////////////////////////////
    void Requester::SendTo(const std::string &_topic, Choices &_known,
      IReqHandler &_handler, const ReplySocket *_replyTo,
      const std::chrono::steady_clock::time_point _now)
    {
      // This process calls the service: a second process offering it is
      // worth one warning (looked for once per list).
      if (!_known.used)
      {
        _known.used = true;
        this->duplicateResponders.Check(_topic, _known.addresses, std::cerr);
      }
      // Serialized once per request, on its first try.
      std::string &data = this->requestBytes;
      bool serialized = false;
      // The responders in order; the request goes to the first that takes
      // it, or waits for the first that may still become routable.
      for (const Choice &responder : _known.order)
      {
        // Connected only now that a request is to go to it.
        if (!this->Connect(responder.addr))
          continue;
        if (!serialized)
        {
          _handler.SerializeRequest(data);
          serialized = true;
        }
        Readiness &state = this->readiness[responder.addr];
        wire::SendStatus status = wire::SendStatus::Full;
        // The responder connects back to this host's address on the network
        // it is heard on, which with several networks need not be the one
        // the endpoints are written with.
        const std::string &ownReply = _replyTo ? _replyTo->endpoint :
          this->shared.responseEndpoint;
        std::string localized;
        const std::string &replyEndpoint =
          this->shared.discovery->EveryInterface() ?
            (localized = LocalizeEndpoint(ownReply, this->shared.hostAddress,
              this->shared.discovery->AddressSeenBy(responder.pUuid))) :
            ownReply;
        try
        {
          status = wire::RequestMessage::Send(this->shared.requestSocket,
            responder.ctrl, _topic, replyEndpoint,
            _replyTo ? _replyTo->identity : this->shared.responseIdentityText,
            _handler.NodeUuid(), _handler.ReqUuid(), data);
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
            state.since = _now;
          }
          // Not routable yet: wait for it (the caller retries), unless it
          // has refused for too long; then the next one is tried.
          if (_now - state.since < ResponderPassOver)
            return;
          continue;
        }
        state.refusing = false;
        if (this->shared.verbose && status == wire::SendStatus::Sent)
        {
          std::cout << "Found a service call responser at ["
                    << responder.addr << "]" << std::endl;
        }
        // Sent, or dropped by ZeroMQ: it stays marked as sent, and the
        // caller's wait ends by its reply or its time-out.
        _handler.MarkSent(true);
        return;
      }
    }

    //////////////////////////////////////////////////
    ServiceCall::ServiceCall(NodeShared &_shared, const std::string &_service,
      const std::string &_fqn, const std::shared_ptr<IReqHandler> &_handler)
      : shared(_shared), service(_service), fqn(_fqn), handler(_handler)
    {
    }

    //////////////////////////////////////////////////
    ServiceCall::~ServiceCall()
    {
      if (this->own)
        this->shared.requester->Sockets().Release(*this->own);
    }

    //////////////////////////////////////////////////
    bool ServiceCall::CanWaitForHandOver() const
    {
      if (this->shared.OnReceptionThread())
      {
        std::cerr << "Node::Request() error: [" << this->service << "] was "
                  << "called on the reception thread (in a subscriber or "
                  << "responder callback), which could not receive its "
                  << "reply; not sent" << std::endl;
        return false;
      }
      if (InLocalCallback::Any())
      {
        std::cerr << "Node::Request() error: [" << this->service << "] was "
                  << "called in a local callback of another node "
                  << "operation, which holds the shared mutex that "
                  << "receiving its reply needs; not sent" << std::endl;
        return false;
      }
      return true;
    }

    //////////////////////////////////////////////////
    void ServiceCall::TrySend()
    {
      this->responderKnown = this->shared.requester->SendPending(this->fqn,
        this->handler.get(), this->own);
    }

    //////////////////////////////////////////////////
    void ServiceCall::File(const std::string &_nUuid)
    {
      if (this->filed)
        return;
      this->shared.requestHandlers.Add(this->fqn, _nUuid, this->handler);
      this->filed = true;
    }

    //////////////////////////////////////////////////
    bool ServiceCall::Run(const std::string &_nUuid,
      const unsigned int _timeout,
      std::unique_lock<std::recursive_mutex> &_lock)
    {
      using Clock = std::chrono::steady_clock;
      const Clock::time_point deadline = Clock::now() +
        std::chrono::milliseconds(_timeout);
      // The caller receives its reply itself when it gets a reply socket;
      // otherwise the reception thread hands it over, which needs that
      // thread free and the shared mutex released while waiting.
      this->own = this->shared.requester->Sockets().Take(*this->handler);
      if (!this->own)
      {
        if (!this->CanWaitForHandOver())
        {
          this->failure = RequestStatus::NotSent;
          return false;
        }
        this->shared.PollResponseSocket();
        // Its reply is handed over by the reception thread, which finds it
        // in the table.
        this->File(_nUuid);
        this->TrySend();
      }
      else
      {
        // The reply comes on the caller's own socket, so a request that
        // goes out at once needs no record in the table: the usual call
        // files and removes nothing. One that must wait for its responder
        // is filed, for the passes that send what waits (a responder
        // heard, this call's own retries).
        this->responderKnown = this->shared.requester->SendOne(this->fqn,
          *this->handler, *this->own);
        if (!this->handler->Sent())
          this->File(_nUuid);
      }
      if (!this->responderKnown)
        this->shared.discovery->Discover(this->fqn, true);

      std::chrono::microseconds backoff = RequestRetryFirst;
      while (!this->handler->Sent())
      {
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
          break;
        const Clock::time_point retry = now + backoff;
        // Unsent, it has no reply to wait for: this is the back-off, with
        // the mutex released.
        this->handler->WaitForResponseUntil(_lock, std::min(deadline, retry));
        if (!this->handler->Sent())
          this->TrySend();
        backoff = std::min(backoff * 2, RequestRetryMost);
      }
      if (this->handler->Sent())
      {
        const bool replied = this->own ?
          this->AwaitOwnReply(deadline, _lock) :
          this->handler->WaitForResponseUntil(_lock, deadline);
        if (replied)
        {
          // A reply handed over has left the table with its delivery.
          if (this->own && this->filed)
          {
            this->shared.requestHandlers.Remove(this->fqn, _nUuid,
              this->handler->ReqUuid());
          }
          return true;
        }
      }

      // The caller is told the call failed: it must not go out later.
      if (this->filed)
      {
        this->shared.requestHandlers.Remove(this->fqn, _nUuid,
          this->handler->ReqUuid());
      }

      // Sent, or known at the last try: a responder was there but silent.
      this->failure = this->handler->Sent() || this->responderKnown ?
        RequestStatus::NoReply : RequestStatus::NoResponder;
      return false;
    }

    //////////////////////////////////////////////////
    bool ServiceCall::AwaitOwnReply(
      const std::chrono::steady_clock::time_point _until,
      std::unique_lock<std::recursive_mutex> &_lock)
    {
      using Clock = std::chrono::steady_clock;
      const wire::ReadReport report = {
        "ServiceCall::AwaitOwnReply() error: response of ", &std::cerr,
        "ServiceCall::AwaitOwnReply() error: "};
      // Only this thread uses the socket until the call releases it.
      zmq::socket_t &socket = this->own->socket;
      IReqHandler &call = *this->handler;
      _lock.unlock();
      // A responder that calls out waits on the reception thread, which
      // alone reads the service socket: it serves the requests that come
      // meanwhile (the process called may call back, and would otherwise
      // wait for its time-out), and sends the kept replies.
      static thread_local int serving = 0;
      const bool serve = this->shared.OnReceptionThread() &&
        serving < MaxNestedServing && this->shared.services->endpoints;
      struct Depth
      {
        explicit Depth(const bool _on) : on(_on) { serving += on ? 1 : 0; }
        ~Depth() { serving -= on ? 1 : 0; }
        const bool on;
      } depth(serve);
      // The reception loop must ask ZeroMQ about the sockets served here
      // again before its next wait.
      if (serve)
        ++this->shared.nestedServing;
      wire::ResponseMessage response;
      // What one read took: whether the wait is over (the reply came, or
      // the socket failed) or goes on.
      enum class Next { Read, Wait, Done, Failed };
      auto take = [&](const wire::Taken _taken)
      {
        if (_taken == wire::Taken::Nothing)
          return Next::Wait;
        if (_taken == wire::Taken::Failed)
          return Next::Failed;
        if (_taken == wire::Taken::Dropped)
          return Next::Read;
        if (response.ReqUuid() != call.ReqUuid() ||
            response.NodeUuid() != call.NodeUuid() ||
            response.Topic() != this->fqn)
        {
          // The reply of an earlier call on this socket that gave up.
          std::cerr << "Received a service call response but I don't have "
                    << "a handler for it" << std::endl;
          return Next::Read;
        }
        return Next::Done;
      };
      for (;;)
      {
        Clock::time_point now = Clock::now();
        if (now >= _until)
          break;
        Clock::time_point wake = _until;
        if (serve)
        {
          const int64_t at = this->shared.serviceWorkAt.load();
          if (at != NodeShared::NoServiceWork)
          {
            const Clock::time_point work{Clock::duration(at)};
            if (work <= now)
            {
              this->shared.RetryReplies({});
              continue;
            }
            wake = std::min(wake, work);
          }
        }
        // Rounded up: a wait never ends just before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          wake - now);
        Next next = Next::Wait;
        if (!serve)
        {
          // The reply socket alone: a blocking receive on it, as a lean
          // client makes, costs fewer system calls than a poll and a read.
          // A wait longer than an int holds ends early and starts again.
          next = take(wire::ReadReported(response, socket, report,
            static_cast<int>(std::min<long long>(left.count(), INT_MAX))));
        }
        else
        {
          zmq_pollitem_t items[3] = {
            {socket.handle(), 0, ZMQ_POLLIN, 0},
            {this->shared.serviceSocket.handle(), 0, ZMQ_POLLIN, 0},
            {this->shared.services->endpoints->Events().handle(), 0,
              ZMQ_POLLIN, 0}};
          const int rc = zmq_poll(items, 3, static_cast<long>(left.count()));
          if (rc < 0 && zmq_errno() == ETERM)
            break;
          if (rc <= 0)
            continue;
          if (items[1].revents & ZMQ_POLLIN)
            this->shared.RecvSrvRequest();
          if (items[2].revents & ZMQ_POLLIN)
            this->shared.RecvServiceEvents();
          if (!(items[0].revents & ZMQ_POLLIN))
            continue;
          next = Next::Read;
        }
        // Everything waiting is read: older replies go, then this one.
        while (next == Next::Read)
          next = take(wire::ReadReported(response, socket, report));
        if (next == Next::Failed)
          break;
        if (next == Next::Done)
        {
          _lock.lock();
          const std::string_view reply = response.Reply();
          call.DeliverResponseBytes(this->fqn, reply.data(), reply.size(),
            response.Result());
          return true;
        }
      }
      _lock.lock();
      return false;
    }
  }
}
