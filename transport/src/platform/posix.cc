// POSIX side of the platform layer: getrandom, libuuid's text form,
// SCHED_FIFO threads, getaddrinfo, getifaddrs and the stop signals.
#include "platform/platform.hh"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/socket.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

namespace ostrand
{
  namespace transport
  {
    namespace platform
    {
      namespace
      {
        /// \brief The two stop signals.
        sigset_t StopSignals()
        {
          // CatchStopRequests blocks exactly this set and WaitForStopRequest waits on it. Both
          // take it from here so the two cannot drift apart: a signal waited for but not blocked
          // could run its default action and end the process.
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGINT);
          sigaddset(&set, SIGTERM);
          return set;
        }

        /// \brief Dotted text of an IPv4 address in network byte order.
        std::string DottedText(const in_addr &_addr)
        {
          // The four bytes as they lie in memory are the dotted order.
          const unsigned char *b =
            reinterpret_cast<const unsigned char *>(&_addr.s_addr);
          char text[16];
          std::snprintf(text, sizeof(text), "%u.%u.%u.%u",
            static_cast<unsigned>(b[0]), static_cast<unsigned>(b[1]),
            static_cast<unsigned>(b[2]), static_cast<unsigned>(b[3]));
          return text;
        }
      }

      //////////////////////////////////////////////////
      bool SystemRandom(void *_buffer, size_t _size)
      {
        // getrandom may return fewer bytes than asked, or fail with EINTR when a signal arrives,
        // so the loop adds up partial results and asks for the rest. With 16 bytes wanted and 10
        // returned, the next call asks for 6 at offset 10. Any other error leaves the loop with
        // done below _size and leads to the device fallback. A _size of 0 succeeds without a
        // system call.
        unsigned char *out = static_cast<unsigned char *>(_buffer);
        size_t done = 0;
        while (done < _size)
        {
          const ssize_t n = ::getrandom(out + done, _size - done, 0);
          if (n > 0)
            done += static_cast<size_t>(n);
          else if (n < 0 && errno != EINTR)
            break;
        }
        if (done == _size)
          return true;
        // A kernel older than getrandom: the device gives the same bytes.
        std::FILE *urandom = std::fopen("/dev/urandom", "rb");
        if (!urandom)
          return false;
        // The device read starts again at the front of the buffer and must deliver all _size
        // bytes; whatever getrandom had already written is overwritten. A short read counts as
        // failure, so a caller must not use the buffer after false.
        const bool ok = std::fread(out, 1, _size, urandom) == _size;
        std::fclose(urandom);
        return ok;
      }

      //////////////////////////////////////////////////
      void AtForkChild(void (*_handler)())
      {
        ::pthread_atfork(nullptr, nullptr, _handler);
      }

      //////////////////////////////////////////////////
      bool UuidToText(const UuidBytes &_value, std::string &_text)
      {
        // The 8-4-4-4-12 form is 32 hex digits and 4 hyphens, 36 characters, plus the terminator
        // libuuid writes. The assign below copies just the 36.
        char text[37];
        uuid_unparse_lower(_value.data(), text);
        _text.assign(text, 36);
        return true;
      }

      //////////////////////////////////////////////////
      bool SetThreadRealtime(const int _priority, std::string &_why)
      {
        sched_param param{};
        param.sched_priority = _priority;
        // pthread functions return the error number instead of setting errno, so the reason is
        // built from rc. _why is left as it was on success.
        const int rc = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO,
          &param);
        if (rc != 0)
          _why = std::strerror(rc);
        return rc == 0;
      }

      //////////////////////////////////////////////////
      bool ProbeRealtime(const int _priority, std::string &_why)
      {
        bool ok = false;
        // The policy is changed on the probe thread and ends with it. The lambda writes ok and
        // _why by reference, which is sound because join returns before either is read and before
        // they go out of scope.
        std::thread probe([&] { ok = SetThreadRealtime(_priority, _why); });
        probe.join();
        return ok;
      }

      //////////////////////////////////////////////////
      int RealtimePolicy()
      {
        return SCHED_FIFO;
      }

      //////////////////////////////////////////////////
      bool SocketsStartup()
      {
        // Sockets need no start-up here.
        return true;
      }

