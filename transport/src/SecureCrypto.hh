// The few cryptographic primitives secure mode needs, behind one small
// interface: libsodium's where the build has it (SecureCryptoSodium.cc),
// none where it has not (SecureCryptoNone.cc: every call fails, and a key
// named is refused as unavailable in this build).
#ifndef OSTRAND_TRANSPORT_SECURECRYPTO_HH_
#define OSTRAND_TRANSPORT_SECURECRYPTO_HH_

#include <cstddef>
#include <cstdint>

namespace ostrand
{
  namespace transport
  {
    namespace crypto
    {
      /// Bytes of the master key, of a subkey and of Curve25519 keys.
      constexpr size_t KeyBytes = 32;
      /// Bytes of an AEAD nonce (XChaCha20-Poly1305) and of its tag.
      constexpr size_t NonceBytes = 24;
      constexpr size_t TagBytes = 16;

      /// \brief True when this build has the primitives.
      bool Available();

      /// \brief Subkey _id (KeyBytes) of _master under the 8-character
      /// _context (BLAKE2b key derivation). False on failure.
      bool DeriveSubkey(uint8_t *_out, uint64_t _id, const char *_context,
        const uint8_t *_master);

      /// \brief The Curve25519 pair of a KeyBytes _seed.
      bool SeedKeyPair(uint8_t *_public, uint8_t *_secret,
        const uint8_t *_seed);

      /// \brief _size bytes from a cryptographic random source.
      void RandomBytes(uint8_t *_out, size_t _size);

      /// \brief XChaCha20-Poly1305: seal _size bytes at _data in place
      /// (_data must have room for TagBytes more), authenticating _ad too.
      bool Seal(uint8_t *_data, size_t _size, const uint8_t *_ad,
        size_t _adSize, const uint8_t *_nonce, const uint8_t *_key);

      /// \brief Open the _size sealed bytes at _sealed into _out (room for
      /// _size - TagBytes). False when they do not authenticate.
      bool Open(uint8_t *_out, const uint8_t *_sealed, size_t _size,
        const uint8_t *_ad, size_t _adSize, const uint8_t *_nonce,
        const uint8_t *_key);

      /// \brief Overwrite _size bytes so that no optimiser skips it.
      void Wipe(void *_data, size_t _size);
    }
  }
}
#endif
