// Handler records and handler storage, without any socket.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ReplyHandOver.hh"
#include "common/capture.hh"
#include "ost_test_msgs.pb.h"
#include "ostrand/transport/Handler.hh"
#include "ostrand/transport/HandlerStorage.hh"

using namespace ostrand::transport;
using ostrand::testing::StreamCapture;
using ostrand::test::Strict;
using ostrand::test::Value;

namespace
{
  /// A handler with a chosen UUID, so that key order is known.
  struct FakeHandler
  {
    explicit FakeHandler(const std::string &_uuid) : uuid(_uuid) {}
    // Add() is given a topic, a node and the handler but no handler key, so the UUID under which a
    // handler is later found, ordered and removed comes from here.
    std::string HandlerUuid() const { return this->uuid; }
    std::string uuid;
  };

  using Storage = HandlerStorage<FakeHandler>;

  // Two calls with the same UUID give two distinct objects. Tests use this to tell by pointer
  // which of two handlers with an equal key the storage holds.
  std::shared_ptr<FakeHandler> H(const std::string &_uuid)
  {
    return std::make_shared<FakeHandler>(_uuid);
  }

  // The status of the serialization is dropped, so the message must have its required fields set.
  // The callers below pass a Value, or a Strict that has its id.
  std::string Serialized(const google::protobuf::Message &_msg)
  {
    std::string data;
    _msg.SerializeToString(&data);
    return data;
  }

  // An empty _text leaves the field unset instead of setting it to "". The difference shows in
  // has_text(), which the callback tests read to detect text left over from an earlier call.
  Value MakeValue(int64_t _v, const std::string &_text = "")
  {
    Value v;
    v.set_value(_v);
    if (!_text.empty())
      v.set_text(_text);
    return v;
  }

  // Leaves the value, field 1, unset. The bytes are therefore a valid Value but lack the id that a
  // Strict requires.
  Value TextOnly(const std::string &_text)
  {
    Value v;
    v.set_text(_text);
    return v;
  }

  /// Bytes that no message parses: a field key with wire type 7.
  const std::string Garbage("\x0f\xff\xff", 3);
}

//////////////////////////////////////////////////
class HandlerStorageTest : public ::testing::Test
{
  protected: Storage storage;
};

TEST_F(HandlerStorageTest, AddKeepsBothHandlersOfOneNodeInUuidOrder)
{
  // The larger UUID goes in first, so the expected {"h1", "h2"} can come from key order but not
  // from the order of insertion.
  storage.Add("@@/t", "n1", H("h2"));
  storage.Add("@@/t", "n1", H("h1"));
  Storage::HandlersByNode byNode;
  ASSERT_TRUE(storage.HandlersOf("@@/t", byNode));
  ASSERT_EQ(1u, byNode.size());
  std::vector<std::string> keys;
  for (const auto &h : byNode["n1"])
    keys.push_back(h.first);
  EXPECT_EQ((std::vector<std::string>{"h1", "h2"}), keys);
}

TEST_F(HandlerStorageTest, AddOfAnExistingHandlerUuidKeepsTheFirst)
{
  // Kept to compare pointers: the second H("h") has the same UUID but is another object, so a
  // storage that replaced the entry would fail the comparison although the count would still be 1.
  auto first = H("h");
  storage.Add("@@/t", "n", first);
  storage.Add("@@/t", "n", H("h"));
  std::shared_ptr<FakeHandler> found;
  ASSERT_TRUE(storage.FindHandler("@@/t", "n", "h", found));
  EXPECT_EQ(first, found);
  EXPECT_EQ(1u, storage.HandlerCount("@@/t"));
}

