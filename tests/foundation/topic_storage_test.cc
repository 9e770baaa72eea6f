// The endpoint table: insertion, lookups, pruning and its printout.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/capture.hh"
#include "ostrand/transport/TopicStorage.hh"

using namespace ostrand::transport;
using ostrand::testing::StreamCapture;

namespace
{
  // Compares all four fields, for tests that must prove a whole entry is unchanged. As it is used
  // inside EXPECT_TRUE, a failure does not say which field differed.
  bool Same(const Address_t &_a, const Address_t &_b)
  {
    return _a.addr == _b.addr && _a.ctrl == _b.ctrl && _a.nUuid == _b.nUuid &&
           _a.scope == _b.scope;
  }

  /// Two topics, two processes: "@@/a" has p1 (n1, n2) and p2 (n3);
  /// "@@/b" has p1 (n1).
  class TopicStorageTest : public ::testing::Test
  {
    protected: void SetUp() override
    {
      // Insert returns true only when it adds an entry, so a failed assertion here means the
      // starting table is wrong, and gtest then skips the test body. The order matters too: later
      // tests expect n1 before n2 in the list of p1.
      ASSERT_TRUE(store.Insert("@@/a", "tcp://h:1", "tcp://h:2", "p1", "n1",
        Scope::Host));
      // With no scope argument the entry gets Scope::All, which the printout test relies on.
      ASSERT_TRUE(store.Insert("@@/a", "tcp://h:3", "", "p1", "n2"));
      ASSERT_TRUE(store.Insert("@@/a", "tcp://k:1", "tcp://k:2", "p2", "n3",
        Scope::Process));
      ASSERT_TRUE(store.Insert("@@/b", "tcp://h:5", "tcp://h:6", "p1", "n1"));
    }

    protected: std::vector<std::string> Topics() const
    {
      // Topics() on the store appends, so the helper starts from an empty vector to return the
      // table's names alone.
      std::vector<std::string> topics;
      store.Topics(topics);
      return topics;
    }

    protected: TopicStorage store;
  };

  TEST_F(TopicStorageTest, DuplicateKeepsTheFirstEntry)
  {
    EXPECT_FALSE(store.Insert("@@/a", "tcp://h:1", "tcp://other", "p1", "n1",
      Scope::All));
    ProcessAddresses info;
    ASSERT_TRUE(store.AddressesOfTopic("@@/a", info));
    ASSERT_EQ(2u, info["p1"].size());
    EXPECT_TRUE(Same(Address_t{"tcp://h:1", "tcp://h:2", "n1", Scope::Host},
      info["p1"][0]));

    // Same addr, another node: a second entry. Same node, another process:
    // a separate list.
    EXPECT_TRUE(store.Insert("@@/a", "tcp://h:1", "", "p1", "n9"));
    EXPECT_TRUE(store.Insert("@@/a", "tcp://h:1", "", "p3", "n1"));
    ASSERT_TRUE(store.AddressesOfTopic("@@/a", info));
    // n1, n2 and n9. The second query replaces what info held, so the two entries read earlier are
    // not counted again.
    EXPECT_EQ(3u, info["p1"].size());
    EXPECT_EQ(1u, info["p3"].size());
  }

  TEST_F(TopicStorageTest, EmptyFieldsAreStored)
  {
    EXPECT_TRUE(store.Insert("", "", "", "", ""));
    EXPECT_TRUE(store.ContainsTopic(""));
    EXPECT_TRUE(store.ContainsProcess("", ""));
    EXPECT_TRUE(store.ContainsAddress(""));
    // The "x" is the ctrl argument. It takes no part in the duplicate check, so this is the same
    // entry as the all-empty one above.
    EXPECT_FALSE(store.Insert("", "", "x", "", ""));
  }

