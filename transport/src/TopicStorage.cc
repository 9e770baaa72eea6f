/*
 * Keeps the addresses announced for each topic in a nested table, topic to process to list of
 * entries, and answers lookups from it. Two indexes are kept in step with the table: the topics in
 * which each process appears, so that a whole process can be found or removed without scanning
 * every topic, and a count of entries per address, so that an address can be tested directly.
 * Insertion updates all three, and both erasing paths must undo the same three updates. Nothing
 * here takes a lock.
 */
#include "ostrand/transport/TopicStorage.hh"

#include <algorithm>
#include <iostream>

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    bool TopicStorage::Insert(const std::string &_topic,
      const std::string &_addr, const std::string &_ctrl,
      const std::string &_pUuid, const std::string &_nUuid,
      const Scope &_scope)
    {
      // Both subscripts create missing levels. The early return for a duplicate still leaves no
      // empty level behind, because a duplicate can only be found in a list that already had an
      // entry.
      ProcessAddresses &processes = this->data[_topic];
      std::vector<Address_t> &list = processes[_pUuid];
      // A repeated (addr, nUuid) keeps the first entry as it was.
      const bool duplicate = std::any_of(list.begin(), list.end(),
        [&](const Address_t &_a)
        {
          // The control address and scope are not compared, so announcing the same address and
          // node again with a different scope returns false and changes nothing.
          return _a.addr == _addr && _a.nUuid == _nUuid;
        });
      if (duplicate)
        return false;
      list.push_back(Address_t{_addr, _ctrl, _nUuid, _scope});
      this->topicsOfProcess[_pUuid].insert(_topic);
      // Counts entries, not distinct users: two nodes sharing one address bring it to 2, and
      // erasing one of them leaves 1, so ContainsAddress still finds it.
      ++this->addressCount[_addr];
      return true;
    }

    //////////////////////////////////////////////////
    bool TopicStorage::ContainsTopic(const std::string &_topic) const
    {
      // Presence of the key is enough, because the erasing methods remove a topic as soon as its
      // last process goes.
      return this->data.find(_topic) != this->data.end();
    }

    //////////////////////////////////////////////////
    bool TopicStorage::ContainsProcess(const std::string &_topic,
      const std::string &_pUuid) const
    {
      auto topic = this->data.find(_topic);
      if (topic == this->data.end())
        return false;
      return topic->second.find(_pUuid) != topic->second.end();
    }

    //////////////////////////////////////////////////
    bool TopicStorage::ContainsAddress(const std::string &_addr) const
    {
      return this->addressCount.find(_addr) != this->addressCount.end();
    }

    //////////////////////////////////////////////////
    bool TopicStorage::FindAddress(const std::string &_topic,
      const std::string &_pUuid, const std::string &_nUuid,
      Address_t &_addr) const
    {
      auto topic = this->data.find(_topic);
      if (topic == this->data.end())
        return false;
      auto process = topic->second.find(_pUuid);
      if (process == topic->second.end())
        return false;
      for (const Address_t &a : process->second)
      {
        if (a.nUuid == _nUuid)
        {
          // The first match in insertion order wins when a node has several addresses under the
          // topic. On every false return _addr keeps what the caller had in it.
          _addr = a;
          return true;
        }
      }
      return false;
    }

    //////////////////////////////////////////////////
    bool TopicStorage::AddressesOfTopic(const std::string &_topic,
      ProcessAddresses &_info) const
    {
      auto topic = this->data.find(_topic);
      if (topic == this->data.end())
        return false;
      // Replaces whatever _info held with a copy of the topic's whole table, so later changes to
      // the storage don't show in it.
      _info = topic->second;
      return true;
    }

    //////////////////////////////////////////////////
    bool TopicStorage::AddressesOfTopicProcess(const std::string &_topic,
      const std::string &_pUuid, std::vector<Address_t> &_list) const
    {
      auto topic = this->data.find(_topic);
      if (topic == this->data.end())
        return false;
      auto process = topic->second.find(_pUuid);
      if (process == topic->second.end())
        return false;
      _list = process->second;
      return true;
    }

    //////////////////////////////////////////////////
    bool TopicStorage::EraseNode(const std::string &_topic,
      const std::string &_pUuid, const std::string &_nUuid)
    {
      auto topic = this->data.find(_topic);
      if (topic == this->data.end())
        return false;
      auto process = topic->second.find(_pUuid);
      if (process == topic->second.end())
        return false;

      std::vector<Address_t> &list = process->second;
      const size_t before = list.size();
      // A partition rather than std::remove_if, because the entries to be erased must still be
      // intact when their addresses are read below. For nodes A, B, A and a request to erase A,
      // the list becomes B, A, A with keep at index 1, and two addresses are dropped. Being
      // stable, it preserves the order on which FindAddress depends.
      auto keep = std::stable_partition(list.begin(), list.end(),
        [&](const Address_t &_a) { return _a.nUuid != _nUuid; });
      for (auto it = keep; it != list.end(); ++it)
        this->DropAddress(it->addr);
      list.erase(keep, list.end());
      // Must be worked out before the process entry is erased below, since list refers into that
      // entry and dies with it.
      const bool removed = list.size() != before;

      // No empty entry may survive, in the table or in its indexes.
      if (list.empty())
      {
        topic->second.erase(process);
        this->DropTopicOfProcess(_pUuid, _topic);
      }
      // Tested after the process level, because erasing the last process is what can leave the
      // topic empty.
      if (topic->second.empty())
        this->data.erase(topic);
      return removed;
    }

    //////////////////////////////////////////////////
    bool TopicStorage::EraseProcess(const std::string &_pUuid)
    {
      auto own = this->topicsOfProcess.find(_pUuid);
      if (own == this->topicsOfProcess.end())
        return false;
      // The loop walks the process's own topic set, so it must not call DropTopicOfProcess, which
      // would erase from that set during the iteration. The set goes as a whole after the loop.
      for (const std::string &name : own->second)
      {
        auto topic = this->data.find(name);
        if (topic == this->data.end())
          continue;
        auto process = topic->second.find(_pUuid);
        if (process != topic->second.end())
        {
          // The counts are lowered while the entries still exist; once the process is erased, its
          // addresses can't be read any more.
          for (const Address_t &a : process->second)
            this->DropAddress(a.addr);
          topic->second.erase(process);
        }
        if (topic->second.empty())
          this->data.erase(topic);
      }
      this->topicsOfProcess.erase(own);
      return true;
    }

    //////////////////////////////////////////////////
    void TopicStorage::AddressesOfProcess(const std::string &_pUuid,
      std::map<std::string, std::vector<Address_t>> &_nodes) const
    {
      // Cleared before the lookup, so an unknown process gives an empty map, unlike the lookups
      // above, which leave their output untouched on failure.
      _nodes.clear();
      auto own = this->topicsOfProcess.find(_pUuid);
      if (own == this->topicsOfProcess.end())
        return;
      for (const std::string &name : own->second)
      {
        auto topic = this->data.find(name);
        if (topic == this->data.end())
          continue;
        auto process = topic->second.find(_pUuid);
        if (process == topic->second.end())
          continue;
        _nodes[name] = process->second;
      }
    }

    //////////////////////////////////////////////////
    void TopicStorage::DropAddress(const std::string &_addr)
    {
      auto count = this->addressCount.find(_addr);
      if (count == this->addressCount.end())
        return;
      // An entry is removed when its count reaches zero, since ContainsAddress tests only whether
      // the key exists.
      if (--count->second == 0)
        this->addressCount.erase(count);
    }

    //////////////////////////////////////////////////
    void TopicStorage::DropTopicOfProcess(const std::string &_pUuid,
      const std::string &_topic)
    {
      auto own = this->topicsOfProcess.find(_pUuid);
      if (own == this->topicsOfProcess.end())
        return;
      own->second.erase(_topic);
      if (own->second.empty())
        this->topicsOfProcess.erase(own);
    }

    //////////////////////////////////////////////////
    void TopicStorage::Topics(std::vector<std::string> &_topics) const
    {
      // Appends without clearing, so names already in _topics stay in front.
      for (const auto &topic : this->data)
        _topics.push_back(topic.first);
    }

    //////////////////////////////////////////////////
    void TopicStorage::Print() const
    {
      std::cout << "---" << std::endl;
      for (const auto &topic : this->data)
      {
        std::cout << "[" << topic.first << "]" << std::endl;
        for (const auto &process : topic.second)
        {
          std::cout << "\tProc. UUID: " << process.first << std::endl;
          for (const Address_t &a : process.second)
          {
            std::cout << "\t\t* Addr:" << a.addr << std::endl
                      << "\t\t  Ctrl:" << a.ctrl << std::endl
                      << "\t\t  Node UUID:" << a.nUuid << std::endl
                      << "\t\t  Scope: " << ScopeName(a.scope) << std::endl;
          }
        }
      }
    }
  }
}
