// The user's handle on the transport: topics, subscriptions, services and
// synchronous service calls, all through the one process-wide NodeShared.
#ifndef OSTRAND_TRANSPORT_NODE_HH_
#define OSTRAND_TRANSPORT_NODE_HH_

#include <google/protobuf/message.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ostrand/transport/Handler.hh"
#include "ostrand/transport/TransportTypes.hh"

#include "ostrand/transport/Export.hh"

namespace ostrand
{
  namespace transport
  {
    class NodePrivate;
    class NodeShared;
    class NodeSharedFactory;

    /// \brief How a service call of Node::Request or Node::RequestRaw
    /// ended, as Node::LastRequestStatus reports it.
    enum class RequestStatus
    {
      /// \brief A reply arrived or a local responder answered (whatever
      /// its result flag).
      Replied,
      /// \brief The service name is not valid (or too long to travel).
      InvalidName,
      /// \brief The shared transport did not start.
      NoTransport,
      /// \brief No responder of the service was known when the time-out
      /// ran out.
      NoResponder,
      /// \brief A responder was known (the request may have gone out) but
      /// no reply came within the time-out.
      NoReply,
      /// \brief A reply came but does not parse as the response type.
      UnreadableReply,
      /// \brief Not sent: made where its reply could not be received (on
      /// the reception thread, or in a callback of another node operation).
      NotSent
    };

    /// \brief A node in one partition and namespace. Every operation may be
    /// called from any thread; each takes NodeShared::mutex (recursive) for
    /// its whole body after the name check, so callbacks that run inside
    /// node operations may call node operations themselves. Names are
    /// qualified with the node's partition and namespace first; an invalid
    /// name writes "Topic [name] is not valid." to stderr and fails.
    class OST_TRANSPORT_API Node
    {
      /// \brief A node in the partition named by OST_PARTITION (when valid)
      /// and the empty namespace. The first node of a process starts the
      /// transport.
      public: Node();

      /// \brief A node in the given partition and namespace; an invalid one
      /// is reported on stderr and the default is kept.
      public: Node(const std::string &_partition, const std::string &_ns);

      /// \brief Withdraws every subscription, advertisement and service of
      /// the node. Never throws.
      public: virtual ~Node();

      public: Node(const Node &) = delete;
      public: Node &operator=(const Node &) = delete;

      /// \brief Announce a topic that this node publishes.
      /// \return False if the name is invalid.
      public: bool Advertise(const std::string &_topic,
        const Scope &_scope = Scope::All);

      /// \brief Withdraw a topic advertisement (it need not exist).
      public: bool Unadvertise(const std::string &_topic);

      /// \brief Deliver _msg to local subscribers (on this thread) and, if a
      /// remote node subscribes, send it over the network.
      /// \return False if the name is invalid or not advertised by this node.
      public: bool Publish(const std::string &_topic,
        const google::protobuf::Message &_msg);

      /// \brief Subscribe to a topic. The callback receives the topic path
      /// (without partition) and the typed message; it runs on the reception
      /// thread, or on the publisher's thread for a publish in this process,
      /// with NodeShared::mutex held. Data that does not parse as T is
      /// dropped with one line on stderr.
      public: template<typename T> bool Subscribe(const std::string &_topic,
        std::function<void(const std::string &_topic, const T &_msg)> _cb)
      {
        auto handler =
          std::make_shared<SubscriptionHandler<T>>(this->NodeUuid(), _cb);
        return this->SubscribeHandler(_topic, handler);
      }

      /// \brief Subscribe with a callback that receives the serialized
      /// bytes; for callers that know the type only by name.
      public: bool SubscribeRaw(const std::string &_topic,
        std::function<void(const std::string &_topic,
          const std::string &_data)> _cb);

      /// \brief End this node's subscription to a topic and tell the known
      /// publishers ("END_CONNECTION").
      /// \return False if the name is invalid or no publisher is known (the
      /// local subscription ends all the same).
      public: bool Unsubscribe(const std::string &_topic);

      /// \brief Offer a service. The callback gets the service path (without
      /// partition) and the request, fills the response and the result flag;
      /// it runs on the reception thread, or on the caller's thread for a
      /// call made in this process, with NodeShared::mutex held.
      /// \return False if the name is invalid.
      public: template<typename Req, typename Rep> bool AdvertiseSrv(
        const std::string &_service,
        std::function<void(const std::string &_service, const Req &_req,
          Rep &_rep, bool &_result)> _cb,
        const Scope &_scope = Scope::All)
      {
        auto handler = std::make_shared<RepHandler<Req, Rep>>(_cb);
        return this->AdvertiseSrvHandler(_service, handler, _scope);
      }

      /// \brief Offer a service on serialized bytes.
      public: bool AdvertiseSrvRaw(const std::string &_service,
        std::function<void(const std::string &_service,
          const std::string &_req, std::string &_rep, bool &_result)> _cb,
        const Scope &_scope = Scope::All);