// Entries that come and go (one pending request per call) reuse the
// removed ones: the table must still be exactly what was added, under the
// new keys, and a removed handler must not be kept alive by its old entry.
TEST_F(HandlerStorageTest, EntriesThatComeAndGoKeepTheTableExactAndFreeTheirHandlers)
{
  // This entry stays throughout. It accounts for the third handler in the Size() of 3 inside the
  // loop and for the 1 that remains after it.
  storage.Add("@@/stays", "n", H("kept"));
  std::vector<std::weak_ptr<FakeHandler>> gone;
  for (int i = 0; i < 20; ++i)
  {
    SCOPED_TRACE(i);
    // Topics repeat every 3 rounds and nodes every 2, so a topic and node pair returns after 6
    // rounds, while the handler key is new in each round. Round 7, for example, uses "@@/t1" and
    // "n1" like round 1, but with "h7" instead of "h1".
    const std::string topic = "@@/t" + std::to_string(i % 3);
    const std::string node = "n" + std::to_string(i % 2);
    const std::string key = "h" + std::to_string(i);
    auto handler = H(key);
    auto other = H(key + "b");
    storage.Add(topic, node, handler);
    storage.Add(topic, "m", other);
    std::shared_ptr<FakeHandler> found;
    ASSERT_TRUE(storage.FindHandler(topic, node, key, found));
    EXPECT_EQ(handler, found);
    EXPECT_EQ(2u, storage.HandlerCount(topic));
    EXPECT_EQ(3u, storage.Size());
    // Looks for the key of the round before, which an entry taken into use again must no longer
    // answer to. In round 0 the key is "h-1", which was not added at all.
    EXPECT_FALSE(storage.FindHandler(topic, node, "h" + std::to_string(i - 1),
      found));
    EXPECT_TRUE(storage.Remove(topic, node, key));
    EXPECT_TRUE(storage.Remove(topic, "m", key + "b"));
    EXPECT_FALSE(storage.Remove(topic, node, key));
    EXPECT_FALSE(storage.HasTopicHandlers(topic));
    // Only weak pointers leave the round. The strong ones (handler, other and found) end with the
    // loop body, so a handler that has not expired after the loop would have to be held by the
    // storage.
    gone.push_back(handler);
    gone.push_back(other);
  }
  for (const auto &handler : gone)
    EXPECT_TRUE(handler.expired());
  EXPECT_EQ(1u, storage.Size());
  std::shared_ptr<FakeHandler> first;
  ASSERT_TRUE(storage.FirstHandler("@@/stays", first));
  EXPECT_EQ("kept", first->uuid);
}

TEST_F(HandlerStorageTest, FirstHandlerIsSmallestHandlerOfSmallestNode)
{
  // The smallest handler UUID, "a", belongs to the larger node. Node order decides first: "n1"
  // comes before "n2", and within "n1" the smaller of "m" and "z" is "m".
  storage.Add("@@/t", "n2", H("a"));
  storage.Add("@@/t", "n1", H("z"));
  storage.Add("@@/t", "n1", H("m"));
  std::shared_ptr<FakeHandler> first;
  ASSERT_TRUE(storage.FirstHandler("@@/t", first));
  EXPECT_EQ("m", first->uuid);

  // Filled beforehand to show that a failed lookup leaves the caller's pointer as it was, rather
  // than resetting it.
  std::shared_ptr<FakeHandler> untouched = H("keep");
  EXPECT_FALSE(storage.FirstHandler("@@/other", untouched));
  EXPECT_EQ("keep", untouched->uuid);
}

TEST_F(HandlerStorageTest, LookupsOfAbsentEntriesFail)
{
  storage.Add("@@/t", "n", H("h"));
  struct Row { const char *topic, *node, *handler; };
  // Each row is wrong in exactly one of the three keys, so the lookup has to fail separately at
  // the topic, the node and the handler level.
  const Row rows[] = {
    {"@@/x", "n", "h"}, {"@@/t", "x", "h"}, {"@@/t", "n", "x"}};
  for (const Row &row : rows)
  {
    SCOPED_TRACE(std::string(row.topic) + " " + row.node + " " + row.handler);
    std::shared_ptr<FakeHandler> out;
    EXPECT_FALSE(storage.FindHandler(row.topic, row.node, row.handler, out));
    EXPECT_EQ(nullptr, out);
  }
  EXPECT_FALSE(storage.HasTopicHandlers("@@/x"));
  // The marker entry would be gone if a failed HandlersOf() cleared or replaced the caller's map.
  Storage::HandlersByNode untouched{{"marker", {}}};
  EXPECT_FALSE(storage.HandlersOf("@@/x", untouched));
  EXPECT_EQ(1u, untouched.count("marker"));
}

TEST_F(HandlerStorageTest, RemoveOfTheLastHandlerPrunesNodeAndTopic)
{
  storage.Add("@@/t", "n", H("h"));
  EXPECT_TRUE(storage.Remove("@@/t", "n", "h"));
  Storage::HandlersByNode byNode;
  // A false result, rather than true with an empty map, shows that removing the last handler also
  // took away the node and topic entries that held it.
  EXPECT_FALSE(storage.HandlersOf("@@/t", byNode));
  EXPECT_FALSE(storage.HasTopicHandlers("@@/t"));
  EXPECT_EQ(0u, storage.Size());
}