  TEST_F(TopicStorageTest, Contains)
  {
    EXPECT_TRUE(store.ContainsTopic("@@/a"));
    EXPECT_FALSE(store.ContainsTopic("@@/c"));
    EXPECT_TRUE(store.ContainsProcess("@@/a", "p2"));
    // p2 is in the table, but only under "@@/a"; the answer depends on the pair.
    EXPECT_FALSE(store.ContainsProcess("@@/b", "p2"));
    EXPECT_FALSE(store.ContainsProcess("@@/c", "p1"));
    EXPECT_TRUE(store.ContainsAddress("tcp://k:1"));
    // Only addr is compared, never ctrl.
    EXPECT_FALSE(store.ContainsAddress("tcp://k:2"));
    EXPECT_FALSE(store.ContainsAddress("tcp://h"));
  }

  TEST_F(TopicStorageTest, FindAddress)
  {
    // Two entries of the same node: the first inserted is found.
    ASSERT_TRUE(store.Insert("@@/a", "tcp://h:9", "c9", "p1", "n1"));
    Address_t found;
    ASSERT_TRUE(store.FindAddress("@@/a", "p1", "n1", found));
    EXPECT_TRUE(Same(Address_t{"tcp://h:1", "tcp://h:2", "n1", Scope::Host},
      found));

    // Each field differs from a default Address_t, including the scope, so a lookup that reset its
    // output on a miss would be noticed as well as one that filled it.
    const Address_t sentinel{"s-addr", "s-ctrl", "s-node", Scope::Process};
    struct Miss { std::string topic, pUuid, nUuid; };
    // One miss for each level of the search: unknown topic, unknown process under a known topic,
    // and a known process that lacks the node.
    for (const Miss &m : {Miss{"@@/c", "p1", "n1"}, Miss{"@@/a", "p9", "n1"},
                          Miss{"@@/a", "p2", "n1"}})
    {
      SCOPED_TRACE(m.topic + " " + m.pUuid + " " + m.nUuid);
      Address_t out = sentinel;
      EXPECT_FALSE(store.FindAddress(m.topic, m.pUuid, m.nUuid, out));
      EXPECT_TRUE(Same(sentinel, out));
    }
  }

  TEST_F(TopicStorageTest, AddressesOfTopicCopiesOrLeavesAlone)
  {
    ProcessAddresses info;
    info["stale"].push_back(Address_t{"x", "", "y", Scope::All});
    ASSERT_TRUE(store.AddressesOfTopic("@@/a", info));
    ASSERT_EQ(2u, info.size());
    EXPECT_EQ(0u, info.count("stale"));
    ASSERT_EQ(2u, info["p1"].size());
    EXPECT_EQ("n1", info["p1"][0].nUuid);
    EXPECT_EQ("n2", info["p1"][1].nUuid);

    // A copy: changing it does not reach the table.
    info["p1"].clear();
    Address_t found;
    EXPECT_TRUE(store.FindAddress("@@/a", "p1", "n2", found));

    ProcessAddresses untouched;
    // operator[] creates the key with an empty list, which is enough to show whether a failed call
    // clears the map.
    untouched["keep"];
    EXPECT_FALSE(store.AddressesOfTopic("@@/c", untouched));
    EXPECT_EQ(1u, untouched.count("keep"));
  }

  TEST_F(TopicStorageTest, EraseNodePrunesEmptyEntries)
  {
    // Unknown node under a known topic and process: nothing changes.
    EXPECT_FALSE(store.EraseNode("@@/a", "p1", "n9"));
    EXPECT_FALSE(store.EraseNode("@@/a", "p9", "n1"));
    EXPECT_FALSE(store.EraseNode("@@/c", "p1", "n1"));
    ProcessAddresses info;
    ASSERT_TRUE(store.AddressesOfTopic("@@/a", info));
    EXPECT_EQ(2u, info["p1"].size());

    // One of two nodes: the list keeps the other.
    EXPECT_TRUE(store.EraseNode("@@/a", "p1", "n1"));
    EXPECT_TRUE(store.ContainsProcess("@@/a", "p1"));
    // The only address of a process: the process goes.
    EXPECT_TRUE(store.EraseNode("@@/a", "p2", "n3"));
    EXPECT_FALSE(store.ContainsProcess("@@/a", "p2"));
    // The only address of the only process: the topic goes.
    EXPECT_TRUE(store.EraseNode("@@/b", "p1", "n1"));
    EXPECT_FALSE(store.ContainsTopic("@@/b"));
    EXPECT_EQ(std::vector<std::string>{"@@/a"}, Topics());
    EXPECT_TRUE(store.EraseNode("@@/a", "p1", "n2"));
    EXPECT_TRUE(Topics().empty());
  }

