// Discovery packets: the wire image, round trips, the failure messages, the
// printers and the bounded unpack against truncated and lying datagrams.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/capture.hh"
#include "ostrand/transport/Packet.hh"

using namespace ostrand::transport;
using ostrand::testing::StreamCapture;

namespace
{
  // Both UUIDs have 36 characters (0x24), and the sizes written out as numbers below depend on
  // that: a header carrying this one takes 13 + 36 = 49 bytes.
  const std::string kPUuid = "5f0e8d56-2a1b-4c3d-9e8f-0123456789ab";
  const std::string kNUuid = "0b9c6a3e-7d21-4f58-a0b4-fedcba987654";

  // ---- Independent encoders of the wire image ----

  std::string Le(uint64_t _v, size_t _bytes)
  {
    // Takes the bytes from the low end by shifting, so the result does not depend on the byte
    // order of the machine running the test. Le(0x1234, 2) gives 34 12. _bytes may be at most 8,
    // since a shift of 64 or more is undefined for a 64-bit value.
    std::string out;
    for (size_t i = 0; i < _bytes; ++i)
      out.push_back(static_cast<char>((_v >> (8 * i)) & 0xff));
    return out;
  }

  std::string Str(const std::string &_s)
  {
    // A string on the wire is an 8-byte length followed by its bytes, with no terminator: "@@/t"
    // takes 8 + 4 = 12 bytes, an empty string 8.
    return Le(_s.size(), 8) + _s;
  }

  std::string HeaderImage(uint16_t _version, const std::string &_pUuid,
    uint8_t _type, uint16_t _flags)
  {
    // The fixed part is 2 + 8 + 1 + 2 = 13 bytes, to which the length of the process UUID is
    // added.
    return Le(_version, 2) + Str(_pUuid) + Le(_type, 1) + Le(_flags, 2);
  }

  std::string BaseImage(const std::string &_topic, const std::string &_addr,
    const std::string &_ctrl, const std::string &_nUuid, uint8_t _scope)
  {
    // Four length-prefixed strings and one scope byte, so 4 * 8 + 1 = 33 bytes over the text
    // itself. The advertise and service bodies append their type names after the scope byte.
    return Str(_topic) + Str(_addr) + Str(_ctrl) + Str(_nUuid) +
      Le(_scope, 1);
  }

  template <typename T>
  std::string PackOf(const T &_msg)
  {
    // The buffer has exactly the announced size, so a Pack that writes more than PackedSize() runs
    // off the heap block, where a memory checker can see it. A Pack that fails returns 0, which
    // breaks the expectation below and yields an empty string.
    std::vector<char> buffer(_msg.PackedSize());
    const size_t n = _msg.Pack(buffer.data());
    EXPECT_EQ(_msg.PackedSize(), n);
    return std::string(buffer.data(), n);
  }

  std::string HeaderText(const std::string &_version, const std::string &_pUuid,
    const std::string &_type, const std::string &_flags)
  {
    // The exact text of the header printer, also found inside the failure messages. Version and
    // flags come in as text because the printer shows them in decimal, and the type is its name
    // rather than its code.
    return "--------------------------------------\n"
           "Header:\n"
           "\tVersion: " + _version + "\n"
           "\tProcess UUID: " + _pUuid + "\n"
           "\tType: " + _type + "\n"
           "\tFlags: " + _flags + "\n";
  }

  std::string BodyText(const std::string &_topic, const std::string &_addr,
    const std::string &_ctrl, const std::string &_nUuid,
    const std::string &_scope)
  {
    // Must follow the body printer character by character; the topic alone is in brackets. The
    // scope is passed as the printed word, and the service printer adds two more lines after this
    // text.
    return "Body:\n"
           "\tTopic: [" + _topic + "]\n"
           "\tAddress: " + _addr + "\n"
           "\tControl address: " + _ctrl + "\n"
           "\tNode UUID: " + _nUuid + "\n"
           "\tTopic Scope: " + _scope + "\n";
  }

  void ExpectSameHeader(const Header &_a, const Header &_b)
  {
    EXPECT_EQ(_a.Version(), _b.Version());
    EXPECT_EQ(_a.PUuid(), _b.PUuid());
    EXPECT_EQ(_a.Type(), _b.Type());
    EXPECT_EQ(_a.Flags(), _b.Flags());
  }

  void ExpectSameBase(const AdvertiseBase &_a, const AdvertiseBase &_b)
  {
    // Compares just the fields of the base. Derived messages bind to the reference as well, so
    // callers have to check the header and the type names separately.
    EXPECT_EQ(_a.Topic(), _b.Topic());
    EXPECT_EQ(_a.Addr(), _b.Addr());
    EXPECT_EQ(_a.Ctrl(), _b.Ctrl());
    EXPECT_EQ(_a.NUuid(), _b.NUuid());
    EXPECT_EQ(_a.GetScope(), _b.GetScope());
  }

  // ---- The fixed image and sizes ----

  TEST(PacketImage, HeartbeatIsTheListed49Bytes)
  {
    const Header hb(DiscoveryProtocolVersion, kPUuid, HeartbeatType, 0);
    // Written out as literals rather than through the encoders above, so a mistake in those cannot
    // hide one in Pack: 2 bytes of version, 8 of length (0x24 = 36), 36 of UUID, then type 4 and
    // two flag bytes. The explicit lengths are needed because a string built from a bare literal
    // would end at its first zero byte.
    std::string expected = std::string("\x01\x00", 2) +
      std::string("\x24\x00\x00\x00\x00\x00\x00\x00", 8) + kPUuid +
      std::string("\x04\x00\x00", 3);
    ASSERT_EQ(49u, expected.size());
    EXPECT_EQ(49u, hb.PackedSize());
    EXPECT_EQ(expected, PackOf(hb));
  }

