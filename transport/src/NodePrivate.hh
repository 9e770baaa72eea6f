// Private data of Node: its own bookkeeping of names and its identity.
#ifndef OSTRAND_TRANSPORT_NODEPRIVATE_HH_
#define OSTRAND_TRANSPORT_NODEPRIVATE_HH_

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "ostrand/transport/NodeShared.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief Everything a Node holds. The sets are touched only with
    /// NodeShared::mutex held.
    class NodePrivate
    {
      /// \brief On _shared: the process's NodeShared::Instance(), or one
      /// of NodeSharedFactory's for a test fixture.
      public: explicit NodePrivate(NodeShared &_shared) : shared(&_shared) {}
      public: virtual ~NodePrivate() = default;

      /// Fully qualified names this node subscribes to.
      public: std::unordered_set<std::string> subscribedTopics;
      /// Fully qualified names this node advertises.
      public: std::unordered_set<std::string> advertisedTopics;
      /// The fully qualified names of advertised topics by the name Publish
      /// was given (several spellings may name one topic), so that a publish
      /// does not build and check the name again; filled by the first
      /// publish under each name, emptied of a topic by its Unadvertise.
      /// Shared, so that a local callback that withdraws the topic while a
      /// publish runs leaves the name of that publish alive.
      public: std::unordered_map<std::string,
        std::shared_ptr<const std::string>> publishNames;
      /// Most names publishNames keeps; a publish under a further name
      /// builds it each time.
      public: static constexpr size_t MaxPublishNames = 64;
      /// Fully qualified names of the services this node offers.
      public: std::unordered_set<std::string> advertisedServices;
      public: std::string nUuid;
      /// The process-wide shared node; not owned.
      public: NodeShared *shared;
      public: std::string partition;
      public: std::string ns;
    };
  }
}
#endif
