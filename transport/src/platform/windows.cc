// Windows side of the platform layer: the system's random bytes, the RPC
// runtime's identifier text, Winsock, the IP Helper adapter query and the
// console control events, and files private to their user (access
// lists). Built only on Windows.
#include "platform/platform.hh"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <rpc.h>

#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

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

      namespace
      {
        /// What lets a holder read or change a file's contents.
        const ACCESS_MASK ContentAccess = FILE_READ_DATA | FILE_WRITE_DATA |
          FILE_APPEND_DATA | GENERIC_READ | GENERIC_WRITE | GENERIC_ALL |
          WRITE_DAC | WRITE_OWNER;

        /// \brief The user this process runs as, copied into _sid.
        bool CurrentUser(std::vector<unsigned char> &_sid)
        {
          HANDLE token = nullptr;
          if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return false;
          DWORD size = 0;
          GetTokenInformation(token, TokenUser, nullptr, 0, &size);
          std::vector<unsigned char> info(size);
          const bool ok = size > 0 && GetTokenInformation(token, TokenUser,
            info.data(), size, &size);
          CloseHandle(token);
          if (!ok)
            return false;
          const PSID sid = reinterpret_cast<TOKEN_USER *>(info.data())->
            User.Sid;
          _sid.assign(static_cast<unsigned char *>(sid),
            static_cast<unsigned char *>(sid) + GetLengthSid(sid));
          return true;
        }

        /// \brief Whether _sid is one of the accounts that may hold a
        /// private file besides its user, as an owner-only file on Windows
        /// goes: the system itself and the administrators.
        bool IsSystemAccount(const PSID _sid)
        {
          return IsWellKnownSid(_sid, WinLocalSystemSid) ||
            IsWellKnownSid(_sid, WinBuiltinAdministratorsSid);
        }

        /// \brief _sid as a name for a message: DOMAIN\\NAME, or the SID's
        /// text when it has no name.
        std::string AccountName(const PSID _sid)
        {
          char name[256];
          char domain[256];
          DWORD nameLen = sizeof(name);
          DWORD domainLen = sizeof(domain);
          SID_NAME_USE use;
          if (LookupAccountSidA(nullptr, _sid, name, &nameLen, domain,
                &domainLen, &use))
          {
            return domainLen > 0 ? std::string(domain) + "\\" + name : name;
          }
          char *text = nullptr;
          if (!ConvertSidToStringSidA(_sid, &text))
            return "an unknown account";
          const std::string out = text;
          LocalFree(text);
          return out;
        }

        /// \brief Whether the open file _h may be read or changed by
        /// anyone but this user, the system and the administrators; if so
        /// _who names one who may.
        bool OpenToOthers(HANDLE _h, std::string &_who)
        {
          PACL dacl = nullptr;
          PSECURITY_DESCRIPTOR sd = nullptr;
          if (GetSecurityInfo(_h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
          {
            _who = "an access list that cannot be read";
            return true;
          }
          std::unique_ptr<void, HLOCAL (*)(HLOCAL)> hold(sd, LocalFree);
          // No access list at all lets everyone in.
          if (dacl == nullptr)
          {
            _who = "Everyone (no access list)";
            return true;
          }
          std::vector<unsigned char> me;
          const bool haveMe = CurrentUser(me);
          for (DWORD k = 0; k < dacl->AceCount; ++k)
          {
            void *ace = nullptr;
            if (!GetAce(dacl, k, &ace))
              continue;
            const ACE_HEADER *head = static_cast<const ACE_HEADER *>(ace);
            // Entries that deny, or that only pass to files made inside,
            // give this file to nobody.
            if (head->AceType != ACCESS_ALLOWED_ACE_TYPE ||
                (head->AceFlags & INHERIT_ONLY_ACE) != 0)
            {
              continue;
            }
            const ACCESS_ALLOWED_ACE *allow =
              static_cast<const ACCESS_ALLOWED_ACE *>(ace);
            if ((allow->Mask & ContentAccess) == 0)
              continue;
            const PSID sid = const_cast<DWORD *>(&allow->SidStart);
            if ((haveMe && EqualSid(sid, me.data())) || IsSystemAccount(sid))
            {
              continue;
            }
            _who = AccountName(sid);
            return true;
          }
          return false;
        }
      }

      //////////////////////////////////////////////////
      bool ReadPrivateFile(const std::string &_path, const size_t _max,
        std::string &_bytes, bool &_tooOpen, std::string &_why)
      {
        _tooOpen = false;
        HANDLE h = CreateFileA(_path.c_str(), GENERIC_READ | READ_CONTROL,
          FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
          nullptr);
        if (h == INVALID_HANDLE_VALUE)
        {
          _why = "cannot be opened (error " + std::to_string(GetLastError()) +
            ")";
          return false;
        }
        // The access list of the file opened, not of the name: it cannot
        // change between the check and the read.
        std::string who;
        if (OpenToOthers(h, who))
        {
          CloseHandle(h);
          _why = "access for " + who;
          _tooOpen = true;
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
        // Made with an access list of its own, for this user alone, not
        // the folder's (which may let other users read it).
        std::vector<unsigned char> me;
        if (!CurrentUser(me))
        {
          _why = "cannot tell which user this is (error " +
            std::to_string(GetLastError()) + ")";
          return false;
        }
        EXPLICIT_ACCESSA access{};
        access.grfAccessPermissions = GENERIC_ALL;
        access.grfAccessMode = SET_ACCESS;
        access.grfInheritance = NO_INHERITANCE;
        access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        access.Trustee.TrusteeType = TRUSTEE_IS_USER;
        access.Trustee.ptstrName = reinterpret_cast<LPSTR>(me.data());
        PACL acl = nullptr;
        if (SetEntriesInAclA(1, &access, nullptr, &acl) != ERROR_SUCCESS)
        {
          _why = "cannot make its access list";
          return false;
        }
        std::unique_ptr<void, HLOCAL (*)(HLOCAL)> holdAcl(acl, LocalFree);
        SECURITY_DESCRIPTOR sd;
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
        SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED,
          SE_DACL_PROTECTED);
        SECURITY_ATTRIBUTES attributes{sizeof(attributes), &sd, FALSE};

        // The list is protected: nothing the folder passes down is added.
        HANDLE h = CreateFileA(_path.c_str(), GENERIC_WRITE, 0, &attributes,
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

      //////////////////////////////////////////////////
      std::string PrivateFileCommand(const std::string &_path)
      {
        char user[257];
        DWORD len = sizeof(user);
        const std::string name = GetUserNameA(user, &len) ? user :
          "%USERNAME%";
        return "icacls \"" + _path + "\" /inheritance:r /grant:r \"" + name +
          ":F\" (and /remove every other account it lists)";
      }
    }
  }
}