  TEST(PacketImage, AdvertiseMsgWithNotUsedIs49BytesOverItsStrings)
  {
    const Header h(1, kPUuid, AdvType, 0);
    const AdvertiseMsg msg(h, "@@/zarvo/corvel/Update", "tcp://127.0.0.1:4000",
      "tcp://127.0.0.1:4001", kNUuid, Scope::All, "not used");
    // The 49 added to this sum belongs to the body and equals the header's size by coincidence:
    // four lengths (32), the scope byte (1), the length of the type name (8) and the 8 characters
    // of "not used".
    const size_t strings = std::string("@@/zarvo/corvel/Update").size() +
      std::string("tcp://127.0.0.1:4000").size() +
      std::string("tcp://127.0.0.1:4001").size() + kNUuid.size();
    EXPECT_EQ(h.PackedSize() + strings + 49, msg.PackedSize());
    EXPECT_EQ(h.PackedSize() + strings + 49, PackOf(msg).size());
  }

  TEST(PacketImage, MessageTypeNames)
  {
    // The position in this list is the type code, as with HEARTBEAT at index 4. A name inserted in
    // the middle would make the printers mislabel the later codes.
    EXPECT_EQ((std::vector<std::string>{"UNINITIALIZED", "ADVERTISE",
      "SUBSCRIBE", "UNADVERTISE", "HEARTBEAT", "BYE", "ADV_SRV", "SUB_SRV",
      "UNADVERTISE_SRV", "NEW_CONNECTION", "END_CONNECTION"}),
      MessageTypeNames);
    EXPECT_EQ(1, DiscoveryProtocolVersion);
  }

  TEST(PacketImage, DefaultsOfEveryClass)
  {
    const Header h;
    ExpectSameHeader(Header(0, "", Uninitialized, 0), h);
    EXPECT_EQ(13u, h.PackedSize());
    const AdvertiseMsg m;
    EXPECT_EQ(Scope::All, m.GetScope());
    EXPECT_EQ("", m.MsgTypeName());
    // With empty strings just the fixed parts remain: 13 for the header, 33 for the base body and
    // 8 for the length of the empty type name.
    EXPECT_EQ(13u + 41u, m.PackedSize());
    EXPECT_EQ(13u + 8u, SubscriptionMsg().PackedSize());
    EXPECT_EQ(13u + 33u, AdvertiseBase().PackedSize());
  }

  // ---- Round trips over every kind ----

  enum class Body { None, Subscription, Base, Advertise, Service };

  // One packet for the RoundTrip tests. The body kind selects the message class, and fields which
  // that class lacks are left empty in the table and ignored.
  struct RoundTripCase
  {
    const char *label;
    Body body;
    Header header;
    std::string topic;
    std::string addr;
    std::string ctrl;
    std::string nUuid;
    // Kept as a raw byte instead of a Scope so that the table can hold values with no named scope,
    // such as 9 and 255, and require that they survive the trip.
    uint8_t scope;
    // The message type name of an Advertise body, or the request type of a Service body; name2 is
    // the response type and is used by Service alone.
    std::string name1;
    std::string name2;
  };

  /// The packed image of a case, built by the object under test, and the
  /// image built by hand from the field layout.
  struct Images
  {
    std::string packed;
    std::string expected;
  };

  Images MakeImages(const RoundTripCase &_c)
  {
    const Header &h = _c.header;
    Images out;
    // Each kind starts with the same header image; the cases below append what follows it on the
    // wire. For Body::None nothing follows, so the header is the whole packet.
    out.expected = HeaderImage(h.Version(), h.PUuid(), h.Type(), h.Flags());
    const Scope scope = static_cast<Scope>(_c.scope);
    switch (_c.body)
    {
      case Body::None:
        out.packed = PackOf(h);
        break;
      case Body::Subscription:
        out.packed = PackOf(SubscriptionMsg(h, _c.topic));
        out.expected += Str(_c.topic);
        break;
      case Body::Base:
        out.packed = PackOf(AdvertiseBase(h, _c.topic, _c.addr, _c.ctrl,
          _c.nUuid, scope));
        out.expected += BaseImage(_c.topic, _c.addr, _c.ctrl, _c.nUuid,
          _c.scope);
        break;
      case Body::Advertise:
        out.packed = PackOf(AdvertiseMsg(h, _c.topic, _c.addr, _c.ctrl,
          _c.nUuid, scope, _c.name1));
        out.expected += BaseImage(_c.topic, _c.addr, _c.ctrl, _c.nUuid,
          _c.scope) + Str(_c.name1);
        break;
      case Body::Service:
        out.packed = PackOf(AdvertiseSrv(h, _c.topic, _c.addr, _c.ctrl,
          _c.nUuid, scope, _c.name1, _c.name2));
        out.expected += BaseImage(_c.topic, _c.addr, _c.ctrl, _c.nUuid,
          _c.scope) + Str(_c.name1) + Str(_c.name2);
        break;
    }
    return out;
  }

