// Internals of the device client, shared with its tests.
#ifndef ZV_CLIENT_PRIVATE_HH_
#define ZV_CLIENT_PRIVATE_HH_

#include <string>

namespace ostrand
{
  namespace transport
  {
    class Node;
  }
}

/// \brief Whether _target indexes the target table. Writes
/// "Unsupported target [n]." to stderr when it does not. Never blocks.
bool zv_targetvalid(int _target);

/// \brief The process-wide node, created (which starts the transport) on
/// the first call and never destroyed. Safe to call from several threads.
ostrand::transport::Node &zv_getnode();

/// \brief Whether zv_getnode has created the node yet. For tests.
bool zv_nodecreated();

/// \brief The service name "/zarvo/<target name><_suffix>" of a valid
/// target.
std::string zv_servicename(int _target, const char *_suffix);

#endif
