#include "DatagramSeal.hh"

#include <cstring>
#include <limits>

#include "SecureCrypto.hh"
#include "ostrand/transport/Packet.hh"

namespace ostrand
{
  namespace transport
  {
    namespace
    {
      constexpr size_t VersionBytes = 2;
      constexpr size_t MarkerBytes = 8;
      constexpr size_t NonceBytes = crypto::NonceBytes;
      constexpr size_t TagBytes = crypto::TagBytes;
      /// Sequence number and time stamp before the packet.
      constexpr size_t StampBytes = 16;
      /// Version, marker and nonce: sent in the clear, authenticated.
      constexpr size_t ClearBytes = VersionBytes + MarkerBytes + NonceBytes;

      static_assert(SealOverhead == ClearBytes + TagBytes + StampBytes,
        "the layout above");
      static_assert(DerivedKeyBytes == crypto::KeyBytes, "the discovery key");

      /// Sequence numbers of this process's sealed datagrams, for every
      /// discovery service in it, so none is used twice.
      std::atomic<uint64_t> nextSequence{1};

      void PutU64(uint8_t *_p, uint64_t _v)
      {
        for (size_t i = 0; i < 8; ++i)
          _p[i] = static_cast<uint8_t>(_v >> (8 * i));
      }

      uint64_t GetU64(const uint8_t *_p)
      {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i)
          v |= static_cast<uint64_t>(_p[i]) << (8 * i);
        return v;
      }

      /// True if the first bytes of _data are those of a sealed datagram.
      bool LooksSealed(const uint8_t *_data, size_t _count)
      {
        if (_count < SealOverhead)
          return false;
        if ((_data[0] | (_data[1] << 8)) != SealedProtocolVersion)
          return false;
        for (size_t i = VersionBytes; i < VersionBytes + MarkerBytes; ++i)
        {
          if (_data[i] != 0xff)
            return false;
        }
        return true;
      }

      int64_t MicrosSinceEpoch(std::chrono::system_clock::time_point _t)
      {
        return std::chrono::duration_cast<std::chrono::microseconds>(
          _t.time_since_epoch()).count();
      }
    }

    //////////////////////////////////////////////////
    DatagramSeal::DatagramSeal(const SecureKeys *_keys)
      : keys(_keys)
    {
    }

    //////////////////////////////////////////////////
    bool DatagramSeal::Seal(std::vector<char> &_datagram) const
    {
      if (!this->keys)
        return true;
      const size_t plainSize = StampBytes + _datagram.size();
      std::vector<char> sealed(ClearBytes + plainSize + TagBytes);
      uint8_t *out = reinterpret_cast<uint8_t *>(sealed.data());
      out[0] = static_cast<uint8_t>(SealedProtocolVersion & 0xff);
      out[1] = static_cast<uint8_t>(SealedProtocolVersion >> 8);
      std::memset(out + VersionBytes, 0xff, MarkerBytes);
      crypto::RandomBytes(out + VersionBytes + MarkerBytes, NonceBytes);

      // The plain text is laid out where its cipher text goes: libsodium
      // encrypts in place.
      uint8_t *plain = out + ClearBytes;
      PutU64(plain, nextSequence.fetch_add(1));
      PutU64(plain + 8, static_cast<uint64_t>(
        MicrosSinceEpoch(std::chrono::system_clock::now())));
      std::memcpy(plain + StampBytes, _datagram.data(), _datagram.size());

      if (!crypto::Seal(plain, plainSize, out, ClearBytes,
            out + VersionBytes + MarkerBytes, this->keys->discovery.data()))
        return false;
      _datagram.swap(sealed);
      return true;
    }

