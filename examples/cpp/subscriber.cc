// Subscriber: prints ref_pos[0] of the first five zvCommand messages that
// arrive on /example/command, then exits.
#include <ostrand/transport/Node.hh>
#include <zvCommand.pb.h>

#include <condition_variable>
#include <iostream>
#include <mutex>

int main()
{
  ostrand::transport::Node node;

  std::mutex mutex;
  std::condition_variable fiveReceived;
  int count = 0;

  // The callback runs on the transport's reception thread, once per
  // message, with the message already parsed as the type named here.
  auto onCommand = [&](const std::string &_topic,
                       const zarvo::comm::msgs::zvCommand &_msg)
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (count == 5)
      return;
    std::cout << "received on " << _topic << ": ref_pos[0] = "
              << (_msg.ref_pos_size() ? _msg.ref_pos(0) : 0.0f) << std::endl;
    if (++count == 5)
      fiveReceived.notify_one();
  };
  if (!node.Subscribe<zarvo::comm::msgs::zvCommand>("/example/command",
        onCommand))
    return 1;

  // Wait on this thread until the callback has seen five messages.
  std::unique_lock<std::mutex> lock(mutex);
  fiveReceived.wait(lock, [&] { return count == 5; });
  return 0;
}
