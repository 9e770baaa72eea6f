// Publisher: sends a zvCommand on /example/command ten times a second, with
// ref_pos[0] counting up, until Ctrl-C. Run the subscriber beside it.
#include <ostrand/transport/Node.hh>
#include <zvCommand.pb.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

namespace
{
  volatile std::sig_atomic_t stop = 0;
  void OnStop(int) { stop = 1; }
}

int main()
{
  std::signal(SIGINT, OnStop);
  std::signal(SIGTERM, OnStop);

  // A node is one participant on the transport. The first node of a
  // process starts the transport (discovery and the sockets) behind it.
  ostrand::transport::Node node;

  // Announce the topic, so that subscribers in other processes learn
  // where to connect. Topic names are paths.
  const std::string topic = "/example/command";
  if (!node.Advertise(topic))
    return 1;
  std::cout << "publishing on " << topic << std::endl;

  zarvo::comm::msgs::zvCommand msg;
  msg.add_ref_pos(0.0f);
  for (int i = 1; !stop; ++i)
  {
    msg.set_ref_pos(0, static_cast<float>(i));
    // Publish reaches every subscriber connected at this moment; a message
    // sent before a subscriber has connected is not kept for it.
    node.Publish(topic, msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
