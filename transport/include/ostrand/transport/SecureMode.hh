// Secure mode: one shared secret, in a key file that the environment
// variable OST_KEY names, turns it on for a whole process. With it every
// discovery datagram is sealed and every ZeroMQ connection uses CURVE, with
// keys derived from the secret, so only processes that hold the same file
// hear each other or connect; without it the wire is what it always was.
#ifndef OSTRAND_TRANSPORT_SECUREMODE_HH_
#define OSTRAND_TRANSPORT_SECUREMODE_HH_

#include <cstddef>
#include <string>

#include "ostrand/transport/Export.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief Bytes of the secret in a key file: the file holds exactly
    /// these, nothing else.
    constexpr size_t SecretKeyBytes = 32;

    /// \brief The environment variable that names the key file.
    constexpr const char *KeyFileVariable = "OST_KEY";

    /// \brief The mode this process runs in, decided once.
    struct SecureModeState_t
    {
      /// True when a key was loaded: secure mode.
      bool secure = false;

      /// The key file named by OST_KEY ("" when unset or empty).
      std::string keyFile;

      /// Why the key file named was refused ("" when it was loaded or
      /// none was named). A process whose key is refused must not fall
      /// back to the plain wire: its transport stays unusable and says
      /// this message on every use.
      std::string error;
    };

    /// \brief The process's mode: reads OST_KEY and the key file it names
    /// on the first call, once for the life of the process (later changes
    /// of the variable or the file are not seen). A file that anyone but
    /// its owner may read or write is refused, naming the file and the
    /// command that mends it ("chmod 600", on Windows an icacls command);
    /// so is one that does not hold exactly SecretKeyBytes
    /// bytes. Thread-safe; the first call reads the file.
    OST_TRANSPORT_API const SecureModeState_t &ProcessSecureMode();

    /// \brief Name the key file of this process in place of OST_KEY (a
    /// program's own option, such as zv_sim --key). Must come before the
    /// transport starts: returns false, changing nothing, once the mode has
    /// been decided. Thread-safe.
    OST_TRANSPORT_API bool UseKeyFile(const std::string &_path);

    /// \brief Write a new key file at _path: SecretKeyBytes from the
    /// system's cryptographic random source, readable and writable by its
    /// owner only. Never overwrites: an existing file is left as it is and
    /// the call fails. Returns "" on success, or the reason it failed
    /// (naming the file).
    OST_TRANSPORT_API std::string WriteNewKeyFile(const std::string &_path);
  }
}
#endif