  /// Unpack _data[0.._size) as the receiving side does. Returns the bytes
  /// consumed, 0 if the bounded unpack refused header or body. On refusal
  /// every object must still hold its sentinel values.
  size_t Receive(const RoundTripCase &_c, const char *_data, size_t _size,
    bool _checkFields)
  {
    // Values that no table row uses, so a field that was overwritten by a refused unpack, or by a
    // body unpack that touched the header, shows up as a difference.
    const Header sentinelHeader(9, "sentinel", 99, 77);
    Header h = sentinelHeader;
    const size_t hn = h.Unpack(_data, _size);
    if (hn == 0)
    {
      ExpectSameHeader(sentinelHeader, h);
      return 0;
    }
    // Checked for truncated input too: once a cut lies beyond the header, the header has to be
    // accepted in full even though the body will be refused.
    EXPECT_EQ(_c.header.PackedSize(), hn);
    if (_checkFields)
      ExpectSameHeader(_c.header, h);

    const char *body = _data + hn;
    // The body may use just what the header left over. With a 49-byte header and a cut at 60, the
    // body unpack is told about 11 bytes.
    const size_t left = _size - hn;
    const Scope scope = static_cast<Scope>(_c.scope);
    size_t bn = 0;
    switch (_c.body)
    {
      case Body::None:
        // Returns here because there is no body to read; falling through with bn at 0 would be
        // reported as a refusal.
        return hn;
      case Body::Subscription:
      {
        SubscriptionMsg msg(sentinelHeader, "sentinel-topic");
        bn = msg.UnpackBody(body, left);
        ExpectSameHeader(sentinelHeader, msg.GetHeader());
        // One expectation for both outcomes: a refused body leaves the old topic in place, an
        // accepted one replaces it.
        EXPECT_EQ(bn == 0 ? "sentinel-topic" : _c.topic, msg.Topic());
        break;
      }
      case Body::Base:
      {
        const AdvertiseBase sentinel(sentinelHeader, "st", "sa", "sc", "sn",
          Scope::Process);
        // Works on a copy, so the untouched original remains to compare with after a refusal. This
        // matters most for cuts late in the body, where the earlier fields could already have been
        // read.
        AdvertiseBase msg = sentinel;
        bn = msg.UnpackBody(body, left);
        ExpectSameHeader(sentinelHeader, msg.GetHeader());
        if (bn == 0)
          ExpectSameBase(sentinel, msg);
        else if (_checkFields)
          ExpectSameBase(AdvertiseBase(Header(), _c.topic, _c.addr, _c.ctrl,
            _c.nUuid, scope), msg);
        break;
      }
      case Body::Advertise:
      {
        const AdvertiseMsg sentinel(sentinelHeader, "st", "sa", "sc", "sn",
          Scope::Process, "sm");
        AdvertiseMsg msg = sentinel;
        bn = msg.UnpackBody(body, left);
        ExpectSameHeader(sentinelHeader, msg.GetHeader());
        if (bn == 0)
        {
          ExpectSameBase(sentinel, msg);
          EXPECT_EQ("sm", msg.MsgTypeName());
        }
        else if (_checkFields)
        {
          ExpectSameBase(AdvertiseMsg(Header(), _c.topic, _c.addr, _c.ctrl,
            _c.nUuid, scope, _c.name1), msg);
          EXPECT_EQ(_c.name1, msg.MsgTypeName());
          // The message still carries the sentinel header of 13 + 8 = 21 bytes, not the header of
          // the packet. Taking off that header's own size leaves the size of the body, which must
          // be what UnpackBody reported.
          EXPECT_EQ(msg.PackedSize() - msg.GetHeader().PackedSize(), bn);
        }
        break;
      }
      case Body::Service:
      {
        const AdvertiseSrv sentinel(sentinelHeader, "st", "sa", "sc", "sn",
          Scope::Process, "sq", "sp");
        AdvertiseSrv msg = sentinel;
        bn = msg.UnpackBody(body, left);
        ExpectSameHeader(sentinelHeader, msg.GetHeader());
        if (bn == 0)
        {
          ExpectSameBase(sentinel, msg);
          EXPECT_EQ("sq", msg.ReqTypeName());
          EXPECT_EQ("sp", msg.RepTypeName());
        }
        else if (_checkFields)
        {
          // The type names can stay empty here because ExpectSameBase does not look at them; the
          // two expectations below do.
          ExpectSameBase(AdvertiseSrv(Header(), _c.topic, _c.addr, _c.ctrl,
            _c.nUuid, scope, "", ""), msg);
          EXPECT_EQ(_c.name1, msg.ReqTypeName());
          EXPECT_EQ(_c.name2, msg.RepTypeName());
        }
        break;
      }
    }
    // A refused body makes the whole packet count as refused, although the header was accepted.
    // Callers can therefore compare the result with the full packet size or with 0.
    return bn == 0 ? 0 : hn + bn;
  }

  class RoundTrip : public ::testing::TestWithParam<RoundTripCase>
  {
  };

  TEST_P(RoundTrip, PackedImageMatchesTheLayout)
  {
    const Images images = MakeImages(GetParam());
    // Compares Pack with the encoders of this file, which share no code with it. The round trip
    // alone would miss a mistake made the same way in packing and unpacking, such as two swapped
    // fields.
    EXPECT_EQ(images.expected, images.packed);
  }

  TEST_P(RoundTrip, UnpackGivesBackTheFields)
  {
    const RoundTripCase &c = GetParam();
    const std::string image = MakeImages(c).packed;
    // A failed Pack gives an empty image, for which Receive would return 0, equal to the image's
    // size; without this stop the test could go on with nothing to unpack.
    ASSERT_FALSE(image.empty());
    StreamCapture err(std::cerr);
    EXPECT_EQ(image.size(), Receive(c, image.data(), image.size(), true));

    // Trailing bytes past the packet are not consumed.
    const std::string longer = image + std::string(300, '\x7f');
    // The result must be the packet's own size, not the size of the datagram: a 49-byte heartbeat
    // followed by 300 more bytes still gives 49.
    EXPECT_EQ(image.size(), Receive(c, longer.data(), longer.size(), true));
    EXPECT_EQ("", err.Text());
  }

