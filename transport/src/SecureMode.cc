// The key file, read once per process, and the keys derived from it.
#include "ostrand/transport/SecureMode.hh"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "SecureCrypto.hh"
#include "SecureKeys.hh"
#include "platform/platform.hh"

namespace ostrand
{
  namespace transport
  {
    namespace
    {
      /// Context of every subkey: a different one would give other keys
      /// from the same secret.
      const char KdfContext[9] = "ostrand1";

      /// Subkey numbers, one per purpose.
      enum Subkey : uint64_t
      {
        // These numbers go into the derivation. Renumbering them changes the keys, and processes
        // holding the same secret but built with other numbers could no longer talk to each other.
        DiscoverySubkey = 1,
        ServerSeedSubkey = 2,
        ClientSeedSubkey = 3
      };

      static_assert(SecretKeyBytes == crypto::KeyBytes &&
        DerivedKeyBytes == crypto::KeyBytes,
        "the secret is the key derivation's master key; CURVE keys are "
        "Curve25519 keys");

      /// What the process decided, with its keys.
      struct Loaded
      {
        SecureModeState_t state;
        // Meaningful only while state.secure is true; ProcessSecureKeys hands them out on that
        // condition alone.
        SecureKeys keys;
      };

      /// Guards `namedFile` and `decided`.
      std::mutex namedMutex;
      /// The file UseKeyFile named ("" for none).
      std::string namedFile;
      /// Set once the mode is decided.
      bool decided = false;

      /// Read the file UseKeyFile named, or else OST_KEY's.
      std::unique_ptr<Loaded> Load()
      {
        std::unique_ptr<Loaded> l(new Loaded());
        std::string file;
        {
          std::lock_guard<std::mutex> lock(namedMutex);
          // Set under the same lock that copies the name: a concurrent UseKeyFile either gets its
          // file in before this or returns false, so no accepted name is lost. The lock is
          // released before the file is read.
          decided = true;
          file = namedFile;
        }
        const char *env = std::getenv(KeyFileVariable);
        // A file named in code wins over the environment. A variable that is set but empty counts
        // as no key, which leaves by the return below without an error.
        if (file.empty() && env)
          file = env;
        if (file.empty())
          return l;
        // Recorded before any check, so a refused key also leaves its file name in the state
        // beside the error.
        l->state.keyFile = file;
        const std::string prefix = std::string(KeyFileVariable) +
          ": the key file " + file + " ";
        if (!crypto::Available())
        {
          l->state.error = std::string(KeyFileVariable) + " is set (" + file +
            "), but this build has no secure mode (no libsodium)";
          return l;
        }

        std::string bytes;
        bool tooOpen = false;
        std::string why;
        if (!platform::ReadPrivateFile(file, SecretKeyBytes, bytes, tooOpen,
              why))
        {
          l->state.error = tooOpen ?
            prefix + "can be read or written by others (" + why +
              "); it is refused: run " + platform::PrivateFileCommand(file) :
            prefix + "cannot be read: " + why;
          return l;
        }
        if (bytes.size() != SecretKeyBytes)
        {
          l->state.error = prefix + "does not hold a key of " +
            std::to_string(SecretKeyBytes) + " bytes (it has " +
            std::to_string(bytes.size()) + "); make a key with: ost key new "
            "NEWFILE";
          // Even a file of the wrong length may hold most of a key. &bytes[0] is valid for an
          // empty string too, where nothing is overwritten.
          crypto::Wipe(&bytes[0], bytes.size());
          return l;
        }
        if (!DeriveSecureKeys(reinterpret_cast<const uint8_t *>(bytes.data()),
              l->keys))
        {
          l->state.error = std::string(KeyFileVariable) +
            ": the cryptographic library could not start";
        }
        else
        {
          l->state.secure = true;
        }
        // Reached whether or not the derivation worked: from here on only the derived keys are
        // needed, not the secret.
        crypto::Wipe(&bytes[0], bytes.size());
        return l;
      }

      const Loaded &ProcessLoaded()
      {
        // The language runs this initialiser once, and other threads wait for it. The outcome then
        // stays for the life of the process, a refusal included, so references and key pointers
        // given out remain valid and a corrected file takes effect only after a restart.
        static const std::unique_ptr<Loaded> loaded = Load();
        return *loaded;
      }
    }

    //////////////////////////////////////////////////
    bool DeriveSecureKeys(const uint8_t *_secret, SecureKeys &_keys)
    {
      uint8_t seed[crypto::KeyBytes];
      // Each step runs only if those before it succeeded. On false, _keys may be partly filled and
      // must not be used.
      bool ok = crypto::DeriveSubkey(_keys.discovery.data(), DiscoverySubkey,
        KdfContext, _secret);
      ok = ok && crypto::DeriveSubkey(seed, ServerSeedSubkey, KdfContext,
        _secret);
      ok = ok && crypto::SeedKeyPair(_keys.serverPublic.data(),
        _keys.serverSecret.data(), seed);
      // The seed buffer is reused: the server pair has already been computed from its former
      // content, so the order of these steps matters.
      ok = ok && crypto::DeriveSubkey(seed, ClientSeedSubkey, KdfContext,
        _secret);
      ok = ok && crypto::SeedKeyPair(_keys.clientPublic.data(),
        _keys.clientSecret.data(), seed);
      crypto::Wipe(seed, sizeof(seed));
      return ok;
    }

    //////////////////////////////////////////////////
    const SecureKeys *ProcessSecureKeys()
    {
      const Loaded &l = ProcessLoaded();
      return l.state.secure ? &l.keys : nullptr;
    }

    //////////////////////////////////////////////////
    const SecureModeState_t &ProcessSecureMode()
    {
      return ProcessLoaded().state;
    }

    //////////////////////////////////////////////////
    bool UseKeyFile(const std::string &_path)
    {
      std::lock_guard<std::mutex> lock(namedMutex);
      // Too late once the mode is decided, since the file is not read again. Before that, a later
      // call replaces the name of an earlier one.
      if (decided)
        return false;
      namedFile = _path;
      return true;
    }

    //////////////////////////////////////////////////
    std::string WriteNewKeyFile(const std::string &_path)
    {
      uint8_t secret[SecretKeyBytes];
      if (!platform::SystemRandom(secret, sizeof(secret)))
        return "the system's random source cannot be read";
      std::string why;
      const bool ok = platform::CreatePrivateFile(_path, secret,
        sizeof(secret), why);
      // Wiped before the result is looked at, so that the failing path leaves no copy on the stack
      // either.
      crypto::Wipe(secret, sizeof(secret));
      if (!ok)
        return "cannot create the key file " + _path + ": " + why;
      return "";
    }
  }
}
