// Feeds arbitrary multipart messages through the shared node's four receive
// paths: data (subscriberSocket), control (controlSocket), request
// (serviceSocket) and response (responseSocket). One shared node is built
// once through the internal seam, with a subscriber, a publisher, a
// responder and, for every input, a fresh pending request; each of the four
// sockets is also bound to an inproc endpoint that a socket of the fuzzer
// connects to. For every message the fuzzer sends it waits until the
// socket has it and runs the handler of that path itself, with the node's
// mutex held for good and the reception thread parked on it, so each input
// is handled whole and in order. Opens a discovery socket: run it inside
// scripts/netns-run.
//
// Input: a sequence of messages. Per message one byte chooses the path
// (low two bits) and the frame count (next three bits, 1 to 8); per frame
// one byte either picks a meaningful value (high bit set: topics, the
// pending request's node and request UUIDs, result texts, control codes, a
// valid serialized message, the reply endpoint) or gives the length of raw
// bytes that follow. Any sender endpoint that starts with "tcp://" is sent
// as the fuzzer's own reply endpoint, so nothing is connected to outside
// the process and no new connection is made per input.
#include <pthread.h>
#include <zmq.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FuzzInput.hh"
#include "NodeSharedFactory.hh"
#include "ost_test_msgs.pb.h"
#include "ostrand/transport/Handler.hh"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"

using namespace ostrand::transport;
using ostrand::test::Value;

namespace
{
  void CheckAt(bool _condition, int _line)
  {
    if (_condition)
      return;
    std::fprintf(stderr, "node_fuzzer: check on line %d failed\n", _line);
    std::abort();
  }
#define Check(c) CheckAt((c), __LINE__)

  const char *const DataTopic = "@@/fz/data";
  const char *const ServiceTopic = "@@/fz/srv";
  const char *const PubTopic = "@@/fz/pub";
  const char *const ReplyId = "fz-reply-identity";

  /// Everything built once. Never destroyed: the process ends with it.
  struct World
  {
    NodeShared *shared = nullptr;
    Node *subscriber = nullptr;
    Node *server = nullptr;
    std::string pendingNode = "fz-node";
    std::string replyEndpoint;
    std::string validValue;
    zmq::socket_t *xpub = nullptr;
    zmq::socket_t *control = nullptr;
    zmq::socket_t *requests = nullptr;
    zmq::socket_t *responses = nullptr;
    zmq::socket_t *replies = nullptr;
  };

  World *world = nullptr;

  using fuzz::Input;

  std::string Frame(Input &_in, const std::string &_reqUuid)
  {
    const uint8_t pick = _in.Byte();
    if (!(pick & 0x80))
      return _in.Bytes(pick);
    switch (pick & 0x0f)
    {
      case 0: return DataTopic;
      case 1: return ServiceTopic;
      case 2: return PubTopic;
      case 3: return world->replyEndpoint;
      case 4: return ReplyId;
      case 5: return world->pendingNode;
      case 6: return _reqUuid;
      case 7: return "1";
      case 8: return "0";
      case 9: return world->validValue;
      case 10: return "";
      case 11: return world->shared->processUuid;
      case 12: return "9";
      case 13: return "10";
      case 14: return "tcp://" + _in.Bytes(_in.Byte() % 32);
      default: return std::string(1, static_cast<char>(_in.Byte()));
    }
  }

  /// Wait until _socket (one of the node's) has input; the reception
  /// thread is kept out of its poll meanwhile.
  bool Arrived(zmq::socket_t &_socket)
  {
    zmq_pollitem_t item = {_socket.handle(), 0, ZMQ_POLLIN, 0};
    return zmq_poll(&item, 1, 2000) == 1;
  }

  void Drain(zmq::socket_t &_socket)
  {
    zmq::message_t m;
    while (_socket.recv(m, zmq::recv_flags::dontwait))
    {
    }
  }