  TEST_P(RoundTrip, UnboundedUnpackAgrees)
  {
    const RoundTripCase &c = GetParam();
    const std::string image = MakeImages(c).packed;
    Header h;
    // This overload gets no size and has to follow the lengths in the data, so it is given nothing
    // but complete images built by Pack. The bounded overload is the one exercised with cut and
    // false input.
    const size_t hn = h.Unpack(image.data());
    ASSERT_EQ(c.header.PackedSize(), hn);
    ExpectSameHeader(c.header, h);
    const char *body = image.data() + hn;
    size_t bn = 0;
    switch (c.body)
    {
      case Body::None:
        break;
      case Body::Subscription:
      {
        SubscriptionMsg msg;
        bn = msg.UnpackBody(body);
        EXPECT_EQ(c.topic, msg.Topic());
        break;
      }
      case Body::Base:
      {
        AdvertiseBase msg;
        bn = msg.UnpackBody(body);
        EXPECT_EQ(c.topic, msg.Topic());
        EXPECT_EQ(c.ctrl, msg.Ctrl());
        break;
      }
      case Body::Advertise:
      {
        AdvertiseMsg msg;
        bn = msg.UnpackBody(body);
        EXPECT_EQ(c.name1, msg.MsgTypeName());
        EXPECT_EQ(c.nUuid, msg.NUuid());
        break;
      }
      case Body::Service:
      {
        AdvertiseSrv msg(Header(), "", "", "", "", Scope::All, "", "");
        bn = msg.UnpackBody(body);
        EXPECT_EQ(c.name2, msg.RepTypeName());
        EXPECT_EQ(c.nUuid, msg.NUuid());
        break;
      }
    }
    // For Body::None bn is still 0, so the header must account for the whole image. For the other
    // kinds, header and body together must leave no byte over.
    EXPECT_EQ(image.size(), hn + bn);
  }

  // Every prefix shorter than the packet is refused, silently, and leaves
  // the objects as they were.
  TEST_P(RoundTrip, EveryTruncationIsRefused)
  {
    const RoundTripCase &c = GetParam();
    const std::string image = MakeImages(c).packed;
    StreamCapture err(std::cerr);
    // Starts with an empty input and stops one byte short of the packet, since the full size is
    // the first one that must be accepted.
    for (size_t cut = 0; cut < image.size(); ++cut)
    {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      // A copy of exactly the prefix, so the sanitizer sees any overread.
      std::vector<char> prefix(image.begin(), image.begin() + cut);
      // data() of an empty vector may be null, and a null buffer is reported on stderr, which
      // would break the silence expected below. The image's pointer with a size of 0 tests an
      // empty datagram instead.
      const char *data = prefix.empty() ? image.data() : prefix.data();
      EXPECT_EQ(0u, Receive(c, data, cut, false));
    }
    EXPECT_EQ("", err.Text());
  }

  // Longer than 255, so its length needs a second byte: 300 is 0x012c and goes out as 2c 01
  // followed by six zeros.
  const std::string kLong(300, 'L');
  // Holds a zero byte and bytes above 0x7f, so code that treats a field as a C string would cut it
  // after "a". The count of 6 is needed for the same reason when building it.
  const std::string kBinary("a\0b\xff\x80z", 6);

  // The rows cover the edges of the fields: 0xffff for version and flags, 0x1234 to show the order
  // of the flag bytes, empty control addresses, long and binary strings, and scope bytes without a
  // name. A header built without flags has flags 0.
  INSTANTIATE_TEST_SUITE_P(Kinds, RoundTrip, ::testing::Values(
    RoundTripCase{"heartbeat", Body::None, Header(1, kPUuid, HeartbeatType),
      "", "", "", "", 0, "", ""},
    RoundTripCase{"bye", Body::None, Header(1, kPUuid, ByeType, 0x1234),
      "", "", "", "", 0, "", ""},
    RoundTripCase{"new connection", Body::None,
      Header(0xffff, "p", NewConnection, 0xffff), "", "", "", "", 0, "", ""},
    RoundTripCase{"subscribe", Body::Subscription, Header(1, kPUuid, SubType),
      "@@/zarvo/corvel/Update", "", "", "", 0, "", ""},
    RoundTripCase{"sub srv long", Body::Subscription,
      Header(1, kPUuid, SubSrvType), kLong, "", "", "", 0, "", ""},
    RoundTripCase{"base body", Body::Base, Header(1, kPUuid, AdvType),
      "@@/t", "tcp://127.0.0.1:5000", "tcp://127.0.0.1:5001", kNUuid, 1,
      "", ""},
    RoundTripCase{"base body binary", Body::Base,
      Header(1, kPUuid, UnadvType), kBinary, kLong, "", kBinary, 9, "", ""},
    RoundTripCase{"advertise", Body::Advertise, Header(1, kPUuid, AdvType),
      "@@/t", "tcp://127.0.0.1:5000", "tcp://127.0.0.1:5001", kNUuid, 2,
      "not used", ""},
    RoundTripCase{"unadvertise empty ctrl", Body::Advertise,
      Header(1, kPUuid, UnadvType), "@/p@/t", "tcp://h:1", "", kNUuid, 1,
      "not used", ""},
    RoundTripCase{"adv srv process", Body::Advertise,
      Header(1, kPUuid, AdvSrvType), "@@/zarvo/corvel/GetDeviceInfo",
      "tcp://127.0.0.1:6000", "5c8a-identity", kNUuid, 0, "not used", ""},
    RoundTripCase{"unadv srv binary", Body::Advertise,
      Header(1, kBinary, UnadvSrvType, 7), kBinary, kLong, kBinary, kBinary,
      255, kLong, ""},
    RoundTripCase{"advertise service body", Body::Service,
      Header(1, kPUuid, AdvSrvType), "@@/s", "tcp://h:2", "", kNUuid, 1,
      "zarvo.msgs.Req", "zarvo.msgs.Rep"},
    RoundTripCase{"service body long names", Body::Service,
      Header(2, kPUuid, AdvSrvType), "@@/s", "tcp://h:2", kLong, kNUuid, 7,
      kLong, kBinary}),
    [](const ::testing::TestParamInfo<RoundTripCase> &_info)
    {
      std::string name = _info.param.label;
      for (char &ch : name)
        if (ch == ' ')
          ch = '_';
      return name;
    });

