// Feeds sequences of discovery datagrams from several fake processes (and
// this process's own UUID) through the discovery service's dispatch, with
// all four callbacks installed, mixed with own advertisements, silence
// checks at advancing times and lookups. No socket is opened: the private
// data is driven directly, so every run is deterministic.
//
// Input: a sequence of steps; the first byte of each chooses what happens
// (low three bits) and with whom (the rest). After every step the checks
// below must hold (at the end of the input, and wherever a step asks):
//   - no callback runs with the discovery lock held (it may lock it itself,
//     as the shared node's callbacks look addresses up);
//   - this process never appears in `activity`, and only its own entries
//     carry its UUID in the tables;
//   - every remote process with an entry in a table is in `activity`;
//   - the tables' per-process answers agree with the tables' contents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FuzzInput.hh"
#include "common/datagram_images.hh"
#include "DiscoveryPrivate.hh"
#include "ostrand/transport/Packet.hh"

using namespace ostrand::transport;

namespace
{
  void Check(bool _condition)
  {
    if (!_condition)
      std::abort();
  }

  const std::string OwnUuid = "0a0a0a0a-0000-4000-8000-000000000000";
  const char *const Uuids[] = {
    "1b1b1b1b-0000-4000-8000-000000000001",
    "2c2c2c2c-0000-4000-8000-000000000002",
    "3d3d3d3d-0000-4000-8000-000000000003",
    "4e4e4e4e-0000-4000-8000-000000000004",
  };
  const char *const Topics[] = {"@@/a", "@@/b", "@@/zarvo/corvel/Update",
    ""};
  // Endpoints of this machine and of the test namespaces only.
  const char *const Addrs[] = {"tcp://127.0.0.1:1", "tcp://127.0.0.1:2",
    "tcp://198.18.0.9:3", ""};
  const char *const Nodes[] = {"n1", "n2", "n3", ""};
  const char *const FromAddrs[] = {"127.0.0.1", "198.18.0.2"};

  using fuzz::Input;

  using ostrand::testing::PutStr;

  /// A datagram built field by field from the input: header with the
  /// chosen sender and a type byte, then the body of the type's kind.
  std::string Structured(Input &_in, const std::string &_sender)
  {
    const uint8_t type = _in.Byte() % 12;
    std::string out = ostrand::testing::HeaderImage(_sender, type);
    const uint8_t pick = _in.Byte();
    const std::string topic = Topics[pick & 3];
    switch (type)
    {
      case AdvType:
      case UnadvType:
      case AdvSrvType:
      case UnadvSrvType:
        PutStr(out, topic);
        PutStr(out, Addrs[(pick >> 2) & 3]);
        PutStr(out, Addrs[(pick >> 4) & 3]);
        PutStr(out, Nodes[(pick >> 6) & 3]);
        out += static_cast<char>(_in.Byte() % 4);
        PutStr(out, "not used");
        break;
      case SubType:
      case SubSrvType:
        PutStr(out, topic);
        break;
      default:
        break;
    }
    // Sometimes cut it short.
    const uint8_t cut = _in.Byte();
    if (cut >= 0xf0 && !out.empty())
      out.resize(out.size() * (cut - 0xf0) / 16);
    return out;
  }

  /// Everything the tables hold, read topic by topic, per process.
  using ByProcess = std::map<std::string,
    std::map<std::string, std::vector<Address_t>>>;

  ByProcess Contents(const TopicStorage &_t)
  {
    ByProcess out;
    std::vector<std::string> names;
    _t.Topics(names);
    for (const std::string &name : names)
    {
      ProcessAddresses info;
      Check(_t.AddressesOfTopic(name, info));
      Check(!info.empty());
      for (const auto &proc : info)
      {
        Check(!proc.second.empty());
        out[proc.first][name] = proc.second;
      }
    }
    return out;
  }

  void CheckTable(const TopicStorage &_t,
    const ProcessActivity &_act)
  {
    const ByProcess contents = Contents(_t);
    for (const auto &proc : contents)
    {
      if (proc.first != OwnUuid)
        Check(_act.Contains(proc.first));
      std::map<std::string, std::vector<Address_t>> own;
      _t.AddressesOfProcess(proc.first, own);
      Check(own.size() == proc.second.size());
      for (const auto &topic : proc.second)
      {
        Check(own[topic.first].size() == topic.second.size());
        for (const Address_t &a : topic.second)
          Check(_t.ContainsAddress(a.addr));
      }
    }
    for (const char *u : Uuids)
    {
      if (contents.count(u) == 0)
      {
        std::map<std::string, std::vector<Address_t>> none;
        _t.AddressesOfProcess(u, none);
        Check(none.empty());
      }
    }
  }

