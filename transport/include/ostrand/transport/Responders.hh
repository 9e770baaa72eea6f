// Which responder of a service a call uses, how a responder is named on
// the console, and the one-time warning when several processes offer the
// same service.
#ifndef OSTRAND_TRANSPORT_RESPONDERS_HH_
#define OSTRAND_TRANSPORT_RESPONDERS_HH_

#include <cstddef>
#include <ostream>
#include <set>
#include <string>

#include "ostrand/transport/TransportTypes.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief The responder a call of the service goes to: the first
    /// address, in process order, with a tcp:// endpoint. Null if there is
    /// none; otherwise *_pUuid (when given) is its process.
    const Address_t *ChosenResponder(const ProcessAddresses &_addresses,
      std::string *_pUuid = nullptr);

    /// \brief "process <uuid> on host <host> at <endpoint>"; the host is the
    /// endpoint's address part.
    std::string ResponderText(const std::string &_pUuid,
      const std::string &_endpoint);

    /// \brief Warns once per service and per further process when a
    /// service is offered by more than one process. Not thread-safe: the
    /// caller serialises (NodeShared::mutex).
    class DuplicateResponders
    {
      /// \brief For the fully qualified service _fqn and its responders:
      /// write one line to _out for each process other than the chosen one
      /// not warned about yet, naming both and which one is used, for the
      /// first MostWarned such pairs of this object.
      public: void Check(const std::string &_fqn,
        const ProcessAddresses &_addresses, std::ostream &_out);

      /// Most (service, process) pairs warned about; beyond, one line says
      /// that no more are reported. Anyone can advertise a service.
      public: static constexpr size_t MostWarned = 256;

      /// \brief (service, process) pairs warned about.
      private: std::set<std::string> warned;

      /// \brief Whether the line about the bound has been written.
      private: bool full = false;
    };
  }
}
#endif