TEST_F(HandlerStorageTest, RemoveOfAnAbsentHandlerKeepsTheNode)
{
  storage.Add("@@/t", "n", H("h"));
  // The three calls miss at the handler, the node and the topic level in turn. None of them may
  // prune anything on the way out, so the handler is still found afterwards.
  EXPECT_FALSE(storage.Remove("@@/t", "n", "other"));
  EXPECT_FALSE(storage.Remove("@@/t", "other", "h"));
  EXPECT_FALSE(storage.Remove("@@/x", "n", "h"));
  std::shared_ptr<FakeHandler> out;
  EXPECT_TRUE(storage.FindHandler("@@/t", "n", "h", out));
}

TEST_F(HandlerStorageTest, RemoveNodeKeepsOtherNodesAndPrunesTheLast)
{
  storage.Add("@@/t", "n1", H("a"));
  storage.Add("@@/t", "n1", H("b"));
  storage.Add("@@/t", "n2", H("c"));

  EXPECT_FALSE(storage.RemoveNode("@@/t", "absent"));
  // The count covers both nodes, two handlers of "n1" and one of "n2", so 3 shows that the failed
  // removal touched neither.
  EXPECT_EQ(3u, storage.HandlerCount("@@/t"));
  EXPECT_FALSE(storage.RemoveNode("@@/absent", "n1"));

  EXPECT_TRUE(storage.RemoveNode("@@/t", "n1"));
  std::shared_ptr<FakeHandler> first;
  ASSERT_TRUE(storage.FirstHandler("@@/t", first));
  EXPECT_EQ("c", first->uuid);

  EXPECT_TRUE(storage.RemoveNode("@@/t", "n2"));
  EXPECT_FALSE(storage.HasTopicHandlers("@@/t"));
}

TEST_F(HandlerStorageTest, HandlersOfIsACopySharingTheHandlers)
{
  auto h = H("h");
  storage.Add("@@/t", "n", h);
  Storage::HandlersByNode copy;
  ASSERT_TRUE(storage.HandlersOf("@@/t", copy));
  // Removing the node after the copy was made separates the two: the copied maps keep their
  // entries, and the handler in them is the same object as h, compared by pointer.
  storage.RemoveNode("@@/t", "n");
  ASSERT_EQ(1u, copy.size());
  EXPECT_EQ(h, copy["n"]["h"]);
}

TEST_F(HandlerStorageTest, ForEachHandlerOfVisitsOneTopicInNodeThenUuidOrder)
{
  storage.Add("@@/t", "n2", H("a"));
  storage.Add("@@/t", "n1", H("z"));
  storage.Add("@@/t", "n1", H("m"));
  storage.Add("@@/other", "n0", H("b"));
  struct Row { const char *topic; std::vector<std::string> visited; };
  // In "@@/t" node "n1" is visited first with "m" and "z", then "n2" with "a", although "a" is the
  // smallest UUID. An unknown topic results in no visit instead of an error.
  const Row rows[] = {{"@@/t", {"m", "z", "a"}}, {"@@/other", {"b"}},
    {"@@/none", {}}};
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.topic);
    std::vector<std::string> visited;
    storage.ForEachHandlerOf(row.topic,
      [&](const std::shared_ptr<FakeHandler> &_h)
      { visited.push_back(_h->uuid); });
    EXPECT_EQ(row.visited, visited);
  }
}

// A snapshot is the topic's handlers in order; one already handed out stays
// whole while handlers are added and removed, and the next one shows the
// change.
TEST_F(HandlerStorageTest, SnapshotStaysWholeWhileTheTableChanges)
{
  EXPECT_EQ(nullptr, storage.SnapshotOf("@@/t"));
  storage.Add("@@/t", "n2", H("a"));
  storage.Add("@@/t", "n1", H("z"));
  storage.Add("@@/t", "n1", H("m"));
  const auto names = [](const std::shared_ptr<const Storage::Snapshot> &_s)
  {
    // Dereferences the snapshot without a check, so it must not be given the null pointer that
    // SnapshotOf() returns for a topic without handlers.
    std::vector<std::string> out;
    for (const auto &h : *_s)
      out.push_back(h->uuid);
    return out;
  };
  const auto held = storage.SnapshotOf("@@/t");
  ASSERT_NE(nullptr, held);
  // With no change in between, the second call returns the same object, not an equal copy.
  // Comparing the shared pointers tests exactly that.
  EXPECT_EQ(held, storage.SnapshotOf("@@/t"));
  // Removing "n1" takes out "m" and "z", and adding "b" under "n3" leaves {"a", "b"} for the next
  // snapshot. The one already held must go on listing {"m", "z", "a"}.
  storage.RemoveNode("@@/t", "n1");
  storage.Add("@@/t", "n3", H("b"));
  EXPECT_EQ((std::vector<std::string>{"m", "z", "a"}), names(held));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}),
    names(storage.SnapshotOf("@@/t")));
  storage.Remove("@@/t", "n2", "a");
  storage.Remove("@@/t", "n3", "b");
  EXPECT_EQ(nullptr, storage.SnapshotOf("@@/t"));
}

