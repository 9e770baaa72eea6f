// The two sides of each measured exchange, each run in a child process of
// its own (see ChildProcess). A side reports to its parent with lines on
// _outFd and learns from _ctlFd: a byte 'g' means "start the burst", end
// of file means "stop". Every side is bounded by its own deadline.
#ifndef OSTRAND_BENCH_SCENARIOS_HH_
#define OSTRAND_BENCH_SCENARIOS_HH_

#include <string>

#include "BenchCommon.hh"
#include "BenchMessages.hh"

namespace bench
{
  /// \brief How many calls a ping-pong makes and how long it may take.
  struct PingPongConfig
  {
    /// \brief Untimed calls made first (connections, caches, allocators).
    public: int warmup = 1000;
    /// \brief Timed calls, one outstanding at a time.
    public: int calls = 20000;
    /// \brief Time-out of one call in milliseconds.
    public: int callTimeoutMs = 1000;
    /// \brief Wall-time limit of the whole side, warm-up included.
    public: int limitSeconds = 60;
    /// \brief Raw sides only: parse and fill new message objects for each
    /// call, as a typed call interface must, instead of reusing one set
    /// (whose sub-messages protobuf then keeps allocated).
    public: bool freshMessages = false;
    /// \brief Raw requester only: a receiving thread of its own takes the
    /// replies off the socket and hands them to the calling thread through
    /// a condition variable, as a transport with a reception thread does.
    public: bool handOff = false;
    /// \brief Raw sides only: the leanest program (request identifiers
    /// from a counter behind a prefix made once, each side waiting in a
    /// blocking receive on the one socket it needs). False: the former
    /// baseline, a libuuid identifier per call and the responder polling
    /// its control pipe beside its socket.
    public: bool lean = true;
  };

  /// \brief How a publisher sends.
  struct PublishConfig
  {
    /// \brief Messages of the timed burst.
    public: int messages = 200000;
    /// \brief Messages per second; 0: as fast as the publisher goes.
    public: int rateHz = 0;
  };

  /// \brief Name of the measured service (the device's update service, so
  /// the frames have the sizes they have in use).
  const char *const kService = "/zarvo/corvel/Update";
  /// \brief The same name fully qualified with the empty partition.
  const char *const kFullService = "@@/zarvo/corvel/Update";
  /// \brief Name of the measured topic.
  const char *const kTopic = "/bench/data";
  /// \brief The same name fully qualified with the empty partition.
  const char *const kFullTopic = "@@/bench/data";

  /// \brief Nanoseconds of the steady clock, comparable between processes
  /// of one machine (both sides read the same monotonic clock).
  inline long long NowNs()
  {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
      Clock::now().time_since_epoch()).count();
  }

  /// \brief Wait for a byte on the control pipe until the deadline. Blocks.
  /// \return The byte, or 0 on end of file, error or time-out.
  char WaitControl(int _ctlFd, Clock::time_point _deadline);

  // Raw ZeroMQ, the floor: the frames and payloads of the transport
  // without any of its machinery.

  /// \brief Answer requests on a ROUTER socket bound to an ephemeral
  /// loopback port until stopped. Writes "ready <endpoint> <identity>".
  /// \param[in] _fresh New request and reply objects for each call.
  /// \param[in] _lean Wait on the socket alone (see PingPongConfig::lean).
  int RawResponder(int _outFd, int _ctlFd, bool _fresh, bool _lean);

  /// \brief Call the raw responder with seven-frame requests, one at a
  /// time. Writes a LatencySummary line.
  int RawRequester(int _outFd, int _ctlFd, const std::string &_endpoint,
    const std::string &_identity, const PingPongConfig &_cfg);

  /// \brief Publish three-frame data messages of the selected payload on a
  /// PUB socket. Writes "ready <endpoint>", then after the burst
  /// "sent <n> <startNs> <endNs>". A Sized payload carries the time it was
  /// sent.
  int RawPublisher(int _outFd, int _ctlFd, const PublishConfig &_cfg);

  /// \brief Receive the raw publisher's messages. Writes "ready" after the
  /// first message, then "received <n> <firstNs> <lastNs> <disorder>" and
  /// a LatencySummary line of the one-way latency of Sized payloads.
  /// \param[in] _drain Take every queued message after each poll (a lean
  /// subscriber); false: one message per poll, as the former baseline.
  int RawSubscriber(int _outFd, int _ctlFd, const std::string &_endpoint,
    int _messages, bool _drain);

  // The transport's Node, between two processes found by discovery.

  /// \brief Offer kService with AdvertiseSrv until stopped. Writes "ready".
  int NodeResponder(int _outFd, int _ctlFd);

  /// \brief Call kService with Node::Request. Writes a LatencySummary line.
  int NodeRequester(int _outFd, int _ctlFd, const PingPongConfig &_cfg);

  /// \brief Advertise kTopic and publish like RawPublisher. Writes "ready",
  /// then "sent <n> <startNs> <endNs>".
  int NodePublisher(int _outFd, int _ctlFd, const PublishConfig &_cfg);

  /// \brief Subscribe to kTopic and count like RawSubscriber, the latency
  /// taken in the callback.
  int NodeSubscriber(int _outFd, int _ctlFd, int _messages);

  /// \brief Pace a publisher at _rateHz: sleep until message _i's time
  /// from _start (does nothing when _rateHz is 0).
  void PaceMessage(Clock::time_point _start, int _i, int _rateHz);

  /// \brief Stamp a Sized payload with the time now, just before sending.
  void StampSized(zarvo::comm::msgs::zvCommand &_cmd);
}
#endif
