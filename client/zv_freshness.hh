// For programs that answer /zarvo/<target>/Update (a device's controller,
// the simulator): tells whether an incoming command's caller has given up
// on it, from the stamps the client puts into every zvCommand.
#ifndef ZV_FRESHNESS_HH_
#define ZV_FRESHNESS_HH_

#include <cstddef>
#include <cstdint>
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
    Late,
    /// \brief Its stamps are impossible for its client (sent far later
    /// than its earlier commands allow): forged, or from another process
    /// with the same id. Do not apply it, answer with result false; it
    /// does not join the client's baseline.
    Invalid,
    /// \brief Its client has not measured its round trip to this device
    /// yet (rtt_ns is 0), so whether the reply reaches it in time cannot be
    /// told: do not apply it, answer with result false at once. The client
    /// sends it again with the round trip that answer showed.
    Unmeasured
  };

  /// \brief Judges commands by their delay, without synchronised clocks.
  ///
  /// For each client (the `client` stamp), the smallest (arrival - sent_ns)
  /// seen over its last 256 stamped commands, and over at least the last
  /// 60 s, is its baseline: the offset between the two clocks plus the
  /// shortest transit. A command's extra delay is how much later than the
  /// baseline it arrived. The reply's delay cannot be seen; it is taken to
  /// be the same. So the round trip a command's reply will see is twice
  /// its extra delay plus the round trip of the link when the baseline was
  /// taken: the one its client reported (`rtt_ns`, the delay that is there
  /// from the first command) with the command that set the baseline, or
  /// with this command when that one reported none. A delay that came
  /// after the baseline is in the extra delay and, once the client has
  /// measured it, in its reported round trip too: it is counted once. The
  /// client's reported round trip alone is a floor (a way back that got
  /// slower shows only there). A command is late when that round trip
  /// plus a margin reaches its caller's time-out (`timeout_ms`). The first
  /// command of a client is its own baseline.
  /// Every stamped command, late ones included, joins the baseline, except
  /// an invalid one: sent so much later than the baseline allows that the
  /// baseline would drop by more than its time-out (no real path gets that
  /// much faster; a clock that counts suspend never jumps ahead).
  ///
  /// Thread-safe (one internal lock, held for the arithmetic only); never
  /// blocks otherwise. Memory: a fixed window of under 4 KB per client,
  /// whatever its call rate, at most kMaxClients clients (the one heard
  /// from longest ago is dropped).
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

    /// \brief _replyMarginNs: the time kept for scheduling and the
    /// device's own work; a command is late once twice its extra delay plus
    /// its client's round trip plus this margin reaches its time-out. The
    /// margin used is at most a quarter of the time-out.
    public: explicit CommandFreshness(
      int64_t _replyMarginNs = kDefaultReplyMarginNs);

    /// \brief Judge _cmd, which arrived at _arrivalNs of this process's
    /// clock (SteadyNowNs()), and add it to its client's baseline unless
    /// it is invalid. Defined for any stamps a peer may send.
    public: Judgement Judge(const zarvo::comm::msgs::zvCommand &_cmd,
      uint64_t _arrivalNs);

    /// \brief Judge _cmd as arrived now.
    public: Judgement Judge(const zarvo::comm::msgs::zvCommand &_cmd);

    /// \brief This process's clock in nanoseconds, the one the client
    /// stamps sent_ns with: steady, and counting suspend, so a client that
    /// slept does not look as if its later commands were sent long ago.
    public: static uint64_t SteadyNowNs();

    /// \brief Whether a command _extraNs later than its baseline, from a
    /// client whose round trip is _rttNs, comes too late for a caller that
    /// waits _timeoutNs, keeping _marginNs. No overflow for any values.
    public: static bool TooLate(int64_t _extraNs, int64_t _timeoutNs,
      uint64_t _rttNs, int64_t _marginNs);

    /// \brief Clients tracked now. For tests.
    public: std::size_t Clients() const;

    /// \brief Candidates for a client's baseline kept at most: the
    /// samples that are, or could become, the minimum of its window.
    public: static constexpr std::size_t kMaxCandidates = 160;

    /// \brief One client's running minimum over its window, in fixed
    /// memory. Only a sample with no later sample of a smaller or equal
    /// delay can ever be the minimum, so only those are kept, oldest
    /// first, their delays strictly increasing: the front is the minimum.
    /// A sample leaves when it is both outside the last kWindowCommands
    /// and older than kWindowNs, exactly as if every sample were kept.
    /// Only when kMaxCandidates are not enough (delays rising steadily
    /// over the whole window) are two neighbours merged: the smaller delay
    /// stays as long as the later one would have, so the window never
    /// covers less than it should.
    private: struct Window
    {
      /// \brief Ring of candidates, the oldest at index head: arrival
      /// time, delay and sequence number (modulo 2^32) of each.
      uint64_t arrival[kMaxCandidates];
      int64_t delay[kMaxCandidates];
      uint32_t seq[kMaxCandidates];
      /// \brief The round trip the client reported with each, in whole
      /// microseconds rounded up (saturated), 0 for none.
      uint32_t rttUs[kMaxCandidates];
      uint32_t head = 0;
      uint32_t size = 0;
      /// \brief Sequence number of the next sample (modulo 2^32).
      uint32_t next = 0;
      /// \brief Arrival of the latest sample.
      uint64_t last = 0;

      /// \brief Ring index of the _i-th candidate from the oldest.
      uint32_t At(uint32_t _i) const
      {
        return (this->head + _i) % kMaxCandidates;
      }
    };

    /// \brief Add one sample to _w, reported with the round trip _rttNs,
    /// and return the window's minimum.
    private: static int64_t Add(Window &_w, uint64_t _arrivalNs,
      int64_t _delayNs, uint64_t _rttNs);

    /// \brief Merge the two neighbouring candidates of _w closest in
    /// delay (the older one's delay, the newer one's place and time). _w
    /// must hold at least two.
    private: static void MergeClosest(Window &_w);

    /// \brief Drop the client heard from longest ago. Needs windowsMutex.
    private: void DropOldest();

    private: int64_t replyMarginNs;

    /// \brief Guards windows.
    private: mutable std::mutex windowsMutex;
    private: std::unordered_map<std::string, Window> windows;
  };
}
#endif