      //////////////////////////////////////////////////
      int WaitReadable(const Descriptor *_fds, bool *_readable,
        const size_t _n, const int _timeoutMs)
      {
        // Callers wait on a handful of descriptors: no allocation.
        constexpr size_t Most = 16;
        pollfd items[Most];
        // Descriptors past the sixteenth are not polled. The result loop still runs to _n and
        // marks them not readable, so every element of _readable is written.
        const size_t n = std::min(_n, Most);
        for (size_t i = 0; i < n; ++i)
          items[i] = {static_cast<int>(_fds[i]), POLLIN, 0};
        const int rc = ::poll(items, static_cast<nfds_t>(n), _timeoutMs);
        for (size_t i = 0; i < _n; ++i)
        {
          // An error or a hang-up is readable too: the read tells what.
          _readable[i] = rc > 0 && i < n &&
            (items[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        }
        // Interruption by a signal (EINTR) also gives -1. It is not retried here, because a retry
        // with the full _timeoutMs would stretch the caller's time limit.
        return rc < 0 ? -1 : rc;
      }

      //////////////////////////////////////////////////
      bool HostName(char *_buffer, size_t _size)
      {
        // One byte is kept back from gethostname, so a buffer below two bytes has no room for a
        // name. POSIX leaves open whether a truncated name is terminated; a caller that zeroes the
        // last byte beforehand has a terminated string either way.
        if (_buffer == nullptr || _size < 2)
          return false;
        return gethostname(_buffer, _size - 1) == 0;
      }

      //////////////////////////////////////////////////
      bool ResolveFirstIPv4(const char *_name, std::string &_ip)
      {
        if (_name == nullptr)
          return false;
        addrinfo hints{};
        // Restricting the family to AF_INET makes a name that has only IPv6 addresses fail here
        // instead of returning entries the loop would have to skip.
        hints.ai_family = AF_INET;
        addrinfo *result = nullptr;
        if (getaddrinfo(_name, nullptr, &hints, &result) != 0 ||
            result == nullptr)
        {
          return false;
        }
        // The resolver lists the same address once per socket type; the
        // first IPv4 entry is the first address of the name.
        bool found = false;
        for (const addrinfo *ai = result; ai != nullptr; ai = ai->ai_next)
        {
          if (ai->ai_family == AF_INET && ai->ai_addr != nullptr &&
              ai->ai_addrlen >= sizeof(sockaddr_in))
          {
            const sockaddr_in *sin =
              reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
            _ip = DottedText(sin->sin_addr);
            found = true;
            break;
          }
        }
        // The list belongs to the resolver and is released once, after the loop. _ip already holds
        // its own copy of the text, so nothing points into the list afterwards.
        freeaddrinfo(result);
        return found;
      }

      //////////////////////////////////////////////////
      bool AdapterIPv4Addresses(std::vector<std::string> &_addresses,
        long &_error)
      {
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) != 0)
        {
          _error = errno;
          return false;
        }
        // Cleared only after the query has succeeded, so on failure the caller keeps its previous
        // list.
        _addresses.clear();
        for (const ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next)
        {
          // getifaddrs also lists entries with no address and entries of other families, such as
          // IPv6 or link-level ones. The null test must come first, since sa_family is read
          // through the same pointer.
          if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
          const sockaddr_in *sin =
            reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr);
          _addresses.push_back(DottedText(sin->sin_addr));
        }
        freeifaddrs(list);
        return true;
      }
    
      //////////////////////////////////////////////////
      bool InterfaceAddresses(std::vector<InterfaceAddress> &_interfaces,
        long &_error)
      {
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) != 0)
        {
          _error = errno;
          return false;
        }
        _interfaces.clear();
        for (const ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next)
        {
          if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
          // An interface with two IPv4 addresses yields two entries that share name, index and
          // flags.
          InterfaceAddress entry;
          entry.name = ifa->ifa_name ? ifa->ifa_name : "";
          // if_nametoindex returns 0 when it finds no such interface, for instance one removed
          // since the list was taken, which matches the "not known" value of the index field.
          entry.index = ifa->ifa_name ? if_nametoindex(ifa->ifa_name) : 0;
          entry.address = DottedText(
            reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr)->sin_addr);
          // Without an IPv4 mask the netmask text stays empty, so a reader of the entry must allow
          // for that.
          if (ifa->ifa_netmask != nullptr &&
              ifa->ifa_netmask->sa_family == AF_INET)
          {
            entry.netmask = DottedText(reinterpret_cast<const sockaddr_in *>(
              ifa->ifa_netmask)->sin_addr);
          }
          const unsigned int flags = ifa->ifa_flags;
          // IFF_UP alone says the interface was enabled; IFF_RUNNING adds that it is operational.
          // An enabled port with its cable unplugged typically has the first without the second
          // and is reported as not up.
          entry.up = (flags & IFF_UP) && (flags & IFF_RUNNING);
          entry.loopback = (flags & IFF_LOOPBACK) != 0;
          entry.multicast = (flags & IFF_MULTICAST) != 0;
          _interfaces.push_back(entry);
        }
        freeifaddrs(list);
        return true;
      }

      //////////////////////////////////////////////////
      uint64_t SuspendCountingClockNs()
      {
        timespec ts{};
#ifdef CLOCK_BOOTTIME
        clock_gettime(CLOCK_BOOTTIME, &ts);
#else
        // Elsewhere the monotonic clock is the closest there is.
        clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
        // The seconds are widened to 64 bits before the multiplication, which would overflow a
        // 32-bit time_t after about two seconds. For example, 5 s and 250 ns give 5000000250. The
        // unsigned result lasts for some 584 years of nanoseconds.
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL +
          static_cast<uint64_t>(ts.tv_nsec);
      }

      //////////////////////////////////////////////////
      bool ProcessIsEnding()
      {
        return false;
      }

      //////////////////////////////////////////////////
      void KeepLibraryLoaded()
      {
      }

      //////////////////////////////////////////////////
      void ReleaseFreeMemory()
      {
#if defined(__GLIBC__)
        // The argument is the spare space to keep at the top of the heap; 0 asks for as much as
        // possible to be returned.
        malloc_trim(0);
#endif
      }

      //////////////////////////////////////////////////
      void RaiseDescriptorLimit()
      {
        // Every peer connection is a descriptor: a device serving many
        // clients would reach a soft limit of 1,024 long before its hard
        // limit. Nothing is lowered, and a failure leaves the limit as it
        // was.
        static const bool raised = []
        {
          // The lambda initialises a function-local static, so it runs once even when several
          // threads call together, and the others wait for it to finish. A failed attempt is not
          // repeated either.
          struct rlimit limit;
          if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
              limit.rlim_cur >= limit.rlim_max)
          {
            return false;
          }
          limit.rlim_cur = limit.rlim_max;
          return setrlimit(RLIMIT_NOFILE, &limit) == 0;
        }();
        (void)raised;
      }

      //////////////////////////////////////////////////
      void CatchStopRequests()
      {
        const sigset_t set = StopSignals();
        // A blocked signal stays pending instead of ending the process, so a request that arrives
        // before anyone waits is still picked up later. The mask applies to the calling thread and
        // those it creates afterwards; a thread that already runs with the signals unblocked could
        // still receive one and end the process.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }

      //////////////////////////////////////////////////
      bool WaitForStopRequest(double _seconds)
      {
        const sigset_t set = StopSignals();
        if (_seconds < 0)
        {
          // sigwait takes the pending signal off the queue, so one request satisfies one wait.
          // Which of the two signals came is not passed on, since both mean stop.
          int sig = 0;
          while (sigwait(&set, &sig) != 0)
          {
          }
          return true;
        }
        // A fixed deadline on the steady clock keeps the total wait at _seconds: after an
        // interruption the loop waits for what is left, and changes to the wall clock have no
        // effect.
        const auto deadline = std::chrono::steady_clock::now() +
          std::chrono::duration<double>(_seconds);
        while (true)
        {
          const auto left = deadline - std::chrono::steady_clock::now();
          if (left <= std::chrono::steady_clock::duration::zero())
            return false;
          const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
          timespec ts;
          // sigtimedwait rejects a tv_nsec of a second or more, so the remainder is split: 2.5 s
          // left is 2500000000 ns, which gives tv_sec 2 and tv_nsec 500000000.
          ts.tv_sec = static_cast<time_t>(ns / 1000000000);
          ts.tv_nsec = static_cast<long>(ns % 1000000000);
          if (sigtimedwait(&set, nullptr, &ts) >= 0)
            return true;
          // EAGAIN is the time-out; EINTR is another signal: look again.
        }
      }

      //////////////////////////////////////////////////
      void RequestStop()
      {
        // The signal goes to the process as a whole, so it stays pending until WaitForStopRequest
        // takes it, whichever thread sent it. Without an earlier CatchStopRequests the default
        // action of SIGTERM would end the process. Requests posted while one is still pending
        // merge into it.
        kill(getpid(), SIGTERM);
      }

      //////////////////////////////////////////////////
      bool ReadPrivateFile(const std::string &_path, const size_t _max,
        std::string &_bytes, bool &_tooOpen, std::string &_why)
      {
        _tooOpen = false;
        const int fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
          _why = std::strerror(errno);
          return false;
        }
        // The mode of the file opened, not of the name: it cannot change
        // between the check and the read.
        struct stat st;
        if (::fstat(fd, &st) != 0)
        {
          _why = std::strerror(errno);
          ::close(fd);
          return false;
        }
        if (!S_ISREG(st.st_mode))
        {
          _why = "not a regular file";
          ::close(fd);
          return false;
        }
        // The mask 077 covers the group and other bits. Mode 0644 leaves 044 and is refused with
        // "mode 0644"; 0600 and 0400 leave 0 and pass. The check comes before the first read, so
        // no content of a refused file reaches _bytes.
        if ((st.st_mode & 077) != 0)
        {
          char mode[8];
          std::snprintf(mode, sizeof(mode), "%04o",
            static_cast<unsigned>(st.st_mode & 07777));
          _why = std::string("mode ") + mode;
          _tooOpen = true;
          ::close(fd);
          return false;
        }
        // One byte more than allowed is requested so that a file that is too long shows itself
        // without trusting st_size. With _max 100, a file of 100 bytes ends with done 100 and
        // passes, while a longer one fills all 101 and fails below.
        _bytes.assign(_max + 1, '\0');
        size_t done = 0;
        while (done < _bytes.size())
        {
          const ssize_t n = ::read(fd, &_bytes[done], _bytes.size() - done);
          if (n == 0)
            break;
          if (n < 0)
          {
            if (errno == EINTR)
              continue;
            // The reason is taken before close, which may overwrite errno.
            _why = std::strerror(errno);
            ::close(fd);
            return false;
          }
          done += static_cast<size_t>(n);
        }
        ::close(fd);
        if (done > _max)
        {
          _why = "longer than " + std::to_string(_max) + " bytes";
          return false;
        }
        // Cuts the zero padding, leaving exactly the bytes read; an empty file gives an empty
        // string and succeeds.
        _bytes.resize(done);
        return true;
      }

      //////////////////////////////////////////////////
      bool CreatePrivateFile(const std::string &_path, const void *_data,
        const size_t _size, std::string &_why)
      {
        // O_EXCL makes the open fail if the name exists, even as a symbolic link. Every later
        // failure therefore concerns a file this call created, which is what makes the unlink at
        // the end legitimate. The 0600 given here keeps the file private from its first moment,
        // before fchmod runs.
        const int fd = ::open(_path.c_str(),
          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
        {
          _why = std::strerror(errno);
          return false;
        }
        // The umask may only take bits away; set the mode outright anyway,
        // so the file is what its readers will demand.
        bool ok = ::fchmod(fd, 0600) == 0;
        const char *p = static_cast<const char *>(_data);
        size_t done = 0;
        while (ok && done < _size)
        {
          const ssize_t n = ::write(fd, p + done, _size - done);
          if (n < 0 && errno == EINTR)
            continue;
          if (n <= 0)
            ok = false;
          else
            done += static_cast<size_t>(n);
        }
        // Data is forced to storage before success is reported, since a write may return while the
        // bytes are still in the page cache.
        if (ok)
          ok = ::fsync(fd) == 0;
        if (!ok)
          _why = std::strerror(errno);
        // close runs on both paths so the descriptor is released, but its error is recorded only
        // if nothing failed earlier; the first reason is the one the caller sees.
        if (::close(fd) != 0 && ok)
        {
          _why = std::strerror(errno);
          ok = false;
        }
        if (!ok)
          ::unlink(_path.c_str());
        return ok;
      }

      //////////////////////////////////////////////////
      std::string PrivateFileCommand(const std::string &_path)
      {
        return "chmod 600 " + _path;
      }
    }
  }
}
