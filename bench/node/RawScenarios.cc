// The floor: the transport's frame layouts over bare ZeroMQ sockets, with
// the same protobuf payloads serialised and parsed on each side, and none
// of the transport's threads, locks, tables or discovery.

#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <ostrand/transport/Uuid.hh>
#include <uuid/uuid.h>

#include "BenchMessages.hh"
#include "Scenarios.hh"

namespace bench
{
  namespace
  {
    using zarvo::comm::msgs::zvCommand;
    using zarvo::comm::msgs::zvSensor;

    /// \brief Receive one whole multipart message into _frames.
    /// \return False if no frame arrived before the poll said so (the
    /// caller polled first, so that is a fault) or on a ZeroMQ error.
    bool RecvFrames(zmq::socket_t &_socket, std::vector<zmq::message_t> &_frames)
    {
      _frames.clear();
      try
      {
        do
        {
          _frames.emplace_back();
          if (!_socket.recv(_frames.back(), zmq::recv_flags::dontwait))
            return false;
        } while (_frames.back().more());
      }
      catch (const zmq::error_t &_e)
      {
        std::cerr << "bench: receive error: " << _e.what() << std::endl;
        return false;
      }
      return true;
    }

    /// \brief Send frames as one multipart message; a frame is copied from
    /// its string. ROUTER_MANDATORY turns a peer whose connection is not
    /// up yet into EHOSTUNREACH: retry that until the deadline, which only
    /// happens during warm-up.
    bool SendFrames(zmq::socket_t &_socket, const std::vector<std::string> &_frames,
      Clock::time_point _deadline)
    {
      for (;;)
      {
        try
        {
          for (size_t i = 0; i < _frames.size(); ++i)
          {
            auto flags = i + 1 < _frames.size() ? zmq::send_flags::sndmore
                                                : zmq::send_flags::none;
            _socket.send(zmq::buffer(_frames[i]), flags);
          }
          return true;
        }
        catch (const zmq::error_t &_e)
        {
          if (_e.num() != EHOSTUNREACH || Clock::now() >= _deadline)
          {
            std::cerr << "bench: send error: " << _e.what() << std::endl;
            return false;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }

    /// \brief Wait in a blocking receive (the socket's receive time-out
    /// bounds it) for one whole multipart message.
    /// \return False on a time-out or a ZeroMQ error.
    bool RecvFramesBlocking(zmq::socket_t &_socket,
      std::vector<zmq::message_t> &_frames)
    {
      _frames.clear();
      try
      {
        _frames.emplace_back();
        if (!_socket.recv(_frames.back()))
          return false;
        // The rest of a multipart message is there with its first frame.
        while (_frames.back().more())
        {
          _frames.emplace_back();
          if (!_socket.recv(_frames.back(), zmq::recv_flags::dontwait))
            return false;
        }
      }
      catch (const zmq::error_t &_e)
      {
        std::cerr << "bench: receive error: " << _e.what() << std::endl;
        return false;
      }
      return true;
    }

    /// \brief Request identifiers as a lean program makes them: a random
    /// identifier once, its last twelve digits replaced by a counter. Same
    /// length and form as the transport's, no system call per call.
    class LeanIds
    {
      public: LeanIds() : text(ostrand::transport::Uuid().Text()) {}

      public: const std::string &Next()
      {
        static const char digits[] = "0123456789abcdef";
        uint64_t n = ++this->counter;
        for (size_t i = 0; i < 12; ++i, n >>= 4)
          this->text[35 - i] = digits[n & 0xf];
        return this->text;
      }

      private: std::string text;
      private: uint64_t counter = 0;
    };

    /// \brief A libuuid identifier, as the former baseline made one per
    /// call.
    std::string LibuuidText()
    {
      uuid_t id;
      uuid_generate(id);
      char text[37];
      uuid_unparse_lower(id, text);
      return std::string(text, 36);
    }

    std::string Text(const zmq::message_t &_m)
    {
      return std::string(static_cast<const char *>(_m.data()), _m.size());
    }

    std::string LastEndpoint(zmq::socket_t &_socket)
    {
      return _socket.get(zmq::sockopt::last_endpoint);
    }
  }

  char WaitControl(int _ctlFd, Clock::time_point _deadline)
  {
    for (;;)
    {
      pollfd p{_ctlFd, POLLIN, 0};
      int r = ::poll(&p, 1, MillisLeft(_deadline));
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0)
        return 0;
      char c = 0;
      return ::read(_ctlFd, &c, 1) == 1 ? c : 0;
    }
  }

  void PaceMessage(Clock::time_point _start, int _i, int _rateHz)
  {
    if (_rateHz <= 0)
      return;
    std::this_thread::sleep_until(_start +
      std::chrono::nanoseconds(static_cast<long long>(_i) * 1000000000LL / _rateHz));
  }

  void StampSized(zarvo::comm::msgs::zvCommand &_cmd)
  {
    if (SelectedPayload() == PubSubPayload::Sized)
      _cmd.set_sent_ns(static_cast<uint64_t>(NowNs()) | (1ULL << 63));
  }

  int RawResponder(int _outFd, int _ctlFd, bool _fresh, bool _lean)
  {
    auto deadline = Clock::now() + std::chrono::minutes(5);
    zmq::context_t context(1);
    zmq::socket_t service(context, zmq::socket_type::router);
    const std::string identity = ostrand::transport::Uuid().Text();
    service.set(zmq::sockopt::routing_id, identity);
    service.set(zmq::sockopt::linger, 0);
    service.set(zmq::sockopt::router_mandatory, 1);
    // The lean responder waits on its socket alone; the stop is looked at
    // only when nothing came for a while.
    service.set(zmq::sockopt::rcvtimeo, 250);
    service.bind("tcp://127.0.0.1:*");
    WriteAll(_outFd, "ready " + LastEndpoint(service) + " " + identity + "\n");

    std::vector<std::string> connected;
    std::vector<zmq::message_t> frames;
    zvCommand keptReq;
    zvSensor keptRep;
    std::string repData;
    while (Clock::now() < deadline)
    {
      if (_lean)
      {
        if (!RecvFramesBlocking(service, frames))
        {
          if (PeerClosed(_ctlFd))
            break;
          continue;
        }
      }
      else
      {
        zmq::pollitem_t items[] = {
          {service.handle(), 0, ZMQ_POLLIN, 0},
          {nullptr, _ctlFd, ZMQ_POLLIN, 0}};
        zmq::poll(items, 2, std::chrono::milliseconds(250));
        if (items[1].revents)
          break;
        if (!(items[0].revents & ZMQ_POLLIN) || !RecvFrames(service, frames))
          continue;
      }
      if (frames.size() != 7)
        continue;
      // Frames: requester identity, topic, sender, dstId, nodeUuid,
      // reqUuid, request data.
      const std::string sender = Text(frames[2]);
      zvCommand freshReq;
      zvSensor freshRep;
      zvCommand &req = _fresh ? freshReq : keptReq;
      zvSensor &rep = _fresh ? freshRep : keptRep;
      if (!req.ParseFromArray(frames[6].data(), static_cast<int>(frames[6].size())))
        continue;
      FillSensor(req, rep);
      rep.SerializeToString(&repData);
      if (std::find(connected.begin(), connected.end(), sender) == connected.end())
      {
        service.connect(sender);
        connected.push_back(sender);
      }
      SendFrames(service, {Text(frames[3]), Text(frames[1]), Text(frames[4]),
        Text(frames[5]), repData, "1"}, Clock::now() + std::chrono::seconds(5));
    }
    return 0;
  }

  int RawRequester(int _outFd, int, const std::string &_endpoint,
    const std::string &_identity, const PingPongConfig &_cfg)
  {
    auto deadline = Clock::now() + std::chrono::seconds(_cfg.limitSeconds);
    zmq::context_t context(1);
    zmq::socket_t response(context, zmq::socket_type::router);
    const std::string responseId = ostrand::transport::Uuid().Text();
    response.set(zmq::sockopt::routing_id, responseId);
    response.set(zmq::sockopt::rcvtimeo, _cfg.callTimeoutMs);
    response.bind("tcp://127.0.0.1:*");
    const std::string responseEndpoint = LastEndpoint(response);
    zmq::socket_t request(context, zmq::socket_type::router);
    request.set(zmq::sockopt::linger, 0);
    request.set(zmq::sockopt::router_mandatory, 1);
    request.connect(_endpoint);
    const std::string nodeUuid = ostrand::transport::Uuid().Text();

    // With _cfg.handOff, replies arrive through this slot from the
    // receiving thread; replyMutex guards replyFrames and replyReady.
    std::mutex replyMutex;
    std::condition_variable replyArrived;
    std::vector<zmq::message_t> replyFrames;
    bool replyReady = false;
    std::atomic<bool> stopReceiver{false};
    std::thread receiver;
    if (_cfg.handOff)
    {
      receiver = std::thread([&]
      {
        std::vector<zmq::message_t> got;
        while (!stopReceiver)
        {
          zmq::pollitem_t item{response.handle(), 0, ZMQ_POLLIN, 0};
          zmq::poll(&item, 1, std::chrono::milliseconds(50));
          if (!(item.revents & ZMQ_POLLIN) || !RecvFrames(response, got))
            continue;
          {
            std::lock_guard<std::mutex> lock(replyMutex);
            replyFrames.swap(got);
            replyReady = true;
          }
          replyArrived.notify_one();
        }
      });
    }
    // Wait for the next whole reply until the deadline, on the socket
    // or from the receiving thread.
    auto nextReply = [&](std::vector<zmq::message_t> &_frames,
      Clock::time_point _deadline)
    {
      if (_cfg.handOff)
      {
        std::unique_lock<std::mutex> lock(replyMutex);
        if (!replyArrived.wait_until(lock, _deadline, [&] { return replyReady; }))
          return false;
        _frames.swap(replyFrames);
        replyReady = false;
        return true;
      }
      if (_cfg.lean)
        return RecvFramesBlocking(response, _frames);
      zmq::pollitem_t item{response.handle(), 0, ZMQ_POLLIN, 0};
      zmq::poll(&item, 1, std::chrono::milliseconds(MillisLeft(_deadline)));
      return (item.revents & ZMQ_POLLIN) && RecvFrames(response, _frames);
    };
    LeanIds leanIds;

    zvCommand cmd;
    zvSensor keptSensor;
    std::string data;
    std::vector<zmq::message_t> frames;
    std::vector<double> samples;
    samples.reserve(_cfg.calls);
    size_t failures = 0;
    Clock::time_point loopStart;
    const int total = _cfg.warmup + _cfg.calls;
    for (int i = 0; i < total && Clock::now() < deadline; ++i)
    {
      if (i == _cfg.warmup)
        loopStart = Clock::now();
      FillCommand(cmd, kEntries, i);
      // The first request may meet a connection still being set up.
      auto sendDeadline = i < _cfg.warmup ? deadline : Clock::now();
      auto t0 = Clock::now();
      const std::string reqUuid = _cfg.lean ? leanIds.Next() : LibuuidText();
      cmd.SerializeToString(&data);
      bool ok = SendFrames(request, {_identity, kFullService, responseEndpoint,
        responseId, nodeUuid, reqUuid, data}, sendDeadline);
      bool answered = false;
      zvSensor freshSensor;
      zvSensor &sensor = _cfg.freshMessages ? freshSensor : keptSensor;
      auto callDeadline = t0 + std::chrono::milliseconds(_cfg.callTimeoutMs);
      while (ok && !answered && Clock::now() < callDeadline)
      {
        // Frames: responder identity, topic, nodeUuid, reqUuid, reply,
        // result. A late reply to an earlier call is skipped.
        if (!nextReply(frames, callDeadline) || frames.size() != 6 ||
            Text(frames[3]) != reqUuid)
          continue;
        answered = Text(frames[5]) == "1" &&
          sensor.ParseFromArray(frames[4].data(), static_cast<int>(frames[4].size()));
        ok = answered;
      }
      auto t1 = Clock::now();
      if (i < _cfg.warmup)
        continue;
      if (answered)
        samples.push_back(MicrosBetween(t0, t1));
      else
        ++failures;
    }
    if (receiver.joinable())
    {
      stopReceiver = true;
      receiver.join();
    }
    double wall = samples.empty() ? 0 :
      std::chrono::duration<double>(Clock::now() - loopStart).count();
    // Calls the time limit cut off count as failures too.
    failures = static_cast<size_t>(_cfg.calls) - samples.size();
    WriteAll(_outFd, Summarise(samples, failures, wall).ToLine() + "\n");
    return 0;
  }

  int RawPublisher(int _outFd, int _ctlFd, const PublishConfig &_cfg)
  {
    const int messages = _cfg.messages;
    auto deadline = Clock::now() + std::chrono::minutes(2);
    zmq::context_t context(1);
    zmq::socket_t pub(context, zmq::socket_type::pub);
    pub.set(zmq::sockopt::linger, 0);
    pub.bind("tcp://127.0.0.1:*");
    const std::string endpoint = LastEndpoint(pub);
    WriteAll(_outFd, "ready " + endpoint + "\n");

    zvCommand cmd;
    zvSensor sensor;
    std::string data;
    // Warm-up messages (sequence -1) until the subscriber has one and the
    // parent says go.
    char c = 0;
    // As a lean publisher does: the payload serialised straight into the
    // message ZeroMQ sends, no copy on the way. A PUB socket never blocks
    // (it drops what its queue cannot hold), so a send does not fail.
    const std::string topic = kFullTopic;
    auto publish = [&](const google::protobuf::Message &_msg)
    {
      zmq::message_t body(_msg.ByteSizeLong());
      _msg.SerializeToArray(body.data(), static_cast<int>(body.size()));
      try
      {
        pub.send(zmq::buffer(topic), zmq::send_flags::sndmore);
        pub.send(zmq::buffer(endpoint), zmq::send_flags::sndmore);
        pub.send(body, zmq::send_flags::none);
      }
      catch (const zmq::error_t &_e)
      {
        std::cerr << "bench: send error: " << _e.what() << std::endl;
        return false;
      }
      return true;
    };
    while (c == 0 && Clock::now() < deadline)
    {
      publish(FillPayload(cmd, sensor, 0, -1));
      c = WaitControl(_ctlFd, Clock::now() + std::chrono::milliseconds(1));
      if (c == 0 && PeerClosed(_ctlFd))
        return 1;
    }
    if (c != 'g')
      return 1;
    long long start = NowNs();
    const auto paceStart = Clock::now();
    int sent = 0;
    for (; sent < messages && Clock::now() < deadline; ++sent)
    {
      const google::protobuf::Message &msg = FillPayload(cmd, sensor, sent, sent);
      PaceMessage(paceStart, sent, _cfg.rateHz);
      StampSized(cmd);
      if (!publish(msg))
        break;
    }
    long long end = NowNs();
    WriteAll(_outFd, "sent " + std::to_string(sent) + " " +
      std::to_string(start) + " " + std::to_string(end) + "\n");
    WaitControl(_ctlFd, deadline);
    return 0;
  }

  int RawSubscriber(int _outFd, int, const std::string &_endpoint,
    int _messages, bool _drain)
  {
    auto deadline = Clock::now() + std::chrono::minutes(2);
    zmq::context_t context(1);
    zmq::socket_t sub(context, zmq::socket_type::sub);
    sub.connect(_endpoint);
    sub.set(zmq::sockopt::subscribe, kFullTopic);

    zvCommand cmd;
    zvSensor sensor;
    const bool isSensor = SelectedPayload() == PubSubPayload::Sensor;
    std::vector<zmq::message_t> frames;
    bool ready = false;
    long long received = 0, first = 0, last = 0, disorder = 0;
    int lastSeq = -1;
    const bool isSized = SelectedPayload() == PubSubPayload::Sized;
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(_messages));
    bool finished = false;
    while (!finished && Clock::now() < deadline)
    {
      zmq::pollitem_t item{sub.handle(), 0, ZMQ_POLLIN, 0};
      // A second of silence after the burst began means the rest was lost.
      zmq::poll(&item, 1, std::chrono::milliseconds(
        std::min(MillisLeft(deadline), received ? 1000 : 250)));
      if (!(item.revents & ZMQ_POLLIN))
      {
        if (received)
          break;
        continue;
      }
      // Drained: every message queued now, before the next poll.
      for (int taken = 0; !finished && (taken == 0 || _drain); ++taken)
      {
        if (!RecvFrames(sub, frames))
          break;
        if (frames.size() != 3)
          continue;
        google::protobuf::Message &msg = isSensor ?
          static_cast<google::protobuf::Message &>(sensor) : cmd;
        if (!msg.ParseFromArray(frames[2].data(),
              static_cast<int>(frames[2].size())))
          continue;
        const int seq = isSensor ? PayloadSeq(sensor) : PayloadSeq(cmd);
        if (seq == -2)
          continue;
        if (!ready)
        {
          ready = true;
          WriteAll(_outFd, "ready\n");
        }
        if (seq < 0)
          continue;
        last = NowNs();
        if (!received)
          first = last;
        ++received;
        if (isSized)
          latencies.push_back((last - static_cast<long long>(SizedSentNs(cmd))) / 1e3);
        if (seq <= lastSeq)
          ++disorder;
        lastSeq = seq;
        finished = seq == _messages - 1;
      }
    }
    WriteAll(_outFd, "received " + std::to_string(received) + " " +
      std::to_string(first) + " " + std::to_string(last) + " " +
      std::to_string(disorder) + "\n");
    WriteAll(_outFd, Summarise(latencies, isSized ?
      static_cast<size_t>(_messages - received) : 0, 0).ToLine() + "\n");
    return 0;
  }
}
