// determineIP past the override: name resolution and the adapter scan. Runs
// in a network namespace of its own holding only an "up" loopback, so any
// resolver traffic stays on this machine and the adapter scan sees only
// 127.0.0.1.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/capture.hh"
#include "env.hh"
#include "host_address_messages.hh"
#include "ostrand/transport/NetUtils.hh"

using namespace ostrand::transport;
using ostrand::testing::ScopedEnv;
using ostrand::testing::StreamCapture;
using ostrand::testing::kDebugPrefix;
using ostrand::testing::kInvalidOverride;
using ostrand::testing::kLoopbackWarning;

namespace
{
  const std::string kLoopbackLines =
    kDebugPrefix + "127.0.0.1\n" + kLoopbackWarning;

  /// True when this process sees no IPv4 address but loopback, as in the
  /// namespace of scripts/netns-run. Outside it the lookups below could
  /// reach the network, so the tests refuse to run there.
  bool OnlyLoopback()
  {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
      return false;
    bool only = true;
    for (const ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next)
    {
      if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
        continue;
      const sockaddr_in *sin =
        reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr);
      if (sin->sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        only = false;
    }
    freeifaddrs(list);
    return only;
  }

  class HostAddress : public ::testing::Test
  {
    protected: void SetUp() override
    {
      if (!OnlyLoopback())
        GTEST_SKIP() << "run through scripts/netns-run";
    }
  };

  /// What determineIP should find once OST_IP is out of the way: the
  /// resolved "<host>.local" if it resolves, else the loopback fall-back.
  void ExpectFallBack(const std::string &_prefix)
  {
    char host[1024] = {0};
    ASSERT_EQ(0, gethostname(host, sizeof(host) - 1));
    const std::string name = std::string(host) + ".local";
    std::string resolved;
    const bool resolves = std::string(host) != "localhost" &&
      host[0] != '\0' && HostnameToAddress(name.c_str(), resolved) == 0;

    StreamCapture err(std::cerr);
    const std::string ip = determineIP();
    if (resolves)
    {
      EXPECT_EQ(resolved, ip);
      EXPECT_EQ(_prefix, err.Text());
    }
    else
    {
      EXPECT_EQ("127.0.0.1", ip);
      EXPECT_EQ(_prefix + kLoopbackLines, err.Text());
    }
  }

  TEST_F(HostAddress, EmptyOverrideIsReportedAndIgnored)
  {
    ScopedEnv env("OST_IP", "");
    ExpectFallBack(kInvalidOverride);
  }

  TEST_F(HostAddress, UnsetOverrideFallsBackSilently)
  {
    ScopedEnv env("OST_IP", nullptr);
    ExpectFallBack("");
  }

  TEST_F(HostAddress, ResolvesAndFails)
  {
    std::string ip = "untouched";
    EXPECT_EQ(0, HostnameToAddress("127.0.0.1", ip));
    EXPECT_EQ("127.0.0.1", ip);
    ip = "untouched";
    EXPECT_EQ(0, HostnameToAddress("localhost", ip));
    EXPECT_EQ("127.0.0.1", ip);

    // ".invalid" names never resolve; an empty name neither.
    ip = "untouched";
    EXPECT_EQ(1, HostnameToAddress("no-such-host.invalid", ip));
    EXPECT_EQ(1, HostnameToAddress("", ip));
    EXPECT_EQ("untouched", ip);
  }
}
