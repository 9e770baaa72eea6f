// Service: answers /example/double. The request is a zvCommand; the reply
// is the same command with every ref_pos doubled. Runs until Ctrl-C.
#include <ostrand/transport/Node.hh>
#include <zvCommand.pb.h>

#include <signal.h>

#include <iostream>

using zarvo::comm::msgs::zvCommand;

int main()
{
  // Block Ctrl-C and SIGTERM before the transport starts its threads, so
  // that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  ostrand::transport::Node node;

  // The responder: fill the reply and say whether the call succeeded. It
  // runs on the transport's reception thread, once per call.
  auto onDouble = [](const std::string &, const zvCommand &_req,
                     zvCommand &_rep, bool &_result)
  {
    for (float v : _req.ref_pos())
      _rep.add_ref_pos(2 * v);
    _result = true;
  };
  if (!node.AdvertiseSrv<zvCommand, zvCommand>("/example/double", onDouble))
    return 1;
  std::cout << "serving /example/double" << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
