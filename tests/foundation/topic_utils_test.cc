// Name checks and fully qualified names.
#include <gtest/gtest.h>

#include <string>

#include "ostrand/transport/Packet.hh"
#include "ostrand/transport/TopicUtils.hh"

using namespace ostrand::transport;

namespace
{
  // Checks the rules for names and topics, and how a partition, a namespace and a topic become one
  // fully qualified name. Tables of cases feed parameterized tests: one for the two validity
  // checks, one for names that must be built, and one for input that must be refused with the
  // output left as it was. Two plain tests then cover the split at the last "@" and the length
  // limit, up to the packed size of an advertisement.
  struct NameCase
  {
    std::string name;
    bool nameValid;
    bool topicValid;
  };

  class NameValidity : public ::testing::TestWithParam<NameCase>
  {
  };

  TEST_P(NameValidity, NameAndTopicChecks)
  {
    const NameCase &c = GetParam();
    EXPECT_EQ(c.nameValid, NameIsValid(c.name));
    EXPECT_EQ(c.topicValid, TopicIsValid(c.name));
  }

  // The empty string passes as a name but not as a topic, the one row where the two answers
  // differ. The last row gives the length 3 because the literal alone would end at its NUL and
  // test just "a".
  INSTANTIATE_TEST_SUITE_P(Names, NameValidity, ::testing::Values(
    NameCase{"", true, false},
    NameCase{"x", true, true},
    NameCase{"a/b", true, true},
    NameCase{"/a/", true, true},
    NameCase{"/", false, false},
    NameCase{"a//b", false, false},
    NameCase{"//", false, false},
    NameCase{"a b", false, false},
    NameCase{" ", false, false},
    NameCase{"~a", false, false},
    NameCase{"a~", false, false},
    NameCase{"a@b", false, false},
    NameCase{"@", false, false},
    // Everything else is accepted: tabs, punctuation, non-ASCII bytes.
    NameCase{"a\tb", true, true},
    NameCase{"a.b-c_d:e", true, true},
    NameCase{"caf\xc3\xa9", true, true},
    NameCase{std::string("a\0b", 3), true, true}));

  struct QualifyCase
  {
    std::string partition;
    std::string ns;
    std::string topic;
    std::string expected;
  };

  class Qualify : public ::testing::TestWithParam<QualifyCase>
  {
  };

  TEST_P(Qualify, BuildsTheName)
  {
    const QualifyCase &c = GetParam();
    std::string name = "untouched";
    ASSERT_TRUE(FullyQualifiedName(c.partition, c.ns, c.topic, name));
    EXPECT_EQ(c.expected, name);
  }

  // A partition gains a leading slash and loses a trailing one, so "p/" gives "@/p@". A topic that
  // starts with a slash skips the namespace: "p", "ns", "/foo" gives "@/p@/foo", while "foo" gives
  // "@/p@/ns/foo".
  INSTANTIATE_TEST_SUITE_P(Examples, Qualify, ::testing::Values(
    QualifyCase{"", "", "/zarvo/corvel/Update", "@@/zarvo/corvel/Update"},
    QualifyCase{"", "", "foo", "@@/foo"},
    QualifyCase{"p", "ns", "foo", "@/p@/ns/foo"},
    QualifyCase{"p/", "/ns/", "foo/", "@/p@/ns/foo"},
    QualifyCase{"/p", "a/b", "foo", "@/p@/a/b/foo"},
    QualifyCase{"p", "ns", "/foo", "@/p@/foo"},
    QualifyCase{"", "", "x", "@@/x"},
    QualifyCase{"", "ns", "/x/", "@@/x"},
    QualifyCase{"", "ns/", "x", "@@/ns/x"},
    QualifyCase{"", "ns", "x", "@@/ns/x"},
    QualifyCase{"", "/ns", "x/y", "@@/ns/x/y"},
    QualifyCase{"/p/", "", "x", "@/p@/x"}));

  // Refused input needs its own suite because the test of Qualify runs on every row given to it
  // and demands success. The expected field stays empty here and is not read.
  class QualifyRefused : public ::testing::TestWithParam<QualifyCase>
  {
  };