  // ---- Hand-made lying datagrams ----

  enum class Target { HeaderOnly, Subscription, Base, Advertise, Service };

  // A datagram whose lengths do not fit its size. For targets other than HeaderOnly the bytes
  // begin at the body, because UnpackAs calls UnpackBody on them directly.
  struct LieCase
  {
    const char *label;
    Target target;
    std::string bytes;
  };

  size_t UnpackAs(Target _target, const std::string &_bytes)
  {
    // A string's data() is not null even when it is empty, so the "empty" case tests a size of 0
    // and not the null-buffer message.
    const char *data = _bytes.data();
    const size_t size = _bytes.size();
    switch (_target)
    {
      case Target::HeaderOnly:
      {
        Header h;
        return h.Unpack(data, size);
      }
      case Target::Subscription:
      {
        SubscriptionMsg m;
        return m.UnpackBody(data, size);
      }
      case Target::Base:
      {
        AdvertiseBase m;
        return m.UnpackBody(data, size);
      }
      case Target::Advertise:
      {
        AdvertiseMsg m;
        return m.UnpackBody(data, size);
      }
      case Target::Service:
      {
        AdvertiseSrv m(Header(), "", "", "", "", Scope::All, "", "");
        return m.UnpackBody(data, size);
      }
    }
    // Each enumerator returns inside the switch; this gives the function a value on the path after
    // it.
    return 0;
  }

  class LyingLengths : public ::testing::TestWithParam<LieCase>
  {
  };

  TEST_P(LyingLengths, AreRefusedSilently)
  {
    const LieCase &c = GetParam();
    StreamCapture err(std::cerr);
    // Refusal means a result of 0 with nothing on stderr, as malformed datagrams come from the
    // network. The messages tested further down belong to null buffers and to incomplete objects.
    EXPECT_EQ(0u, UnpackAs(c.target, c.bytes));
    EXPECT_EQ("", err.Text());
  }

  // The largest length the 8-byte field can hold. Subtracting from it gives lengths chosen to
  // wrap: kMax - 7 is 2^64 - 8, which added to the 8 bytes of the length field comes to 0.
  const uint64_t kMax = UINT64_MAX;
  // What follows the length field in a good heartbeat: 36 characters, the type and two flag bytes,
  // 39 in all. The cases put a false length in front of it, so the length is the one thing wrong.
  const std::string kUuidTail = kPUuid + std::string("\x04\x00\x00", 3);
  // A complete base body of 12 + 17 + 8 + 44 + 1 = 82 bytes. By itself it is too short for an
  // advertise or service body, which need type names after it.
  const std::string kBase = BaseImage("@@/t", "tcp://h:1", "", kNUuid, 2);