    //////////////////////////////////////////////////
    bool DatagramSeal::Open(const char *_data, const size_t _count,
      const char *&_packet, size_t &_packetSize,
      const std::chrono::system_clock::time_point _now)
    {
      const uint8_t *in = reinterpret_cast<const uint8_t *>(_data);
      const bool sealed = LooksSealed(in, _count);
      if (!this->keys)
      {
        if (sealed)
        {
          this->sealedUnread.fetch_add(1, std::memory_order_relaxed);
          return false;
        }
        _packet = _data;
        _packetSize = _count;
        return true;
      }
      if (!sealed)
      {
        this->plainRefused.fetch_add(1, std::memory_order_relaxed);
        return false;
      }

      const size_t cipherSize = _count - ClearBytes;
      this->opened.resize(cipherSize - TagBytes);
      uint8_t *plain = reinterpret_cast<uint8_t *>(this->opened.data());
      if (!crypto::Open(plain, in + ClearBytes, cipherSize, in, ClearBytes,
            in + VersionBytes + MarkerBytes, this->keys->discovery.data()))
      {
        // Another key, or bytes changed on the way: nothing inside can be
        // trusted, not even who sent it.
        this->unopened.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      const uint64_t seq = GetU64(plain);
      const int64_t stamp = static_cast<int64_t>(GetU64(plain + 8));
      const int64_t window = std::chrono::duration_cast<
        std::chrono::microseconds>(SealTimeWindow).count();
      const int64_t now = MicrosSinceEpoch(_now);
      if (stamp < now - window || stamp > now + window)
      {
        this->outOfTime.fetch_add(1, std::memory_order_relaxed);
        return false;
      }

      const char *packet = this->opened.data() + StampBytes;
      const size_t packetSize = this->opened.size() - StampBytes;
      Header header;
      if (header.Unpack(packet, packetSize) == 0)
      {
        // Sealed by a key holder yet malformed: the handling would drop it
        // too; there is no sender to keep replay state for.
        _packet = packet;
        _packetSize = packetSize;
        return true;
      }
      if (!this->Fresh(header.PUuid(), seq, _now))
      {
        this->replayed.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      _packet = packet;
      _packetSize = packetSize;
      return true;
    }

    //////////////////////////////////////////////////
    bool DatagramSeal::Fresh(const std::string &_sender, const uint64_t _seq,
      const std::chrono::system_clock::time_point _now)
    {
      auto it = this->senders.find(_sender);
      if (it == this->senders.end())
      {
        if (this->senders.size() >= SealMaxSenders)
        {
          // Senders silent for the whole window can go: whatever of theirs
          // is replayed now is refused by its time stamp.
          auto oldest = this->senders.end();
          for (auto s = this->senders.begin(); s != this->senders.end();)
          {
            if (_now - s->second.lastHeard > SealTimeWindow)
            {
              s = this->senders.erase(s);
              continue;
            }
            if (oldest == this->senders.end() ||
                s->second.lastHeard < oldest->second.lastHeard)
            {
              oldest = s;
            }
            ++s;
          }
          if (this->senders.size() >= SealMaxSenders)
            this->senders.erase(oldest);
        }
        // Whatever the sender sealed before its first datagram heard here
        // counts as seen: an older one arriving now is a replay of what
        // was recorded before this process listened, far likelier than a
        // datagram overtaken on the way.
        Sender s;
        s.highest = _seq;
        s.seen = ~uint64_t{0};
        s.lastHeard = _now;
        this->senders.emplace(_sender, s);
        return true;
      }

      Sender &s = it->second;
      if (_seq > s.highest)
      {
        const uint64_t shift = _seq - s.highest;
        s.seen = shift >= SealReorderWindow ? 1 : (s.seen << shift) | 1;
        s.highest = _seq;
      }
      else
      {
        const uint64_t back = s.highest - _seq;
        if (back >= SealReorderWindow)
          return false;
        const uint64_t bit = uint64_t{1} << back;
        if (s.seen & bit)
          return false;
        s.seen |= bit;
      }
      s.lastHeard = _now;
      return true;
    }

    //////////////////////////////////////////////////
    DiscoveryRefusals_t DatagramSeal::Refusals() const
    {
      DiscoveryRefusals_t r;
      r.sealedUnread = this->sealedUnread.load(std::memory_order_relaxed);
      r.plain = this->plainRefused.load(std::memory_order_relaxed);
      r.unopened = this->unopened.load(std::memory_order_relaxed);
      r.replayed = this->replayed.load(std::memory_order_relaxed);
      r.outOfTime = this->outOfTime.load(std::memory_order_relaxed);
      return r;
    }
  }
}