//////////////////////////////////////////////////
// Request handlers: the wait, delivery and the request bytes.
class ReqHandlerTest : public ::testing::Test
{
  protected: std::recursive_mutex mutex;
  protected: ReqHandler<Value, Value> handler{"node-uuid"};
};

TEST_F(ReqHandlerTest, StartsPendingWithItsOwnIdentity)
{
  EXPECT_EQ("node-uuid", handler.NodeUuid());
  // The text form of a UUID has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(36u, handler.ReqUuid().size());
  EXPECT_EQ(handler.ReqUuid(), handler.HandlerUuid());
  EXPECT_NE(handler.ReqUuid(), (ReqHandler<Value, Value>("node-uuid")).ReqUuid());
  EXPECT_FALSE(handler.Sent());
  EXPECT_FALSE(handler.Ready());
  EXPECT_FALSE(handler.Outcome());
  EXPECT_EQ("", handler.ResponseData());
  handler.MarkSent(true);
  EXPECT_TRUE(handler.Sent());
}

// A record reused for the next call starts that call afresh: a new request
// UUID, nothing sent, no response, and the request of the new call.
TEST_F(ReqHandlerTest, RenewedRecordStartsANewCall)
{
  handler.SetRequest(MakeValue(1));
  handler.MarkSent(true);
  // Gives the record a response and a positive outcome, so that Renew() has something to clear. On
  // a record still pending, the checks below would pass even if Renew() kept the old state.
  handler.DeliverResponse("@/p@/s", "old", true);
  const std::string before = handler.ReqUuid();
  handler.Renew("other-node");
  EXPECT_EQ("other-node", handler.NodeUuid());
  EXPECT_EQ(36u, handler.ReqUuid().size());
  EXPECT_NE(before, handler.ReqUuid());
  EXPECT_EQ(handler.ReqUuid(), handler.HandlerUuid());
  EXPECT_FALSE(handler.Sent());
  EXPECT_FALSE(handler.Ready());
  EXPECT_FALSE(handler.Outcome());
  {
    // WaitForResponse() expects a lock that is already held. With a time-out of 0 it reports the
    // present state, so false means that the old response does not end the wait of the new call.
    std::unique_lock<std::recursive_mutex> lock(mutex);
    EXPECT_FALSE(handler.WaitForResponse(lock, 0));
  }
  handler.SetRequest(MakeValue(2));
  std::string bytes;
  handler.SerializeRequest(bytes);
  EXPECT_EQ(Serialized(MakeValue(2)), bytes);
  EXPECT_EQ(handler.SerializedRequest(), bytes);
}

TEST_F(ReqHandlerTest, ZeroTimeoutOnAPendingHandlerReturnsFalse)
{
  std::unique_lock<std::recursive_mutex> lock(mutex);
  EXPECT_FALSE(handler.WaitForResponse(lock, 0));
  // Waiting gives the mutex up for a while, but the caller must own it again on return, also when
  // the wait timed out.
  EXPECT_TRUE(lock.owns_lock());
}

TEST_F(ReqHandlerTest, ResponseDeliveredBeforeTheWaitIsNotLost)
{
  std::unique_lock<std::recursive_mutex> lock(mutex);
  // The delivery happens while nobody waits, so its wake-up reaches no one. The wait must look at
  // the stored state first; its time-out of 0 leaves no room for a later signal.
  handler.DeliverResponse("@/p@/s", "bytes", true);
  EXPECT_TRUE(handler.WaitForResponse(lock, 0));
  EXPECT_TRUE(handler.Outcome());
  EXPECT_EQ("bytes", handler.ResponseData());
}