  // The lengths probe both sides of the check. "length one past" claims 40 bytes where 39 remain.
  // "base addr huge" claims 2^64 - 16 at offset 20, so a plain sum would wrap to 4 and look in
  // range. Comparing a length with the bytes still left, before adding it to an offset, refuses
  // both.
  INSTANTIATE_TEST_SUITE_P(Datagrams, LyingLengths, ::testing::Values(
    LieCase{"empty", Target::HeaderOnly, ""},
    LieCase{"half a version", Target::HeaderOnly, std::string("\x01", 1)},
    LieCase{"half a length", Target::HeaderOnly,
      std::string("\x01\x00\x24\x00\x00", 5)},
    LieCase{"length one past", Target::HeaderOnly,
      Le(1, 2) + Le(kPUuid.size() + 4, 8) + kUuidTail},
    LieCase{"length 2^64-1", Target::HeaderOnly,
      Le(1, 2) + Le(kMax, 8) + kUuidTail},
    // 10 + L + 3 wraps to 0: a sum checked after adding would pass.
    LieCase{"length wraps the end", Target::HeaderOnly,
      Le(1, 2) + Le(kMax - 12, 8) + kUuidTail},
    LieCase{"length wraps the offset", Target::HeaderOnly,
      Le(1, 2) + Le(kMax - 9, 8) + kUuidTail},
    LieCase{"length 2^63", Target::HeaderOnly,
      Le(1, 2) + Le(1ull << 63, 8) + kUuidTail},
    // The low 32 bits alone would describe this very packet.
    LieCase{"high 32 bits set", Target::HeaderOnly,
      Le(1, 2) + Le((1ull << 32) | kPUuid.size(), 8) + kUuidTail},
    LieCase{"flags cut", Target::HeaderOnly,
      Le(1, 2) + Str(kPUuid) + std::string("\x04\x00", 2)},
    LieCase{"topic 2^64-1", Target::Subscription, Le(kMax, 8) + "@@/t"},
    LieCase{"topic wraps", Target::Subscription, Le(kMax - 7, 8) + "@@/t"},
    LieCase{"topic one past", Target::Subscription, Le(5, 8) + "@@/t"},
    LieCase{"topic high bits", Target::Subscription,
      Le((1ull << 32) | 4, 8) + "@@/t"},
    LieCase{"subscription length cut", Target::Subscription,
      std::string(7, '\0')},
    LieCase{"base topic huge", Target::Base,
      Le(kMax, 8) + kBase.substr(8)},
    LieCase{"base addr huge", Target::Base,
      Str("@@/t") + Le(kMax - 15, 8) + "tcp://h:1" + Str("") + Str(kNUuid) +
      Le(2, 1)},
    LieCase{"base ctrl huge", Target::Base,
      Str("@@/t") + Str("tcp://h:1") + Le(kMax, 8) + Str(kNUuid) + Le(2, 1)},
    LieCase{"base node huge", Target::Base,
      Str("@@/t") + Str("tcp://h:1") + Str("") + Le(kMax - 36, 8) + kNUuid +
      Le(2, 1)},
    LieCase{"base scope missing", Target::Base,
      kBase.substr(0, kBase.size() - 1)},
    LieCase{"advertise name missing", Target::Advertise, kBase},
    LieCase{"advertise name huge", Target::Advertise,
      kBase + Le(kMax, 8) + "not used"},
    LieCase{"advertise name one past", Target::Advertise,
      kBase + Le(9, 8) + "not used"},
    LieCase{"advertise base truncated", Target::Advertise,
      kBase.substr(0, 20)},
    LieCase{"service rep missing", Target::Service, kBase + Str("Req")},
    LieCase{"service req huge", Target::Service,
      kBase + Le(kMax, 8) + "Req" + Str("Rep")},
    LieCase{"service rep huge", Target::Service,
      kBase + Str("Req") + Le(kMax - 2, 8) + "Rep"},
    LieCase{"service rep one past", Target::Service,
      kBase + Str("Req") + Le(4, 8) + "Rep"}),
    [](const ::testing::TestParamInfo<LieCase> &_info)
    {
      // A test name may hold just letters, digits and underscores, and these labels contain "^"
      // and "-" as well as spaces: "length 2^64-1" becomes length_2_64_1. Labels must still differ
      // after the replacement.
      std::string name = _info.param.label;
      for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
          ch = '_';
      return name;
    });

  // ---- Tolerated oddities ----

  TEST(PacketUnpack, FieldsAreNotValidated)
  {
    // Version 0, empty process UUID and type 0 are accepted as they are.
    const std::string zero = HeaderImage(0, "", 0, 0);
    // Starts with non-default values, so that the comparison with a default header proves the
    // fields were written and not merely left alone.
    Header h(1, "x", 1, 1);
    EXPECT_EQ(13u, h.Unpack(zero.data(), zero.size()));
    ExpectSameHeader(Header(), h);

    // Unpack accepts a version and type of 0, although Pack refuses to produce them (see the
    // Failures table). Judging these values is left to whoever receives the header.
    const std::string odd = HeaderImage(0, kPUuid, 0, 0xbeef);
    EXPECT_EQ(13u + kPUuid.size(), h.Unpack(odd.data()));
    EXPECT_EQ(0xbeef, h.Flags());
    EXPECT_EQ(Uninitialized, h.Type());

    // A zero-length topic gives 8 and an empty topic.
    SubscriptionMsg sub(Header(), "old");
    const std::string empty = Le(0, 8);
    // 8 bytes consumed is success, so an empty topic can be told apart from a refusal, which gives
    // 0.
    EXPECT_EQ(8u, sub.UnpackBody(empty.data(), empty.size()));
    EXPECT_EQ("", sub.Topic());
  }

  TEST(PacketUnpack, UnknownScopeByteIsKeptAndPrintsAll)
  {
    const std::string body = BaseImage("@@/t", "tcp://h:1", "c", kNUuid, 7) +
      Str("not used");
    AdvertiseMsg msg;
    StreamCapture err(std::cerr);
    EXPECT_EQ(body.size(), msg.UnpackBody(body.data(), body.size()));
    // The cast goes back to a number because 7 has no named scope; the byte is stored as it came,
    // while the printer falls back to "All" for it.
    EXPECT_EQ(7, static_cast<int>(msg.GetScope()));
    EXPECT_EQ("", err.Text());

    std::ostringstream out;
    out << msg;
    EXPECT_NE(std::string::npos, out.str().find("\tTopic Scope: All\n"));

    // And it goes out again as the same byte.
    msg.SetHeader(Header(1, kPUuid, AdvType));
    // The header set just above is needed because Pack refuses the default one. It takes 49 bytes,
    // so the body starts at index 49 of the image.
    const std::string image = PackOf(msg);
    ASSERT_EQ(49u + body.size(), image.size());
    EXPECT_EQ(body, image.substr(49));
  }

  // ---- Failure messages ----

  struct FailureCase
  {
    const char *label;
    // Builds its object and makes the failing call when invoked, so that the call happens while
    // stderr is being captured. The lambdas capture nothing and use gBuffer and kGood, which live
    // at namespace scope.
    std::function<size_t()> call;
    std::string expectedErr;
  };

  class Failures : public ::testing::TestWithParam<FailureCase>
  {
  };

  TEST_P(Failures, WriteExactlyTheirMessage)
  {
    const FailureCase &c = GetParam();
    StreamCapture err(std::cerr);
    // The return value and the complete text are both checked; a second message from an outer
    // class, or a missing one, fails the comparison.
    EXPECT_EQ(0u, c.call());
    EXPECT_EQ(c.expectedErr, err.Text());
  }

