// The seam for test fixtures: shared nodes and nodes built outside the
// process singleton. Programs use NodeShared::Instance() and Node's public
// constructors; this header is not installed.
#ifndef OSTRAND_TRANSPORT_NODESHAREDFACTORY_HH_
#define OSTRAND_TRANSPORT_NODESHAREDFACTORY_HH_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NodeSharedPrivate.hh"
#include "ReplySockets.hh"
#include "ServiceCall.hh"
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

      /// \brief Connect the service socket of _shared to the requester
      /// endpoint _endpoint ahead of any request, as a request naming it
      /// would. Throws zmq::error_t.
      public: static void ConnectRequester(NodeShared &_shared,
        const std::string &_endpoint)
      {
        std::lock_guard<std::recursive_mutex> lock(_shared.mutex);
        std::vector<std::string> dropped;
        _shared.services->endpoints->Use(_endpoint,
          std::chrono::steady_clock::now(), dropped);
      }

      /// \brief The endpoints of the reply sockets _shared has made so far,
      /// in the order it keeps them.
      public: static std::vector<std::string> ReplyEndpoints(
        const NodeShared &_shared)
      {
        std::lock_guard<std::recursive_mutex> lock(_shared.mutex);
        if (!_shared.requester)
          return {};
        return _shared.requester->Sockets().Endpoints();
      }

      /// \brief The reply sockets of _shared (which must have started).
      /// Use them with _shared.mutex held.
      public: static ReplySockets &ReplySocketsOf(NodeShared &_shared)
      {
        return _shared.requester->Sockets();
      }
    };
  }
}
#endif
