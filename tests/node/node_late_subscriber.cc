// A subscriber whose announcement (the control message every subscriber
// sends the publisher) arrives well before its subscription reaches the
// publisher's socket: an order that a loaded machine can give, made
// certain here. Says "ANNOUNCED" when the control message is out, then
// subscribes DELAY_MS later, and says "RECEIVED <bytes>" when a data
// message of TOPIC arrives within 10 s of that, "LOST" otherwise.
//   node_late_subscriber TOPIC DELAY_MS
#include <zmq.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "NodeWire.hh"
#include "ostrand/transport/Discovery.hh"
#include "ostrand/transport/Packet.hh"
#include "ostrand/transport/TopicUtils.hh"
#include "ostrand/transport/Uuid.hh"

using namespace ostrand::transport;

int main(int argc, char **argv)
{
  if (argc != 3)
  {
    std::cerr << "usage: node_late_subscriber TOPIC DELAY_MS" << std::endl;
    return 2;
  }
  std::string fqn;
  if (!FullyQualifiedName("", "", argv[1], fqn))
    return 2;
  const int delayMs = std::atoi(argv[2]);

  const std::string pUuid = Uuid().Text();
  const std::string nUuid = Uuid().Text();
  Discovery discovery(pUuid);
  std::mutex mutex;
  std::condition_variable heard;
  std::string addr;
  std::string ctrl;
  discovery.SetConnectionCallback(
    [&](const std::string &_topic, const std::string &_addr,
      const std::string &_ctrl, const std::string &, const std::string &,
      const Scope &)
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (_topic == fqn && addr.empty())
      {
        addr = _addr;
        ctrl = _ctrl;
        heard.notify_all();
      }
    });
  discovery.Discover(fqn, false);
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!heard.wait_for(lock, std::chrono::seconds(20),
          [&] { return !addr.empty(); }))
    {
      std::cout << "NO PUBLISHER" << std::endl;
      return 1;
    }
  }

  zmq::context_t context;
  zmq::socket_t control(context, ZMQ_DEALER);
  control.set(zmq::sockopt::linger, 1000);
  control.connect(ctrl);
  wire::ControlMessage::Send(control, fqn, pUuid, nUuid, NewConnection);
  std::cout << "ANNOUNCED" << std::endl;

  // The deliberate gap between announcement and subscription.
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  zmq::socket_t sub(context, ZMQ_SUB);
  sub.set(zmq::sockopt::linger, 0);
  sub.connect(addr);
  sub.set(zmq::sockopt::subscribe, fqn);
  zmq::pollitem_t item{sub.handle(), 0, ZMQ_POLLIN, 0};
  const auto deadline =
    std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline)
  {
    if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) <= 0)
      continue;
    wire::DataMessage msg;
    if (msg.Read(sub).status == wire::ReadStatus::Ok &&
        msg.Topic() == fqn)
    {
      std::cout << "RECEIVED " << msg.Data().size() << std::endl;
      return 0;
    }
  }
  std::cout << "LOST" << std::endl;
  return 1;
}
