// The sending side of a relay: what it passes on to its clients goes out
// on a few threads of its own. A crowd's fan-out is most of a relay's work
// (each datagram to every other client, and in the kernel each send also
// delivers the datagram to its receiver), and one thread sending it all
// holds a burst of registrations up for seconds.
#ifndef OSTRAND_TRANSPORT_RELAYFANOUT_HH_
#define OSTRAND_TRANSPORT_RELAYFANOUT_HH_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RelayCore.hh"
#include "ostrand/transport/Export.hh"
#include "platform/udp_socket.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief Sends datagrams to a relay's clients from one socket, on
    /// _lanes threads. Each client is served by one lane, chosen by its
    /// address and port, so the datagrams one client is sent arrive in the
    /// order they were handed in, whatever the lanes. With one lane
    /// everything is sent at once on the caller's thread. A lane holds at
    /// most MaxQueued jobs; a caller that would pass that waits (the
    /// socket's receive buffer then holds what arrives meanwhile). Not
    /// thread-safe: one thread hands datagrams in.
    class OST_TRANSPORT_API RelayFanout
    {
      /// Jobs (one datagram for the clients of one lane) a lane holds at
      /// most.
      public: static constexpr size_t MaxQueued = 4096;

      /// \brief Send from _socket, which must outlive this object (its
      /// SendToEach runs on every lane at once: the system serialises
      /// nothing of a UDP send but the socket's own counters). _lanes is
      /// taken as 1 when 0.
      public: RelayFanout(const platform::UdpSocket &_socket, size_t _lanes);

      /// \brief Sends what is queued, then stops the lanes.
      public: ~RelayFanout();

      public: RelayFanout(const RelayFanout &) = delete;
      public: RelayFanout &operator=(const RelayFanout &) = delete;

      /// \brief Queue _size bytes at _data for each client in _to.
      public: void Send(const char *_data, size_t _size,
        const std::vector<RelayEndpoint> &_to);

      /// \brief Queue each datagram of _data, in order, for _to alone.
      public: void SendEach(const std::vector<std::string> &_data,
        const RelayEndpoint &_to);

      /// \brief Wait until everything queued so far has been sent.
      public: void Flush();

      /// \brief Number of lanes.
      public: size_t Lanes() const { return this->lanes.size(); }

      /// \brief The number of lanes for a host with _cores cores: every
      /// core but one for the relay's own loop, at most 4 (beyond that the
      /// clients' hosts, not the relay, are what a fan-out waits for).
      public: static size_t DefaultLanes(unsigned int _cores);

      /// One datagram for some clients of one lane.
      private: struct Job
      {
        std::shared_ptr<const std::string> data;
        std::vector<platform::UdpDestination> to;
      };

      private: struct Lane
      {
        std::mutex mutex;
        /// Signalled when a job is queued, or on stop.
        std::condition_variable work;
        /// Signalled when a job is done.
        std::condition_variable done;
        std::deque<Job> jobs;
        /// A job has been taken and is being sent.
        bool busy = false;
        bool stop = false;
        std::thread thread;
      };

      /// \brief The lane that serves _c.
      private: size_t LaneOf(const RelayEndpoint &_c) const;

      /// \brief Queue _job on lane _k, waiting while it is full.
      private: void Queue(size_t _k, Job &&_job);

      /// \brief Lane _k's thread: send its jobs until stopped.
      private: void Run(Lane &_lane);

      private: const platform::UdpSocket &socket;
      private: std::vector<std::unique_ptr<Lane>> lanes;
      /// Per lane, the destinations of the datagram being handed in.
      private: std::vector<std::vector<platform::UdpDestination>> split;
    };
  }
}
#endif
