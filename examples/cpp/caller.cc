// Caller: calls /example/double with ref_pos 1 2 3 and prints the reply.
// Tries again for up to ten seconds while no responder is known yet.
#include <ostrand/transport/Node.hh>
#include <zvCommand.pb.h>

#include <chrono>
#include <iostream>

using zarvo::comm::msgs::zvCommand;

int main()
{
  ostrand::transport::Node node;

  zvCommand req;
  for (float v : {1.0f, 2.0f, 3.0f})
    req.add_ref_pos(v);

  const auto deadline =
    std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline)
  {
    zvCommand rep;
    bool result = false;
    // A synchronous call: blocks for at most the time-out (ms). It returns
    // false when no reply came (no responder heard of yet, or too slow);
    // result is the responder's own verdict.
    if (node.Request("/example/double", req, 1000, rep, result))
    {
      if (!result)
        return 1;
      std::cout << "reply:";
      for (float v : rep.ref_pos())
        std::cout << " " << v;
      std::cout << std::endl;
      return 0;
    }
  }
  std::cerr << "caller: no reply from /example/double" << std::endl;
  return 1;
}