TEST_F(ReqHandlerTest, FailedResultStillCompletesTheWait)
{
  std::unique_lock<std::recursive_mutex> lock(mutex);
  handler.DeliverResponse("@@/s", "", false);
  // The return value says that a response arrived, not that the service succeeded. The latter is
  // read from Outcome(), which is false here.
  EXPECT_TRUE(handler.WaitForResponse(lock, 0));
  EXPECT_FALSE(handler.Outcome());
}

TEST_F(ReqHandlerTest, DeliveryFromAnotherThreadWakesTheWaiter)
{
  // Locked before the thread starts. Otherwise the delivery could come before the wait, and the
  // test would pass without any wake-up having taken place.
  std::unique_lock<std::recursive_mutex> lock(mutex);
  std::thread deliverer([this]
    {
      // Can take the mutex only while the waiter is inside its wait.
      std::lock_guard<std::recursive_mutex> inner(this->mutex);
      this->handler.DeliverResponse("@@/s", "late", true);
    });
  // A day: the test would hang, not pass, if the wake-up were lost.
  EXPECT_TRUE(handler.WaitForResponse(lock, 86400000u));
  EXPECT_EQ("late", handler.ResponseData());
  // Unlocked before the join: had the wait returned early, the deliverer could still be blocked on
  // this mutex, and joining it with the lock held would never end.
  lock.unlock();
  deliverer.join();
}

TEST_F(ReqHandlerTest, HeldWakeUpReachesTheWaiterOnRelease)
{
  std::unique_lock<std::recursive_mutex> lock(mutex);
  std::thread deliverer([this]
    {
      {
        std::lock_guard<std::recursive_mutex> inner(this->mutex);
        // Hold() comes before the delivery and Release() after the inner scope has given the mutex
        // up. The waiter is thus woken when it can take the mutex, instead of running into the
        // deliverer that still owns it.
        ReplyHandOver::Hold(this->handler);
        this->handler.DeliverResponse("@@/s", "held", true);
      }
      ReplyHandOver::Release(this->handler);
    });
  // A day: a wake-up lost between delivery and release would hang here.
  EXPECT_TRUE(handler.WaitForResponse(lock, 86400000u));
  EXPECT_EQ("held", handler.ResponseData());
  lock.unlock();
  deliverer.join();
}

TEST_F(ReqHandlerTest, SerializedRequestIsACopyOfTheRequest)
{
  Value req = MakeValue(7, "seven");
  handler.SetRequest(req);
  // Changed after SetRequest() to show that the handler does not refer to the caller's message:
  // the bytes must still carry 7.
  req.set_value(8);
  Value back;
  ASSERT_TRUE(back.ParseFromString(handler.SerializedRequest()));
  EXPECT_EQ(7, back.value());
  EXPECT_EQ("seven", back.text());
}

TEST_F(ReqHandlerTest, ResponseCallbackGetsTheNameWithoutPartition)
{
  struct Row { const char *topic; const char *expected; };
  // The name starts after the second "@", whether the partition between the two is "/p" or empty.
  // A name without this prefix is passed on unchanged.
  const Row rows[] = {
    {"@/p@/ns/srv", "/ns/srv"}, {"@@/srv", "/srv"}, {"/plain", "/plain"}};
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.topic);
    ReqHandler<Value, Value> h("n");
    std::string gotTopic;
    int64_t gotValue = -1;
    bool gotResult = false;
    h.SetCallback([&](const std::string &_t, const Value &_v, bool _r)
      {
        gotTopic = _t;
        gotValue = _v.value();
        gotResult = _r;
      });
    h.DeliverResponse(row.topic, Serialized(MakeValue(3)), true);
    EXPECT_EQ(row.expected, gotTopic);
    EXPECT_EQ(3, gotValue);
    EXPECT_TRUE(gotResult);
    EXPECT_TRUE(h.Ready());
    // The callback took the response: nothing is stored.
    EXPECT_EQ("", h.ResponseData());
  }
}

TEST(RawReqHandlerTest, KeepsTheBytesItWasGiven)
{
  // The explicit length keeps the leading zero byte. Built from the literal alone, the string
  // would end at that byte and be empty.
  RawReqHandler h("n", std::string("\0ab", 3));
  EXPECT_EQ(std::string("\0ab", 3), h.SerializedRequest());
  h.DeliverResponse("@@/s", "rep", true);
  EXPECT_TRUE(h.Ready());
  EXPECT_EQ("rep", h.ResponseData());
}