  // Gives the failing calls a valid output pointer, so the refusal comes from the object and not
  // from a null buffer. Its content is not looked at afterwards.
  char gBuffer[4096];
  const Header kGood(1, kPUuid, AdvType);
  const std::string kIncompleteHeader =
    "Header::Pack() error: You're trying to pack an incomplete header:\n";
  const std::string kIncompleteBody =
    "AdvertiseBase::Pack() error: You're trying to pack an incomplete msg "
    "body:\n";
  // The printed form of kGood. The two must change together, since the messages about incomplete
  // bodies include the header.
  const std::string kGoodHeaderText = HeaderText("1", kPUuid, "ADVERTISE", "0");

  // The rows also fix the order of the checks. An incomplete header is reported before a null
  // buffer, and a header failure before an empty topic. The derived classes pack their base first,
  // so an empty address hides an empty type name and exactly one message appears.
  INSTANTIATE_TEST_SUITE_P(Messages, Failures, ::testing::Values(
    FailureCase{"default header, null buffer",
      [] { return Header().Pack(nullptr); },
      kIncompleteHeader + HeaderText("0", "", "UNINITIALIZED", "0")},
    FailureCase{"default header", [] { return Header().Pack(gBuffer); },
      kIncompleteHeader + HeaderText("0", "", "UNINITIALIZED", "0")},
    FailureCase{"version 0",
      [] { return Header(0, kPUuid, ByeType, 3).Pack(gBuffer); },
      kIncompleteHeader + HeaderText("0", kPUuid, "BYE", "3")},
    FailureCase{"empty process uuid",
      [] { return Header(1, "", SubType).Pack(gBuffer); },
      kIncompleteHeader + HeaderText("1", "", "SUBSCRIBE", "0")},
    FailureCase{"type 0",
      [] { return Header(1, kPUuid, Uninitialized).Pack(gBuffer); },
      kIncompleteHeader + HeaderText("1", kPUuid, "UNINITIALIZED", "0")},
    FailureCase{"unknown type in an incomplete header",
      [] { return Header(0, kPUuid, 200).Pack(gBuffer); },
      kIncompleteHeader + HeaderText("0", kPUuid, "UNKNOWN (200)", "0")},
    FailureCase{"complete header, null buffer",
      [] { return kGood.Pack(nullptr); },
      "Header::Pack() error: NULL output buffer\n"},
    FailureCase{"header unpack, null",
      [] { Header h; return h.Unpack(nullptr); },
      "Header::Unpack() error: NULL input buffer\n"},
    FailureCase{"bounded header unpack, null",
      [] { Header h; return h.Unpack(nullptr, 100); },
      "Header::Unpack() error: NULL input buffer\n"},
    FailureCase{"subscription, empty topic",
      [] { return SubscriptionMsg(kGood, "").Pack(gBuffer); },
      "SubscriptionMsg::Pack() error: You're trying to pack a message with "
      "an empty topic\n"},
    FailureCase{"subscription, bad header",
      [] { return SubscriptionMsg(Header(), "").Pack(gBuffer); },
      kIncompleteHeader + HeaderText("0", "", "UNINITIALIZED", "0")},
    FailureCase{"subscription, null buffer",
      [] { return SubscriptionMsg(kGood, "@@/t").Pack(nullptr); },
      "Header::Pack() error: NULL output buffer\n"},
    FailureCase{"subscription unpack, null",
      [] { SubscriptionMsg m; return m.UnpackBody(nullptr); },
      "SubscriptionMsg::UnpackBody() error: NULL input buffer\n"},
    FailureCase{"subscription bounded unpack, null",
      [] { SubscriptionMsg m; return m.UnpackBody(nullptr, 8); },
      "SubscriptionMsg::UnpackBody() error: NULL input buffer\n"},
    FailureCase{"base, empty topic",
      [] { return AdvertiseBase(kGood, "", "tcp://a", "c", kNUuid,
        Scope::Host).Pack(gBuffer); },
      kIncompleteBody + kGoodHeaderText +
        BodyText("", "tcp://a", "c", kNUuid, "Host")},
    FailureCase{"base, empty addr",
      [] { return AdvertiseBase(kGood, "@@/t", "", "c", kNUuid,
        Scope::Process).Pack(gBuffer); },
      kIncompleteBody + kGoodHeaderText +
        BodyText("@@/t", "", "c", kNUuid, "Process")},
    FailureCase{"base, empty node",
      [] { return AdvertiseBase(kGood, "@@/t", "tcp://a", "", "",
        Scope::All).Pack(gBuffer); },
      kIncompleteBody + kGoodHeaderText +
        BodyText("@@/t", "tcp://a", "", "", "All")},
    FailureCase{"base, bad header",
      [] { return AdvertiseBase(Header(1, kPUuid, 0), "", "", "", "",
        Scope::All).Pack(gBuffer); },
      kIncompleteHeader + HeaderText("1", kPUuid, "UNINITIALIZED", "0")},
    FailureCase{"base unpack, null",
      [] { AdvertiseBase m; return m.UnpackBody(nullptr); },
      "AdvertiseBase::UnpackBody() error: NULL input buffer\n"},
    FailureCase{"advertise, empty name",
      [] { return AdvertiseMsg(kGood, "@@/t", "tcp://a", "", kNUuid,
        Scope::All, "").Pack(gBuffer); },
      "AdvertiseMsg::Pack() error: You're trying to pack a message with an "
      "empty msgTypeName\n"},
    // The base's failure is the only message, printed as a base.
    FailureCase{"advertise, empty addr",
      [] { return AdvertiseMsg(kGood, "@@/t", "", "", kNUuid,
        Scope::All, "").Pack(gBuffer); },
      kIncompleteBody + kGoodHeaderText +
        BodyText("@@/t", "", "", kNUuid, "All")},
    FailureCase{"advertise unpack, null",
      [] { AdvertiseMsg m; return m.UnpackBody(nullptr); },
      "AdvertiseBase::UnpackBody() error: NULL input buffer\n"},
    FailureCase{"advertise bounded unpack, null",
      [] { AdvertiseMsg m; return m.UnpackBody(nullptr, 64); },
      "AdvertiseBase::UnpackBody() error: NULL input buffer\n"},
    FailureCase{"service, empty request type",
      [] { return AdvertiseSrv(kGood, "@@/s", "tcp://a", "id", kNUuid,
        Scope::Host, "", "Rep").Pack(gBuffer); },
      "AdvertiseSrv::Pack() error: You're trying to pack an incomplete msg "
      "body:\n" + kGoodHeaderText +
      BodyText("@@/s", "tcp://a", "id", kNUuid, "Host") +
      "\tRequest type: \n\tResponse type: Rep\n\n"},
    FailureCase{"service, empty response type",
      [] { return AdvertiseSrv(kGood, "@@/s", "tcp://a", "", kNUuid,
        Scope::All, "Req", "").Pack(gBuffer); },
      "AdvertiseSrv::Pack() error: You're trying to pack an incomplete msg "
      "body:\n" + kGoodHeaderText +
      BodyText("@@/s", "tcp://a", "", kNUuid, "All") +
      "\tRequest type: Req\n\tResponse type: \n\n"},
    FailureCase{"service, empty topic",
      [] { return AdvertiseSrv(kGood, "", "tcp://a", "", kNUuid,
        Scope::All, "Req", "Rep").Pack(gBuffer); },
      kIncompleteBody + kGoodHeaderText +
        BodyText("", "tcp://a", "", kNUuid, "All")},
    FailureCase{"service unpack, null",
      [] { AdvertiseSrv m(kGood, "", "", "", "", Scope::All, "", "");
           // The message names AdvertiseBase because the service body begins with the base fields,
           // and the null buffer is noticed there.
           return m.UnpackBody(nullptr); },
      "AdvertiseBase::UnpackBody() error: NULL input buffer\n"}),
    [](const ::testing::TestParamInfo<FailureCase> &_info)
    {
      // The labels contain commas, which a test name may not, so anything but a letter or digit
      // becomes an underscore: "version 0" is run as version_0.
      std::string name = _info.param.label;
      for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
          ch = '_';
      return name;
    });

