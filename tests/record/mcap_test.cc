// The MCAP writer and reader: round trips over each compression and chunk
// size, the summary and indexes at the bytes where the format puts them,
// files cut off at every kind of place, and damaged bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Mcap.hh"
#include "ProtoSchema.hh"
#include "zvRecord.pb.h"

using namespace zarvo::record;

namespace
{
  /// \brief A file path in the test's temporary folder, removed at the end.
  class TempFile
  {
    public: explicit TempFile(const std::string &_name)
      : path(testing::TempDir() + "mcap_test_" + _name + ".mcap") {}
    public: ~TempFile() { std::remove(this->path.c_str()); }
    public: std::string path;
  };

  std::string Slurp(const std::string &_path)
  {
    std::ifstream in(_path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void Spit(const std::string &_path, const std::string &_bytes)
  {
    std::ofstream out(_path, std::ios::binary | std::ios::trunc);
    out.write(_bytes.data(), static_cast<std::streamsize>(_bytes.size()));
  }

  uint64_t Le(const std::string &_b, size_t _at, size_t _k)
  {
    uint64_t v = 0;
    for (size_t i = 0; i < _k; ++i)
      v |= static_cast<uint64_t>(static_cast<unsigned char>(_b[_at + i])) << (8 * i);
    return v;
  }

  struct Written
  {
    uint16_t channel;
    uint32_t sequence;
    uint64_t logTime;
    std::string data;
  };

  /// \brief Write _count messages over two channels (one with a schema,
  /// one without); payloads of varied sizes.
  std::vector<Written> WriteFile(const std::string &_path,
    const WriterOptions &_options, int _count, bool _close = true,
    McapWriter *_keep = nullptr)
  {
    McapWriter local;
    McapWriter &w = _keep ? *_keep : local;
    std::string error;
    EXPECT_TRUE(w.Open(_path, _options, error)) << error;
    const uint16_t schema = w.AddSchema("zarvo.comm.msgs.zvUpdateCall", kProtobuf,
      FileDescriptorSetOf(zarvo::comm::msgs::zvUpdateCall::descriptor()));
    const uint16_t a = w.AddChannel(schema, "/zarvo/corvel/Update", kProtobuf,
      {{"caller", "test"}});
    const uint16_t b = w.AddChannel(0, "/raw", "");
    std::vector<Written> out;
    for (int i = 0; i < _count; ++i)
    {
      Written m;
      m.channel = (i % 3 == 2) ? b : a;
      m.sequence = static_cast<uint32_t>(i);
      m.logTime = 1700000000000000000ull + 1000000ull * static_cast<uint64_t>(i);
      m.data = std::string(static_cast<size_t>(i % 200), static_cast<char>('a' + i % 26));
      EXPECT_TRUE(w.Write(m.channel, m.sequence, m.logTime, m.logTime + 7,
        m.data.data(), m.data.size())) << w.Error();
      out.push_back(m);
    }
    if (_close)
    {
      EXPECT_TRUE(w.Close()) << w.Error();
    }
    return out;
  }

  /// \brief Every message of _path, in file order; _error set on failure.
  std::vector<Written> ReadAll(const std::string &_path, std::string &_error,
    McapReader &_reader)
  {
    std::vector<Written> out;
    if (!_reader.Open(_path, _error))
      return out;
    _reader.ForEachMessage([&](const MessageView &_m)
      {
        out.push_back({_m.channelId, _m.sequence, _m.logTime,
          std::string(_m.data, _m.size)});
        return true;
      }, _error);
    return out;
  }

  void ExpectSame(const std::vector<Written> &_want, const std::vector<Written> &_got)
  {
    ASSERT_EQ(_want.size(), _got.size());
    for (size_t i = 0; i < _want.size(); ++i)
    {
      SCOPED_TRACE("message " + std::to_string(i));
      EXPECT_EQ(_want[i].channel, _got[i].channel);
      EXPECT_EQ(_want[i].sequence, _got[i].sequence);
      EXPECT_EQ(_want[i].logTime, _got[i].logTime);
      EXPECT_EQ(_want[i].data, _got[i].data);
    }
  }

  struct Case
  {
    const char *name;
    Compression compression;
    uint64_t chunkSize;
    int count;
  };

  class RoundTrip : public testing::TestWithParam<Case> {};
}

TEST(Crc32, KnownValues)
{
  EXPECT_EQ(0u, Crc32("", 0));
  EXPECT_EQ(0xCBF43926u, Crc32("123456789", 9));
  // In pieces as in one go, across the 8-byte steps.
  const std::string text = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(0x414FA339u, Crc32(text.data(), text.size()));
  EXPECT_EQ(0x414FA339u, Crc32(text.data() + 13, text.size() - 13, Crc32(text.data(), 13)));
}

TEST_P(RoundTrip, EveryMessageBack)
{
  const Case c = GetParam();
  if (!CompressionAvailable(c.compression))
    GTEST_SKIP() << "this build has no " << CompressionName(c.compression);
  TempFile f(c.name);
  WriterOptions options;
  options.compression = c.compression;
  options.chunkSize = c.chunkSize;
  const auto want = WriteFile(f.path, options, c.count);

  McapReader reader;
  std::string error;
  const auto got = ReadAll(f.path, error, reader);
  ASSERT_EQ("", error);
  EXPECT_FALSE(reader.CutOff());
  ExpectSame(want, got);

  ASSERT_EQ(1u, reader.Schemas().size());
  const Schema &s = reader.Schemas().at(1);
  EXPECT_EQ("zarvo.comm.msgs.zvUpdateCall", s.name);
  EXPECT_EQ("protobuf", s.encoding);
  // The schema is enough to decode: the type and its imports.
  SchemaTypes types;
  EXPECT_NE(nullptr, types.New(s.name, s.data));
  ASSERT_EQ(2u, reader.Channels().size());
  EXPECT_EQ("/zarvo/corvel/Update", reader.Channels().at(0).topic);
  EXPECT_EQ(1, reader.Channels().at(0).schemaId);
  EXPECT_EQ("test", reader.Channels().at(0).metadata.at("caller"));
  EXPECT_EQ(0, reader.Channels().at(1).schemaId);

  const Statistics &st = reader.Stats();
  EXPECT_EQ(static_cast<uint64_t>(c.count), st.messageCount);
  if (c.count > 0)
  {
    EXPECT_EQ(want.front().logTime, st.messageStartTime);
    EXPECT_EQ(want.back().logTime, st.messageEndTime);
    EXPECT_EQ(static_cast<uint64_t>(c.count - c.count / 3), st.channelMessageCounts.at(0));
  }
}

INSTANTIATE_TEST_SUITE_P(Mcap, RoundTrip, testing::Values(
  Case{"none_one_chunk", Compression::None, 1 << 20, 300},
  Case{"none_many_chunks", Compression::None, 512, 300},
  Case{"none_chunk_per_message", Compression::None, 1, 20},
  Case{"none_empty", Compression::None, 1 << 20, 0},
  Case{"zstd", Compression::Zstd, 4096, 300},
  Case{"lz4", Compression::Lz4, 4096, 300}),
  [](const testing::TestParamInfo<Case> &_i) { return std::string(_i.param.name); });

// The layout itself, read byte by byte: what another reader relies on.
TEST(McapLayout, SummaryIndexesAndFooter)
{
  TempFile f("layout");
  WriterOptions options;
  options.chunkSize = 800;
  const auto want = WriteFile(f.path, options, 60);
  const std::string b = Slurp(f.path);
  ASSERT_GT(b.size(), 100u);
  const std::string magic("\x89MCAP0\r\n", 8);
  EXPECT_EQ(magic, b.substr(0, 8));
  EXPECT_EQ(magic, b.substr(b.size() - 8));
  EXPECT_EQ(0x01, b[8]) << "Header first";

  // Footer: opcode, length 20, summary start, summary offset start, CRC.
  const size_t footer = b.size() - 8 - 29;
  ASSERT_EQ(0x02, b[footer]);
  EXPECT_EQ(20u, Le(b, footer + 1, 8));
  const uint64_t summaryStart = Le(b, footer + 9, 8);
  const uint64_t offsetsStart = Le(b, footer + 17, 8);
  EXPECT_EQ(Crc32(b.data() + summaryStart, footer + 25 - summaryStart),
    Le(b, footer + 25, 4));

  // Data End just before the summary, with the CRC of all before it.
  const size_t dataEnd = summaryStart - 13;
  ASSERT_EQ(0x0F, b[dataEnd]);
  EXPECT_EQ(Crc32(b.data(), dataEnd), Le(b, dataEnd + 9, 4));

  // Every Summary Offset names a group of records of its opcode; every
  // Chunk Index names a chunk and its message indexes.
  int chunkIndexes = 0;
  uint64_t indexed = 0;
  for (size_t at = offsetsStart; at < footer;)
  {
    ASSERT_EQ(0x0E, b[at]);
    const uint8_t group = static_cast<uint8_t>(b[at + 9]);
    const uint64_t start = Le(b, at + 10, 8);
    const uint64_t length = Le(b, at + 18, 8);
    for (uint64_t r = start; r < start + length; r += 9 + Le(b, r + 1, 8))
    {
      ASSERT_EQ(group, static_cast<uint8_t>(b[r]));
      if (group != 0x08)
        continue;
      ++chunkIndexes;
      const uint64_t chunkAt = Le(b, r + 9 + 16, 8);
      const uint64_t chunkLength = Le(b, r + 9 + 24, 8);
      EXPECT_EQ(0x06, b[chunkAt]);
      EXPECT_EQ(chunkLength, 9 + Le(b, chunkAt + 1, 8));
      const uint32_t mapBytes = static_cast<uint32_t>(Le(b, r + 9 + 32, 4));
      uint64_t indexBytes = 0;
      for (uint32_t e = 0; e < mapBytes; e += 10)
      {
        const uint64_t indexAt = Le(b, r + 9 + 36 + e + 2, 8);
        ASSERT_EQ(0x07, b[indexAt]);
        EXPECT_EQ(Le(b, r + 9 + 36 + e, 2), Le(b, indexAt + 9, 2)) << "channel";
        // Each entry: log time, then the message's offset in the chunk's
        // records, where a Message record starts.
        const uint32_t entries = static_cast<uint32_t>(Le(b, indexAt + 11, 4));
        indexed += entries / 16;
        const uint64_t recordsAt = chunkAt + 9 + 8 + 8 + 8 + 4 + 4 + 8;
        for (uint32_t k = 0; k < entries; k += 16)
        {
          const uint64_t inChunk = Le(b, indexAt + 15 + k + 8, 8);
          EXPECT_EQ(0x05, b[recordsAt + inChunk]);
          EXPECT_EQ(Le(b, indexAt + 15 + k, 8), Le(b, recordsAt + inChunk + 9 + 6, 8));
        }
        indexBytes += 9 + Le(b, indexAt + 1, 8);
      }
      EXPECT_EQ(indexBytes, Le(b, r + 9 + 36 + mapBytes, 8));
    }
    at += 9 + Le(b, at + 1, 8);
  }
  EXPECT_GT(chunkIndexes, 3);
  EXPECT_EQ(want.size(), indexed);
}

// Cut at every byte of the file's second half: a reader gets the messages
// of every complete chunk before the cut, in order, and says the file was
// cut off.
TEST(McapCutOff, ReadableUpToTheLastCompleteChunk)
{
  TempFile whole("whole");
  WriterOptions options;
  options.chunkSize = 1500;
  const auto want = WriteFile(whole.path, options, 80);
  const std::string b = Slurp(whole.path);
  TempFile cut("cut");
  size_t lastCount = 0;
  for (size_t end = b.size() / 2; end < b.size(); end += 7)
  {
    SCOPED_TRACE("cut at " + std::to_string(end) + " of " + std::to_string(b.size()));
    Spit(cut.path, b.substr(0, end));
    McapReader reader;
    std::string error;
    const auto got = ReadAll(cut.path, error, reader);
    ASSERT_EQ("", error);
    EXPECT_TRUE(reader.CutOff());
    EXPECT_NE("", reader.CutOffNote());
    ASSERT_LE(got.size(), want.size());
    ExpectSame(std::vector<Written>(want.begin(), want.begin() +
      static_cast<long>(got.size())), got);
    EXPECT_GE(got.size(), lastCount) << "a longer file never holds less";
    EXPECT_EQ(got.size(), reader.Stats().messageCount);
    lastCount = got.size();
  }
  EXPECT_EQ(want.size(), lastCount) << "once the data section is whole, all";
}

// A writer that stops without Close (a crash): everything flushed before
// is readable.
TEST(McapCutOff, NeverClosedAfterFlush)
{
  TempFile f("unclosed");
  {
    McapWriter w;
    std::string error;
    ASSERT_TRUE(w.Open(f.path, WriterOptions(), error));
    const uint16_t ch = w.AddChannel(0, "/t", "");
    for (uint32_t i = 0; i < 10; ++i)
      ASSERT_TRUE(w.Write(ch, i, i, i, "x", 1));
    ASSERT_TRUE(w.Flush());
    ASSERT_TRUE(w.Write(ch, 10, 10, 10, "y", 1));
    // Copy the file as it is now, before the destructor closes it.
    Spit(f.path + ".copy", Slurp(f.path));
  }
  McapReader reader;
  std::string error;
  const auto got = ReadAll(f.path + ".copy", error, reader);
  std::remove((f.path + ".copy").c_str());
  EXPECT_EQ("", error);
  EXPECT_TRUE(reader.CutOff());
  ASSERT_EQ(1u, reader.Channels().size());
  EXPECT_EQ(10u, got.size());
}

// Damage: a flipped byte inside a chunk fails its CRC; one in the summary
// fails the summary's; something that is not MCAP is refused.
TEST(McapDamage, CrcMismatchAndForeignFiles)
{
  TempFile f("damaged");
  WriterOptions options;
  options.chunkSize = 1 << 20;
  WriteFile(f.path, options, 50);
  const std::string b = Slurp(f.path);

  struct Row { const char *what; size_t at; const char *error; bool atOpen; };
  const size_t footer = b.size() - 8 - 29;
  const uint64_t summaryStart = Le(b, footer + 9, 8);
  const std::vector<Row> rows = {
    {"a byte of a message", 400, "fails its CRC check", false},
    {"a byte of the summary", static_cast<size_t>(summaryStart) + 20,
     "the summary fails its CRC check", true},
    {"the magic", 2, "is not an MCAP file", true},
  };
  for (const auto &row : rows)
  {
    SCOPED_TRACE(row.what);
    std::string bad = b;
    bad[row.at] = static_cast<char>(bad[row.at] ^ 0x20);
    Spit(f.path, bad);
    McapReader reader;
    std::string error;
    const bool opened = reader.Open(f.path, error);
    if (row.atOpen)
    {
      EXPECT_FALSE(opened);
    }
    else
    {
      ASSERT_TRUE(opened) << error;
      EXPECT_FALSE(reader.ForEachMessage([](const MessageView &) { return true; }, error));
    }
    EXPECT_NE(std::string::npos, error.find(row.error)) << error;
  }

  // Too short to be anything.
  Spit(f.path, "MCAP");
  McapReader reader;
  std::string error;
  EXPECT_FALSE(reader.Open(f.path, error));
  EXPECT_FALSE(reader.Open(testing::TempDir() + "no/such/file.mcap", error));
  EXPECT_NE(std::string::npos, error.find("cannot open")) << error;
}

// The writer refuses what it cannot do, with a reason.
TEST(McapWriterErrors, BadPathAndUnknownChannel)
{
  McapWriter w;
  std::string error;
  EXPECT_FALSE(w.Open(testing::TempDir() + "no/such/dir/x.mcap", WriterOptions(), error));
  EXPECT_NE(std::string::npos, error.find("cannot create")) << error;
  TempFile f("errors");
  ASSERT_TRUE(w.Open(f.path, WriterOptions(), error));
  EXPECT_FALSE(w.Write(3, 0, 0, 0, "x", 1));
  EXPECT_EQ("unknown channel", w.Error());
  EXPECT_TRUE(w.Close());
  EXPECT_FALSE(w.Close()) << "a second Close does nothing";

  Compression c = Compression::None;
  EXPECT_FALSE(ParseCompression("gzip", c));
  EXPECT_TRUE(ParseCompression("none", c));
  EXPECT_EQ(Compression::None, c);
}

// The opaque type gives back exactly the bytes it was given.
TEST(ProtoSchema, OpaqueKeepsTheBytes)
{
  zarvo::comm::msgs::zvUpdateCall call;
  call.set_target(2);
  call.set_reason("why");
  call.mutable_command()->add_ref_pos(0.5f);
  const std::string bytes = call.SerializeAsString();
  SchemaTypes types;
  auto opaque = types.NewOpaque();
  ASSERT_TRUE(opaque->ParseFromString(bytes));
  EXPECT_EQ(bytes, opaque->SerializeAsString());
  EXPECT_EQ(nullptr, types.New("no.Such", "garbage"));
}
