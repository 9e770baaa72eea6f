// The measured exchanges through the transport's Node, between processes
// that find each other by discovery.

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <ostrand/transport/Node.hh>

#include "BenchMessages.hh"
#include "Scenarios.hh"

namespace bench
{
  using zarvo::comm::msgs::zvCommand;
  using zarvo::comm::msgs::zvSensor;

  // The handler does all the work on each request while this function only waits on the control
  // descriptor. The node is a local, so the service lasts exactly as long as the function runs.
  int NodeResponder(int _outFd, int _ctlFd)
  {
    ostrand::transport::Node node;
    std::function<void(const std::string &, const zvCommand &, zvSensor &, bool &)>
      answer = [](const std::string &, const zvCommand &_req, zvSensor &_rep,
        bool &_result)
      {
        FillSensor(_req, _rep);
        _result = true;
      };
    if (!node.AdvertiseSrv<zvCommand, zvSensor>(kService, answer))
    {
      std::cerr << "bench: AdvertiseSrv failed" << std::endl;
      return 1;
    }
    WriteAll(_outFd, "ready\n");
    // The returned byte is ignored: any byte, a closed descriptor or five minutes without either
    // ends the responder.
    WaitControl(_ctlFd, Clock::now() + std::chrono::minutes(5));
    return 0;
  }

  int NodeRequester(int _outFd, int, const PingPongConfig &_cfg)
  {
    // One limit covers both the wait for the first answer and the timed loop, so a slow discovery
    // leaves less time for measuring.
    auto deadline = Clock::now() + std::chrono::seconds(_cfg.limitSeconds);
    ostrand::transport::Node node;
    zvCommand cmd;
    zvSensor sensor;
    std::vector<double> samples;
    samples.reserve(_cfg.calls);
    // Until the first answer, calls wait for discovery and the connection
    // pauses; they are part of the warm-up and may time out.
    bool answered = false;
    for (int i = 0; !answered && Clock::now() < deadline; ++i)
    {
      FillCommand(cmd, kEntries, i);
      bool result = false;
      answered = node.Request(kService, cmd, _cfg.callTimeoutMs, sensor, result)
        && result;
    }
    Clock::time_point loopStart;
    const int total = _cfg.warmup + _cfg.calls;
    // If no answer ever came, this loop is skipped and the report shows every call as failed.
    for (int i = 0; answered && i < total && Clock::now() < deadline; ++i)
    {
      if (i == _cfg.warmup)
        loopStart = Clock::now();
      // Filled before t0, so that building the request stays out of the sample.
      FillCommand(cmd, kEntries, i);
      bool result = false;
      auto t0 = Clock::now();
      bool executed = node.Request(kService, cmd, _cfg.callTimeoutMs, sensor,
        result);
      auto t1 = Clock::now();
      // A reply without its 32 motor positions is not taken as a sample, even if the call reports
      // success.
      if (i >= _cfg.warmup && executed && result &&
          sensor.motor_pos_size() == kEntries)
        samples.push_back(MicrosBetween(t0, t1));
    }
    double wall = samples.empty() ? 0 :
      std::chrono::duration<double>(Clock::now() - loopStart).count();
    // Found by subtraction so that calls the deadline cut off count too: with 1000 calls and 690
    // samples, 310 are failures, whether they failed or never ran.
    size_t failures = static_cast<size_t>(_cfg.calls) - samples.size();
    WriteAll(_outFd, Summarise(samples, failures, wall).ToLine() + "\n");
    return 0;
  }

  int NodePublisher(int _outFd, int _ctlFd, const PublishConfig &_cfg)
  {
    const int messages = _cfg.messages;
    auto deadline = Clock::now() + std::chrono::minutes(2);
    ostrand::transport::Node node;
    if (!node.Advertise(kTopic))
    {
      std::cerr << "bench: Advertise failed" << std::endl;
      return 1;
    }
    WriteAll(_outFd, "ready\n");

    zvCommand cmd;
    zvSensor sensor;
    char c = 0;
    // Warm-up messages carry sequence -1, which makes a subscriber ready but is left out of its
    // counts. WaitControl returns 0 on a time-out and on end of file alike, hence the separate
    // PeerClosed check.
    while (c == 0 && Clock::now() < deadline)
    {
      node.Publish(kTopic, FillPayload(cmd, sensor, 0, -1));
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
      // Each message is due at a fixed offset from paceStart, so delays do not add up: at 1000 Hz
      // message 5 is due 5 ms after the start.
      PaceMessage(paceStart, sent, _cfg.rateHz);
      // msg refers to cmd for a Sized payload, so this stamp reaches the message already filled.
      // Stamping after the pacing sleep keeps that sleep out of the latency.
      StampSized(cmd);
      if (!node.Publish(kTopic, msg))
        break;
    }
    long long end = NowNs();
    WriteAll(_outFd, "sent " + std::to_string(sent) + " " +
      std::to_string(start) + " " + std::to_string(end) + "\n");
    // Keeps the node alive after the report, while a subscriber may still be receiving.
    WaitControl(_ctlFd, deadline);
    return 0;
  }

