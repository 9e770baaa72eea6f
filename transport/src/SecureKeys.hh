// The keys a process in secure mode derives from its secret: one for the
// discovery datagrams and the CURVE key pairs of its ZeroMQ sockets. Every
// holder of the same secret derives the same keys, so no key is ever sent
// or configured apart from the one file.
#ifndef OSTRAND_TRANSPORT_SECUREKEYS_HH_
#define OSTRAND_TRANSPORT_SECUREKEYS_HH_

#include <array>
#include <cstdint>

namespace ostrand
{
  namespace transport
  {
    /// \brief Bytes of each derived key (the AEAD key, a Curve25519 key).
    constexpr size_t DerivedKeyBytes = 32;

    using DerivedKey = std::array<uint8_t, DerivedKeyBytes>;

    /// \brief Everything derived from one secret.
    struct SecureKeys
    {
      /// Seals and opens discovery datagrams (XChaCha20-Poly1305).
      DerivedKey discovery;

      /// The pair of every socket in the CURVE server role. Clients must
      /// know its public half to connect at all.
      DerivedKey serverPublic;
      DerivedKey serverSecret;

      /// The pair of every socket in the CURVE client role; the servers'
      /// authentication handler admits its public half and nothing else.
      DerivedKey clientPublic;
      DerivedKey clientSecret;
    };

    /// \brief Derive the keys of _secret (SecretKeyBytes bytes) into _keys
    /// with libsodium's key derivation (BLAKE2b), one subkey per purpose.
    /// Returns false if libsodium cannot start. Thread-safe.
    bool DeriveSecureKeys(const uint8_t *_secret, SecureKeys &_keys);

    /// \brief The keys of this process's secret (ProcessSecureMode), or
    /// null when the process runs without a key or its key was refused.
    /// Thread-safe; the first call loads the key.
    const SecureKeys *ProcessSecureKeys();
  }
}
#endif
