// The seam for test fixtures: shared nodes and nodes built outside the
// process singleton. Programs use NodeShared::Instance() and Node's public
// constructors; this header is not installed.
#ifndef OSTRAND_TRANSPORT_NODESHAREDFACTORY_HH_
#define OSTRAND_TRANSPORT_NODESHAREDFACTORY_HH_

#include <memory>

#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"

namespace ostrand
{
  namespace transport
  {
    class NodeSharedFactory
    {
      /// \brief A new shared node of its own: process UUID, discovery,
      /// sockets and reception thread, as Instance() would make, its
      /// reception loop polling with _pollTimeout ms. Check Usable().
      /// Destroy it after every Node made on it.
      public: static std::unique_ptr<NodeShared> MakeShared(
        const int _pollTimeout = NodeShared::DefaultPollTimeoutMs)
      {
        return std::unique_ptr<NodeShared>(new NodeShared(_pollTimeout));
      }

      /// \brief A node on _shared instead of the process's instance, in the
      /// partition of OST_PARTITION and the empty namespace (as Node()).
      /// _shared must outlive it.
      public: static std::unique_ptr<Node> MakeNode(NodeShared &_shared)
      {
        return std::unique_ptr<Node>(new Node(_shared));
      }
    };
  }
}
#endif
