// A build without libsodium: no secure mode. A key named is refused (see
// SecureMode.cc); nothing here is ever asked to seal or open.
#include "SecureCrypto.hh"

#include <cstring>

namespace ostrand
{
  namespace transport
  {
    namespace crypto
    {
      bool Available() { return false; }

      bool DeriveSubkey(uint8_t *, uint64_t, const char *, const uint8_t *)
      {
        return false;
      }

      bool SeedKeyPair(uint8_t *, uint8_t *, const uint8_t *)
      {
        return false;
      }

      void RandomBytes(uint8_t *_out, const size_t _size)
      {
        std::memset(_out, 0, _size);
      }

      bool Seal(uint8_t *, size_t, const uint8_t *, size_t, const uint8_t *,
        const uint8_t *)
      {
        return false;
      }

      bool Open(uint8_t *, const uint8_t *, size_t, const uint8_t *, size_t,
        const uint8_t *, const uint8_t *)
      {
        return false;
      }

      void Wipe(void *_data, const size_t _size)
      {
        volatile unsigned char *p = static_cast<unsigned char *>(_data);
        for (size_t i = 0; i < _size; ++i)
          p[i] = 0;
      }
    }
  }
}
