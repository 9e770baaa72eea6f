// Identifiers as a process makes them: no system call per identifier once
// the first is made, and a child after fork does not repeat its parent's.
// POSIX only (fork, and the C library's calls counted by interposition).
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>

#include "ostrand/transport/Uuid.hh"

using ostrand::transport::Uuid;

// The calls an identifier generator may make into the C library to reach
// the kernel's random source or to identify the process. Defined here,
// they take the place of the C library's for the whole program (the
// shared libraries included), count, and do the same system call.
namespace
{
  std::atomic<int> systemLookups{0};
}

extern "C" ssize_t getrandom(void *_buf, size_t _len, unsigned int _flags)
{
  ++systemLookups;
  return syscall(SYS_getrandom, _buf, _len, _flags);
}

extern "C" uid_t getuid() noexcept
{
  ++systemLookups;
  return static_cast<uid_t>(syscall(SYS_getuid));
}

extern "C" pid_t getppid() noexcept
{
  ++systemLookups;
  return static_cast<pid_t>(syscall(SYS_getppid));
}

extern "C" pid_t gettid() noexcept
{
  ++systemLookups;
  return static_cast<pid_t>(syscall(SYS_gettid));
}

namespace
{
  TEST(UuidProcess, NoSystemCallPerIdentifier)
  {
    // The first identifier may take the process's key.
    Uuid first;
    const int before = systemLookups.load();
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i)
      seen.insert(Uuid().Text());
    EXPECT_EQ(before, systemLookups.load())
      << "random-source or process lookups while making 10,000 identifiers";
    EXPECT_EQ(10000u, seen.size());
  }

  TEST(UuidProcess, ChildAfterForkMakesItsOwn)
  {
    // The parent's stream is under way (a partly used block included)
    // when it forks; both go on making identifiers.
    Uuid warm;
    const int kEach = 200;
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
      ::close(fds[0]);
      for (int i = 0; i < kEach; ++i)
      {
        const std::string text = Uuid().Text() + "\n";
        if (::write(fds[1], text.data(), text.size()) !=
            static_cast<ssize_t>(text.size()))
          ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::set<std::string> mine;
    for (int i = 0; i < kEach; ++i)
      mine.insert(Uuid().Text());

    std::string theirs;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof(chunk))) > 0)
      theirs.append(chunk, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    size_t lines = 0, shared = 0;
    for (size_t at = 0; at < theirs.size();)
    {
      const size_t nl = theirs.find('\n', at);
      ASSERT_NE(std::string::npos, nl);
      shared += mine.count(theirs.substr(at, nl - at));
      ++lines;
      at = nl + 1;
    }
    EXPECT_EQ(static_cast<size_t>(kEach), lines);
    EXPECT_EQ(0u, shared) << "the child repeated identifiers of its parent";
  }
}
