// Handler records of the node layer: pending service requests, local
// responders and local subscriptions. They hold no lock of their own: every
// call on them is made with NodeShared::mutex held.
#ifndef OSTRAND_TRANSPORT_HANDLER_HH_
#define OSTRAND_TRANSPORT_HANDLER_HH_

#include <google/protobuf/message.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "ostrand/transport/TopicUtils.hh"
#include "ostrand/transport/Uuid.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief Parse _data into _msg when _src is not already of _msg's type
    /// (a caller in the same process may use a message class that differs
    /// from the one of the handler). Returns false if the bytes do not parse.
    inline bool ConvertMessage(const google::protobuf::Message &_src,
      google::protobuf::Message &_msg)
    {
      std::string data;
      if (!_src.SerializeToString(&data))
        return false;
      return _msg.ParseFromString(data);
    }

    /// \brief One pending service call of a local node.
    class IReqHandler
    {
      /// \param[in] _nUuid UUID text of the node that makes the call.
      public: explicit IReqHandler(const std::string &_nUuid)
        : reqUuid(Uuid().Text()), nodeUuid(_nUuid)
      {
      }

      public: virtual ~IReqHandler() = default;

      /// \brief Store the reply (or hand it to a response callback), mark
      /// the handler ready and wake its one waiter. Needs NodeShared::mutex.
      /// \param[in] _topic Fully qualified service name.
      /// \param[in] _data Serialized response.
      /// \param[in] _result The responder's result flag.
      public: virtual void DeliverResponse(const std::string &_topic,
        const std::string &_data, bool _result) = 0;

      /// \brief DeliverResponse on the _size reply bytes at _data, which
      /// stay valid during the call (a received frame read in place). This
      /// one copies them into a string for DeliverResponse; the handlers of
      /// this header store or parse them directly, so a reply is copied at
      /// most once. Needs NodeShared::mutex.
      public: virtual void DeliverResponseBytes(const std::string &_topic,
        const char *_data, const size_t _size, bool _result)
      {
        this->DeliverResponse(_topic, std::string(_data, _size), _result);
      }

      /// \brief The request serialized to bytes.
      public: virtual std::string SerializedRequest() const = 0;

      /// \brief SerializedRequest() into _out, whose buffer the handlers
      /// of this header reuse.
      public: virtual void SerializeRequest(std::string &_out) const
      {
        _out = this->SerializedRequest();
      }

      /// \brief Make this record ready for a new call by node _nUuid: a new
      /// request UUID, nothing sent, no response; the buffers are kept. Only
      /// for a record that no table holds and no thread waits on.
      public: void Renew(const std::string &_nUuid)
      {
        Uuid().TextInto(this->reqUuid);
        this->nodeUuid = _nUuid;
        this->sent = false;
        this->responseReady = false;
        this->outcome = false;
      }

      /// \brief Wait until a response is delivered or _timeout ms have
      /// passed. _lock must hold NodeShared::mutex exactly once; the wait
      /// releases it and holds it again before returning. Blocks.
      /// \return True if a response is there (also one delivered before the
      /// wait began).
      public: bool WaitForResponse(
        std::unique_lock<std::recursive_mutex> &_lock,
        const unsigned int _timeout)
      {
        const auto deadline = std::chrono::steady_clock::now() +
          std::chrono::milliseconds(_timeout);
        return this->condition.wait_until(_lock, deadline,
          [this] { return this->responseReady; });
      }

      /// \brief WaitForResponse until the time _until instead of for a
      /// duration. Same lock contract. Blocks.
      public: bool WaitForResponseUntil(
        std::unique_lock<std::recursive_mutex> &_lock,
        const std::chrono::steady_clock::time_point _until)
      {
        return this->condition.wait_until(_lock, _until,
          [this] { return this->responseReady; });
      }

      /// \brief The reply bytes (after a true WaitForResponse).
      public: std::string &ResponseData() { return this->responseData; }

      /// \brief The responder's result flag (after a true WaitForResponse).
      public: bool Outcome() const { return this->outcome; }

      /// \brief Whether a response has been delivered.
      public: bool Ready() const { return this->responseReady; }

      /// \brief UUID text of this request; its key in a HandlerStorage.
      /// The reference lives as long as the handler.
      public: const std::string &ReqUuid() const { return this->reqUuid; }
      public: std::string HandlerUuid() const { return this->reqUuid; }

      /// \brief UUID text of the calling node (lives as long as the
      /// handler).
      public: const std::string &NodeUuid() const { return this->nodeUuid; }

      /// \brief Whether the request has been handed to the network.
      public: bool Sent() const { return this->sent; }
      public: void MarkSent(bool _flag) { this->sent = _flag; }

      /// The reception thread's hand-over of a reply (internal): it holds
      /// the wake-up back while it holds NodeShared::mutex.
      private: friend class ReplyHandOver;

      /// \brief Shared part of DeliverResponse for subclasses: store and wake.
      protected: void Complete(const std::string &_data, bool _result)
      {
        this->Complete(_data.data(), _data.size(), _result);
      }

      /// \brief Complete with the _size bytes at _data, copied once.
      protected: void Complete(const char *_data, const size_t _size,
        bool _result)
      {
        this->responseData.assign(_data, _size);
        this->outcome = _result;
        this->CompleteWithoutData();
      }

      /// \brief Mark ready without storing (a response callback took it).
      protected: void CompleteWithoutData()
      {
        this->responseReady = true;
        if (this->holdSignal)
          this->signalPending = true;
        else
          this->condition.notify_one();
      }

      /// Signalled when the response is ready.
      protected: std::condition_variable_any condition;
      protected: std::string responseData;
      protected: bool outcome = false;
      protected: std::string reqUuid;
      protected: std::string nodeUuid;
      protected: bool sent = false;
      protected: bool responseReady = false;
      /// Whether a delivery's wake-up is held back, and whether one is due
      /// on release (ReplyHandOver). Used only by the delivering thread.
      private: bool holdSignal = false;
      private: bool signalPending = false;
    };

    /// \brief A pending call with request type Req and response type Rep.
    template<typename Req, typename Rep>
    class ReqHandler : public IReqHandler
    {
      public: using Callback = std::function<void(const std::string &_topic,
        const Rep &_rep, bool _result)>;

      public: explicit ReqHandler(const std::string &_nUuid)
        : IReqHandler(_nUuid)
      {
      }

      /// \brief Keep a copy of the request to send.
      public: void SetRequest(const Req &_req) { this->request = _req; }

      /// \brief When set, receives the response instead of ResponseData().
      public: void SetCallback(const Callback &_cb)
      {
        this->responseCallback = _cb;
      }

      /// \brief A new Rep parsed from _data (a failed parse is not checked).
      public: std::shared_ptr<Rep> ParseResponse(const std::string &_data)
      {
        auto rep = std::make_shared<Rep>();
        rep->ParseFromString(_data);
        return rep;
      }

      public: void DeliverResponse(const std::string &_topic,
        const std::string &_data, bool _result) override
      {
        this->DeliverResponseBytes(_topic, _data.data(), _data.size(),
          _result);
      }

      public: void DeliverResponseBytes(const std::string &_topic,
        const char *_data, const size_t _size, bool _result) override
      {
        if (this->responseCallback)
        {
          // Parsed where the bytes lie; a failed parse is not checked.
          auto rep = std::make_shared<Rep>();
          if (_size <= static_cast<size_t>(std::numeric_limits<int>::max()))
            rep->ParseFromArray(_data, static_cast<int>(_size));
          this->responseCallback(StripPartition(_topic), *rep, _result);
          this->CompleteWithoutData();
          return;
        }
        this->Complete(_data, _size, _result);
      }

      public: std::string SerializedRequest() const override
      {
        std::string data;
        this->request.SerializeToString(&data);
        return data;
      }

      public: void SerializeRequest(std::string &_out) const override
      {
        this->request.SerializeToString(&_out);
      }

      private: Req request;
      private: Callback responseCallback;
    };

    /// \brief A pending call whose request is already serialized (used by
    /// callers that know the message types only by name).
    class RawReqHandler : public IReqHandler
    {
      public: RawReqHandler(const std::string &_nUuid, const std::string &_req)
        : IReqHandler(_nUuid), request(_req)
      {
      }

      public: void DeliverResponse(const std::string &,
        const std::string &_data, bool _result) override
      {
        this->Complete(_data, _result);
      }

      public: void DeliverResponseBytes(const std::string &, const char *_data,
        const size_t _size, bool _result) override
      {
        this->Complete(_data, _size, _result);
      }

      public: std::string SerializedRequest() const override
      {
        return this->request;
      }

      private: std::string request;
    };

    /// \brief A local responder of one service.
    class IRepHandler
    {
      public: IRepHandler() : handlerUuid(Uuid().Text()) {}
      public: virtual ~IRepHandler() = default;

      /// \brief Answer a call made in this process with message objects.
      /// Fills _rep and _result. Runs on the caller's thread.
      public: virtual bool AnswerLocal(const std::string &_topic,
        const google::protobuf::Message &_req,
        google::protobuf::Message &_rep, bool &_result) = 0;

      /// \brief Answer a call that arrived serialized. Fills _rep with the
      /// serialized response and _result. Runs on the reception thread.
      public: virtual bool AnswerData(const std::string &_topic,
        const std::string &_req, std::string &_rep, bool &_result) = 0;

      /// \brief AnswerData on the _size request bytes at _req, which stay
      /// valid during the call (a received frame read in place). This one
      /// copies them into a string; typed responders parse them directly.
      public: virtual bool AnswerBytes(const std::string &_topic,
        const char *_req, const size_t _size, std::string &_rep,
        bool &_result)
      {
        return this->AnswerData(_topic, std::string(_req, _size), _rep,
          _result);
      }

      /// \brief Key of the handler in its storage.
      public: std::string HandlerUuid() const { return this->handlerUuid; }

      private: std::string handlerUuid;
    };

    /// \brief A local subscription of one node to one topic.
    class ISubscriptionHandler
    {
      /// \param[in] _nUuid UUID text of the subscribing node.
      public: explicit ISubscriptionHandler(const std::string &_nUuid)
        : handlerUuid(Uuid().Text()), nodeUuid(_nUuid)
      {
      }

      public: virtual ~ISubscriptionHandler() = default;

      /// \brief Deliver a message published in this process.
      public: virtual bool DeliverLocal(const std::string &_topic,
        const google::protobuf::Message &_msg) = 0;

      /// \brief Deliver serialized data received from another process.
      public: virtual bool DeliverData(const std::string &_topic,
        const std::string &_data) = 0;

      /// \brief DeliverData for bytes where they lie (a received frame):
      /// a typed handler parses them in place, the others get a copy.
      public: virtual bool DeliverBytes(const std::string &_topic,
        const char *_data, size_t _size)
      {
        return this->DeliverData(_topic, std::string(_data, _size));
      }

      /// \brief UUID text of the subscribing node.
      public: std::string NodeUuid() const { return this->nodeUuid; }

      /// \brief Key of the handler in its storage.
      public: std::string HandlerUuid() const { return this->handlerUuid; }

      private: std::string handlerUuid;
      private: std::string nodeUuid;
    };

    /// \brief A responder that runs a typed user callback.
    template<typename Req, typename Rep>
    class RepHandler : public IRepHandler
    {
      public: using Callback = std::function<void(const std::string &_service,
        const Req &_req, Rep &_rep, bool &_result)>;

      public: explicit RepHandler(const Callback &_cb) : callback(_cb) {}

      public: bool AnswerLocal(const std::string &_topic,
        const google::protobuf::Message &_req,
        google::protobuf::Message &_rep, bool &_result) override
      {
        _result = false;
        if (!this->callback)
          return false;
        const Req *req = dynamic_cast<const Req *>(&_req);
        Req converted;
        if (!req)
        {
          if (!ConvertMessage(_req, converted))
          {
            std::cerr << "RepHandler::AnswerLocal() error: request for ["
                      << _topic << "] does not parse as "
                      << Req::descriptor()->full_name() << std::endl;
            return false;
          }
          req = &converted;
        }
        Rep *rep = dynamic_cast<Rep *>(&_rep);
        if (rep)
        {
          this->callback(StripPartition(_topic), *req, *rep, _result);
          return true;
        }
        Rep own;
        this->callback(StripPartition(_topic), *req, own, _result);
        if (!ConvertMessage(own, _rep))
        {
          std::cerr << "RepHandler::AnswerLocal() error: response of ["
                    << _topic << "] does not parse as "
                    << _rep.GetDescriptor()->full_name() << std::endl;
          _result = false;
        }
        return true;
      }

      public: bool AnswerData(const std::string &_topic,
        const std::string &_req, std::string &_rep, bool &_result) override
      {
        return this->AnswerBytes(_topic, _req.data(), _req.size(), _rep,
          _result);
      }

      public: bool AnswerBytes(const std::string &_topic, const char *_req,
        const size_t _size, std::string &_rep, bool &_result) override
      {
        _result = false;
        _rep.clear();
        if (!this->callback)
          return false;

        // The kept pair serves every call but one made from inside the
        // callback (a responder that calls its own service): that one gets
        // fresh objects, so the outer call's messages stay intact.
        std::unique_ptr<Req> ownReq;
        std::unique_ptr<Rep> ownRep;
        Req *req = &this->keptReq;
        Rep *rep = &this->keptRep;
        if (this->keptInUse)
        {
          ownReq.reset(new Req());
          ownRep.reset(new Rep());
          req = ownReq.get();
          rep = ownRep.get();
        }
        // ParseFromArray clears first; Clear keeps the allocated
        // sub-messages and arrays for the callback to fill again. Protobuf
        // parses no message of 2 GB or more; such bytes do not parse.
        if (_size > static_cast<size_t>(std::numeric_limits<int>::max()) ||
            !req->ParseFromArray(_req, static_cast<int>(_size)))
        {
          std::cerr << "RepHandler::AnswerData() error: request for ["
                    << _topic << "] does not parse as "
                    << Req::descriptor()->full_name() << std::endl;
          return false;
        }
        rep->Clear();
        KeptInUse inUse(*this, req == &this->keptReq);
        this->callback(StripPartition(_topic), *req, *rep, _result);
        // A response without its required fields would not parse at the
        // caller: fail the call here instead.
        if (!rep->IsInitialized() || !rep->SerializeToString(&_rep))
        {
          std::cerr << "RepHandler::AnswerData() error: response of ["
                    << _topic << "] misses required fields" << std::endl;
          _rep.clear();
          _result = false;
        }
        return true;
      }

      /// \brief Marks the kept pair busy for the time of one callback (also
      /// when it throws).
      private: class KeptInUse
      {
        public: KeptInUse(RepHandler &_handler, const bool _kept)
          : handler(_handler), kept(_kept)
        {
          if (this->kept)
            this->handler.keptInUse = true;
        }

        public: ~KeptInUse()
        {
          if (this->kept)
            this->handler.keptInUse = false;
        }

        public: KeptInUse(const KeptInUse &) = delete;
        public: KeptInUse &operator=(const KeptInUse &) = delete;

        private: RepHandler &handler;
        private: const bool kept;
      };

      private: Callback callback;

      /// Request and response objects reused by AnswerData, and whether a
      /// callback is working on them. Used with NodeShared::mutex held.
      private: Req keptReq;
      private: Rep keptRep;
      private: bool keptInUse = false;
    };

    /// \brief A responder that works on serialized bytes.
    class RawRepHandler : public IRepHandler
    {
      public: using Callback = std::function<void(const std::string &_service,
        const std::string &_req, std::string &_rep, bool &_result)>;

      public: explicit RawRepHandler(const Callback &_cb) : callback(_cb) {}

      public: bool AnswerLocal(const std::string &_topic,
        const google::protobuf::Message &_req,
        google::protobuf::Message &_rep, bool &_result) override
      {
        std::string req, rep;
        _result = false;
        if (!_req.SerializeToString(&req))
          return false;
        this->AnswerData(_topic, req, rep, _result);
        if (!_rep.ParseFromString(rep))
          _result = false;
        return true;
      }

      public: bool AnswerData(const std::string &_topic,
        const std::string &_req, std::string &_rep, bool &_result) override
      {
        _result = false;
        _rep.clear();
        if (!this->callback)
          return false;
        this->callback(StripPartition(_topic), _req, _rep, _result);
        return true;
      }

      private: Callback callback;
    };

    /// \brief A subscription that hands typed messages to a user callback.
    /// Data that does not parse as T is dropped with one line on stderr.
    template<typename T>
    class SubscriptionHandler : public ISubscriptionHandler
    {
      public: using Callback =
        std::function<void(const std::string &_topic, const T &_msg)>;

      public: SubscriptionHandler(const std::string &_nUuid,
        const Callback &_cb)
        : ISubscriptionHandler(_nUuid), callback(_cb)
      {
      }

      public: bool DeliverLocal(const std::string &_topic,
        const google::protobuf::Message &_msg) override
      {
        if (!this->callback)
          return false;
        const T *msg = dynamic_cast<const T *>(&_msg);
        if (msg)
        {
          this->callback(StripPartition(_topic), *msg);
          return true;
        }
        T converted;
        if (!ConvertMessage(_msg, converted))
        {
          this->ReportBadData(_topic);
          return false;
        }
        this->callback(StripPartition(_topic), converted);
        return true;
      }

      public: bool DeliverData(const std::string &_topic,
        const std::string &_data) override
      {
        return this->DeliverBytes(_topic, _data.data(), _data.size());
      }

      /// \brief Parses into a message kept by the handler, so that its
      /// fields' storage is reused from one message to the next; a delivery
      /// that begins while another one's callback runs gets a message of
      /// its own.
      public: bool DeliverBytes(const std::string &_topic, const char *_data,
        size_t _size) override
      {
        if (!this->callback)
          return false;
        T own;
        T &msg = this->parsing ? own : this->scratch;
        if (_size > static_cast<size_t>(std::numeric_limits<int>::max()) ||
            !msg.ParseFromArray(_data, static_cast<int>(_size)))
        {
          this->ReportBadData(_topic);
          return false;
        }
        const bool outer = !this->parsing;
        this->parsing = true;
        try
        {
          this->callback(StripPartition(_topic), msg);
        }
        catch (...)
        {
          this->parsing = !outer;
          throw;
        }
        this->parsing = !outer;
        return true;
      }

      private: void ReportBadData(const std::string &_topic) const
      {
        std::cerr << "SubscriptionHandler: message on [" << _topic
                  << "] does not parse as " << T::descriptor()->full_name()
                  << "; dropped" << std::endl;
      }

      private: Callback callback;

      /// The message deliveries parse into, and whether a callback is using
      /// it. Used with NodeShared::mutex held, as every delivery is.
      private: T scratch;
      private: bool parsing = false;
    };

    /// \brief A subscription that receives the serialized bytes.
    class RawSubscriptionHandler : public ISubscriptionHandler
    {
      public: using Callback = std::function<void(const std::string &_topic,
        const std::string &_data)>;

      public: RawSubscriptionHandler(const std::string &_nUuid,
        const Callback &_cb)
        : ISubscriptionHandler(_nUuid), callback(_cb)
      {
      }

      public: bool DeliverLocal(const std::string &_topic,
        const google::protobuf::Message &_msg) override
      {
        std::string data;
        if (!this->callback || !_msg.SerializeToString(&data))
          return false;
        this->callback(StripPartition(_topic), data);
        return true;
      }

      public: bool DeliverData(const std::string &_topic,
        const std::string &_data) override
      {
        if (!this->callback)
          return false;
        this->callback(StripPartition(_topic), _data);
        return true;
      }

      private: Callback callback;
    };
  }
}
#endif