//////////////////////////////////////////////////
// Typed responders.
class RepHandlerTest : public ::testing::Test
{
  protected: std::vector<std::string> services;
  protected: RepHandler<Value, Value> handler{
    [this](const std::string &_srv, const Value &_req, Value &_rep,
      bool &_result)
    {
      this->services.push_back(_srv);
      _rep.set_value(_req.value() * 2);
      // A negative value yields false, yet the response is filled all the same. The row with -3
      // uses this to check that the response bytes come back also when the service reports
      // failure.
      _result = _req.value() >= 0;
    }};
};

TEST_F(RepHandlerTest, AnswerDataRunsTheCallbackOnParsedBytes)
{
  struct Row { int64_t in; int64_t out; bool result; };
  const Row rows[] = {{2, 4, true}, {-3, -6, false}, {0, 0, true}};
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.in);
    std::string rep;
    // Starts as the opposite of what the row expects, so the check fails if the handler does not
    // write the result.
    bool result = !row.result;
    handler.AnswerData("@/p@/srv", Serialized(MakeValue(row.in)), rep,
      result);
    Value out;
    ASSERT_TRUE(out.ParseFromString(rep));
    EXPECT_EQ(row.out, out.value());
    EXPECT_EQ(row.result, result);
  }
  EXPECT_EQ((std::vector<std::string>(3, "/srv")), services);
}

TEST_F(RepHandlerTest, AnswerDataRefusesBytesThatDoNotParse)
{
  StreamCapture err(std::cerr);
  // Both outputs start with values that look like success. The handler must overwrite them, or a
  // caller could take an old response for the answer to a request that did not parse.
  std::string rep = "stale";
  bool result = true;
  handler.AnswerData("@@/srv", Garbage, rep, result);
  EXPECT_FALSE(result);
  EXPECT_EQ("", rep);
  EXPECT_TRUE(services.empty());
  EXPECT_EQ("RepHandler::AnswerData() error: request for [@@/srv] does not "
    "parse as ostrand.test.Value\n", err.Text());
}

TEST_F(RepHandlerTest, AnswerLocalUsesTheMessageObjects)
{
  Value rep;
  bool result = false;
  handler.AnswerLocal("@@/srv", MakeValue(5), rep, result);
  EXPECT_EQ(10, rep.value());
  EXPECT_TRUE(result);
}

TEST_F(RepHandlerTest, AnswerLocalConvertsAnotherRequestType)
{
  // A Strict with id 4 has the same bytes as a Value with value 4 (field 1,
  // varint), so it converts; an empty one converts to an empty Value.
  Strict req;
  req.set_id(4);
  Value rep;
  bool result = false;
  handler.AnswerLocal("@@/srv", req, rep, result);
  EXPECT_EQ(8, rep.value());
  EXPECT_TRUE(result);
}

TEST(RepHandlerCallbackTest, NothingOfOneCallReachesTheNext)
{
  // The callback echoes the request's text when there is one and sets the
  // response's text only for odd values: fields of an earlier request or
  // response must not show up in a later call.
  std::vector<std::string> seen;
  RepHandler<Value, Value> h(
    [&seen](const std::string &, const Value &_req, Value &_rep,
      bool &_result)
    {
      seen.push_back(_req.has_text() ? _req.text() : "<none>");
      if (_rep.has_value() || _rep.has_text())
        seen.back() += " (response not empty)";
      if (_req.value() % 2 != 0)
        _rep.set_text("odd");
      _rep.set_value(_req.value());
      _result = true;
    });
  struct Row { Value req; bool hasText; };
  // The order matters. The first row puts text into both request and response, and the second has
  // neither, so anything kept would show there. The third sets only the response's text and the
  // fourth only the request's, which tests the two messages separately.
  const Row rows[] = {{MakeValue(1, "a"), true}, {MakeValue(2), false},
    {MakeValue(3), true}, {MakeValue(4, "b"), false}};
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.req.value());
    std::string data;
    bool result = false;
    h.AnswerData("@@/srv", Serialized(row.req), data, result);
    EXPECT_TRUE(result);
    Value out;
    ASSERT_TRUE(out.ParseFromString(data));
    EXPECT_EQ(row.req.value(), out.value());
    EXPECT_EQ(row.hasText, out.has_text());
  }
  EXPECT_EQ((std::vector<std::string>{"a", "<none>", "<none>", "b"}), seen);
}

