/*
 * Spreads a relay's outgoing datagrams over worker threads, or sends them directly when there is a
 * single lane. Send groups the recipients by lane and SendEach picks the lane of its one
 * recipient; both pass jobs to Queue, and each lane's thread takes them off in Run. The caller and
 * a lane share that lane's job list and flags, guarded by its mutex; work wakes the lane, and done
 * wakes a caller waiting in Queue or Flush.
 */
#include "RelayFanout.hh"

#include <algorithm>
#include <functional>
#include <utility>

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    size_t RelayFanout::DefaultLanes(const unsigned int _cores)
    {
      // Also catches 0, where _cores - 1 would wrap around. 3 cores give 2 lanes, 4 give 3, and 5
      // or more give 4.
      if (_cores <= 2)
        return 1;
      return std::min<size_t>(4, _cores - 1);
    }

    //////////////////////////////////////////////////
    RelayFanout::RelayFanout(const platform::UdpSocket &_socket,
      const size_t _lanes)
      : socket(_socket)
    {
      const size_t n = std::max<size_t>(1, _lanes);
      this->split.resize(n);
      for (size_t k = 0; k < n; ++k)
        this->lanes.emplace_back(new Lane);
      // One lane sends on the caller's thread: no thread to hand over to.
      if (n == 1)
        return;
      for (auto &lane : this->lanes)
      {
        // The thread keeps this pointer for life; it stays valid because each Lane is a heap
        // object of its own, held until the destructor has joined the thread.
        Lane *l = lane.get();
        l->thread = std::thread([this, l] { this->Run(*l); });
      }
    }

    //////////////////////////////////////////////////
    RelayFanout::~RelayFanout()
    {
      for (auto &lane : this->lanes)
      {
        {
          // Setting stop under the mutex keeps a lane from missing it between testing its
          // condition and going to sleep. All lanes are told before any is joined, so they empty
          // their queues side by side.
          std::lock_guard<std::mutex> lock(lane->mutex);
          lane->stop = true;
        }
        lane->work.notify_one();
      }
      for (auto &lane : this->lanes)
      {
        if (lane->thread.joinable())
          lane->thread.join();
      }
    }

    //////////////////////////////////////////////////
    size_t RelayFanout::LaneOf(const RelayEndpoint &_c) const
    {
      // Depends on address and port alone, which keeps a client on one lane. Were the address to
      // hash to 10, port 7 would give 317, and with 3 lanes lane 2.
      const size_t h = std::hash<std::string>()(_c.addr) * 31u + _c.port;
      return h % this->lanes.size();
    }

    //////////////////////////////////////////////////
    void RelayFanout::Send(const char *_data, const size_t _size,
      const std::vector<RelayEndpoint> &_to)
    {
      if (_to.empty())
        return;
      if (this->lanes.size() == 1)
      {
        auto &dests = this->split[0];
        dests.clear();
        for (const auto &c : _to)
          dests.push_back(platform::MakeDestination(c.addr, c.port));
        this->socket.SendToEach(_data, _size, dests.data(), dests.size());
        return;
      }
      for (auto &dests : this->split)
        dests.clear();
      for (const auto &c : _to)
      {
        this->split[this->LaneOf(c)].push_back(
          platform::MakeDestination(c.addr, c.port));
      }
      // One copy of the bytes, shared by the lanes.
      auto data = std::make_shared<const std::string>(_data, _size);
      for (size_t k = 0; k < this->split.size(); ++k)
      {
        if (this->split[k].empty())
          continue;
        Job job;
        // The lanes hold the copy, not _data, so the caller may reuse its buffer once Send
        // returns; the last job to finish frees it.
        job.data = data;
        job.to.swap(this->split[k]);
        this->Queue(k, std::move(job));
      }
    }

    //////////////////////////////////////////////////
    void RelayFanout::SendEach(const std::vector<std::string> &_data,
      const RelayEndpoint &_to)
    {
      const platform::UdpDestination dest =
        platform::MakeDestination(_to.addr, _to.port);
      if (this->lanes.size() == 1)
      {
        for (const auto &d : _data)
          this->socket.SendTo(d.data(), d.size(), dest);
        return;
      }
      const size_t k = this->LaneOf(_to);
      for (const auto &d : _data)
      {
        Job job;
        job.data = std::make_shared<const std::string>(d);
        job.to.push_back(dest);
        this->Queue(k, std::move(job));
      }
    }

    //////////////////////////////////////////////////
    void RelayFanout::Queue(const size_t _k, Job &&_job)
    {
      Lane &lane = *this->lanes[_k];
      {
        std::unique_lock<std::mutex> lock(lane.mutex);
        // The job being sent has already left the list, so up to 4096 can wait behind it.
        lane.done.wait(lock, [&] { return lane.jobs.size() < MaxQueued; });
        lane.jobs.push_back(std::move(_job));
      }
      lane.work.notify_one();
    }

    //////////////////////////////////////////////////
    void RelayFanout::Flush()
    {
      for (auto &lane : this->lanes)
      {
        std::unique_lock<std::mutex> lock(lane->mutex);
        // An empty list is not enough: a job taken off it may still be on its way out, which busy
        // shows. With one lane nothing is ever queued, and this returns at once.
        lane->done.wait(lock,
          [&] { return lane->jobs.empty() && !lane->busy; });
      }
    }

    //////////////////////////////////////////////////
    void RelayFanout::Run(Lane &_lane)
    {
      std::unique_lock<std::mutex> lock(_lane.mutex);
      for (;;)
      {
        _lane.work.wait(lock,
          [&] { return _lane.stop || !_lane.jobs.empty(); });
        // What was queued before the stop is still sent.
        if (_lane.jobs.empty())
          return;
        Job job = std::move(_lane.jobs.front());
        _lane.jobs.pop_front();
        _lane.busy = true;
        // Sending without the mutex lets the caller queue more jobs meanwhile; busy was set before
        // the release so that Flush does not see an idle lane.
        lock.unlock();
        this->socket.SendToEach(job.data->data(), job.data->size(),
          job.to.data(), job.to.size());
        // Lets go of the shared bytes and the destinations while the mutex is still free, so their
        // release does not hold up the caller.
        job = Job();
        lock.lock();
        _lane.busy = false;
        _lane.done.notify_all();
      }
    }
  }
}
