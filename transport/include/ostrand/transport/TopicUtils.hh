// Name checks and fully qualified names ("@" partition "@" topic path), and
// the way back from a fully qualified name to its path.
#ifndef OSTRAND_TRANSPORT_TOPICUTILS_HH_
#define OSTRAND_TRANSPORT_TOPICUTILS_HH_

#include <cstddef>
#include <string>

#include "ostrand/transport/Export.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief False for "/" and for names holding "~", " ", "//" or "@".
    /// The empty string is valid.
    OST_TRANSPORT_API bool NameIsValid(const std::string &_name);

    /// \brief NameIsValid and not empty.
    OST_TRANSPORT_API bool TopicIsValid(const std::string &_topic);

    /// \brief Longest fully qualified name, in bytes. Every discovery
    /// datagram that names a topic or service carries it, and a UDP
    /// datagram holds at most 65507 bytes; this leaves room for the rest of
    /// an advertisement (header, endpoints, UUIDs, type name).
    constexpr std::size_t MaxFullyQualifiedNameLength = 60000;

    /// \brief Build "@" + partition + "@" + topic path into _name. Returns
    /// false, with _name untouched, if any input is invalid or the result
    /// is longer than MaxFullyQualifiedNameLength.
    OST_TRANSPORT_API bool FullyQualifiedName(const std::string &_partition,
      const std::string &_ns, const std::string &_topic, std::string &_name);

    /// \brief The part of a fully qualified name after its last "@" (the
    /// whole text when it holds no "@").
    std::string StripPartition(const std::string &_name);
  }
}
#endif