  TEST_P(QualifyRefused, LeavesTheOutputAlone)
  {
    const QualifyCase &c = GetParam();
    std::string name = "untouched";
    EXPECT_FALSE(FullyQualifiedName(c.partition, c.ns, c.topic, name));
    EXPECT_EQ("untouched", name);
  }

  // The namespace is checked even when it would not be used: "/" is refused along with the
  // absolute topic "/x", which would skip it. Partition and namespace may be empty, the topic may
  // not.
  INSTANTIATE_TEST_SUITE_P(Invalid, QualifyRefused, ::testing::Values(
    QualifyCase{"/", "", "x", ""},
    QualifyCase{"/", "ns", "/x", ""},
    QualifyCase{"", "/", "x", ""},
    QualifyCase{"p", "/", "/x", ""},
    QualifyCase{"p q", "", "x", ""},
    QualifyCase{"a@b", "", "x", ""},
    QualifyCase{"~p", "", "x", ""},
    QualifyCase{"p//q", "", "x", ""},
    QualifyCase{"", "a//b", "x", ""},
    QualifyCase{"", "n s", "x", ""},
    QualifyCase{"", "n@s", "x", ""},
    QualifyCase{"", "~", "x", ""},
    QualifyCase{"", "", "", ""},
    QualifyCase{"", "", "/", ""},
    QualifyCase{"", "", "x//y", ""},
    QualifyCase{"", "", "x y", ""},
    QualifyCase{"", "", "~x", ""},
    QualifyCase{"", "", "x@y", ""}));

  // The part after the last "@" is the topic path: no valid input can put
  // an "@" there.
  TEST(Qualify, TopicPathFollowsTheLastAt)
  {
    std::string name;
    ASSERT_TRUE(FullyQualifiedName("part", "ns", "t", name));
    // In "@/part@/ns/t" the last "@" is at index 6, so the path is the text from index 7 on.
    EXPECT_EQ("/ns/t", name.substr(name.rfind('@') + 1));
  }

  // A name a datagram cannot carry is refused, whichever part makes it
  // long; the longest accepted one still fits in an advertisement.
  TEST(Qualify, NamesLongerThanADatagramCarries)
  {
    const size_t max = MaxFullyQualifiedNameLength;
    struct Case
    {
      const char *what;
      std::string partition, ns, topic;
      bool accepted;
    };
    // "@@" + topic without a partition; "@/" + partition + "@" + topic
    // with one.
    const Case cases[] = {
      {"topic at the limit", "", "", "/" + std::string(max - 3, 't'), true},
      {"topic one over", "", "", "/" + std::string(max - 2, 't'), false},
      {"partition at the limit", std::string(max - 5, 'p'), "", "/t", true},
      {"partition one over", std::string(max - 4, 'p'), "", "/t", false},
      {"namespace one over", "", std::string(max - 4, 'n'), "t", false},
      {"70,000-character partition", std::string(70000, 'p'), "", "/t",
       false},
    };
    for (const Case &c : cases)
    {
      SCOPED_TRACE(c.what);
      std::string name = "untouched";
      EXPECT_EQ(c.accepted,
        FullyQualifiedName(c.partition, c.ns, c.topic, name));
      // Accepted cases must be sized to hit the limit exactly: "@/" (2), max - 5 letters, "@" (1)
      // and "/t" (2) add up to max.
      if (c.accepted)
        EXPECT_EQ(max, name.size());
      else
        EXPECT_EQ("untouched", name);
    }

    // The largest advertisement with it: longest IPv4 endpoints, a long
    // message type name. A UDP datagram carries at most 65507 bytes.
    std::string name;
    ASSERT_TRUE(FullyQualifiedName("", "", "/" + std::string(max - 3, 't'),
      name));
    const std::string uuid(36, 'u');
    const std::string endpoint = "tcp://255.255.255.255:65535";
    AdvertiseMsg adv(Header(DiscoveryProtocolVersion, uuid, AdvSrvType),
      name, endpoint, endpoint, uuid, Scope::All, std::string(1000, 'm'));
    EXPECT_LE(adv.PackedSize(), 65507u);
  }
}
