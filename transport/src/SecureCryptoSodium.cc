/*
 * Carries out the primitives of SecureCrypto.hh with libsodium and turns its integer results into
 * bool. Available starts the library and DeriveSubkey goes through it, so deriving a key also
 * works as the very first call; the other functions call libsodium directly.
 */
#include "SecureCrypto.hh"

#include <sodium.h>

namespace ostrand
{
  namespace transport
  {
    namespace crypto
    {
      static_assert(KeyBytes == crypto_kdf_KEYBYTES &&
        KeyBytes == crypto_box_PUBLICKEYBYTES &&
        KeyBytes == crypto_box_SECRETKEYBYTES &&
        KeyBytes == crypto_box_SEEDBYTES &&
        KeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES,
        "one key size");
      static_assert(NonceBytes ==
        crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, "the nonce");
      static_assert(TagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES,
        "the tag");

      bool Available()
      {
        // sodium_init gives 0 on the first start, 1 when already started and -1 on failure, so
        // repeated calls still count as success.
        return sodium_init() >= 0;
      }

      bool DeriveSubkey(uint8_t *_out, const uint64_t _id,
        const char *_context, const uint8_t *_master)
      {
        return Available() && crypto_kdf_derive_from_key(_out, KeyBytes, _id,
          _context, _master) == 0;
      }

      bool SeedKeyPair(uint8_t *_public, uint8_t *_secret,
        const uint8_t *_seed)
      {
        return crypto_box_seed_keypair(_public, _secret, _seed) == 0;
      }

      void RandomBytes(uint8_t *_out, const size_t _size)
      {
        randombytes_buf(_out, _size);
      }

      bool Seal(uint8_t *_data, const size_t _size, const uint8_t *_ad,
        const size_t _adSize, const uint8_t *_nonce, const uint8_t *_key)
      {
        unsigned long long len = 0;
        // Text and result share one buffer, which libsodium allows. The tag lands behind the text:
        // 100 bytes become 116.
        return crypto_aead_xchacha20poly1305_ietf_encrypt(_data, &len, _data,
          _size, _ad, _adSize, nullptr, _nonce, _key) == 0;
      }

      bool Open(uint8_t *_out, const uint8_t *_sealed, const size_t _size,
        const uint8_t *_ad, const size_t _adSize, const uint8_t *_nonce,
        const uint8_t *_key)
      {
        unsigned long long len = 0;
        // 16 sealed bytes are a bare tag and open to an empty text; 15 cannot hold one and are
        // refused before decrypting.
        return _size >= TagBytes &&
          crypto_aead_xchacha20poly1305_ietf_decrypt(_out, &len, nullptr,
            _sealed, _size, _ad, _adSize, _nonce, _key) == 0;
      }

      void Wipe(void *_data, const size_t _size)
      {
        sodium_memzero(_data, _size);
      }
    }
  }
}
