#include "PeerLiveness.hh"

#include <set>

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    ProcessActivity::Through &ProcessActivity::Heard(
      const std::string &_pUuid, const Clock::time_point _when, bool *_isNew)
    {
      auto known = this->byUuid.find(_pUuid);
      const bool isNew = known == this->byUuid.end();
      if (isNew)
        known = this->byUuid.emplace(_pUuid, Entry()).first;
      else
        this->Unlink(*known);
      this->LinkNewest(*known);
      known->second.last = _when;
      if (_isNew != nullptr)
        *_isNew = isNew;
      return known->second.through;
    }

    //////////////////////////////////////////////////
    void ProcessActivity::Unlink(Node &_node)
    {
      Entry &e = _node.second;
      if (e.older != nullptr)
        e.older->second.newer = e.newer;
      else
        this->oldest = e.newer;
      if (e.newer != nullptr)
        e.newer->second.older = e.older;
      else
        this->newest = e.older;
      e.older = nullptr;
      e.newer = nullptr;
    }

    //////////////////////////////////////////////////
    void ProcessActivity::LinkNewest(Node &_node)
    {
      _node.second.older = this->newest;
      _node.second.newer = nullptr;
      if (this->newest != nullptr)
        this->newest->second.newer = &_node;
      else
        this->oldest = &_node;
      this->newest = &_node;
    }

    //////////////////////////////////////////////////
    bool ProcessActivity::LastHeard(const std::string &_pUuid,
      Clock::time_point &_when) const
    {
      const auto known = this->byUuid.find(_pUuid);
      if (known == this->byUuid.end())
        return false;
      _when = known->second.last;
      return true;
    }

    //////////////////////////////////////////////////
    bool ProcessActivity::Erase(const std::string &_pUuid)
    {
      const auto known = this->byUuid.find(_pUuid);
      if (known == this->byUuid.end())
        return false;
      this->Unlink(*known);
      this->byUuid.erase(known);
      return true;
    }

    //////////////////////////////////////////////////
    std::vector<std::string> ProcessActivity::Silent(
      const std::function<bool(Clock::time_point)> &_silent) const
    {
      std::vector<std::string> found;
      for (const Node *n = this->oldest; n != nullptr; n = n->second.newer)
      {
        if (!_silent(n->second.last))
          break;
        found.push_back(n->first);
      }
      return found;
    }

    //////////////////////////////////////////////////
    void ProcessActivity::ForEach(const std::function<void(
      const std::string &, Clock::time_point)> &_f) const
    {
      for (const auto &entry : this->byUuid)
        _f(entry.first, entry.second.last);
    }

    //////////////////////////////////////////////////
    SilentPeers::SilentPeers(const size_t _most)
      : most(_most)
    {
    }

    //////////////////////////////////////////////////
    void SilentPeers::GiveUp(const std::string &_pUuid,
      const Clock::time_point _when, std::vector<std::string> *_forgotten)
    {
      auto known = this->byUuid.find(_pUuid);
      if (known != this->byUuid.end())
      {
        known->second->since = _when;
        this->order.splice(this->order.end(), this->order, known->second);
        return;
      }
      this->order.push_back({_pUuid, _when});
      this->byUuid.emplace(_pUuid, std::prev(this->order.end()));
      while (this->byUuid.size() > this->most)
      {
        if (_forgotten)
          _forgotten->push_back(this->order.front().pUuid);
        this->byUuid.erase(this->order.front().pUuid);
        this->order.pop_front();
      }
    }

    //////////////////////////////////////////////////
    bool SilentPeers::HeardFrom(const std::string &_pUuid)
    {
      // Every datagram asks: with nobody silent, no hashing.
      if (this->byUuid.empty())
        return false;
      auto known = this->byUuid.find(_pUuid);
      if (known == this->byUuid.end())
        return false;
      this->order.erase(known->second);
      this->byUuid.erase(known);
      return true;
    }

    //////////////////////////////////////////////////
    bool SilentPeers::Contains(const std::string &_pUuid) const
    {
      return this->byUuid.count(_pUuid) > 0;
    }

    //////////////////////////////////////////////////
    std::vector<std::string> SilentPeers::TakeExpired(
      const Clock::time_point _now, const Clock::duration _keep)
    {
      std::vector<std::string> expired;
      // Oldest first: the first one kept ends the search.
      while (!this->order.empty() && _now - this->order.front().since >= _keep)
      {
        expired.push_back(std::move(this->order.front().pUuid));
        this->byUuid.erase(expired.back());
        this->order.pop_front();
      }
      return expired;
    }

    //////////////////////////////////////////////////
    bool StopDetector::Stopped(const Clock::time_point _now,
      const int _timeoutMs) const
    {
      const Clock::time_point never;
      const auto limit = std::chrono::milliseconds(_timeoutMs) +
        std::chrono::milliseconds(StoppedLimitMs);
      return this->lastCycleEnd != never && _now - this->lastCycleEnd > limit;
    }

    //////////////////////////////////////////////////
    void UnheardSubscriptions::Add(const std::string &_topic,
      const std::string &_pUuid, const std::string &_nUuid,
      const Clock::time_point _now)
    {
      this->Remove(_topic, _pUuid, _nUuid);
      this->entries.push_back({_topic, _pUuid, _nUuid, _now});
      if (this->entries.size() > MaxUnheardSubscriptions)
        this->entries.pop_front();
    }

    //////////////////////////////////////////////////
    void UnheardSubscriptions::Remove(const std::string &_topic,
      const std::string &_pUuid, const std::string &_nUuid)
    {
      this->entries.remove_if([&](const Entry &_e)
        {
          return _e.topic == _topic && _e.pUuid == _pUuid &&
            _e.nUuid == _nUuid;
        });
    }

    //////////////////////////////////////////////////
    void UnheardSubscriptions::Sort(const Clock::time_point _now,
      const std::function<bool(const std::string &)> &_heard,
      std::vector<Entry> &_heardNow)
    {
      for (auto it = this->entries.begin(); it != this->entries.end();)
      {
        if (_heard(it->pUuid))
        {
          _heardNow.push_back(std::move(*it));
          it = this->entries.erase(it);
        }
        else if (_now - it->since >= UnheardKeep)
        {
          it = this->entries.erase(it);
        }
        else
        {
          ++it;
        }
      }
    }

    //////////////////////////////////////////////////
    bool UnheardSubscriptions::Has(const std::string &_topic) const
    {
      for (const auto &e : this->entries)
      {
        if (e.topic == _topic)
          return true;
      }
      return false;
    }

    //////////////////////////////////////////////////
    size_t UnheardSubscriptions::ProcessesOf(const std::string &_topic) const
    {
      std::set<std::string> processes;
      for (const auto &e : this->entries)
      {
        if (e.topic == _topic)
          processes.insert(e.pUuid);
      }
      return processes.size();
    }
  }
}
