// Windows side of the platform layer: the system's random bytes, the RPC
// runtime's identifier text, Winsock, the IP Helper adapter query and the
// console control events. Built only on Windows.
#include "platform/platform.hh"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <rpc.h>

#include <windows.h>
#include <bcrypt.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace ostrand
{
  namespace transport
  {
    namespace platform
    {
      namespace
      {
        /// Adapter query flags: skip anycast, multicast and DNS server
        /// addresses and the friendly names, which the scan never reads.
        const ULONG kAdapterFlags = 0x2e;

        /// \brief Dotted text of an IPv4 address in network byte order.
        std::string DottedText(const in_addr &_addr)
        {
          const unsigned char *b =
            reinterpret_cast<const unsigned char *>(&_addr);
          char text[16];
          std::snprintf(text, sizeof(text), "%u.%u.%u.%u",
            static_cast<unsigned>(b[0]), static_cast<unsigned>(b[1]),
            static_cast<unsigned>(b[2]), static_cast<unsigned>(b[3]));
          return text;
        }

        /// \brief The manual-reset event a stop request sets; made once.
        HANDLE StopEvent()
        {
          static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
          return event;
        }

        /// \brief Console control handler: Ctrl-C, Ctrl-Break, the console
        /// closing, log-off and shutdown all become a stop request. Runs
        /// on a thread the system makes for it.
        BOOL WINAPI OnConsoleControl(DWORD _type)
        {
          switch (_type)
          {
            case CTRL_C_EVENT:
            case CTRL_BREAK_EVENT:
            case CTRL_CLOSE_EVENT:
            case CTRL_LOGOFF_EVENT:
            case CTRL_SHUTDOWN_EVENT:
              SetEvent(StopEvent());
              return TRUE;
            default:
              return FALSE;
          }
        }
      }

      //////////////////////////////////////////////////
      bool SystemRandom(void *_buffer, size_t _size)
      {
        return BCryptGenRandom(nullptr, static_cast<PUCHAR>(_buffer),
          static_cast<ULONG>(_size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
      }

      //////////////////////////////////////////////////
      void AtForkChild(void (*)())
      {
        // No fork on Windows.
      }

      //////////////////////////////////////////////////
      bool UuidToText(const UuidBytes &_value, std::string &_text)
      {
        // _value holds the identifier in its network (RFC 4122) byte
        // order; the structure's first three fields are numbers in this
        // machine's order.
        const uint8_t *b = _value.data();
        UUID id;
        id.Data1 = (static_cast<unsigned long>(b[0]) << 24) |
          (static_cast<unsigned long>(b[1]) << 16) |
          (static_cast<unsigned long>(b[2]) << 8) | b[3];
        id.Data2 = static_cast<unsigned short>((b[4] << 8) | b[5]);
        id.Data3 = static_cast<unsigned short>((b[6] << 8) | b[7]);
        std::memcpy(id.Data4, b + 8, sizeof(id.Data4));
        RPC_CSTR text = nullptr;
        if (UuidToStringA(&id, &text) != RPC_S_OK || text == nullptr)
          return false;
        _text = reinterpret_cast<const char *>(text);
        RpcStringFreeA(&text);
        return true;
      }

      //////////////////////////////////////////////////
      bool SetThreadRealtime(int, std::string &_why)
      {
        // Windows' time-critical priority is not a real-time policy (the
        // system still shares the core): not offered as one.
        _why = "not supported on Windows";
        return false;
      }

      //////////////////////////////////////////////////
      bool ProbeRealtime(const int _priority, std::string &_why)
      {
        return SetThreadRealtime(_priority, _why);
      }

      //////////////////////////////////////////////////
      int RealtimePolicy()
      {
        return 0;
      }

      //////////////////////////////////////////////////
      bool SocketsStartup()
      {
        // One start-up per process, whichever thread asks first; the
        // library stays started until the process ends.
        static std::once_flag once;
        static bool started = false;
        std::call_once(once, []()
        {
          WSADATA data;
          started = (WSAStartup(MAKEWORD(2, 2), &data) == 0);
        });
        return started;
      }

      //////////////////////////////////////////////////
      int WaitReadable(const Descriptor *_fds, bool *_readable,
        const size_t _n, const int _timeoutMs)
      {
        // select, as ZeroMQ itself uses here: its descriptors are sockets.
        fd_set read;
        FD_ZERO(&read);
        const size_t n = _n < FD_SETSIZE ? _n : FD_SETSIZE;
        for (size_t i = 0; i < n; ++i)
          FD_SET(static_cast<SOCKET>(_fds[i]), &read);
        timeval limit;
        limit.tv_sec = _timeoutMs / 1000;
        limit.tv_usec = (_timeoutMs % 1000) * 1000;
        const int rc = select(0, &read, nullptr, nullptr,
          _timeoutMs < 0 ? nullptr : &limit);
        for (size_t i = 0; i < _n; ++i)
        {
          _readable[i] = rc > 0 && i < n &&
            FD_ISSET(static_cast<SOCKET>(_fds[i]), &read);
        }
        return rc == SOCKET_ERROR ? -1 : rc;
      }

      //////////////////////////////////////////////////
      bool HostName(char *_buffer, size_t _size)
      {
        if (_buffer == nullptr || _size < 2)
          return false;
        return gethostname(_buffer, static_cast<int>(_size - 1)) == 0;
      }

      //////////////////////////////////////////////////
      bool ResolveFirstIPv4(const char *_name, std::string &_ip)
      {
        if (_name == nullptr)
          return false;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo *result = nullptr;
        if (getaddrinfo(_name, nullptr, &hints, &result) != 0 ||
            result == nullptr)
        {
          return false;
        }
        bool found = false;
        for (const addrinfo *ai = result; ai != nullptr; ai = ai->ai_next)
        {
          if (ai->ai_family == AF_INET && ai->ai_addr != nullptr)
          {
            const sockaddr_in *sin =
              reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
            _ip = DottedText(sin->sin_addr);
            found = true;
            break;
          }
        }
        freeaddrinfo(result);
        return found;
      }

      //////////////////////////////////////////////////
      bool AdapterIPv4Addresses(std::vector<std::string> &_addresses,
        long &_error)
      {
        // First ask for the size, then fetch into a buffer of that size.
        ULONG size = 0;
        GetAdaptersAddresses(AF_INET, kAdapterFlags, nullptr, nullptr, &size);
        std::vector<unsigned char> buffer(size > 0 ? size : 1);
        PIP_ADAPTER_ADDRESSES adapters =
          reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
        ULONG rc = GetAdaptersAddresses(AF_INET, kAdapterFlags, nullptr,
          adapters, &size);
        if (rc != NO_ERROR)
        {
          _error = static_cast<long>(rc);
          return false;
        }
        _addresses.clear();
        for (PIP_ADAPTER_ADDRESSES a = adapters; a != nullptr; a = a->Next)
        {
          for (PIP_ADAPTER_UNICAST_ADDRESS u = a->FirstUnicastAddress;
               u != nullptr; u = u->Next)
          {
            const SOCKET_ADDRESS &sa = u->Address;
            if (sa.lpSockaddr == nullptr ||
                sa.lpSockaddr->sa_family != AF_INET)
            {
              continue;
            }
            const sockaddr_in *sin =
              reinterpret_cast<const sockaddr_in *>(sa.lpSockaddr);
            _addresses.push_back(DottedText(sin->sin_addr));
          }
        }
        return true;
      }
    
      //////////////////////////////////////////////////
      bool InterfaceAddresses(std::vector<InterfaceAddress> &_interfaces,
        long &_error)
      {
        // As the adapter scan, but with the friendly names, which name the
        // interfaces for people.
        const ULONG flags = 0x0e;
        ULONG size = 0;
        GetAdaptersAddresses(AF_INET, flags, nullptr, nullptr, &size);
        std::vector<unsigned char> buffer(size > 0 ? size : 1);
        PIP_ADAPTER_ADDRESSES adapters =
          reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
        const ULONG rc = GetAdaptersAddresses(AF_INET, flags, nullptr,
          adapters, &size);
        if (rc != NO_ERROR)
        {
          _error = static_cast<long>(rc);
          return false;
        }
        _interfaces.clear();
        for (PIP_ADAPTER_ADDRESSES a = adapters; a != nullptr; a = a->Next)
        {
          std::string name;
          if (a->FriendlyName != nullptr)
          {
            const int bytes = WideCharToMultiByte(CP_UTF8, 0,
              a->FriendlyName, -1, nullptr, 0, nullptr, nullptr);
            if (bytes > 1)
            {
              name.resize(static_cast<size_t>(bytes));
              WideCharToMultiByte(CP_UTF8, 0, a->FriendlyName, -1, &name[0],
                bytes, nullptr, nullptr);
              name.resize(static_cast<size_t>(bytes - 1));
            }
          }
          if (name.empty() && a->AdapterName != nullptr)
            name = a->AdapterName;
          for (PIP_ADAPTER_UNICAST_ADDRESS u = a->FirstUnicastAddress;
               u != nullptr; u = u->Next)
          {
            const SOCKET_ADDRESS &sa = u->Address;
            if (sa.lpSockaddr == nullptr ||
                sa.lpSockaddr->sa_family != AF_INET)
            {
              continue;
            }
            InterfaceAddress entry;
            entry.name = name;
            entry.index = static_cast<unsigned int>(a->IfIndex);
            entry.address = DottedText(
              reinterpret_cast<const sockaddr_in *>(sa.lpSockaddr)->sin_addr);
            const unsigned int prefix = u->OnLinkPrefixLength <= 32 ?
              u->OnLinkPrefixLength : 32;
            in_addr mask;
            mask.s_addr = htonl(prefix == 0 ? 0u :
              static_cast<u_long>(0xffffffffu << (32 - prefix)));
            entry.netmask = DottedText(mask);
            entry.up = a->OperStatus == IfOperStatusUp;
            entry.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
            entry.multicast = (a->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
            _interfaces.push_back(entry);
          }
        }
        return true;
      }

      //////////////////////////////////////////////////
      uint64_t SuspendCountingClockNs()
      {
        // QueryInterruptTimePrecise (Windows 10 and later) counts sleep and
        // hibernation in 100 ns units; older systems have only the tick
        // count, which counts them too, at the timer's resolution.
        using Query = VOID (WINAPI *)(PULONGLONG);
        static const Query query = []() -> Query
        {
          const HMODULE kernel = GetModuleHandleW(L"kernelbase.dll");
          const FARPROC found = kernel ?
            GetProcAddress(kernel, "QueryInterruptTimePrecise") : nullptr;
          return reinterpret_cast<Query>(
            reinterpret_cast<void (*)()>(found));
        }();
        if (query)
        {
          ULONGLONG units = 0;
          query(&units);
          return static_cast<uint64_t>(units) * 100;
        }
        return static_cast<uint64_t>(GetTickCount64()) * 1000000ULL;
      }

      //////////////////////////////////////////////////
      bool ProcessIsEnding()
      {
        // ntdll's own answer to "is the process shutting down", the one
        // a DLL's detach code is meant to ask.
        using Query = BOOLEAN (WINAPI *)();
        static const Query query = []() -> Query
        {
          const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
          const FARPROC found = ntdll ?
            GetProcAddress(ntdll, "RtlDllShutdownInProgress") : nullptr;
          // Through the generic function pointer type, which any other
          // may be cast to and from.
          return reinterpret_cast<Query>(
            reinterpret_cast<void (*)()>(found));
        }();
        return query != nullptr && query() != FALSE;
      }

      //////////////////////////////////////////////////
      void KeepLibraryLoaded()
      {
        HMODULE self = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
          GET_MODULE_HANDLE_EX_FLAG_PIN,
          reinterpret_cast<LPCWSTR>(&KeepLibraryLoaded), &self);
      }

      //////////////////////////////////////////////////
      void ReleaseFreeMemory()
      {
        // The process heap gives whole free regions back by itself.
      }

      //////////////////////////////////////////////////
      void RaiseDescriptorLimit()
      {
        // Sockets are handles here, limited by memory only.
      }

      //////////////////////////////////////////////////
      void CatchStopRequests()
      {
        StopEvent();
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
      }

      //////////////////////////////////////////////////
      bool WaitForStopRequest(double _seconds)
      {
        DWORD ms = INFINITE;
        if (_seconds >= 0)
        {
          const double whole = std::ceil(_seconds * 1000.0);
          ms = whole >= 4294967294.0 ? INFINITE - 1 : static_cast<DWORD>(whole);
        }
        return WaitForSingleObject(StopEvent(), ms) == WAIT_OBJECT_0;
      }

      //////////////////////////////////////////////////
      void RequestStop()
      {
        SetEvent(StopEvent());
      }

      //////////////////////////////////////////////////
      bool ReadPrivateFile(const std::string &_path, const size_t _max,
        std::string &_bytes, bool &_tooOpen, std::string &_why)
      {
        // A file in the user's profile is private by its ACL; no mode bits
        // to check here.
        _tooOpen = false;
        HANDLE h = CreateFileA(_path.c_str(), GENERIC_READ, FILE_SHARE_READ,
          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
        {
          _why = "cannot be opened (error " + std::to_string(GetLastError()) +
            ")";
          return false;
        }
        _bytes.assign(_max + 1, '\0');
        DWORD got = 0;
        const BOOL ok = ReadFile(h, &_bytes[0],
          static_cast<DWORD>(_bytes.size()), &got, nullptr);
        CloseHandle(h);
        if (!ok)
        {
          _why = "cannot be read (error " + std::to_string(GetLastError()) +
            ")";
          return false;
        }
        if (got > _max)
        {
          _why = "longer than " + std::to_string(_max) + " bytes";
          return false;
        }
        _bytes.resize(got);
        return true;
      }

      //////////////////////////////////////////////////
      bool CreatePrivateFile(const std::string &_path, const void *_data,
        const size_t _size, std::string &_why)
      {
        HANDLE h = CreateFileA(_path.c_str(), GENERIC_WRITE, 0, nullptr,
          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
        {
          _why = GetLastError() == ERROR_FILE_EXISTS ? "File exists" :
            "cannot be created (error " + std::to_string(GetLastError()) + ")";
          return false;
        }
        DWORD put = 0;
        const bool ok = WriteFile(h, _data, static_cast<DWORD>(_size), &put,
          nullptr) && put == _size && FlushFileBuffers(h);
        CloseHandle(h);
        if (!ok)
        {
          _why = "cannot be written";
          DeleteFileA(_path.c_str());
        }
        return ok;
      }
    }
  }
}
