// The order of the host-address steps, their fall-backs and messages, over
// scripted host queries: no real name lookup or adapter scan happens.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "NetUtilsPrivate.hh"
#include "common/capture.hh"
#include "env.hh"
#include "host_address_messages.hh"

using namespace ostrand::transport;
using ostrand::testing::ScopedEnv;
using ostrand::testing::StreamCapture;
using ostrand::testing::kDebugPrefix;
using ostrand::testing::kInvalidOverride;
using ostrand::testing::kLoopbackWarning;

namespace
{
  // Expected on stderr when the host-name query returns false. In the table it stands after the
  // line about an empty OST_IP and before the adapter error and the debug line, which is the order
  // in which the steps report.
  const std::string kNameFailed = "determineIP: gethostname failed\n";

  /// One scripted host and what determineIP must make of it.
  struct HostCase
  {
    // Becomes the test's name once its spaces are turned into underscores, so two cases must not
    // share a label.
    const char *label;
    const char *ostIp;          // nullptr: unset
    bool nameWorks;
    std::string hostName;
    bool resolves;
    std::string resolvedIp;
    bool adaptersWork;
    std::vector<std::string> adapterList;
    // Expectations.
    std::string expectedIp;
    std::string expectedErr;
    // Names handed to the resolver, in order, with the ".local" suffix that determineIP adds: host
    // "box" gives {"box.local"}. An empty list means the lookup must be skipped altogether.
    std::vector<std::string> expectedLookups;
    bool expectAdapterScan;
  };

  class DetermineIPSteps : public ::testing::TestWithParam<HostCase>
  {
  };

  TEST_P(DetermineIPSteps, FollowTheirOrder)
  {
    const HostCase &c = GetParam();
#ifdef _WIN32
    // The Windows C runtime drops a variable set to the empty string.
    if (c.ostIp != nullptr && c.ostIp[0] == '\0')
      GTEST_SKIP() << "an empty OST_IP cannot be set on Windows";
#endif
    // Has to be in place before DetermineIPWith runs; a null value removes the variable. The
    // destructor restores the earlier value, so one case does not leak into the next.
    ScopedEnv env("OST_IP", c.ostIp);

    std::vector<std::string> lookups;
    bool scanned = false;
    bool nameAsked = false;
    HostQueries q;
    q.hostName = [&](char *_buffer, size_t _size)
    {
      nameAsked = true;
      // The buffer comes zero-filled with room for a 1023-character name.
      EXPECT_EQ(1024u, _size);
      for (size_t i = 0; i < _size; ++i)
        EXPECT_EQ('\0', _buffer[i]) << "at " << i;
      if (!c.nameWorks)
        return false;
      // Copies no terminator and relies on the zero-filled buffer for it. A hostName in the table
      // may have at most 1023 characters, which leaves index 1023 as the closing zero.
      std::memcpy(_buffer, c.hostName.data(), c.hostName.size());
      return true;
    };
    q.resolve = [&](const char *_name, std::string &_ip)
    {
      // Recorded before the outcome is decided, so failed lookups count too. The address is
      // written on success alone, as a failing resolver gives none.
      lookups.push_back(_name);
      if (c.resolves)
        _ip = c.resolvedIp;
      return c.resolves;
    };
    q.adapters = [&](std::vector<std::string> &_list, long &_error)
    {
      scanned = true;
      if (!c.adaptersWork)
      {
        // The number has to reappear at the end of the "GetAdaptersAddresses() failed: " line,
        // which shows that the query's error code is passed through.
        _error = 10055;
        return false;
      }
      _list = c.adapterList;
      return true;
    };

    StreamCapture err(std::cerr);
    EXPECT_EQ(c.expectedIp, DetermineIPWith(q));
    EXPECT_EQ(c.expectedErr, err.Text());
    EXPECT_EQ(c.expectedLookups, lookups);
    EXPECT_EQ(c.expectAdapterScan, scanned);
    // With an override nothing at all is asked of the host.
    if (c.ostIp != nullptr && c.ostIp[0] != '\0')
    {
      // The table already expects no lookups and no scan for these cases; this closes the
      // remaining gap, the host-name query.
      EXPECT_FALSE(nameAsked);
    }
  }

  const std::string kLong(1023, 'h');

  INSTANTIATE_TEST_SUITE_P(Hosts, DetermineIPSteps, ::testing::Values(
    HostCase{"override", "198.18.0.9", true, "box", true, "198.18.0.1", true,
      {"198.18.0.2"}, "198.18.0.9", "", {}, false},
    HostCase{"override not an address", "anything at all", true, "box", true,
      "198.18.0.1", true, {}, "anything at all", "", {}, false},
    HostCase{"name resolves", nullptr, true, "box", true, "198.18.0.1", true,
      {"198.18.0.2"}, "198.18.0.1", "", {"box.local"}, false},
    HostCase{"loopback answer is kept", nullptr, true, "box", true,
      "127.0.1.1", true, {"198.18.0.2"}, "127.0.1.1", "", {"box.local"},
      false},
    HostCase{"empty override then name", "", true, "box", true, "198.18.0.1",
      true, {}, "198.18.0.1", kInvalidOverride, {"box.local"}, false},
    HostCase{"name fails to resolve", nullptr, true, "box", false, "", true,
      {"127.0.0.1", "198.18.0.2", "198.19.0.3"}, "198.19.0.3",
      kDebugPrefix + "198.19.0.3\n", {"box.local"}, true},
    HostCase{"localhost skips the lookup", nullptr, true, "localhost", true,
      "198.18.0.1", true, {"198.18.0.2"}, "198.18.0.2",
      kDebugPrefix + "198.18.0.2\n", {}, true},
    HostCase{"empty name skips the lookup", nullptr, true, "", true,
      "198.18.0.1", true, {"198.18.0.2"}, "198.18.0.2",
      kDebugPrefix + "198.18.0.2\n", {}, true},
    HostCase{"only localhost exactly is skipped", nullptr, true,
      "localhost2", false, "", true, {}, "127.0.0.1",
      kDebugPrefix + "127.0.0.1\n" + kLoopbackWarning, {"localhost2.local"},
      true},
    HostCase{"longest name", nullptr, true, kLong, false, "", true,
      {"198.18.0.2"}, "198.18.0.2", kDebugPrefix + "198.18.0.2\n",
      {kLong + ".local"}, true},
    HostCase{"host name fails", nullptr, false, "", true, "198.18.0.1", true,
      {"198.18.0.2"}, "198.18.0.2",
      kNameFailed + kDebugPrefix + "198.18.0.2\n", {}, true},
    HostCase{"adapter query fails", nullptr, true, "box", false, "", false,
      {}, "127.0.0.1",
      "GetAdaptersAddresses() failed: 10055\n" + kDebugPrefix +
        "127.0.0.1\n" + kLoopbackWarning, {"box.local"}, true},
    HostCase{"everything fails", "", false, "", false, "", false, {},
      "127.0.0.1",
      kInvalidOverride + kNameFailed +
        "GetAdaptersAddresses() failed: 10055\n" + kDebugPrefix +
        "127.0.0.1\n" + kLoopbackWarning, {}, true},
    HostCase{"only loopback adapters", nullptr, true, "localhost", false, "",
      true, {"127.0.0.1"}, "127.0.0.1",
      kDebugPrefix + "127.0.0.1\n" + kLoopbackWarning, {}, true}),
    [](const ::testing::TestParamInfo<HostCase> &_info)
    {
      std::string name = _info.param.label;
      for (char &ch : name)
        if (ch == ' ')
          ch = '_';
      return name;
    });
}
