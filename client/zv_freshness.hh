// For programs that answer /zarvo/<target>/Update (a device's controller,
// the simulator): tells whether an incoming command's caller has given up
// on it, from the stamps the client puts into every zvCommand.
#ifndef ZV_FRESHNESS_HH_
#define ZV_FRESHNESS_HH_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "zvCommand.pb.h"

namespace zarvo
{
  /// \brief What a device should do with one command.
  enum class CommandAge
  {
    /// \brief Without the three stamps (sent_ns, timeout_ms, client):
    /// from an older client, from ost, from another peer. Apply it.
    Unstamped,
    /// \brief Its caller still waits and will still be waiting when the
    /// reply arrives. Apply it.
    Fresh,
    /// \brief Its caller has given up, or will have before the reply
    /// reaches it: do not apply it, answer with result false.
    Late
  };

  /// \brief Judges commands by their delay, without synchronised clocks.
  ///
  /// For each client (the `client` stamp), the smallest (arrival - sent_ns)
  /// seen over its last 256 stamped commands, and over at least the last
  /// 60 s, is its baseline: the offset between the two steady clocks plus
  /// the shortest transit. A command that arrives later than the baseline
  /// by so much that its caller's time-out (`timeout_ms`, less a margin
  /// for the reply's way back) has passed is late. The first command of a
  /// client is its own baseline, so it is fresh. Every stamped command,
  /// late ones included, joins the baseline.
  ///
  /// Thread-safe (one internal lock, held for the arithmetic only); never
  /// blocks otherwise. Memory: one small window per client, at most
  /// kMaxClients clients (the one heard from longest ago is dropped).
  class CommandFreshness
  {
    /// \brief Commands a client's baseline always covers.
    public: static constexpr std::size_t kWindowCommands = 256;

    /// \brief Time a client's baseline always covers, in nanoseconds.
    public: static constexpr int64_t kWindowNs = 60LL * 1000 * 1000 * 1000;

    /// \brief Clients tracked at once.
    public: static constexpr std::size_t kMaxClients = 1024;

    /// \brief Default time kept for the reply to reach its caller.
    public: static constexpr int64_t kDefaultReplyMarginNs =
      200LL * 1000 * 1000;

    /// \brief The verdict on one command and the delay it is based on.
    public: struct Judgement
    {
      CommandAge age = CommandAge::Unstamped;
      /// \brief Delay beyond the client's baseline, ns (0 when unstamped).
      int64_t extraNs = 0;
    };

    /// \brief _replyMarginNs: the time kept for the reply's way back; a
    /// command is late once its extra delay plus this margin reaches its
    /// time-out. The margin used is at most a quarter of the time-out.
    public: explicit CommandFreshness(
      int64_t _replyMarginNs = kDefaultReplyMarginNs);

    /// \brief Judge _cmd, which arrived at _arrivalNs of this process's
    /// steady clock (SteadyNowNs()), and add it to its client's baseline.
    public: Judgement Judge(const zarvo::comm::msgs::zvCommand &_cmd,
      uint64_t _arrivalNs);

    /// \brief Judge _cmd as arrived now.
    public: Judgement Judge(const zarvo::comm::msgs::zvCommand &_cmd);

    /// \brief This process's steady clock in nanoseconds; the clock the
    /// client stamps sent_ns with.
    public: static uint64_t SteadyNowNs();

    /// \brief Clients tracked now. For tests.
    public: std::size_t Clients() const;

    /// \brief One client's recent delays and their running minimum.
    private: struct Window
    {
      /// \brief Arrival times of the samples in the window, oldest first.
      std::deque<uint64_t> arrivals;
      /// \brief (sequence number, delay), delays strictly increasing: the
      /// front is the minimum of the window.
      std::deque<std::pair<uint64_t, int64_t>> minima;
      /// \brief Sequence number of arrivals.front().
      uint64_t first = 0;
      /// \brief Sequence number of the next sample.
      uint64_t next = 0;
      /// \brief Arrival of the latest sample.
      uint64_t last = 0;
    };

    /// \brief Add one sample to _w and return the window's minimum.
    private: static int64_t Add(Window &_w, uint64_t _arrivalNs,
      int64_t _delayNs);

    /// \brief Drop the client heard from longest ago. Needs windowsMutex.
    private: void DropOldest();

    private: int64_t replyMarginNs;

    /// \brief Guards windows.
    private: mutable std::mutex windowsMutex;
    private: std::unordered_map<std::string, Window> windows;
  };
}
#endif