TEST(RepHandlerCallbackTest, ACallbackThatCallsItsOwnHandlerKeepsItsMessages)
{
  // A responder that answers value n by asking itself for n - 1 (the way a
  // callback reaches its own service through the recursive mutex): each
  // level must still see its own request and fill its own response after
  // the inner calls returned.
  RepHandler<Value, Value> *self = nullptr;
  RepHandler<Value, Value> h(
    [&self](const std::string &, const Value &_req, Value &_rep,
      bool &_result)
    {
      _rep.set_text("level " + std::to_string(_req.value()));
      std::string inner = "none";
      if (_req.value() > 0)
      {
        std::string data;
        bool innerResult = false;
        self->AnswerData("@@/srv", Serialized(MakeValue(_req.value() - 1)),
          data, innerResult);
        Value innerRep;
        if (!innerResult || !innerRep.ParseFromString(data))
          return;
        inner = innerRep.text();
      }
      // Reads back the text set before the nested call. If the levels shared one response message,
      // the inner call would have overwritten it, and the outer level would not find its own
      // "level 2" here.
      _rep.set_text(_rep.text() + " of " + std::to_string(_req.value()) +
        " <- " + inner);
      _rep.set_value(_req.value());
      _result = true;
    });
  self = &h;
  // The second round uses the same handler again, so whatever the nested calls of the first round
  // left in it must not alter the result.
  for (int round = 0; round < 2; ++round)
  {
    SCOPED_TRACE(round);
    std::string data;
    bool result = false;
    h.AnswerData("@@/srv", Serialized(MakeValue(2)), data, result);
    ASSERT_TRUE(result);
    Value out;
    ASSERT_TRUE(out.ParseFromString(data));
    EXPECT_EQ(2, out.value());
    EXPECT_EQ("level 2 of 2 <- level 1 of 1 <- level 0 of 0 <- none",
      out.text());
  }
}

TEST(RepHandlerBytesTest, BothRespondersReadExactlyTheGivenBytesInPlace)
{
  // The request lies inside a bigger buffer, as a received frame does: the
  // bytes after it must not be read, and bytes that do not parse fail the
  // call with the handler's message.
  RepHandler<Value, Value> typed(
    [](const std::string &, const Value &_req, Value &_rep, bool &_result)
    {
      _rep.set_value(_req.value() + 1);
      _result = true;
    });
  RawRepHandler raw(
    [](const std::string &, const std::string &_req, std::string &_rep,
      bool &_result)
    {
      _rep = "raw:" + _req;
      _result = true;
    });
  const std::string request = Serialized(MakeValue(41));
  // Only the size passed on decides where the request ends. With request.size() the value 41 is
  // read and answered with 42; with buffer.size() the garbage belongs to the request and the parse
  // fails.
  const std::string buffer = request + Garbage;
  struct Row
  {
    const char *name; IRepHandler *handler; size_t size; bool answered;
    bool result; std::string rep; std::string err;
  };
  const Row rows[] = {
    {"typed", &typed, request.size(), true, true, Serialized(MakeValue(42)),
      ""},
    {"typed, too long", &typed, buffer.size(), false, false, "",
      "RepHandler::AnswerData() error: request for [@@/srv] does not parse "
      "as ostrand.test.Value\n"},
    {"raw", &raw, request.size(), true, true, "raw:" + request, ""},
    {"raw, empty", &raw, 0, true, true, "raw:", ""}};
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    StreamCapture err(std::cerr);
    std::string rep = "stale";
    bool result = !row.result;
    EXPECT_EQ(row.answered, row.handler->AnswerBytes("@@/srv", buffer.data(),
      row.size, rep, result));
    EXPECT_EQ(row.result, result);
    EXPECT_EQ(row.rep, rep);
    EXPECT_EQ(row.err, err.Text());
  }
}

TEST(RepHandlerCallbackTest, UnserializableResponseFailsTheCall)
{
  // A Strict without its required field does not serialize.
  RepHandler<Value, Strict> h(
    [](const std::string &, const Value &, Strict &, bool &_result)
    { _result = true; });
  std::string rep = "stale";
  // The callback sets true as well, so a false at the end can only come from the handler, which
  // withdraws the success once the response fails to serialize.
  bool result = true;
  StreamCapture err(std::cerr);
  h.AnswerData("@@/srv", Serialized(MakeValue(1)), rep, result);
  EXPECT_FALSE(result);
  EXPECT_EQ("", rep);
  EXPECT_EQ("RepHandler::AnswerData() error: response of [@@/srv] misses "
    "required fields\n", err.Text());
}

