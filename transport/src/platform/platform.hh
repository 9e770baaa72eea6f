// What the operating system must provide for the transport's foundation:
// random bytes, the identifiers' text, real-time threads, the socket library, the host name, name resolution, the
// adapter addresses and the interfaces, a clock that counts suspend, a wait on several descriptors and the stop requests of a program. posix.cc and windows.cc implement it; nothing outside
// this folder looks at the platform directly.
#ifndef OSTRAND_TRANSPORT_PLATFORM_PLATFORM_HH_
#define OSTRAND_TRANSPORT_PLATFORM_PLATFORM_HH_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrand
{
  namespace transport
  {
    namespace platform
    {
      /// \brief Raw bytes of a 128-bit identifier.
      using UuidBytes = std::array<uint8_t, 16>;

      /// \brief Fill _size bytes at _buffer from the system's
      /// cryptographic random source (getrandom, BCryptGenRandom).
      /// Returns false if it cannot be read. Thread-safe; one system call
      /// or two, blocks only until the system's pool is first seeded.
      bool SystemRandom(void *_buffer, size_t _size);

      /// \brief Have _handler run in the child after every fork of this
      /// process, before fork returns there (pthread_atfork); nothing on
      /// Windows, which has no fork. _handler runs with the child's one
      /// thread and may only make system calls and touch plain memory.
      void AtForkChild(void (*_handler)());

      /// \brief The lowercase 8-4-4-4-12 text of _value, taken in network
      /// (RFC 4122) byte order, into _text.
      /// Returns false, with _text untouched, if the conversion fails.
      bool UuidToText(const UuidBytes &_value, std::string &_text);

      /// \brief Give the calling thread the real-time policy at
      /// _priority (SCHED_FIFO on POSIX). Returns false, with the reason
      /// in _why, when the system refuses it (or has no such policy: on
      /// Windows). Never blocks.
      bool SetThreadRealtime(int _priority, std::string &_why);

      /// \brief Whether threads of this process may take the real-time
      /// policy at _priority: tried on a short-lived thread of its own, so
      /// no thread of the caller changes. Returns false, with the reason
      /// in _why, if not. Blocks while that thread runs.
      bool ProbeRealtime(int _priority, std::string &_why);

      /// \brief The policy number ZeroMQ's ZMQ_THREAD_SCHED_POLICY takes
      /// for SetThreadRealtime's policy.
      int RealtimePolicy();

      /// \brief Start the socket library once per process; later calls do
      /// nothing. Returns true if the library is usable. Thread-safe.
      bool SocketsStartup();

      /// \brief A descriptor the system can wait on: a file descriptor on
      /// POSIX, a SOCKET on Windows (what ZeroMQ's ZMQ_FD gives).
      using Descriptor = std::uintptr_t;

      /// \brief Wait until at least one of the _n descriptors at _fds (at
      /// least one, at most 16) can be read, or _timeoutMs milliseconds pass (negative: no limit), in
      /// one system call (poll; select on Windows). _readable[i] tells
      /// whether _fds[i] can be read. Returns how many can, 0 on the
      /// time-out, -1 when the wait was interrupted or failed (the caller
      /// waits again). Blocks. Thread-safe.
      int WaitReadable(const Descriptor *_fds, bool *_readable, size_t _n,
        int _timeoutMs);

      /// \brief Write the host name into _buffer, at most _size - 1
      /// characters, without touching the last byte. Returns true on
      /// success. Needs SocketsStartup() first on some platforms.
      bool HostName(char *_buffer, size_t _size);

      /// \brief Resolve _name and set _ip to the dotted text of its first
      /// IPv4 address. Returns false, with _ip untouched, if the name does
      /// not resolve or has no IPv4 address. Thread-safe; blocks for as
      /// long as the resolver takes.
      bool ResolveFirstIPv4(const char *_name, std::string &_ip);

      /// \brief Replace _addresses with the dotted text of every IPv4
      /// unicast address of every adapter, adapters and their addresses in
      /// the order the platform reports them. Returns false, setting _error
      /// to the platform error code, if the query fails.
      bool AdapterIPv4Addresses(std::vector<std::string> &_addresses,
        long &_error);

      /// \brief One IPv4 address of a network interface, as the system
      /// lists it.
      struct InterfaceAddress
      {
        /// The interface's name ("eth0"; on Windows its friendly name).
        std::string name;
        /// The system's index of the interface; 0 if not known.
        unsigned int index = 0;
        /// The address and its network mask, dotted text.
        std::string address;
        std::string netmask;
        /// Administratively up and with a working link (IFF_UP and
        /// IFF_RUNNING; on Windows the operational status "up").
        bool up = false;
        /// The loopback interface.
        bool loopback = false;
        /// Able to send and receive multicast (IFF_MULTICAST; on Windows
        /// no IP_ADAPTER_NO_MULTICAST).
        bool multicast = false;
      };

      /// \brief Replace _interfaces with every IPv4 address of every
      /// interface, in the order the platform reports them (one entry per
      /// address). Returns false, setting _error to the platform error
      /// code, if the query fails. Thread-safe; one system query.
      bool InterfaceAddresses(std::vector<InterfaceAddress> &_interfaces,
        long &_error);

      /// \brief Nanoseconds of a clock that never goes back and keeps
      /// counting while the machine is suspended (CLOCK_BOOTTIME on Linux,
      /// the interrupt time that includes sleep on Windows), from an
      /// unspecified start. Thread-safe; no system call on Linux (vDSO).
      uint64_t SuspendCountingClockNs();

      /// \brief True once the process has begun to end with its other
      /// threads possibly gone already: on Windows, the static objects of a
      /// DLL are destroyed after ExitProcess has ended every other thread,
      /// so an object that owns threads must then neither join them nor
      /// wait for them. Always false on POSIX, where static objects are
      /// destroyed while the threads still run. Thread-safe.
      bool ProcessIsEnding();

      /// \brief Keep the library that holds this code loaded until the
      /// process ends, so that threads it starts never outlive their code
      /// (on Windows the DLL is pinned; a DLL unloaded under the loader
      /// lock could not join its threads either). Nothing on POSIX.
      void KeepLibraryLoaded();

      /// \brief Raise the process's soft limit of open descriptors to its
      /// hard limit when it is below it (POSIX: RLIMIT_NOFILE; nothing on
      /// Windows, which has no such per-process limit for sockets). Once
      /// per process; later calls do nothing. Thread-safe.
      void RaiseDescriptorLimit();

      /// \brief Give the pages of freed heap memory back to the system
      /// where the allocator keeps them (glibc: malloc_trim); nothing
      /// elsewhere. Costs a walk of the heap: for after a large release.
      /// Thread-safe.
      void ReleaseFreeMemory();

      /// \brief Take the process's stop requests (Ctrl-C and termination:
      /// SIGINT and SIGTERM on POSIX, the console control events on
      /// Windows) away from their default action, which ends the process,
      /// so that WaitForStopRequest receives them. Call from main before
      /// any thread starts: on POSIX it blocks the two signals, and threads
      /// made later inherit the mask.
      void CatchStopRequests();

      /// \brief Block until a stop request arrives (returns true) or, when
      /// _seconds is not negative, until _seconds have passed (returns
      /// false). Needs CatchStopRequests() first. One caller at a time.
      bool WaitForStopRequest(double _seconds);

      /// \brief Post a stop request to this process, as Ctrl-C would; a
      /// waiter in WaitForStopRequest returns. Safe from any thread.
      void RequestStop();

      /// \brief Read the file at _path whole into _bytes, at most _max
      /// bytes (a longer file fails). Refuses a file that anyone but its
      /// owner may read or write: on POSIX any group or other permission
      /// bit (_why then gives the mode, "mode 0644"); on Windows an access
      /// list that lets any account but this user, the system or the
      /// administrators read or change it, or no access list at all
      /// (_why then names one such account, "access for BUILTIN\Users");
      /// _tooOpen is set in both cases. Returns false with _why saying what
      /// failed.
      bool ReadPrivateFile(const std::string &_path, size_t _max,
        std::string &_bytes, bool &_tooOpen, std::string &_why);

      /// \brief Create the file _path, readable and writable by its owner
      /// only (POSIX: mode 0600; Windows: an access list of this user
      /// alone, not taken from the folder), holding the _size bytes at
      /// _data. Fails, touching nothing, if _path exists already; a failed
      /// write removes it. Returns false with _why saying what failed.
      bool CreatePrivateFile(const std::string &_path, const void *_data,
        size_t _size, std::string &_why);

      /// \brief The command, for a message, that makes the file at _path
      /// private as ReadPrivateFile demands: "chmod 600 PATH" on POSIX, an
      /// icacls command on Windows.
      std::string PrivateFileCommand(const std::string &_path);
    }
  }
}
#endif
