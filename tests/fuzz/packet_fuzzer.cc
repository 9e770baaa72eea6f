// Feeds arbitrary bytes to the bounded unpack of the discovery header and of
// every body, the way the receiving side does: header first, bodies at the
// header's end. Nothing may read outside the input, the bytes consumed may
// never exceed it, and whatever unpacks completely must pack back to the
// very bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ostrand/transport/Packet.hh"

using namespace ostrand::transport;

namespace
{
  void Check(bool _condition)
  {
    if (!_condition)
      std::abort();
  }

  bool Complete(const Header &_h)
  {
    return _h.Version() != 0 && !_h.PUuid().empty() &&
      _h.Type() != Uninitialized;
  }

  bool CompleteBase(const AdvertiseBase &_m)
  {
    return !_m.Topic().empty() && !_m.Addr().empty() && !_m.NUuid().empty();
  }

  /// Pack _msg and compare with the _size input bytes at _data.
  template <typename T>
  void ExpectRepack(const T &_msg, const uint8_t *_data, size_t _size)
  {
    std::vector<char> out(_msg.PackedSize());
    Check(_msg.PackedSize() == _size);
    Check(_msg.Pack(out.data()) == _size);
    Check(std::memcmp(out.data(), _data, _size) == 0);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *_data, size_t _size)
{
  // A zero-length input may come with a null pointer; the unpack would
  // then only report it, which is not what is being fuzzed.
  if (_data == nullptr)
    return 0;
  const char *buffer = reinterpret_cast<const char *>(_data);

  Header header;
  const size_t hn = header.Unpack(buffer, _size);
  Check(hn <= _size);
  if (hn > 0)
    Check(hn == header.PackedSize());

  // The bodies are tried at the header's end, or at the start when there
  // is no header, so body parsing is explored on its own too.
  const size_t offset = hn;
  const char *body = buffer + offset;
  const size_t left = _size - offset;
  const bool repack = hn > 0 && Complete(header);

  if (repack)
    ExpectRepack(header, _data, hn);

  {
    SubscriptionMsg msg;
    const size_t n = msg.UnpackBody(body, left);
    Check(n <= left);
    if (n > 0)
    {
      Check(n == 8 + msg.Topic().size());
      msg.SetHeader(header);
      if (repack && !msg.Topic().empty())
        ExpectRepack(msg, _data, hn + n);
    }
  }
  {
    AdvertiseBase msg;
    const size_t n = msg.UnpackBody(body, left);
    Check(n <= left);
    if (n > 0)
    {
      msg.SetHeader(header);
      Check(n == msg.PackedSize() - header.PackedSize());
      if (repack && CompleteBase(msg))
        ExpectRepack(msg, _data, hn + n);
    }
  }
  {
    AdvertiseMsg msg;
    const size_t n = msg.UnpackBody(body, left);
    Check(n <= left);
    if (n > 0)
    {
      msg.SetHeader(header);
      Check(n == msg.PackedSize() - header.PackedSize());
      if (repack && CompleteBase(msg) && !msg.MsgTypeName().empty())
        ExpectRepack(msg, _data, hn + n);
    }
  }
  {
    AdvertiseSrv msg(Header(), "", "", "", "", Scope::All, "", "");
    const size_t n = msg.UnpackBody(body, left);
    Check(n <= left);
    if (n > 0)
    {
      msg.SetHeader(header);
      Check(n == msg.PackedSize() - header.PackedSize());
      if (repack && CompleteBase(msg) && !msg.ReqTypeName().empty() &&
          !msg.RepTypeName().empty())
      {
        ExpectRepack(msg, _data, hn + n);
      }
    }
  }
  return 0;
}
