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
    //////////////////////////////////////////////////
    void NodeShared::ForgetResponderChoices()
    {
      // The mutex is recursive, so a caller that already holds it may come through here too.
      // Without a requester there are no choices to forget.
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      if (this->requester)
        this->requester->ForgetChoices();
    }

    //////////////////////////////////////////////////
    void NodeShared::PollServiceSocket()
    {
      // exchange returns the old value, so only the call that turns the flag from false to true
      // wakes the loop; later calls cost no wake. The flag is set before Wake, so whoever is woken
      // finds it set.
      if (!this->pollService.exchange(true))
        this->Wake();
    }

    //////////////////////////////////////////////////
    void NodeShared::PollResponseSocket()
    {
      // The same one-time switch as in PollServiceSocket, for the socket that RecvSrvResponse
      // reads.
      if (!this->pollResponse.exchange(true))
        this->Wake();
    }

    //////////////////////////////////////////////////
    bool NodeShared::SendPendingRequests(const std::string &_topic)
    {
      // Takes no lock of its own: OnSrvConnection calls it with the mutex held. Without a
      // requester nothing can be pending, hence false.
      if (!this->requester)
        return false;
      return this->requester->SendPending(_topic);
    }

    //////////////////////////////////////////////////
    void NodeShared::RecvSrvRequest()
    {
      // Held from the read to the reply, the responder's run included. A responder may call back
      // into this object from the same thread because the mutex is recursive; other threads that
      // need the mutex wait until it returns.
      std::lock_guard<std::recursive_mutex> lock(this->mutex);

      if (this->verbose)
        std::cout << "Message received requesting a service call" << std::endl;

      const wire::ReadReport report = {
        "NodeShared::RecvSrvRequest() error parsing request: ", &std::cerr,
        "NodeShared::RecvSrvRequest() error parsing request: "};
      wire::RequestMessage request;
      const wire::Taken taken = wire::ReadReported(request,
        this->serviceSocket, report);
      // A message taken off the socket but not usable counts as received as well; an empty socket
      // or a failed read does not.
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
        // No reply is sent in this case: the requester learns nothing from here, and the only
        // trace is this line on stderr.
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

      // These stand if the responder throws before it changes them. Guarded swallows the throw,
      // and the reply then still goes out, with a false result, so the requester is answered
      // rather than left waiting.
      std::string rep;
      bool result = false;
      Guarded("RecvSrvRequest", topic,
        [&]
        {
          const std::string_view data = request.Data();
          repHandler->AnswerBytes(topic, data.data(), data.size(), rep,
            result);
        });

      ServiceState &state = *this->services;
      // Read after the responder has run, so that the time it took does not count in the times
      // kept for the endpoint.
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::string> dropped;
      try
      {
        if (state.endpoints->Use(sender, now, dropped) && this->verbose)
        {
          std::cout << "\t* Connected to [" << sender
                    << "] for sending a response" << std::endl;
        }
      }
      catch (const zmq::error_t &_e)
      {
        // The responder has already run by now, so what it did stands; only its reply is lost.
        std::cerr << "NodeShared::RecvSrvRequest() error connecting to ["
                  << sender << "]: " << _e.what() << std::endl;
        return;
      }
      // Replies kept for an endpoint that was just disconnected have no way out any more. They go
      // before SendReply runs, so that the room they leave under MaxKeptReplies is there for the
      // new reply.
      for (const auto &endpoint : dropped)
      {
        this->DropKept(endpoint, "disconnected to keep at most " +
          std::to_string(MaxRequesterEndpoints) + " requester endpoints");
      }
      this->SendReply(sender, wire::ResponseMessage::AnswerTo(request, rep,
        result));
      // Comes last because both Use and SendReply can change what is due next: a reply that was
      // just kept wants its first retry after 1 ms.
      this->UpdateServiceWorkAt();
    }

    //////////////////////////////////////////////////
    void NodeShared::SendReply(const std::string &_sender,
      wire::ResponseMessage &&_reply)
    {
      // Needs the mutex held and _sender already connected, as RecvSrvRequest sees to. The reply
      // ends in one of three ways: sent at once, reported and given up, or kept for RetryReplies.
      ServiceState &state = *this->services;
      const auto now = std::chrono::steady_clock::now();
      // Replies to one requester leave in the order they were made: a new
      // one waits behind an older one that is still kept.
      auto kept = state.kept.find(_sender);
      if (kept == state.kept.end())
      {
        try
        {
          // Send has to leave the message whole when it answers NotRoutable, because the same
          // message is moved into the queue further down.
          const wire::SendStatus status = _reply.Send(this->serviceSocket);
          if (status != wire::SendStatus::NotRoutable)
          {
            if (status == wire::SendStatus::Full)
            {
              // No exception carries an error here, so the text is that of EAGAIN, which ZeroMQ
              // sets when a send would have to block. Only an unroutable requester gets its reply
              // kept; one with a full queue does not.
              std::cerr << "NodeShared::RecvSrvRequest() error sending "
                        << "response: " << zmq_strerror(EAGAIN) << std::endl;
            }
            return;
          }
        }
        catch (const zmq::error_t &_e)
        {
          std::cerr << "NodeShared::RecvSrvRequest() error sending response: "
                    << _e.what() << std::endl;
          return;
        }
      }

      // Kept, within a bound for all requesters: a stranger naming endpoints
      // where nothing listens costs at most that many replies.
      if (state.count >= MaxKeptReplies)
      {
        // Each queue is oldest first and none is empty, so comparing the fronts finds the oldest
        // reply of all: with fronts made 7th, 3rd and 12th, the 3rd goes. The count is at its
        // limit here, so the map has at least one entry.
        auto oldest = state.kept.begin();
        for (auto it = state.kept.begin(); it != state.kept.end(); ++it)
        {
          if (it->second.replies.front().made <
              oldest->second.replies.front().made)
          {
            oldest = it;
          }
        }
        std::cerr << "NodeShared::RecvSrvRequest() error sending response: "
                  << "requester [" << oldest->first << "] not reachable and "
                  << MaxKeptReplies << " replies kept; its oldest dropped"
                  << std::endl;
        oldest->second.replies.pop_front();
        --state.count;
        if (oldest->second.replies.empty())
        {
          // The emptied entry may be that of _sender itself. Erasing it would leave this iterator
          // dangling, so it is set to the end and a fresh entry is made below.
          if (oldest == kept)
            kept = state.kept.end();
          state.kept.erase(oldest);
        }
      }
      if (kept == state.kept.end())
      {
        kept = state.kept.emplace(_sender, ServiceState::Kept()).first;
        // Set only for a new entry: a further reply to the same requester does not disturb the
        // back-off already running.
        kept->second.nextTry = now + ReplyRetryFirst;
      }
      // Every reply gets the same time to live and is added at the back, so the front of a queue
      // has its earliest deadline as well as its lowest number. RetryReplies and
      // UpdateServiceWorkAt look only at the front for that reason.
      kept->second.replies.push_back(
        {std::move(_reply), now + ReplyRetryTime, state.made++});
      ++state.count;
    }

    //////////////////////////////////////////////////
    void NodeShared::DropKept(const std::string &_sender,
      const std::string &_why)
    {
      // Needs the mutex held, as both callers have it. An endpoint with nothing kept is passed
      // over silently.
      ServiceState &state = *this->services;
      const auto it = state.kept.find(_sender);
      if (it == state.kept.end())
        return;
      // One line for each reply, since each is a separate call that stays unanswered.
      for (size_t i = 0; i < it->second.replies.size(); ++i)
      {
        std::cerr << "NodeShared::RecvSrvRequest() error sending response: "
                  << "requester [" << _sender << "] " << _why << "; dropped"
                  << std::endl;
      }
      // Taken off before the erase, which destroys the queue whose size is needed. The count must
      // match the replies in the map, or the limit in SendReply would act at the wrong number.
      state.count -= it->second.replies.size();
      state.kept.erase(it);
    }

    //////////////////////////////////////////////////
    void NodeShared::RetryReplies(const std::vector<std::string> &_routable)
    {
      // A kept reply is the response of an earlier RecvSrvRequest: its
      // failures are told in the words of that operation's response send.
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      ServiceState &state = *this->services;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = state.kept.begin(); it != state.kept.end();)
      {
        ServiceState::Kept &kept = it->second;
        const bool routable = std::find(_routable.begin(), _routable.end(),
          it->first) != _routable.end();
        // Passed over only when the requester is not newly routable, its retry is not due and its
        // oldest reply is still in time. Without the deadline test a reply could outstay its time
        // until the next retry.
        if (!routable && now < kept.nextTry &&
            now < kept.replies.front().deadline)
        {
          ++it;
          continue;
        }
        // Sends from the front until the queue is empty or the requester proves unroutable.
        // Stopping at the first such reply keeps the later ones behind it, in order.
        while (!kept.replies.empty())
        {
          ServiceState::Reply &reply = kept.replies.front();
          // This starting value remains only when Send throws; the text in error is then what
          // decides the branch below.
          wire::SendStatus status = wire::SendStatus::Full;
          std::string error;
          try
          {
            status = reply.message.Send(this->serviceSocket);
          }
          catch (const zmq::error_t &_e)
          {
            error = _e.what();
          }
          if (error.empty() && status == wire::SendStatus::NotRoutable)
          {
            // The deadline is looked at only after a failed try, so a reply past its time still
            // gets one last send.
            if (now < reply.deadline)
              break;
            std::cerr << "NodeShared::RecvSrvRequest() error sending "
                      << "response: requester [" << it->first
                      << "] not reachable within " << ReplyRetryTime.count()
                      << " ms; dropped" << std::endl;
          }
          else if (error.empty() && status == wire::SendStatus::Full)
          {
            std::cerr << "NodeShared::RecvSrvRequest() error sending "
                      << "response: " << zmq_strerror(EAGAIN) << std::endl;
          }
          else if (!error.empty())
          {
            std::cerr << "NodeShared::RecvSrvRequest() error sending "
                      << "response: " << error << std::endl;
          }
          // Reached by a reply that was sent, refused or out of time: in each case it is finished
          // with.
          kept.replies.pop_front();
          --state.count;
        }
        if (kept.replies.empty())
        {
          it = state.kept.erase(it);
          continue;
        }
        // The wait is used first and doubled after. For a reply kept at 0 ms, retries fall due at
        // 1, 2, 4 and so on to 128 ms, then every 128 ms up to 896; the next would be at 1024, but
        // the deadline at 1000 comes first.
        kept.nextTry = now + kept.wait;
        kept.wait = std::min(kept.wait * 2, ReplyRetryMost);
        ++it;
      }

      // Requesters that stayed unreachable are let go, with what is kept
      // for them.
      std::vector<std::string> dropped;
      // Done after the retries, so that a requester gets its last try before its connection goes.
      state.endpoints->DropUnreachable(now, dropped);
      for (const auto &endpoint : dropped)
      {
        this->DropKept(endpoint, "not reachable within " + std::to_string(
          RequesterUnreachableLimit.count()) + " ms");
      }
      this->UpdateServiceWorkAt();
    }

    //////////////////////////////////////////////////
    void NodeShared::RecvServiceEvents()
    {
      // Filled under the mutex and used after it is released; RetryReplies takes the mutex itself.
      // The endpoints listed are tried at once, without waiting for their back-off.
      std::vector<std::string> routable;
      {
        std::lock_guard<std::recursive_mutex> lock(this->mutex);
        this->services->endpoints->ReadEvents(
          std::chrono::steady_clock::now(), routable);
        // A requester that just went away is to be let go in time.
        this->UpdateServiceWorkAt();
      }
      if (!routable.empty())
        this->RetryReplies(routable);
    }

    //////////////////////////////////////////////////
    size_t NodeShared::RequesterEndpointCount() const
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);
      // Without endpoints, as after a failed start-up, the answer is 0.
      return this->services->endpoints ? this->services->endpoints->Size() : 0;
    }

    //////////////////////////////////////////////////
    void NodeShared::UpdateServiceWorkAt()
    {
      const ServiceState &state = *this->services;
      auto next = state.endpoints ? state.endpoints->NextDrop() :
        std::chrono::steady_clock::time_point::max();
      for (const auto &kept : state.kept)
      {
        // The earliest event wins: with a retry due at 1024 ms, a deadline at 1000 and an endpoint
        // to drop at 5000, the result is 1000.
        next = std::min({next, kept.second.nextTry,
          kept.second.replies.front().deadline});
      }
      // The stored number is in the ticks of steady_clock, not in milliseconds, so it must be
      // compared with a count from the same clock. With nothing due, the marker NoServiceWork
      // takes its place.
      this->serviceWorkAt = next == std::chrono::steady_clock::time_point::max()
        ? NoServiceWork : static_cast<int64_t>(next.time_since_epoch().count());
    }

    //////////////////////////////////////////////////
    void NodeShared::RecvSrvResponse()
    {
      // This shared pointer keeps the handler alive after RecvSrvResponseLocked has removed it
      // from the table and the mutex is free.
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
      // A second response to the same request ends here too, because the first one took the
      // handler out of the table.
      if (!this->requestHandlers.FindHandler(topic, nodeUuid, reqUuid,
            handler) || !handler)
      {
        std::cerr << "Received a service call response but I don't have a "
                  << "handler" << " for it" << std::endl;
        return nullptr;
      }
      // Pairs with Release in RecvSrvResponse. It must come before the delivery, or the waiter
      // could be woken while this thread still holds the mutex.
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
      const Scope &_scope)
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);

      if (this->verbose)
      {
        std::cout << "Service call connection callback" << std::endl;
        std::cout << "Topic: " << _topic << std::endl;
        std::cout << "Addr: " << _addr << std::endl;
        // For services this argument is shown as a ZeroMQ identity; OnConnection takes a control
        // endpoint in the same position.
        std::cout << "Zmq ID: " << _ctrl << std::endl;
        std::cout << "Process UUID: [" << _pUuid << "]" << std::endl;
        std::cout << "Node UUID: [" << _nUuid << "]" << std::endl;
      }

      // An endpoint learnt from the network is never connected unless it is
      // tcp://; a tcp:// one only when a request is to go to it.
      if (!IsTcpEndpoint(_addr))
        ReportNotTcp("OnSrvConnection", _addr);
      // A crowd of responders may come at once: each is added to the
      // choices, which are not built anew.
      if (this->requester)
      {
        this->requester->ResponderCame(_topic, _addr, _ctrl, _pUuid, _nUuid,
          _scope);
      }
      // Comes after ResponderCame, so that requests waiting for a responder of this topic can
      // choose the one just added.
      this->SendPendingRequests(_topic);
    }

    //////////////////////////////////////////////////
    void NodeShared::OnSrvDisconnection(const std::string &_topic,
      const std::string &_addr, const std::string &_ctrl,
      const std::string &_pUuid, const std::string &_nUuid,
      const Scope &/*_scope*/)
    {
      std::lock_guard<std::recursive_mutex> lock(this->mutex);

      // Removes every entry equal to the address and does nothing if there is none. This step and
      // ResponderGone go by the address alone; topic and UUIDs serve only the verbose output.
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
