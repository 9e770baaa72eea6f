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
      ProcessAddresses &processes = this->data[_topic];
      std::vector<Address_t> &list = processes[_pUuid];
      // A repeated (addr, nUuid) keeps the first entry as it was.
      const bool duplicate = std::any_of(list.begin(), list.end(),
        [&](const Address_t &_a)
        {
          return _a.addr == _addr && _a.nUuid == _nUuid;
        });
      if (duplicate)
        return false;
      list.push_back(Address_t{_addr, _ctrl, _nUuid, _scope});
      return true;
    }

    //////////////////////////////////////////////////
    bool TopicStorage::ContainsTopic(const std::string &_topic) const
    {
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
      for (const auto &topic : this->data)
      {
        for (const auto &process : topic.second)
        {
          for (const Address_t &a : process.second)
          {
            if (a.addr == _addr)
              return true;
          }
        }
      }
      return false;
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
      _info = topic->second;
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
      list.erase(std::remove_if(list.begin(), list.end(),
        [&](const Address_t &_a) { return _a.nUuid == _nUuid; }), list.end());
      const bool removed = list.size() != before;

      // No empty entry may survive.
      if (list.empty())
        topic->second.erase(process);
      if (topic->second.empty())
        this->data.erase(topic);
      return removed;
    }

    //////////////////////////////////////////////////
    bool TopicStorage::EraseProcess(const std::string &_pUuid)
    {
      bool found = false;
      for (auto topic = this->data.begin(); topic != this->data.end();)
      {
        if (topic->second.erase(_pUuid) > 0)
          found = true;
        if (topic->second.empty())
          topic = this->data.erase(topic);
        else
          ++topic;
      }
      return found;
    }

    //////////////////////////////////////////////////
    void TopicStorage::AddressesOfProcess(const std::string &_pUuid,
      std::map<std::string, std::vector<Address_t>> &_nodes) const
    {
      _nodes.clear();
      for (const auto &topic : this->data)
      {
        auto process = topic.second.find(_pUuid);
        if (process == topic.second.end())
          continue;
        std::vector<Address_t> &out = _nodes[topic.first];
        out.insert(out.end(), process->second.begin(), process->second.end());
      }
    }

    //////////////////////////////////////////////////
    void TopicStorage::Topics(std::vector<std::string> &_topics) const
    {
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
