// Per-process discovery over UDP multicast (224.0.0.7, port 11319).
#ifndef OSTRAND_TRANSPORT_DISCOVERY_HH_
#define OSTRAND_TRANSPORT_DISCOVERY_HH_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrand/transport/TransportTypes.hh"

#include "ostrand/transport/Export.hh"

namespace ostrand
{
  namespace transport
  {
    class DiscoveryPrivate;

    /// \brief UDP port of all discovery traffic.
    static const uint16_t DiscoveryPort = 11319;

    /// \brief The interfaces a discovery service made now would use, each
    /// as its name and address: OST_IP alone when it is set (the name is
    /// empty when no interface holds that address), otherwise every
    /// interface that is up and carries multicast, the loopback only when
    /// there is no other. Never empty. Asks the system; takes no lock.
    OST_TRANSPORT_API std::vector<std::pair<std::string, std::string>>
      DiscoveryInterfacesNow();

    /// \brief Datagrams discovery heard and dropped unread, by reason,
    /// since it started.
    struct DiscoveryRefusals_t
    {
      /// Sealed datagrams heard by a process without a key: a process in
      /// secure mode is near.
      uint64_t sealedUnread = 0;
      /// In secure mode, datagrams that were not sealed: a process without
      /// the key is near.
      uint64_t plain = 0;
      /// In secure mode, sealed datagrams that did not open: sealed with
      /// another key, or changed on the way.
      uint64_t unopened = 0;
      /// In secure mode, sealed datagrams heard before: replayed.
      uint64_t replayed = 0;
      /// In secure mode, sealed datagrams whose sender's clock is too far
      /// from this one's: replayed long after, or clocks that disagree.
      uint64_t outOfTime = 0;
    };

    /// \brief Lets processes find each other's topics and services. One
    /// instance per process. The constructor opens the multicast socket and
    /// starts the reception, heartbeat and silence-check threads; when a
    /// socket step fails it writes one line to stderr and the instance stays
    /// Inert (usable, sends fail, nothing is received). Callbacks are never
    /// called while the internal lock is held.
    class OST_TRANSPORT_API Discovery
    {
      /// \param[in] _pUuid This process's UUID text.
      /// \param[in] _verbose Diagnostics on standard output.
      public: Discovery(const std::string &_pUuid, bool _verbose = false);

      /// \brief Leave(), then closes the socket. Must not run while another
      /// thread is inside a public operation.
      public: virtual ~Discovery();

      /// \brief Sends one "BYE", pauses 100 ms and stops the threads; the
      /// first call only. Afterwards the tables still answer lookups and
      /// Advertise, Unadvertise and Discover change them, but nothing is
      /// sent or received any more. Thread-safe, but not from a callback.
      public: void Leave();

      public: Discovery(const Discovery &) = delete;
      public: Discovery &operator=(const Discovery &) = delete;

      /// \brief The host address chosen at construction: OST_IP, or the
      /// address of the first interface discovery uses. The process's own
      /// endpoints are written with it; each announcement carries, in its
      /// place, the address of the interface it goes out on.
      public: std::string HostAddress() const;

      /// \brief True when OST_IP was unset at construction: discovery then
      /// runs on every interface that carries multicast (checked again at
      /// each heartbeat), and the process's endpoints must accept
      /// connections on every address.
      public: bool EveryInterface() const;

      /// \brief The interfaces discovery uses now, in order: name (empty
      /// when OST_IP names an address no interface holds) and address.
      /// Takes the internal lock.
      public: std::vector<std::pair<std::string, std::string>>
        Interfaces() const;

      /// \brief This host's address on the network through which process
      /// _pUuid is heard (its peers reach this process there); HostAddress()
      /// when it is not known. Takes the internal lock.
      public: std::string AddressSeenBy(const std::string &_pUuid) const;

      /// \brief Interval getters and setters, in milliseconds. A new value
      /// takes effect at the next pause or check. Take the internal lock.
      public: unsigned int ActivityInterval() const;
      public: unsigned int HeartbeatInterval() const;
      public: unsigned int RetransInterval() const;
      public: unsigned int SilenceInterval() const;
      public: void SetActivityInterval(const unsigned int _ms);
      public: void SetHeartbeatInterval(const unsigned int _ms);
      public: void SetRetransInterval(const unsigned int _ms);
      public: void SetSilenceInterval(const unsigned int _ms);

      /// \brief Record an own endpoint and, unless its scope is Process,
      /// multicast its announcement. _kind TopicKind is a topic, anything
      /// else (ServiceKind) a service.
      public: void Advertise(const int &_kind, const std::string &_topic,
        const std::string &_addr, const std::string &_ctrl,
        const std::string &_nUuid, const Scope &_scope);

      /// \brief Forget an own node's endpoint and, unless its scope was
      /// Process, multicast the withdrawal. Nothing is sent for an unknown
      /// endpoint.
      public: void Unadvertise(const int &_kind, const std::string &_topic,
        const std::string &_nUuid);

      /// \brief Multicast an ask for a topic (_isSrv false) or service, then
      /// call the family's connection callback, on this thread and after the
      /// lock is released, for every endpoint already known (own included).
      public: void Discover(const std::string &_topic, bool _isSrv);

      /// \brief Copy of the topic's (service's) processes and addresses;
      /// false with _addresses untouched if none is known.
      public: bool TopicAddresses(const std::string &_topic,
        ProcessAddresses &_addresses) const;
      public: bool ServiceAddresses(const std::string &_service,
        ProcessAddresses &_addresses) const;

      /// \brief Append every known topic (service) name, byte-wise order.
      /// \brief Whether process _pUuid has been heard from (any datagram)
      /// and not dropped since, by "BYE" or silence. This process counts.
      public: bool Knows(const std::string &_pUuid) const;

      public: void TopicList(std::vector<std::string> &_topics) const;
      public: void ServiceList(std::vector<std::string> &_services) const;

      /// \brief Replace one of the four callbacks.
      public: void SetConnectionCallback(const DiscoveryCallback &_cb);
      public: void SetDisconnectionCallback(const DiscoveryCallback &_cb);
      public: void SetSrvConnectionCallback(const DiscoveryCallback &_cb);
      public: void SetSrvDisconnectionCallback(const DiscoveryCallback &_cb);

      /// \brief Called with a process UUID and true when that process is
      /// dropped as silent (just before the disconnection callback for it),
      /// and with the UUID and false when a process so dropped is heard from
      /// again (before any other callback its datagram causes). A process
      /// that said "BYE" causes neither. Called without the internal lock.
      public: using SilenceCallback =
        std::function<void(const std::string &_pUuid, bool _silent)>;
      public: void SetSilenceCallback(const SilenceCallback &_cb);

      /// \brief Write the settings, tables and activity to standard output.
      public: void PrintState() const;

      /// \brief True when the datagrams are sealed (secure mode).
      public: bool Secure() const;

      /// \brief What was heard and dropped unread so far. Thread-safe.
      public: DiscoveryRefusals_t Refusals() const;

      private: std::unique_ptr<DiscoveryPrivate> dataPtr;
    };
  }
}
#endif
