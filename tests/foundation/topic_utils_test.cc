// Name checks and fully qualified names.
#include <gtest/gtest.h>

#include <string>

#include "ostrand/transport/TopicUtils.hh"

using namespace ostrand::transport;

namespace
{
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
    EXPECT_EQ("/ns/t", name.substr(name.rfind('@') + 1));
  }
}
