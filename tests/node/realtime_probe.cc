// Starts the transport (one Node), then prints one line per thread of the
// process: "<tid> <name> <policy> <priority>", the main thread first, then
// the threads the transport started (those that were not there before the
// Node: a sanitizer's own thread is left out), and exits. The realtime test reads it. The threads take their scheduling as
// they start, so the listing waits (up to 2 s) until every thread but the
// main one has the real-time policy, or gives what it sees then.
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ostrand/transport/Node.hh"

namespace
{
  struct ThreadInfo
  {
    long tid;
    std::string name;
    int policy;
    int priority;
  };

  std::vector<ThreadInfo> Threads()
  {
    std::vector<ThreadInfo> out;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
      return out;
    while (dirent *e = readdir(dir))
    {
      if (e->d_name[0] == '.')
        continue;
      ThreadInfo t;
      t.tid = std::stol(e->d_name);
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::getline(comm, t.name);
      t.policy = sched_getscheduler(static_cast<pid_t>(t.tid));
      sched_param p{};
      sched_getparam(static_cast<pid_t>(t.tid), &p);
      t.priority = p.sched_priority;
      out.push_back(t);
    }
    closedir(dir);
    return out;
  }
}

int main()
{
  const long self = static_cast<long>(getpid());
  // A sanitizer starts its own thread with the first thread of the
  // program: let that happen before the threads are listed.
  std::thread([] {}).join();
  std::vector<long> before;
  for (const ThreadInfo &t : Threads())
  {
    if (t.tid != self)
      before.push_back(t.tid);
  }
  ostrand::transport::Node node;
  std::vector<ThreadInfo> threads;
  const auto deadline = std::chrono::steady_clock::now() +
    std::chrono::seconds(2);
  for (;;)
  {
    threads.clear();
    for (const ThreadInfo &t : Threads())
    {
      if (std::find(before.begin(), before.end(), t.tid) == before.end())
        threads.push_back(t);
    }
    bool allRealtime = threads.size() > 1;
    for (const ThreadInfo &t : threads)
      allRealtime = allRealtime && (t.tid == self || t.policy == SCHED_FIFO);
    if (allRealtime || std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const ThreadInfo &t : threads)
  {
    if (t.tid == self)
      std::cout << t.tid << ' ' << t.name << ' ' << t.policy << ' '
                << t.priority << '\n';
  }
  for (const ThreadInfo &t : threads)
  {
    if (t.tid != self)
      std::cout << t.tid << ' ' << t.name << ' ' << t.policy << ' '
                << t.priority << '\n';
  }
  std::cout << "end" << std::endl;
  return 0;
}