      /// \brief Withdraw this node's responders of a service.
      /// \return False ("Service [name] is not valid.") for an invalid name.
      public: bool UnadvertiseSrv(const std::string &_service);

      /// \brief The topic paths this node subscribes to, advertises, and
      /// the service paths it offers (partition removed; no order).
      public: std::vector<std::string> SubscribedTopics() const;
      public: std::vector<std::string> AdvertisedTopics() const;
      public: std::vector<std::string> AdvertisedServices() const;

      /// \brief Append the paths of every topic (service) that discovery
      /// knows to _topics (_services), partition removed. Not cleared first.
      public: void TopicList(std::vector<std::string> &_topics) const;
      public: void ServiceList(std::vector<std::string> &_services) const;

      /// \brief Synchronous service call. Blocks for at most _timeout ms.
      /// \return Whether the call was executed: a reply arrived or a local
      /// responder answered. Then _result is the responder's flag and, when
      /// it is true, _rep the response. A reply that does not parse as Rep
      /// gives true with _result false and _rep untouched. Not executed:
      /// _rep and _result untouched.
      public: template<typename Req, typename Rep> bool Request(
        const std::string &_service, const Req &_req,
        const unsigned int &_timeout, Rep &_rep, bool &_result)
      {
        // This thread's record for calls of these types, reused from call
        // to call with its buffers; a call made while it is still in use (a
        // nested call in a callback) gets one of its own.
        thread_local std::shared_ptr<ReqHandler<Req, Rep>> kept;
        std::shared_ptr<ReqHandler<Req, Rep>> handler;
        if (kept && kept.use_count() == 1)
        {
          handler = kept;
          handler->Renew(this->NodeUuidRef());
        }
        else
        {
          handler = std::make_shared<ReqHandler<Req, Rep>>(this->NodeUuidRef());
          if (!kept)
            kept = handler;
        }
        handler->SetRequest(_req);
        // The parsed reply reaches _rep by the generated class's own swap,
        // a few words exchanged, not a walk over its fields by reflection.
        const ReplySwap swap = [](google::protobuf::Message &_a,
          google::protobuf::Message &_b)
        {
          static_cast<Rep &>(_a).Swap(&static_cast<Rep &>(_b));
        };
        return this->RequestMessage(_service, _req, handler, _timeout, _rep,
          _result, swap);
      }

      /// \brief Synchronous service call on serialized bytes. Same contract
      /// as Request; _rep receives the serialized response.
      public: bool RequestRaw(const std::string &_service,
        const std::string &_req, const unsigned int &_timeout,
        std::string &_rep, bool &_result);

      /// \brief How the calling thread's last Request or RequestRaw ended
      /// (Replied before any). Per thread: calls of other threads do not
      /// change it. Never blocks, never allocates.
      public: static RequestStatus LastRequestStatus();

      /// \brief UUID text of this node.
      public: std::string NodeUuid() const;

      /// \brief NodeUuid() without a copy; lives as long as the node.
      private: const std::string &NodeUuidRef() const;

      /// \brief The partition and namespace as given (not normalised).
      public: std::string Partition() const;
      public: std::string NameSpace() const;

      /// \brief False when the shared transport failed to start; every
      /// operation then fails with one line on stderr.
      public: bool Usable() const;

      /// \brief Qualify, lock, file the handler and look for publishers.
      private: bool SubscribeHandler(const std::string &_topic,
        const std::shared_ptr<ISubscriptionHandler> &_handler);

      /// \brief Qualify, lock, file the responder and advertise it.
      private: bool AdvertiseSrvHandler(const std::string &_service,
        const std::shared_ptr<IRepHandler> &_handler, const Scope &_scope);

      /// \brief Exchanges the contents of two messages of the same
      /// generated type.
      private: using ReplySwap = void (*)(google::protobuf::Message &,
        google::protobuf::Message &);

      /// \brief The typed call: a local responder answers with message
      /// objects; otherwise _handler goes out and the reply is parsed into a
      /// scratch message of _rep's type kept by this thread, which is then
      /// swapped with _rep by _swap (its sub-messages and arrays are reused
      /// from one call to the next). _rep stays untouched when the reply
      /// does not parse. Blocks for at most _timeout ms.
      private: bool RequestMessage(const std::string &_service,
        const google::protobuf::Message &_req,
        const std::shared_ptr<IReqHandler> &_handler,
        const unsigned int _timeout, google::protobuf::Message &_rep,
        bool &_result, ReplySwap _swap);

      /// \brief A node on _shared (NodeSharedFactory, for test fixtures).
      private: explicit Node(NodeShared &_shared);
      private: friend class NodeSharedFactory;

      private: std::unique_ptr<NodePrivate> dataPtr;
    };
  }
}
#endif
