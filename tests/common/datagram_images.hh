// Discovery datagrams written by hand, byte by byte, independent of the
// packet classes: what tests, fuzzers and benchmarks send to a discovery
// service as another process would.
#ifndef OSTRAND_TESTS_COMMON_DATAGRAM_IMAGES_HH_
#define OSTRAND_TESTS_COMMON_DATAGRAM_IMAGES_HH_

#include <cstdint>
#include <cstdio>
#include <string>

#include "ostrand/transport/TransportTypes.hh"

namespace ostrand
{
  namespace testing
  {
    /// \brief A fixed process UUID text for injected datagrams (36
    /// characters), one per _n.
    inline std::string FakeUuid(int _n)
    {
      char buf[40];
      std::snprintf(buf, sizeof(buf), "fa4e0000-0000-4000-8000-%012d", _n);
      return buf;
    }

    /// \brief Append _v as 8 bytes, least significant first.
    inline void PutU64(std::string &_out, uint64_t _v)
    {
      for (int i = 0; i < 8; ++i)
        _out += static_cast<char>((_v >> (8 * i)) & 0xff);
    }

    /// \brief Append _s with its 8-byte length before it.
    inline void PutStr(std::string &_out, const std::string &_s)
    {
      PutU64(_out, _s.size());
      _out += _s;
    }

    /// \brief A header: version, sender's process UUID, type, flags.
    inline std::string HeaderImage(const std::string &_pUuid, uint8_t _type,
      uint16_t _version = 1, uint16_t _flags = 0)
    {
      std::string out;
      out += static_cast<char>(_version & 0xff);
      out += static_cast<char>(_version >> 8);
      PutStr(out, _pUuid);
      out += static_cast<char>(_type);
      out += static_cast<char>(_flags & 0xff);
      out += static_cast<char>(_flags >> 8);
      return out;
    }

    /// \brief An advertisement or withdrawal (_type) of one endpoint.
    inline std::string AdvertiseImage(const std::string &_pUuid,
      uint8_t _type, const std::string &_topic, const std::string &_addr,
      const std::string &_ctrl, const std::string &_nUuid,
      transport::Scope _scope, const std::string &_msgType = "not used")
    {
      std::string out = HeaderImage(_pUuid, _type);
      PutStr(out, _topic);
      PutStr(out, _addr);
      PutStr(out, _ctrl);
      PutStr(out, _nUuid);
      out += static_cast<char>(_scope);
      PutStr(out, _msgType);
      return out;
    }

    /// \brief An ask (_type) for the endpoints of _topic.
    inline std::string SubscribeImage(const std::string &_pUuid,
      uint8_t _type, const std::string &_topic)
    {
      std::string out = HeaderImage(_pUuid, _type);
      PutStr(out, _topic);
      return out;
    }
  }
}
#endif