  int NodeSubscriber(int _outFd, int, int _messages)
  {
    auto deadline = Clock::now() + std::chrono::minutes(2);
    // Written by the reception thread, read here; guarded by countMutex.
    std::mutex countMutex;
    std::condition_variable changed;
    bool ready = false;
    bool done = false;
    long long received = 0, first = 0, last = 0, disorder = 0;
    int lastSeq = -1;
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(_messages));
    const bool isSized = SelectedPayload() == PubSubPayload::Sized;

    ostrand::transport::Node node;
    auto count = [&](int seq, long long _sentNs)
      {
        if (seq == -2)
          return;
        // Taken before the lock, so that waiting for countMutex does not add to the latency.
        long long now = NowNs();
        bool wake = false;
        {
          std::lock_guard<std::mutex> lock(countMutex);
          // Wake the waiting thread only when its predicate may have
          // turned: a wake-up per message would cost the reception thread
          // a futex call per message and tilt the measurement.
          wake = !ready;
          ready = true;
          if (seq >= 0)
          {
            last = now;
            if (!received)
              first = now;
            ++received;
            if (isSized)
              latencies.push_back((now - _sentNs) / 1e3);
            // Compares with the previous arrival, not the highest: 0, 1, 3, 2, 4 counts one
            // disorder, at 2. A duplicate counts as well.
            if (seq <= lastSeq)
              ++disorder;
            lastSeq = seq;
            wake = wake || (!done && seq == _messages - 1);
            done = done || seq == _messages - 1;
          }
        }
        if (wake)
          changed.notify_all();
      };
    // Parsed into the payload's own type, as a user's callback would be.
    const bool subscribed = SelectedPayload() == PubSubPayload::Sensor ?
      node.Subscribe<zvSensor>(kTopic,
        [&](const std::string &, const zvSensor &_msg)
        { count(PayloadSeq(_msg), 0); }) :
      node.Subscribe<zvCommand>(kTopic,
        [&](const std::string &, const zvCommand &_msg)
        {
          count(PayloadSeq(_msg), static_cast<long long>(SizedSentNs(_msg)));
        });
    if (!subscribed)
    {
      std::cerr << "bench: Subscribe failed" << std::endl;
      return 1;
    }
    std::unique_lock<std::mutex> lock(countMutex);
    if (!changed.wait_until(lock, deadline, [&] { return ready; }))
      return 1;
    // Released during the write so that the reception thread can go on counting.
    lock.unlock();
    WriteAll(_outFd, "ready\n");
    lock.lock();
    // Stop at the last message, or after a second with nothing new once
    // the burst has begun (the rest was lost).
    long long seen = -1;
    // The wait ends early only for the last message, so each pass otherwise takes a full second
    // and then compares counts. While received is 0 the loop never gives up before the deadline.
    while (!done && Clock::now() < deadline)
    {
      if (received && received == seen)
        break;
      seen = received;
      changed.wait_until(lock, std::min(deadline,
        Clock::now() + std::chrono::seconds(1)), [&] { return done; });
    }
    std::string line = "received " + std::to_string(received) + " " +
      std::to_string(first) + " " + std::to_string(last) + " " +
      std::to_string(disorder) + "\n" +
      Summarise(latencies, isSized ?
        static_cast<size_t>(_messages - received) : 0, 0).ToLine() + "\n";
    // Unlocked before Unsubscribe, so that a callback waiting for countMutex can finish.
    lock.unlock();
    WriteAll(_outFd, line);
    // The callback must not run after this frame is gone: withdraw it.
    node.Unsubscribe(kTopic);
    return 0;
  }
}