  void CheckState(DiscoveryPrivate &_d)
  {
    std::lock_guard<std::mutex> lock(_d.mutex);
    Check(!_d.activity.Contains(OwnUuid));
    CheckTable(_d.topicInfo, _d.activity);
    CheckTable(_d.serviceInfo, _d.activity);
  }

  /// The callbacks: each checks that the discovery lock is free, then
  /// looks addresses up under it, as the shared node's do.
  DiscoveryCallback Callback(DiscoveryPrivate &_d, bool _service)
  {
    return [&_d, _service](const std::string &_topic, const std::string &,
      const std::string &, const std::string &_pUuid, const std::string &,
      const Scope &)
    {
      Check(_d.mutex.try_lock());
      ProcessAddresses info;
      (_service ? _d.serviceInfo : _d.topicInfo).AddressesOfTopic(_topic,
        info);
      Check(_pUuid != OwnUuid);
      _d.mutex.unlock();
    };
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // Failed sends and unknown types write a line each; mute them.
  std::cerr.setstate(std::ios::badbit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *_data, size_t _size)
{
  DiscoveryPrivate d(OwnUuid, false);
  d.hostAddr = "127.0.0.1";
  // Two networks, so that a process is heard on both (no sockets: nothing
  // of this input is sent).
  for (const char *name : {"eth0", "eth1"})
  {
    DiscoveryPrivate::Path p;
    p.iface.name = name;
    p.iface.index = name[3] == '0' ? 2 : 3;
    p.iface.address = name[3] == '0' ? "127.0.0.1" : "198.19.0.2";
    p.iface.netmask = "255.255.255.0";
    d.pathInterfaces.push_back(p.iface);
    d.paths.push_back(std::move(p));
  }
  d.connectionCb = Callback(d, false);
  d.disconnectionCb = Callback(d, false);
  d.srvConnectionCb = Callback(d, true);
  d.srvDisconnectionCb = Callback(d, true);
  auto clock = DiscoveryPrivate::Clock::now();

  Input in{_data, _size};
  int steps = 0;
  while (in.More() && steps++ < 128)
  {
    const uint8_t op = in.Byte();
    const uint8_t who = op >> 3;
    const std::string sender = (who % 5) == 4 ? OwnUuid : Uuids[who % 5];
    const std::string from = FromAddrs[(who >> 3) & 1];
    // Known interface, the other one, or not known (0: by the network).
    const unsigned int arrival = (who >> 4) ? 0u : 2u + ((who >> 2) & 1u);
    switch (op & 7)
    {
      case 0:
      {
        // Raw bytes, as they came.
        const std::string bytes = in.Bytes(in.Byte());
        d.DispatchUpdate(from, bytes.data(), bytes.size(), arrival);
        break;
      }
      case 1:
      case 2:
      case 3:
      case 4:
      {
        const std::string bytes = Structured(in, sender);
        d.DispatchUpdate(from, bytes.data(), bytes.size(), arrival);
        break;
      }
      case 5:
      {
        // Time passes; silent processes are dropped as the silence check
        // does it, their callbacks called after.
        clock += std::chrono::milliseconds(20 * in.Byte());
        {
          std::lock_guard<std::mutex> lock(d.mutex);
          d.silenceInterval = 100u * (in.Byte() % 40);
        }
        const std::vector<std::string> gone = d.ExpireSilent(clock);
        for (const std::string &p : gone)
        {
          Check(p != OwnUuid);
          d.disconnectionCb("", "", "", p, "", Scope::All);
        }
        break;
      }
      case 6:
      {
        // An own advertisement or withdrawal, which asks then answer.
        const uint8_t pick = in.Byte();
        std::lock_guard<std::mutex> lock(d.mutex);
        TopicStorage &t = (pick & 1) ? d.serviceInfo : d.topicInfo;
        const std::string topic = Topics[(pick >> 1) & 3];
        const std::string node = Nodes[(pick >> 3) & 3];
        if (pick & 0x80)
          t.EraseNode(topic, OwnUuid, node);
        else
          t.Insert(topic, Addrs[(pick >> 5) & 3], "", OwnUuid, node,
            static_cast<Scope>(in.Byte() % 4));
        break;
      }
      default:
        CheckState(d);
        break;
    }
  }
  CheckState(d);
  return 0;
}