  TEST_F(TopicStorageTest, EraseNodeRemovesEveryEntryOfTheNode)
  {
    // The list becomes n1, n2, n1, n4. The two n1 entries are not adjacent, so the removal has to
    // cover the whole list and still keep n2 ahead of n4.
    ASSERT_TRUE(store.Insert("@@/a", "tcp://h:7", "", "p1", "n1"));
    ASSERT_TRUE(store.Insert("@@/a", "tcp://h:8", "", "p1", "n4"));
    EXPECT_TRUE(store.EraseNode("@@/a", "p1", "n1"));
    ProcessAddresses info;
    ASSERT_TRUE(store.AddressesOfTopic("@@/a", info));
    ASSERT_EQ(2u, info["p1"].size());
    EXPECT_EQ("n2", info["p1"][0].nUuid);
    EXPECT_EQ("n4", info["p1"][1].nUuid);
  }

  TEST_F(TopicStorageTest, EraseProcess)
  {
    EXPECT_FALSE(store.EraseProcess("p9"));
    // The extra parentheses are required: the preprocessor does not treat braces as grouping, so
    // the comma in the list would split the macro argument.
    EXPECT_EQ((std::vector<std::string>{"@@/a", "@@/b"}), Topics());

    // p1 is under both topics; "@@/b" held only p1.
    EXPECT_TRUE(store.EraseProcess("p1"));
    EXPECT_FALSE(store.ContainsProcess("@@/a", "p1"));
    EXPECT_TRUE(store.ContainsProcess("@@/a", "p2"));
    EXPECT_FALSE(store.ContainsTopic("@@/b"));
    // The first call removed p1 from both topics, so a repeat finds nothing and returns false.
    EXPECT_FALSE(store.EraseProcess("p1"));
  }

  TEST_F(TopicStorageTest, AddressesOfProcessReplacesTheOutput)
  {
    std::map<std::string, std::vector<Address_t>> nodes;
    nodes["@@/stale"].push_back(Address_t{});
    store.AddressesOfProcess("p1", nodes);
    ASSERT_EQ(2u, nodes.size());
    ASSERT_EQ(2u, nodes["@@/a"].size());
    EXPECT_EQ("n1", nodes["@@/a"][0].nUuid);
    EXPECT_EQ("n2", nodes["@@/a"][1].nUuid);
    ASSERT_EQ(1u, nodes["@@/b"].size());
    EXPECT_EQ("tcp://h:5", nodes["@@/b"][0].addr);

    // The map still holds the answer for p1; "@@/b" must vanish, because p2 is only under "@@/a".
    store.AddressesOfProcess("p2", nodes);
    ASSERT_EQ(1u, nodes.size());
    EXPECT_EQ(1u, nodes.count("@@/a"));

    store.AddressesOfProcess("p9", nodes);
    EXPECT_TRUE(nodes.empty());
  }

