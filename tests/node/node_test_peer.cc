// The far side of the node tests: a responder, a responder of unparsable
// replies, a publisher, or a process that only starts the transport. It
// says what it does on stdout, one line each, and leaves when its stdin is
// closed.
//   node_test_peer responder SERVICE
//   node_test_peer garbage SERVICE
//   node_test_peer publisher TOPIC
//   node_test_peer startup
//   node_test_peer quiet
//   node_test_peer device SERVICE   (answers zarvo.comm.msgs.zvDevice)
//   node_test_peer script           (publish/subscribe driven by stdin lines,
//                                    see Script)
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "ost_test_msgs.pb.h"
#include "zvDevice.pb.h"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"
#include "ostrand/transport/TopicUtils.hh"

using namespace ostrand::transport;
using ostrand::test::Value;

namespace
{
  /// Written to by the reception thread (responders) and the main thread.
  std::mutex outMutex;

  void Say(const std::string &_line)
  {
    std::lock_guard<std::mutex> lock(outMutex);
    std::cout << _line << std::endl;
  }

  /// Fast discovery, so that tests about processes coming and going are
  /// short.
  void QuickDiscovery()
  {
    NodeShared *shared = NodeShared::Instance();
    if (!shared->discovery)
      return;
    shared->discovery->SetHeartbeatInterval(100);
    shared->discovery->SetActivityInterval(50);
    shared->discovery->SetSilenceInterval(1000);
  }

  /// Block until the test closes our stdin.
  void WaitForStdinClosed()
  {
    char c;
    while (read(0, &c, 1) > 0)
    {
    }
  }

  int Responder(const std::string &_service)
  {
    Node node;
    QuickDiscovery();
    int calls = 0;
    node.AdvertiseSrv<Value, Value>(_service,
      [&calls](const std::string &, const Value &_req, Value &_rep,
        bool &_result)
      {
        ++calls;
        Say("REQUEST " + std::to_string(_req.value()));
        _rep.set_value(_req.value() + 1);
        _rep.set_text("calls=" + std::to_string(calls));
        _result = _req.value() >= 0;
      });
    Say("READY");
    WaitForStdinClosed();
    return 0;
  }

  int Garbage(const std::string &_service)
  {
    Node node;
    QuickDiscovery();
    node.AdvertiseSrvRaw(_service,
      [](const std::string &, const std::string &, std::string &_rep,
        bool &_result)
      {
        _rep.assign("\x0f\xff\xff", 3);
        _result = true;
      });
    Say("READY");
    WaitForStdinClosed();
    return 0;
  }

  /// Answers a zvDevice with one more motor than asked about.
  int Device(const std::string &_service)
  {
    using zarvo::comm::msgs::zvDevice;
    Node node;
    QuickDiscovery();
    node.AdvertiseSrv<zvDevice, zvDevice>(_service,
      [](const std::string &, const zvDevice &_req, zvDevice &_rep,
        bool &_result)
      {
        _rep.set_nmotor(_req.nmotor() + 1);
        _rep.set_njoint(2);
        _rep.set_ncontactsensor(0);
        _rep.set_nimu(1);
        _result = _req.nmotor() >= 0;
      });
    Say("READY");
    WaitForStdinClosed();
    return 0;
  }

