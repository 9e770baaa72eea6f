// Identifiers, the private-range check, the adapter step of the host
// address and the OST_IP override. Nothing here touches the network.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "common/capture.hh"
#include "env.hh"
#include "host_address_messages.hh"
#include "ostrand/transport/NetUtils.hh"
#include "ostrand/transport/Uuid.hh"

using namespace ostrand::transport;
using ostrand::testing::ScopedEnv;
using ostrand::testing::StreamCapture;
using ostrand::testing::kDebugPrefix;
using ostrand::testing::kLoopbackWarning;

namespace
{
  // Tests the text form and uniqueness of identifiers, and the steps that settle a host address:
  // the prefix check, the null case of the name lookup, the choice among adapter addresses and the
  // OST_IP override. Where a test looks at std::cerr, the capture is set up before the call and
  // its text compared in full, so an extra or missing line fails the test just as a wrong result
  // does.
  TEST(UuidText, CanonicalLowercaseForm)
  {
    for (int i = 0; i < 100; ++i)
    {
      const std::string text = Uuid().Text();
      SCOPED_TRACE(text);
      ASSERT_EQ(36u, text.size());
      for (size_t pos = 0; pos < text.size(); ++pos)
      {
        // Dashes at 9, 14, 19 and 24 counting from 1.
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23)
        {
          EXPECT_EQ('-', text[pos]) << "at " << pos + 1;
        }
        else
        {
          const char c = text[pos];
          EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
            << "'" << c << "' at " << pos + 1;
        }
      }
    }
  }

  TEST(UuidText, StableAndUnique)
  {
    Uuid first;
    EXPECT_EQ(first.Text(), first.Text());
    EXPECT_NE(first.Text(), Uuid().Text());

    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i)
      seen.insert(Uuid().Text());
    // The set drops duplicates, so a single repeated identifier would leave 9999.
    EXPECT_EQ(10000u, seen.size());

    // A copy is the same identifier.
    Uuid copy = first;
    EXPECT_EQ(first.Text(), copy.Text());
  }

  TEST(UuidText, ConstructionWritesNothing)
  {
    StreamCapture err(std::cerr);
    Uuid id;
    EXPECT_EQ("", err.Text());
  }

  TEST(IsPrivateAddress, Prefixes)
  {
    struct Row { const char *ip; bool expected; };
    const Row rows[] = {
      {"10.1.2.3", true}, {"192.168.0.9", true}, {"169.254.3.3", true},
      {"172.16.0.1", false}, {"127.0.0.1", false},
      // Only the prefix is compared.
      {"10.", true}, {"192.168", true}, {"169.254", true},
      {"192.1680.1.1", true}, {"10.x", true},
      {"10", false}, {"192.16", false}, {"169.25", false}, {"", false},
      {"110.0.0.1", false}, {"1.10.0.0", false}, {"198.18.0.1", false},
      {nullptr, false}};
    for (const Row &r : rows)
    {
      SCOPED_TRACE(r.ip ? r.ip : "(null)");
      EXPECT_EQ(r.expected, IsPrivateAddress(r.ip));
    }
  }

  TEST(HostnameToAddress, NullNameFailsAndLeavesTheOutput)
  {
    std::string ip = "untouched";
    EXPECT_EQ(1, HostnameToAddress(nullptr, ip));
    EXPECT_EQ("untouched", ip);
  }

  struct AdapterCase
  {
    const char *label;
    std::vector<std::string> addresses;
    std::string expected;
  };

  class AdapterWalk : public ::testing::TestWithParam<AdapterCase>
  {
  };

  TEST_P(AdapterWalk, LastNonLoopbackWins)
  {
    const AdapterCase &c = GetParam();
    StreamCapture err(std::cerr);
    EXPECT_EQ(c.expected, AddressFromAdapters(c.addresses));
    std::string expectedErr = kDebugPrefix + c.expected + "\n";
    if (c.expected == "127.0.0.1")
      expectedErr += kLoopbackWarning;
    EXPECT_EQ(expectedErr, err.Text());
  }

  INSTANTIATE_TEST_SUITE_P(Lists, AdapterWalk, ::testing::Values(
    AdapterCase{"none", {}, "127.0.0.1"},
    AdapterCase{"loopback only", {"127.0.0.1"}, "127.0.0.1"},
    AdapterCase{"loopback twice", {"127.0.0.1", "127.0.0.1"}, "127.0.0.1"},
    AdapterCase{"one", {"198.18.0.4"}, "198.18.0.4"},
    AdapterCase{"later adapter wins", {"198.18.0.4", "198.19.1.1"},
      "198.19.1.1"},
    AdapterCase{"loopback after does not replace",
      {"127.0.0.1", "198.18.0.4", "127.0.0.1"}, "198.18.0.4"},
    AdapterCase{"private is not preferred", {"10.0.0.2", "172.16.0.1"},
      "172.16.0.1"},
    AdapterCase{"three", {"172.16.0.1", "10.0.0.2", "192.168.1.1"},
      "192.168.1.1"},
    AdapterCase{"other loopback addresses count", {"127.0.0.2"},
      "127.0.0.2"}),
    [](const ::testing::TestParamInfo<AdapterCase> &_info)
    {
      // gtest takes only letters, digits and underscores in these names, so "loopback only"
      // becomes "loopback_only". Labels must still differ after that change.
      std::string name = _info.param.label;
      for (char &c : name)
      {
        // The cast matters where char is signed: a negative value passed to isalnum is undefined
        // behavior.
        if (!std::isalnum(static_cast<unsigned char>(c)))
          c = '_';
      }
      return name;
    });

  // A non-empty override is returned as it is, before any lookup: a lookup
  // would write the DEBUG line or a failure.
  TEST(DetermineIP, OverrideIsReturnedUnchanged)
  {
    // A single space counts as non-empty, and the value is not parsed: "not-an-address" comes back
    // as given.
    for (const char *value : {"198.18.0.5", "not-an-address", " ", "127.0.0.1",
                              "10.0.0.1 trailing"})
    {
      SCOPED_TRACE(value);
      ScopedEnv env("OST_IP", value);
      StreamCapture err(std::cerr);
      EXPECT_EQ(value, determineIP());
      EXPECT_EQ("", err.Text());
    }
  }
}