  // The per-process and per-address answers come from indexes kept beside
  // the table; after every step of a long mixed sequence of insertions and
  // removals they must agree with what the table itself holds.
  TEST(TopicStorageIndexes, AgreeWithTheTableThroughInsertsAndRemovals)
  {
    // The pools are small on purpose of collisions: 3 topics, 3 processes, 2 nodes and 3 addresses
    // give only 54 distinct entries, so 3000 steps often meet duplicates, shared addresses and
    // lists that become empty.
    const std::vector<std::string> topics = {"@@/a", "@@/b", "@@/c"};
    const std::vector<std::string> procs = {"p1", "p2", "p3"};
    const std::vector<std::string> nodes = {"n1", "n2"};
    const std::vector<std::string> addrs = {"tcp://h:1", "tcp://h:2",
      "tcp://h:3"};
    TopicStorage store;
    // A fixed start value makes each run repeat the same sequence, so a failing step number can be
    // reproduced.
    uint32_t state = 12345;
    auto next = [&](size_t _n)
    {
      // Unsigned arithmetic wraps modulo 2^32, and the upper half is used because the low bits of
      // such a generator repeat quickly. The first call gives state 3554416254, shifted to 54236,
      // and 54236 % 3 = 2 picks "@@/c".
      state = state * 1103515245u + 12345u;
      return static_cast<size_t>((state >> 16) % _n);
    };

    for (int step = 0; step < 3000; ++step)
    {
      const std::string &t = topics[next(topics.size())];
      const std::string &p = procs[next(procs.size())];
      const std::string &n = nodes[next(nodes.size())];
      const std::string &a = addrs[next(addrs.size())];
      // Two of the four cases insert, to balance removals that can drop several entries at once.
      // Results are ignored because duplicates and misses are expected here.
      switch (next(4))
      {
        case 0:
        case 1: store.Insert(t, a, "", p, n); break;
        case 2: store.EraseNode(t, p, n); break;
        default: store.EraseProcess(p); break;
      }
      SCOPED_TRACE("step " + std::to_string(step));

      // What the table holds, read topic by topic.
      std::map<std::string, std::map<std::string, std::vector<Address_t>>>
        byProcess;
      std::map<std::string, int> addrUse;
      std::vector<std::string> names;
      store.Topics(names);
      for (const std::string &name : names)
      {
        ProcessAddresses info;
        ASSERT_TRUE(store.AddressesOfTopic(name, info));
        // Pruning must leave no topic without a process, and no process without an address.
        ASSERT_FALSE(info.empty());
        for (const auto &proc : info)
        {
          ASSERT_FALSE(proc.second.empty());
          byProcess[proc.first][name] = proc.second;
          for (const Address_t &x : proc.second)
            ++addrUse[x.addr];
        }
      }
      for (const std::string &proc : procs)
      {
        std::map<std::string, std::vector<Address_t>> got;
        store.AddressesOfProcess(proc, got);
        // For a process absent from the table, operator[] yields an empty map, so the size check
        // also demands an empty answer from the store.
        const auto &want = byProcess[proc];
        ASSERT_EQ(want.size(), got.size()) << proc;
        for (const auto &topic : want)
        {
          // A topic missing from got would be created here with an empty list and fail, since the
          // wanted lists are never empty.
          ASSERT_EQ(topic.second.size(), got[topic.first].size());
          for (size_t i = 0; i < topic.second.size(); ++i)
            EXPECT_TRUE(Same(topic.second[i], got[topic.first][i]));
          std::vector<Address_t> one;
          ASSERT_TRUE(store.AddressesOfTopicProcess(topic.first, proc, one));
          EXPECT_EQ(topic.second.size(), one.size());
        }
      }
      // Checked both ways: an address in use must be found, and one whose last entry has gone must
      // not be, even if several entries once shared it.
      for (const std::string &addr : addrs)
        EXPECT_EQ(addrUse.count(addr) > 0, store.ContainsAddress(addr)) << addr;
    }
  }

