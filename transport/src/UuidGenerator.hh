// The source of every identifier the transport makes: random version-4
// UUIDs from a ChaCha20 key stream whose key is taken from the operating
// system once per process (and again in a child after fork), so that making
// an identifier costs no system call and no process or user lookup.
#ifndef OSTRAND_TRANSPORT_UUIDGENERATOR_HH_
#define OSTRAND_TRANSPORT_UUIDGENERATOR_HH_

#include <array>
#include <cstdint>

namespace ostrand
{
  namespace transport
  {
    /// \brief Fill _value with a new random version-4 identifier (RFC 4122
    /// variant): 122 bits of the key stream, the version and variant bits
    /// set. Thread-safe and lock-free; the first call in a process (and the
    /// first in a child after fork) takes the key from the system's random
    /// source, later calls make no system call.
    /// \return 0, or 1 from the call that took the process's key when the
    /// system's random source could not be read (identifiers then come
    /// from a key mixed from the clock and an address: unique in practice,
    /// not unpredictable).
    long GenerateUuid(std::array<uint8_t, 16> &_value);
  }
}
#endif
