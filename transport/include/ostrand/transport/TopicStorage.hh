// Where topics and services can be reached: name -> process -> addresses.
#ifndef OSTRAND_TRANSPORT_TOPICSTORAGE_HH_
#define OSTRAND_TRANSPORT_TOPICSTORAGE_HH_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ostrand/transport/TransportTypes.hh"

#include "ostrand/transport/Export.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief Table of endpoints by fully qualified name, then process UUID,
    /// then a list of addresses in insertion order. No lock of its own: the
    /// owner locks around every call. No empty topic or process entry ever
    /// survives an operation. Results are copies, never references.
    ///
    /// Two indexes beside the table keep the per-process and per-address
    /// operations in proportion to what they touch: the topics under which
    /// each process has addresses, and how many entries carry each data
    /// address. Erasing or listing a process therefore costs work in
    /// proportion to that process's own entries, not to the whole table.
    class OST_TRANSPORT_API TopicStorage
    {
      public: TopicStorage() = default;
      public: virtual ~TopicStorage() = default;

      /// \brief Add one address. Returns false (and changes nothing) when
      /// the (topic, process) list already holds an entry with the same
      /// addr and nUuid.
      public: bool Insert(const std::string &_topic, const std::string &_addr,
        const std::string &_ctrl, const std::string &_pUuid,
        const std::string &_nUuid, const Scope &_scope = Scope::All);

      /// \brief True if the topic is present.
      public: bool ContainsTopic(const std::string &_topic) const;

      /// \brief True if the topic holds addresses of that process.
      public: bool ContainsProcess(const std::string &_topic,
        const std::string &_pUuid) const;

      /// \brief True if any entry of any topic has exactly this addr. One
      /// index lookup.
      public: bool ContainsAddress(const std::string &_addr) const;

      /// \brief Copy out the first address of node _nUuid under (topic,
      /// process). _addr is untouched when the result is false.
      public: bool FindAddress(const std::string &_topic,
        const std::string &_pUuid, const std::string &_nUuid,
        Address_t &_addr) const;

      /// \brief Replace _info with a copy of the topic's processes; false
      /// with _info untouched if the topic is absent.
      public: bool AddressesOfTopic(const std::string &_topic,
        ProcessAddresses &_info) const;

      /// \brief Replace _list with a copy of the addresses of one process
      /// under the topic; false with _list untouched if there are none.
      public: bool AddressesOfTopicProcess(const std::string &_topic,
        const std::string &_pUuid, std::vector<Address_t> &_list) const;

      /// \brief Remove every address of node _nUuid under (topic, process).
      /// True if at least one was removed.
      public: bool EraseNode(const std::string &_topic,
        const std::string &_pUuid, const std::string &_nUuid);

      /// \brief Remove a process under every topic. True if any topic held
      /// it. Work in proportion to the process's own entries.
      public: bool EraseProcess(const std::string &_pUuid);

      /// \brief Replace _nodes with the process's addresses per topic. Work
      /// in proportion to the process's own entries.
      public: void AddressesOfProcess(const std::string &_pUuid,
        std::map<std::string, std::vector<Address_t>> &_nodes) const;

      /// \brief Append every topic name, in byte-wise order.
      public: void Topics(std::vector<std::string> &_topics) const;

      /// \brief Write the table to standard output.
      public: void Print() const;

      /// \brief Forget one address of the address index.
      private: void DropAddress(const std::string &_addr);

      /// \brief Forget (topic, process) in the process index once the
      /// table holds no address of that process under the topic.
      private: void DropTopicOfProcess(const std::string &_pUuid,
        const std::string &_topic);

      /// topic -> process UUID -> addresses.
      private: std::map<std::string, ProcessAddresses> data;

      /// process UUID -> the topics under which it has addresses; holds
      /// exactly the (topic, process) pairs of `data`.
      private: std::map<std::string, std::set<std::string>> topicsOfProcess;

      /// data address -> number of entries of `data` that carry it.
      private: std::map<std::string, size_t> addressCount;
    };
  }
}
#endif