  TEST(PacketPack, EmptyCtrlWritesAZeroLength)
  {
    StreamCapture err(std::cerr);
    // The control address may be empty, unlike the topic, the address and the node UUID, whose
    // absence makes Pack fail.
    const AdvertiseBase msg(kGood, "@@/t", "tcp://a", "", kNUuid, Scope::All);
    const std::string image = PackOf(msg);
    EXPECT_EQ("", err.Text());
    // The control length follows 49 bytes of header, 12 of topic (8 + 4) and 15 of address (8 +
    // 7), so it starts at offset 76. Eight zero bytes there show that the empty field still takes
    // its place and the later ones do not shift.
    EXPECT_EQ(Le(0, 8), image.substr(49 + 12 + 15, 8));
  }

  // ---- Printers ----

  TEST(PacketPrint, HeaderNamesEveryType)
  {
    // Walks the table by index because the index is the type code. Version and flags are at their
    // 16-bit maximum to show that they are printed in full, as unsigned decimals.
    for (size_t t = 0; t < MessageTypeNames.size(); ++t)
    {
      SCOPED_TRACE(t);
      std::ostringstream out;
      out << Header(65535, "id", static_cast<uint8_t>(t), 65535);
      EXPECT_EQ(HeaderText("65535", "id", MessageTypeNames[t], "65535"),
        out.str());
    }
    // A code outside the table prints its number instead of throwing.
    for (int t : {11, 255})
    {
      // 11 is the first code past the eleven names, 255 the largest a byte can hold. Received
      // headers are not validated, so the printer has to cope with both.
      std::ostringstream out;
      out << Header(1, "", static_cast<uint8_t>(t));
      EXPECT_EQ(HeaderText("1", "", "UNKNOWN (" + std::to_string(t) + ")",
        "0"), out.str());
    }
  }

  TEST(PacketPrint, BodiesAndReturnedStream)
  {
    const AdvertiseMsg msg(kGood, "@@/t", "tcp://a:1", "tcp://a:2", kNUuid,
      Scope::Host, "not used");
    std::ostringstream out;
    // The operator's result is kept to check that it is the same stream, which is what makes
    // chained output work.
    std::ostream &back = out << msg;
    EXPECT_EQ(&out, &back);
    // The expected text ends with the scope: an AdvertiseMsg prints as its base does, and "not
    // used" does not appear.
    EXPECT_EQ(kGoodHeaderText +
      BodyText("@@/t", "tcp://a:1", "tcp://a:2", kNUuid, "Host"), out.str());

    const AdvertiseSrv srv(kGood, "@@/s", "tcp://a:1", "", kNUuid,
      Scope::Process, "Req", "Rep");
    std::ostringstream srvOut;
    srvOut << srv;
    // A service adds its request and response types after the base text and ends with a single
    // newline. The Pack failure message for a service has one more newline after the same text.
    EXPECT_EQ(kGoodHeaderText +
      BodyText("@@/s", "tcp://a:1", "", kNUuid, "Process") +
      "\tRequest type: Req\n\tResponse type: Rep\n", srvOut.str());
  }
}
