// OST_REALTIME: the transport's threads (its reception thread, discovery's
// and ZeroMQ's) take SCHED_FIFO at the priority given, the caller's thread
// does not, nothing changes without it, and a value that is not a
// priority, or a process that may not use it, is told so in one line and
// keeps running with ordinary scheduling.
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{
  struct Listing
  {
    /// \brief Exit status of the probe.
    int status = -1;
    /// \brief Its standard error.
    std::string err;
    /// \brief Policy and priority of each thread, the main one first.
    std::vector<std::pair<int, int>> threads;
    /// \brief Names of the threads but the main one.
    std::vector<std::string> names;
  };

  /// \brief Run the probe under _prefix (environment settings and
  /// wrappers, in shell syntax).
  Listing Probe(const std::string &_prefix)
  {
    Listing l;
    char errPath[] = "/tmp/realtime_test_err_XXXXXX";
    const int errFd = mkstemp(errPath);
    if (errFd < 0)
      return l;
    close(errFd);
    const std::string cmd = _prefix + " " + REALTIME_PROBE + " 2>" + errPath;
    FILE *out = popen(cmd.c_str(), "r");
    if (!out)
      return l;
    char line[512];
    bool first = true;
    while (fgets(line, sizeof(line), out))
    {
      std::istringstream in(line);
      long tid = 0;
      std::string name;
      int policy = -1, priority = -1;
      if (!(in >> tid >> name >> policy >> priority))
        continue;
      l.threads.emplace_back(policy, priority);
      if (!first)
        l.names.push_back(name);
      first = false;
    }
    const int rc = pclose(out);
    l.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    FILE *err = fopen(errPath, "r");
    if (err)
    {
      while (fgets(line, sizeof(line), err))
        l.err += line;
      fclose(err);
    }
    unlink(errPath);
    return l;
  }

  bool HasName(const Listing &_l, const std::string &_prefix)
  {
    for (const std::string &n : _l.names)
    {
      if (n.compare(0, _prefix.size(), _prefix) == 0)
        return true;
    }
    return false;
  }

  /// \brief Whether this process may take SCHED_FIFO (tried on a thread
  /// of its own): not where the tests run without the privilege.
  bool RealtimePermitted()
  {
    bool ok = false;
    std::thread probe([&ok]
    {
      sched_param p{};
      p.sched_priority = 1;
      ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    });
    probe.join();
    return ok;
  }

  void ExpectAllOrdinary(const Listing &_l)
  {
    for (size_t i = 0; i < _l.threads.size(); ++i)
      EXPECT_EQ(SCHED_OTHER, _l.threads[i].first) << "thread " << i;
  }
}

//////////////////////////////////////////////////
TEST(Realtime, OffWithoutTheSetting)
{
  const Listing l = Probe("env -u OST_REALTIME");
  ASSERT_EQ(0, l.status) << l.err;
  // The main thread, discovery's three, the reception thread, ZeroMQ's
  // I/O thread and reaper.
  ASSERT_GE(l.threads.size(), 7u);
  ExpectAllOrdinary(l);
  EXPECT_EQ("", l.err);
}

//////////////////////////////////////////////////
TEST(Realtime, TransportThreadsTakeThePriority)
{
  if (!RealtimePermitted())
    GTEST_SKIP() << "this process may not use SCHED_FIFO";
  const Listing l = Probe("OST_REALTIME=7");
  ASSERT_EQ(0, l.status) << l.err;
  ASSERT_GE(l.threads.size(), 7u);
  // The caller's thread is the caller's business (chrt).
  EXPECT_EQ(SCHED_OTHER, l.threads[0].first);
  for (size_t i = 1; i < l.threads.size(); ++i)
  {
    EXPECT_EQ(SCHED_FIFO, l.threads[i].first) << l.names[i - 1];
    EXPECT_EQ(7, l.threads[i].second) << l.names[i - 1];
  }
  // ZeroMQ's own threads are among them.
  EXPECT_TRUE(HasName(l, "ZMQbg/IO"));
  EXPECT_TRUE(HasName(l, "ZMQbg/Reaper"));
  EXPECT_EQ("", l.err);
}

//////////////////////////////////////////////////
TEST(Realtime, NotAPriority)
{
  for (const char *value : {"abc", "0", "100", "-3", "12x"})
  {
    SCOPED_TRACE(value);
    const Listing l = Probe(std::string("OST_REALTIME='") + value + "'");
    ASSERT_EQ(0, l.status) << l.err;
    ExpectAllOrdinary(l);
    EXPECT_EQ(std::string("OST_REALTIME [") + value + "] is not a priority "
      "from 1 to 99; the transport keeps ordinary scheduling\n", l.err);
  }
}

//////////////////////////////////////////////////
TEST(Realtime, NotPermittedIsSaidOnceAndChangesNothing)
{
  // Without CAP_SYS_NICE and with a real-time limit of 0, as an ordinary
  // user's session has by default.
  const Listing l = Probe("OST_REALTIME=7 prlimit --rtprio=0 "
    "setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice");
  ASSERT_EQ(0, l.status) << l.err;
  ASSERT_GE(l.threads.size(), 7u);
  ExpectAllOrdinary(l);
  EXPECT_EQ("OST_REALTIME 7: real-time scheduling is not permitted for this "
    "process (Operation not permitted); allow it with `ulimit -r 7` in the "
    "shell that starts it, or an rtprio line for the user in "
    "/etc/security/limits.d/; going on with ordinary scheduling\n", l.err);
}
