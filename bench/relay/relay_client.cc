// relay_client: one discovery service of a crowd, for the relay's scale
// run. It advertises one topic, @@/crowd/NAME, and prints
//   start NS        when its service is running
//   full NS         when it has learnt the topics of EXPECT processes (its
//                   own among them)
//   seen COUNT      the topics it knew when it stopped
// then keeps going until SECONDS have passed or SIGINT/SIGTERM. Times are
// CLOCK_BOOTTIME nanoseconds, which every host of a test network shares.
//
//   relay_client NAME EXPECT SECONDS
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ostrand/transport/Discovery.hh"
#include "ostrand/transport/StopRequest.hh"
#include "ostrand/transport/Uuid.hh"

namespace
{
  long long BootNs()
  {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  }
}

int main(int _argc, char **_argv)
{
  using namespace ostrand::transport;
  if (_argc != 4)
  {
    std::fprintf(stderr, "usage: relay_client NAME EXPECT SECONDS\n");
    return 2;
  }
  const std::string name = _argv[1];
  const size_t expect = static_cast<size_t>(std::atol(_argv[2]));
  const double seconds = std::atof(_argv[3]);
  CatchStopRequests();

  std::mutex mutex;
  std::set<std::string> topics;
  bool full = false;
  const std::string pUuid = Uuid().Text();
  std::unique_ptr<Discovery> d(new Discovery(pUuid));
  auto onTopic = [&](const std::string &_topic, const std::string &,
    const std::string &, const std::string &, const std::string &,
    const Scope &)
  {
    std::lock_guard<std::mutex> lock(mutex);
    topics.insert(_topic);
    if (!full && topics.size() >= expect)
    {
      full = true;
      std::printf("full %lld\n", BootNs());
      std::fflush(stdout);
    }
  };
  d->SetConnectionCallback(onTopic);
  // What came before the callback was in place (a relay sends a new client
  // all it keeps at once) is in the table already.
  std::vector<std::string> known;
  d->TopicList(known);
  for (const auto &t : known)
    onTopic(t, "", "", "", "", Scope::All);
  const std::string topic = "@@/crowd/" + name;
  d->Advertise(TopicKind, topic, "tcp://" + d->HostAddress() + ":1", "",
    Uuid().Text(), Scope::All);
  // Its own topic counts: it is in the view every process must have.
  onTopic(topic, "", "", pUuid, "", Scope::All);
  std::printf("start %lld\n", BootNs());
  std::fflush(stdout);

  WaitForStopRequest(seconds);
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::printf("seen %zu\n", topics.size());
  }
  d.reset();
  return 0;
}