  /// Publishes 0, 1, 2, ... every 2 ms while stdin is open. Says
  /// "SUBSCRIBED" when a remote subscriber registers, "UNSUBSCRIBED sent=N"
  /// when the last one goes, and "AFTER sent=M" 100 publications later
  /// (N and M count data messages that went out on the network).
  int Publisher(const std::string &_topic)
  {
    Node node;
    QuickDiscovery();
    NodeShared *shared = NodeShared::Instance();
    node.Advertise(_topic);
    Say("READY");

    std::atomic<bool> stop(false);
    std::thread stdinWatch([&stop]
      {
        WaitForStdinClosed();
        stop = true;
      });

    std::string fqn;
    FullyQualifiedName(node.Partition(), node.NameSpace(), _topic, fqn);
    bool hadSubscriber = false;
    int after = -1;
    Value msg;
    for (int64_t i = 0; !stop; ++i)
    {
      msg.set_value(i);
      node.Publish(_topic, msg);
      bool subscribed;
      uint64_t sent;
      {
        std::lock_guard<std::recursive_mutex> lock(shared->mutex);
        subscribed = shared->remoteSubscriptions.ContainsTopic(fqn);
        sent = shared->dataMessagesSent;
      }
      if (subscribed && !hadSubscriber)
      {
        hadSubscriber = true;
        Say("SUBSCRIBED");
      }
      else if (!subscribed && hadSubscriber && after < 0)
      {
        Say("UNSUBSCRIBED sent=" + std::to_string(sent));
        after = 100;
      }
      if (after > 0 && --after == 0)
        Say("AFTER sent=" + std::to_string(sent));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stdinWatch.join();
    return 0;
  }

  /// Start the transport and try operations; prints what they returned.
  int Startup()
  {
    Node node;
    Value req, rep;
    bool result = false;
    const bool advertised = node.Advertise("/t");
    const bool requested = node.Request("/s", req, 100, rep, result);
    Say(std::string("usable=") + (node.Usable() ? "1" : "0") +
      " advertise=" + (advertised ? "1" : "0") +
      " request=" + (requested ? "1" : "0"));
    return 0;
  }

  /// Publish/subscribe driven by one command per stdin line, for tests of
  /// what happens between processes when topics come and go:
  ///   discovery HB ACT SIL   discovery intervals in ms (before the first
  ///                          node, or at any time)
  ///   node                   one more node (the first is made on demand);
  ///                          nodes are numbered from 0
  ///   adv I T, unadv I T     node I advertises / withdraws topic T
  ///   sub I T, unsub I T     node I subscribes / unsubscribes T; every
  ///                          message received prints "GOT T VALUE"
  ///   burst I T N            node I publishes N messages on T, 2 ms apart,
  ///                          values going on from the last one sent on T;
  ///                          prints "SENT T FIRST LAST"
  ///   stream I T MS          node I publishes on T every MS ms from now on
  ///                          (values as for burst) until "halt"
  ///   waitsub T              until a remote node subscribes T: "SUBSCRIBED T"
  ///   waitgone T             until discovery knows no other process
  ///                          publishing T: "GONE T"
  ///   halt                   stop every stream
  /// Each command but the waits and burst answers "OK CMD". Leaves when stdin
  /// is closed.
  int Script()
  {
    NodeShared *shared = nullptr;
    std::vector<std::unique_ptr<Node>> nodes;
    // Guards next (the next value per topic); streams and bursts share it.
    std::mutex nextMutex;
    std::map<std::string, int64_t> next;
    std::atomic<bool> halt(false);
    std::vector<std::thread> streams;

    auto nodeAt = [&](size_t _i) -> Node &
    {
      while (nodes.size() <= _i)
        nodes.emplace_back(new Node());
      shared = NodeShared::Instance();
      return *nodes[_i];
    };
    auto publishNext = [&](Node &_node, const std::string &_topic)
    {
      std::lock_guard<std::mutex> lock(nextMutex);
      Value msg;
      msg.set_value(next[_topic]);
      if (_node.Publish(_topic, msg))
        return next[_topic]++;
      return int64_t(-1);
    };
    auto remote = [&](const std::string &_topic,
      const std::function<bool(const ProcessAddresses &)> &_pred)
    {
      Node &node = nodeAt(0);
      std::string fqn;
      FullyQualifiedName(node.Partition(), node.NameSpace(), _topic, fqn);
      for (;;)
      {
        {
          std::lock_guard<std::recursive_mutex> lock(shared->mutex);
          ProcessAddresses addresses;
          shared->discovery->TopicAddresses(fqn, addresses);
          addresses.erase(shared->processUuid);
          if (_pred(addresses))
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    };

    std::string line;
    while (std::getline(std::cin, line))
    {
      std::istringstream in(line);
      std::string cmd, topic;
      size_t i = 0;
      in >> cmd;
      if (cmd == "discovery")
      {
        unsigned int hb, act, sil;
        in >> hb >> act >> sil;
        // The transport exists from the first node on; make it now.
        nodeAt(0);
        shared->discovery->SetHeartbeatInterval(hb);
        shared->discovery->SetActivityInterval(act);
        shared->discovery->SetSilenceInterval(sil);
      }
      else if (cmd == "node")
      {
        nodeAt(nodes.size());
      }
      else if (cmd == "adv" || cmd == "unadv" || cmd == "sub" ||
               cmd == "unsub")
      {
        in >> i >> topic;
        Node &node = nodeAt(i);
        if (cmd == "adv")
          node.Advertise(topic);
        else if (cmd == "unadv")
          node.Unadvertise(topic);
        else if (cmd == "sub")
        {
          node.Subscribe<Value>(topic,
            [](const std::string &_topic, const Value &_msg)
            { Say("GOT " + _topic + " " + std::to_string(_msg.value())); });
        }
        else
          node.Unsubscribe(topic);
      }
      else if (cmd == "burst")
      {
        int n = 0;
        in >> i >> topic >> n;
        Node &node = nodeAt(i);
        int64_t first = -1, last = -1;
        for (int k = 0; k < n; ++k)
        {
          last = publishNext(node, topic);
          if (first < 0)
            first = last;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        Say("SENT " + topic + " " + std::to_string(first) + " " +
          std::to_string(last));
        continue;
      }
      else if (cmd == "stream")
      {
        int ms = 10;
        in >> i >> topic >> ms;
        Node *node = &nodeAt(i);
        streams.emplace_back([&, node, topic, ms]
          {
            while (!halt)
            {
              publishNext(*node, topic);
              std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            }
          });
      }
      else if (cmd == "halt")
      {
        halt = true;
        for (auto &t : streams)
          t.join();
        streams.clear();
        halt = false;
      }
      else if (cmd == "waitsub")
      {
        in >> topic;
        Node &node = nodeAt(0);
        std::string fqn;
        FullyQualifiedName(node.Partition(), node.NameSpace(), topic, fqn);
        for (;;)
        {
          {
            std::lock_guard<std::recursive_mutex> lock(shared->mutex);
            if (shared->remoteSubscriptions.ContainsTopic(fqn))
              break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        Say("SUBSCRIBED " + topic);
        continue;
      }
      else if (cmd == "waitgone")
      {
        in >> topic;
        remote(topic, [](const ProcessAddresses &_a) { return _a.empty(); });
        Say("GONE " + topic);
        continue;
      }
      else
      {
        Say("UNKNOWN " + cmd);
        continue;
      }
      Say("OK " + cmd);
    }
    halt = true;
    for (auto &t : streams)
      t.join();
    return 0;
  }
}

int main(int argc, char **argv)
{
  if (argc < 2)
  {
    std::cerr << "usage: node_test_peer MODE [NAME]" << std::endl;
    return 2;
  }
  const std::string mode = argv[1];
  const std::string name = argc > 2 ? argv[2] : "";
  if (mode == "responder")
    return Responder(name);
  if (mode == "garbage")
    return Garbage(name);
  if (mode == "publisher")
    return Publisher(name);
  if (mode == "device")
    return Device(name);
  if (mode == "startup")
    return Startup();
  if (mode == "script")
    return Script();
  if (mode == "quiet")
  {
    Node node;
    return 0;
  }
  std::cerr << "unknown mode [" << mode << "]" << std::endl;
  return 2;
}