  void Build()
  {
    world = new World;
    world->shared = NodeSharedFactory::MakeShared().release();
    NodeShared &s = *world->shared;
    Check(s.Usable());

    Value v;
    v.set_value(7);
    v.set_text("seven");
    world->validValue = v.SerializeAsString();

    world->subscriber = NodeSharedFactory::MakeNode(s).release();
    Check(world->subscriber->Subscribe<Value>("/fz/data",
      [](const std::string &, const Value &_v) { (void)_v.value(); }));
    Check(world->subscriber->Advertise("/fz/pub"));
    world->server = NodeSharedFactory::MakeNode(s).release();
    Check((world->server->AdvertiseSrv<Value, Value>("/fz/srv",
      [](const std::string &, const Value &_req, Value &_rep, bool &_result)
      {
        _rep.set_value(_req.value() + 1);
        _result = _req.value() % 2 == 0;
      })));

    // The fuzzer's reply endpoint, connected once.
    world->replies = new zmq::socket_t(s.context, ZMQ_ROUTER);
    world->replies->set(zmq::sockopt::routing_id, std::string(ReplyId));
    world->replies->set(zmq::sockopt::linger, 0);
    world->replies->bind("tcp://127.0.0.1:*");
    world->replyEndpoint =
      world->replies->get(zmq::sockopt::last_endpoint);

    // The fuzzer's thread takes the node's mutex for good and parks the
    // reception thread on it: a control message that only the reception
    // thread will see makes it leave its poll and wait for the mutex in
    // the control handler. From then on only this thread touches the
    // node's sockets, and every input is handled here, whole and in order.
    world->control = new zmq::socket_t(s.context, ZMQ_DEALER);
    world->control->set(zmq::sockopt::linger, 0);
    world->control->connect(s.controlEndpoint);
    s.mutex.lock();
    world->control->send(zmq::str_buffer("park"), zmq::send_flags::none);
    bool parked = false;
    for (int i = 0; i < 5000 && !parked; ++i)
    {
      // glibc: 2 means locked with a waiter.
      parked = s.mutex.native_handle()->__data.__lock == 2;
      if (!parked)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Check(parked);
    // The parked handler has not read its message yet: read it here.
    Check(Arrived(s.controlSocket));
    s.RecvControlUpdate();
    world->control->disconnect(s.controlEndpoint);

    s.subscriberSocket.set(zmq::sockopt::subscribe, "");
    s.subscriberSocket.bind("inproc://fz-data");
    s.controlSocket.bind("inproc://fz-control");
    s.serviceSocket.bind("inproc://fz-service");
    s.responseSocket.bind("inproc://fz-response");
    NodeSharedFactory::ConnectRequester(s, world->replyEndpoint);

    world->xpub = new zmq::socket_t(s.context, ZMQ_XPUB);
    world->xpub->set(zmq::sockopt::linger, 0);
    world->xpub->connect("inproc://fz-data");
    // The subscriber's filters arrive first; data sent before them
    // would be dropped. The subscriber socket sends them only once it
    // handles the new connection, which a poll of it makes it do.
    zmq_pollitem_t items[] = {
      {world->xpub->handle(), 0, ZMQ_POLLIN, 0},
      {s.subscriberSocket.handle(), 0, ZMQ_POLLIN, 0}};
    bool heard = false;
    for (int i = 0; i < 500 && !heard; ++i)
    {
      zmq_poll(items, 2, 10);
      heard = (items[0].revents & ZMQ_POLLIN) != 0;
    }
    Check(heard);
    Drain(*world->xpub);

    world->requests = new zmq::socket_t(s.context, ZMQ_DEALER);
    world->responses = new zmq::socket_t(s.context, ZMQ_DEALER);
    for (zmq::socket_t *d : {world->requests, world->responses})
      d->set(zmq::sockopt::linger, 0);
    world->control->connect("inproc://fz-control");
    world->requests->connect("inproc://fz-service");
    world->responses->connect("inproc://fz-response");
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // Every dropped message writes a line; mute them.
  std::cerr.setstate(std::ios::badbit);
  std::cout.setstate(std::ios::badbit);
  Build();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *_data, size_t _size)
{
  NodeShared &s = *world->shared;

  // A fresh pending request, so that a response can complete one.
  auto pending = std::make_shared<ReqHandler<Value, Value>>(
    world->pendingNode);
  s.requestHandlers.RemoveNode(ServiceTopic, world->pendingNode);
  s.requestHandlers.Add(ServiceTopic, world->pendingNode, pending);
  const std::string reqUuid = pending->ReqUuid();

  {
    Input in{_data, _size};
    int messages = 0;
    while (in.More() && messages++ < 16)
    {
      const uint8_t op = in.Byte();
      const int path = op & 3;
      const int count = 1 + ((op >> 2) & 7);
      std::vector<std::string> frames;
      for (int i = 0; i < count; ++i)
      {
        std::string f = Frame(in, reqUuid);
        if (f.compare(0, 6, "tcp://") == 0)
          f = world->replyEndpoint;
        frames.push_back(f);
      }
      zmq::socket_t *out = path == 0 ? world->xpub :
        path == 1 ? world->control : path == 2 ? world->requests :
        world->responses;
      zmq::socket_t &into = path == 0 ? s.subscriberSocket :
        path == 1 ? s.controlSocket : path == 2 ? s.serviceSocket :
        s.responseSocket;
      // A data message must start with a topic byte the filter passes:
      // every byte does (the filter is empty).
      for (int i = 0; i < count; ++i)
      {
        out->send(zmq::buffer(frames[i]), i + 1 < count ?
          zmq::send_flags::sndmore : zmq::send_flags::none);
      }
      Check(Arrived(into));
      switch (path)
      {
        case 0: s.RecvDataUpdate(); break;
        case 1: s.RecvControlUpdate(); break;
        case 2: s.RecvSrvRequest(); break;
        default: s.RecvSrvResponse(); break;
      }
      // Each message is read whole: nothing of it is left for the next.
      zmq_pollitem_t item = {into.handle(), 0, ZMQ_POLLIN, 0};
      Check(zmq_poll(&item, 1, 0) == 0);
    }
    Drain(*world->replies);
  }

  // No reply may arrive for a request that was not made, and a completed
  // request is filed no more.
  std::shared_ptr<IReqHandler> found;
  if (pending->Ready())
    Check(!s.requestHandlers.FindHandler(ServiceTopic, world->pendingNode,
      reqUuid, found));
  return 0;
}
