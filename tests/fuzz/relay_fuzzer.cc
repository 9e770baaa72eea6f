// Sequences of datagrams from a few clients and from the group through the
// relay's rules, with silence checks between them, under small bounds.
// Whatever comes in, the relay's state stays within its bounds, it never
// sends a datagram back to where it came from, and a status answer is never
// longer than its query.
//
// Input: records of [selector byte][length byte][length bytes]; the
// selector picks the sender (clients 0 to 5, the group, the relay's own
// send heard back) or a silence check after some time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "RelayCore.hh"

using namespace ostrand::transport;

namespace
{
  void Check(bool _condition)
  {
    if (!_condition)
      std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *_data, size_t _size)
{
  RelayLimits limits;
  limits.maxClients = 4;
  limits.maxKept = 8;
  limits.maxKeptPerProcess = 3;
  limits.maxKeptBytes = 1024;
  limits.silenceMs = 50;
  RelayCore core(limits);
  const RelayEndpoint own{"198.18.0.1", 50000};
  core.AddOwnSender(own);
  RelayActions out;
  auto now = RelayCore::Clock::time_point() + std::chrono::hours(1);

  size_t pos = 0;
  while (pos + 2 <= _size)
  {
    const uint8_t selector = _data[pos];
    const size_t len = _data[pos + 1];
    pos += 2;
    const size_t n = len < _size - pos ? len : _size - pos;
    const char *d = reinterpret_cast<const char *>(_data + pos);
    pos += n;

    const unsigned which = selector % 8;
    if (which < 6)
    {
      const RelayEndpoint from{"198.18.0." + std::to_string(10 + which),
        static_cast<uint16_t>(40000 + which)};
      core.FromClient(from, d, n, now, out);
      for (const auto &c : out.toClients)
        Check(!(c == from));
      if (RelayCore::IsStatusQuery(d, n))
      {
        Check(out.toSender.size() == 1 && out.toSender[0].size() <= n);
        Check(out.toClients.empty() && !out.toMulticast);
      }
    }
    else if (which == 6)
    {
      core.FromMulticast({"198.18.0.2", 11319}, d, n, now, out);
      Check(!out.toMulticast && out.toSender.empty());
    }
    else
    {
      core.FromMulticast(own, d, n, now, out);
      Check(out.toClients.empty() && !out.toMulticast);
    }
    Check(core.ClientCount() <= limits.maxClients);
    Check(core.KeptCount() <= limits.maxKept);
    Check(out.toSender.size() <= limits.maxKept + 1);
    if (selector & 0x80)
    {
      now += std::chrono::milliseconds(selector & 0x3f);
      core.Expire(now);
    }
  }
  return 0;
}
