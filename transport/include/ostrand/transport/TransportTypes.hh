// Types shared by the whole transport: scopes, advertised addresses and the
// discovery callback.
#ifndef OSTRAND_TRANSPORT_TRANSPORTTYPES_HH_
#define OSTRAND_TRANSPORT_TRANSPORTTYPES_HH_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ostrand/transport/Export.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief How far an advertisement reaches. Travels as one byte; values
    /// other than 0, 1 and 2 may arrive from the network and are kept as they
    /// are (every printer shows them as "All").
    enum class Scope : uint8_t
    {
      /// Only inside the advertising process.
      Process = 0,
      /// Only to processes on the same host.
      Host = 1,
      /// To every process that hears the discovery traffic.
      All = 2
    };

    /// \brief Kinds of advertisement (the _kind of Discovery's Advertise
    /// and Unadvertise): a topic, a service.
    constexpr int TopicKind = 0;
    constexpr int ServiceKind = 1;

    /// \brief Printable name of a scope: "Process", "Host", or "All" for
    /// any other value.
    OST_TRANSPORT_API const char *ScopeName(Scope scope);

    /// \brief One advertised endpoint.
    struct Address_t
    {
      /// Data endpoint of a publisher or responder; empty for a subscriber.
      std::string addr;
      /// Control endpoint of a topic, or the ZeroMQ identity text of a
      /// responder's socket; may be empty.
      std::string ctrl;
      /// UUID text of the node that owns the endpoint.
      std::string nUuid;
      /// Scope of the advertisement.
      Scope scope = Scope::All;
    };

    /// \brief Addresses of one topic, by process UUID (byte-wise order), each
    /// list in insertion order.
    using ProcessAddresses = std::map<std::string, std::vector<Address_t>>;

    /// \brief Called by discovery when an endpoint appears or goes away:
    /// topic, data address, control address, process UUID, node UUID, scope.
    using DiscoveryCallback = std::function<void(const std::string &_topic,
      const std::string &_addr, const std::string &_ctrl,
      const std::string &_pUuid, const std::string &_nUuid,
      const Scope &_scope)>;
  }
}
#endif