  TEST_F(TopicStorageTest, AddressesOfTopicProcessCopiesOneList)
  {
    // One default element shows both outcomes: the misses leave the size at 1, and the hit gives 2
    // rather than 3 because it replaces the list.
    std::vector<Address_t> list{Address_t{}};
    EXPECT_FALSE(store.AddressesOfTopicProcess("@@/b", "p2", list));
    EXPECT_FALSE(store.AddressesOfTopicProcess("@@/z", "p1", list));
    EXPECT_EQ(1u, list.size());
    ASSERT_TRUE(store.AddressesOfTopicProcess("@@/a", "p1", list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("n1", list[0].nUuid);
    EXPECT_EQ("n2", list[1].nUuid);
  }

  TEST_F(TopicStorageTest, TopicsAppendInByteOrder)
  {
    ASSERT_TRUE(store.Insert("@@/B", "x", "", "p", "n"));
    ASSERT_TRUE(store.Insert("@@/\xc3\xa9", "x", "", "p", "n"));
    std::vector<std::string> topics{"zzz"};
    store.Topics(topics);
    // "zzz" stays in front because names are appended and the vector is not sorted. The rest
    // follow unsigned byte values: 'B' is 0x42, 'a' 0x61, 'b' 0x62, and 0xc3 comes last, where a
    // signed comparison would put it first.
    EXPECT_EQ((std::vector<std::string>{"zzz", "@@/B", "@@/a", "@@/b",
      "@@/\xc3\xa9"}), topics);
  }

  TEST(TopicStoragePrint, EmptyTable)
  {
    TopicStorage store;
    StreamCapture out(std::cout);
    store.Print();
    EXPECT_EQ("---\n", out.Text());
  }

  TEST_F(TopicStorageTest, PrintWritesEveryEntry)
  {
    // An unknown scope value from the network prints as "All".
    ASSERT_TRUE(store.Insert("@@/b", "tcp://h:7", "", "p0", "n5",
      static_cast<Scope>(7)));
    // The expected text fixes the order: p0 was inserted after p1 but prints first, as processes
    // are sorted, while addresses within a process keep insertion order. An empty ctrl still
    // prints its label.
    StreamCapture out(std::cout);
    store.Print();
    EXPECT_EQ(
      "---\n"
      "[@@/a]\n"
      "\tProc. UUID: p1\n"
      "\t\t* Addr:tcp://h:1\n"
      "\t\t  Ctrl:tcp://h:2\n"
      "\t\t  Node UUID:n1\n"
      "\t\t  Scope: Host\n"
      "\t\t* Addr:tcp://h:3\n"
      "\t\t  Ctrl:\n"
      "\t\t  Node UUID:n2\n"
      "\t\t  Scope: All\n"
      "\tProc. UUID: p2\n"
      "\t\t* Addr:tcp://k:1\n"
      "\t\t  Ctrl:tcp://k:2\n"
      "\t\t  Node UUID:n3\n"
      "\t\t  Scope: Process\n"
      "[@@/b]\n"
      "\tProc. UUID: p0\n"
      "\t\t* Addr:tcp://h:7\n"
      "\t\t  Ctrl:\n"
      "\t\t  Node UUID:n5\n"
      "\t\t  Scope: All\n"
      "\tProc. UUID: p1\n"
      "\t\t* Addr:tcp://h:5\n"
      "\t\t  Ctrl:tcp://h:6\n"
      "\t\t  Node UUID:n1\n"
      "\t\t  Scope: All\n",
      out.Text());
  }

  TEST(ScopeNames, EveryValue)
  {
    struct Row { uint8_t value; const char *name; };
    for (const Row &r : {Row{0, "Process"}, Row{1, "Host"}, Row{2, "All"},
                         Row{3, "All"}, Row{7, "All"}, Row{255, "All"}})
    {
      // Without the cast, a uint8_t would be streamed as a character instead of a number.
      SCOPED_TRACE(static_cast<int>(r.value));
      EXPECT_STREQ(r.name, ScopeName(static_cast<Scope>(r.value)));
    }
    EXPECT_EQ(Scope::All, Address_t{}.scope);
  }
}
