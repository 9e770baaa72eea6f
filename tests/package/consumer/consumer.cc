// A program built only against the installed package: the public headers
// included as a user writes them, one generated message type, and one call
// into each of the transport and the C client. Prints "consumer: ok" and
// exits 0 when a message published by its own node came back to it.
#include <ostrand/transport/Node.hh>
#include <zv_client.h>
#include <zvCommand.pb.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

int main()
{
  if (zv_checktarget(0) != 0 || zv_checktarget(ZV_NTARGETS) != 1)
  {
    std::cerr << "consumer: the target table is wrong" << std::endl;
    return 1;
  }

  ostrand::transport::Node node;
  if (!node.Usable())
    return 1;
  std::mutex mutex;
  std::condition_variable received;
  float got = 0;
  const std::string topic = "/consumer/check";
  node.Subscribe<zarvo::comm::msgs::zvCommand>(topic,
    [&](const std::string &, const zarvo::comm::msgs::zvCommand &_msg)
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (_msg.ref_pos_size() > 0)
        got = _msg.ref_pos(0);
      received.notify_all();
    });
  if (!node.Advertise(topic))
    return 1;
  zarvo::comm::msgs::zvCommand cmd;
  cmd.add_ref_pos(1.5f);
  if (!node.Publish(topic, cmd))
    return 1;
  std::unique_lock<std::mutex> lock(mutex);
  if (!received.wait_for(lock, std::chrono::seconds(10),
        [&] { return got == 1.5f; }))
  {
    std::cerr << "consumer: the message did not come back" << std::endl;
    return 1;
  }
  std::cout << "consumer: ok" << std::endl;
  return 0;
}