//////////////////////////////////////////////////
// Typed subscriptions.
class SubscriptionHandlerTest : public ::testing::Test
{
  protected: std::vector<std::pair<std::string, int>> got;
  protected: SubscriptionHandler<Strict> handler{"node",
    [this](const std::string &_topic, const Strict &_msg)
    { this->got.emplace_back(_topic, _msg.id()); }};
};

TEST_F(SubscriptionHandlerTest, DeliverDataParsesAndStripsThePartition)
{
  Strict msg;
  msg.set_id(9);
  EXPECT_TRUE(handler.DeliverData("@/p@/ns/t", Serialized(msg)));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("/ns/t", got[0].first);
  EXPECT_EQ(9, got[0].second);
  EXPECT_EQ("node", handler.NodeUuid());
  EXPECT_EQ(36u, handler.HandlerUuid().size());
}

TEST_F(SubscriptionHandlerTest, DataOfAnotherTypeIsDroppedWithOneLine)
{
  struct Row { const char *name; std::string data; };
  // Three different ways to fail: bytes that are no message at all, no bytes, which are well
  // formed but lack the required id, and a well-formed message of another type without field 1.
  const Row rows[] = {
    {"garbage", Garbage},
    {"empty, required field missing", ""},
    {"another message", Serialized(TextOnly("text only"))}};
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.name);
    StreamCapture err(std::cerr);
    EXPECT_FALSE(handler.DeliverData("@@/t", row.data));
    EXPECT_EQ("SubscriptionHandler: message on [@@/t] does not parse as "
      "ostrand.test.Strict; dropped\n", err.Text());
  }
  EXPECT_TRUE(got.empty());
}

// Bytes parsed where they lie, into a message the handler keeps: a second
// delivery sees only its own fields, also one made from inside a callback.
TEST(SubscriptionBytesTest, EachDeliveryGetsItsOwnFieldsAlsoNested)
{
  std::vector<std::string> got;
  SubscriptionHandler<Value> *self = nullptr;
  const std::string inner = Serialized(MakeValue(2));
  SubscriptionHandler<Value> h("node",
    [&](const std::string &, const Value &_msg)
    {
      got.push_back(std::to_string(_msg.value()) + ":" + _msg.text());
      if (_msg.value() == 1)
        self->DeliverBytes("@@/t", inner.data(), inner.size());
      // Recorded a second time after the nested delivery, to show that the outer message survived
      // it. The first delivery gives "1:one", then "2:" twice from the nested one, then "1:one"
      // again; the second delivery adds the last two "2:".
      got.push_back(std::to_string(_msg.value()) + ":" + _msg.text());
    });
  self = &h;
  Value first = MakeValue(1);
  first.set_text("one");
  const std::string bytes = Serialized(first);
  EXPECT_TRUE(h.DeliverBytes("@@/t", bytes.data(), bytes.size()));
  EXPECT_TRUE(h.DeliverBytes("@@/t", inner.data(), inner.size()));
  EXPECT_EQ((std::vector<std::string>{"1:one", "2:", "2:", "1:one", "2:",
    "2:"}), got);
}

TEST_F(SubscriptionHandlerTest, DeliverLocalTakesTheObjectOrConverts)
{
  Strict own;
  own.set_id(1);
  EXPECT_TRUE(handler.DeliverLocal("@@/t", own));
  Value other;
  other.set_value(2);
  EXPECT_TRUE(handler.DeliverLocal("@@/t", other));
  StreamCapture err(std::cerr);
  // An empty Value serializes to no bytes and so lacks the id of a Strict, whereas the Value with
  // 2 above converted to id 2. The conversion therefore fails like received data that does not
  // parse.
  EXPECT_FALSE(handler.DeliverLocal("@@/t", Value()));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(1, got[0].second);
  EXPECT_EQ(2, got[1].second);
  EXPECT_NE(std::string::npos, err.Text().find("does not parse"));
}

TEST(RawSubscriptionHandlerTest, HandsOverTheBytes)
{
  std::vector<std::string> got;
  RawSubscriptionHandler h("n",
    [&](const std::string &_topic, const std::string &_data)
    { got.push_back(_topic + "=" + _data); });
  h.DeliverData("@@/t", "raw");
  // A raw subscriber has no message type to receive, so a locally published object reaches it as
  // its serialized bytes, the same form that received data has.
  h.DeliverLocal("@@/t", MakeValue(1));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("/t=raw", got[0]);
  EXPECT_EQ("/t=" + Serialized(MakeValue(1)), got[1]);
}
