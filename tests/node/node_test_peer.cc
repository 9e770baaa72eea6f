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
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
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
  if (mode == "quiet")
  {
    Node node;
    return 0;
  }
  std::cerr << "unknown mode [" << mode << "]" << std::endl;
  return 2;
}
