// Sealed discovery datagrams. In secure mode every datagram a process
// sends is encrypted and authenticated with the discovery key derived from
// the secret, and every datagram received is opened, checked for replay
// and only then handed to discovery's handling; what fails is counted and
// dropped before any table is touched. Without a key the datagrams pass
// unchanged, and sealed ones heard are counted, so that a process without
// the key can tell its user that secure processes are near.
//
// A sealed datagram (little-endian, like every discovery packet):
//
//   offset  size   content
//   0       2      version SealedProtocolVersion (2)
//   2       8      0xffffffffffffffff: where a version-1 header has the
//                  length of the sender's UUID; a reader of version 1 sees
//                  a length past the datagram and drops it unread
//   10      24     nonce, random per datagram
//   34      n+16   XChaCha20-Poly1305 of: sequence number (8), sender's
//                  wall-clock time in microseconds since 1970 (8), then
//                  the version-1 packet of n - 16 bytes; the 34 bytes
//                  before are authenticated with it
#ifndef OSTRAND_TRANSPORT_DATAGRAMSEAL_HH_
#define OSTRAND_TRANSPORT_DATAGRAMSEAL_HH_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SecureKeys.hh"
#include "ostrand/transport/Discovery.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief Header version of a sealed datagram.
    constexpr uint16_t SealedProtocolVersion = 2;

    /// \brief Bytes a seal adds to a packet.
    constexpr size_t SealOverhead = 2 + 8 + 24 + 16 + 8 + 8;

    /// \brief A sealed datagram is accepted only if its sender's clock and
    /// this one differ by at most this much: what was recorded longer ago
    /// cannot be replayed to a process that never heard its sender. Hosts
    /// in secure mode need clocks that agree this well (as Kerberos does,
    /// with five minutes).
    constexpr std::chrono::seconds SealTimeWindow{120};

    /// \brief Datagrams of one sender that may arrive out of order and
    /// still be accepted once each.
    constexpr uint64_t SealReorderWindow = 64;

    /// \brief Senders whose replay state is kept at most. Only datagrams
    /// that opened make an entry, so only key holders count; an entry goes
    /// once its sender is silent for SealTimeWindow (its datagrams are then
    /// refused as too old anyway), and above the bound the least recently
    /// heard goes first.
    constexpr size_t SealMaxSenders = 4096;

    /// \brief Seals and opens the datagrams of one discovery service.
    class DatagramSeal
    {
      /// \brief _keys null: plain mode (nothing is sealed, sealed datagrams
      /// are counted and dropped). Otherwise _keys must outlive this.
      public: explicit DatagramSeal(const SecureKeys *_keys);

      /// \brief True in secure mode.
      public: bool Secure() const { return this->keys != nullptr; }

      /// \brief Seal the packet in _datagram in place (plain mode: leave it
      /// as it is). Returns false if it could not be sealed (nothing must
      /// then be sent). Thread-safe.
      public: bool Seal(std::vector<char> &_datagram) const;

      /// \brief Take in one datagram of _count bytes at _data, received
      /// at _now on the wall clock. Returns true with _packet and
      /// _packetSize set to the version-1 packet to handle (inside _data
      /// in plain mode, inside this object's buffer in secure mode, valid
      /// until the next call); false when it is to be dropped, counted by
      /// reason. One caller at a time (the reception thread).
      public: bool Open(const char *_data, size_t _count,
        const char *&_packet, size_t &_packetSize,
        std::chrono::system_clock::time_point _now =
          std::chrono::system_clock::now());

      /// \brief What was dropped so far. Thread-safe.
      public: DiscoveryRefusals_t Refusals() const;

      /// \brief Senders whose replay state is kept now. Reception thread.
      public: size_t SendersKept() const { return this->senders.size(); }

      /// \brief One sender's recent sequence numbers.
      private: struct Sender
      {
        uint64_t highest = 0;
        /// Bit i: highest - i was accepted.
        uint64_t seen = 0;
        std::chrono::system_clock::time_point lastHeard;
      };

      /// \brief True if _seq of _sender is new; records it. Makes room
      /// for a new sender as SealMaxSenders requires.
      private: bool Fresh(const std::string &_sender, uint64_t _seq,
        std::chrono::system_clock::time_point _now);

      private: const SecureKeys *keys;

      /// Replay state per sender UUID; reception thread only.
      private: std::map<std::string, Sender> senders;

      /// Plain packets opened; reception thread only.
      private: std::vector<char> opened;

      /// Counts of Refusals(); written by the reception thread.
      private: std::atomic<uint64_t> sealedUnread{0};
      private: std::atomic<uint64_t> plainRefused{0};
      private: std::atomic<uint64_t> unopened{0};
      private: std::atomic<uint64_t> replayed{0};
      private: std::atomic<uint64_t> outOfTime{0};
    };
  }
}
#endif
