// MCAP writer and reader (Mcap.hh). Record layouts: an opcode byte, a
// uint64 length, then the fields; a string is a uint32 length and its
// bytes, a map or an array a uint32 byte length and its entries.
#include "Mcap.hh"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#ifdef ZV_RECORD_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef ZV_RECORD_HAVE_LZ4
#include <lz4frame.h>
#endif

namespace zarvo
{
  namespace record
  {
    namespace
    {
      // These bytes both open and close a file. The writer puts them first and after the footer,
      // and the reader compares both places before it relies on the summary.
      const char kMagic[8] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};

      // The record kinds this code writes. The reader goes past an opcode it has no use for by
      // means of the record's length, so an unknown kind does not stop it. Message Index and
      // Summary Offset records are written for other readers; the reader below finds its chunks
      // without them.
      enum Op : uint8_t
      {
        kHeader = 0x01,
        kFooter = 0x02,
        kSchema = 0x03,
        kChannel = 0x04,
        kMessage = 0x05,
        kChunk = 0x06,
        kMessageIndex = 0x07,
        kChunkIndex = 0x08,
        kStatistics = 0x0B,
        kSummaryOffset = 0x0E,
        kDataEnd = 0x0F
      };

      /// \brief The largest chunk the reader unpacks: far above what any
      /// writer makes (this one's are 1 MiB), low enough that a damaged
      /// size cannot make it claim the memory of the machine.
      const uint64_t kMaxChunkBytes = 1ull << 30;

      /// \brief Opcode and length of a record: 1 + 8 bytes.
      const size_t kRecordHead = 9;
      /// \brief The Footer record with the closing magic: its fields are
      /// two uint64 offsets and a uint32 CRC.
      const size_t kFooterContent = 8 + 8 + 4;
      // 9 + 20 + 8 = 37 bytes. Counted from the start of that tail, the opcode is at 0, the length
      // at 1, the summary offset at 9, the second offset at 17, the CRC at 25 and the magic at 29.
      const size_t kFooterTail = kRecordHead + kFooterContent + sizeof(kMagic);

      /// \brief Little-endian writers onto a byte string.
      void U8(std::string &_o, uint8_t _v) { _o.push_back(static_cast<char>(_v)); }
      // Shifting the value, rather than copying its memory, gives the same file on a host of
      // either byte order: 0x0102 becomes the bytes 02 01.
      void U16(std::string &_o, uint16_t _v)
      {
        for (int i = 0; i < 2; ++i)
          _o.push_back(static_cast<char>((_v >> (8 * i)) & 0xff));
      }
      void U32(std::string &_o, uint32_t _v)
      {
        for (int i = 0; i < 4; ++i)
          _o.push_back(static_cast<char>((_v >> (8 * i)) & 0xff));
      }
      void U64(std::string &_o, uint64_t _v)
      {
        for (int i = 0; i < 8; ++i)
          _o.push_back(static_cast<char>((_v >> (8 * i)) & 0xff));
      }
      // The length goes into 32 bits, so _s must be shorter than 4 GiB. The string may hold any
      // bytes, zeros included, which is why schema data and encoded maps go through here too.
      void Str(std::string &_o, const std::string &_s)
      {
        U32(_o, static_cast<uint32_t>(_s.size()));
        _o += _s;
      }
      /// \brief Opcode and length in front of _content.
      void Record(std::string &_o, uint8_t _op, const std::string &_content)
      {
        U8(_o, _op);
        U64(_o, _content.size());
        _o += _content;
      }

      /// \brief Bounds-checked little-endian reads from a byte range. A
      /// read past the end yields zeros and clears ok for good.
      struct Cursor
      {
        // The next unread byte and the number of bytes left. The range is borrowed: the buffer it
        // points into must outlive the cursor and every sub-range cut from it.
        const char *p;
        size_t n;
        // Once false, no read moves p or n any more. A loop over records must therefore test ok as
        // well as n > 0, or it would spin on the same bytes after a failed read.
        bool ok = true;

        Cursor(const char *_p, size_t _n) : p(_p), n(_n) {}

        // Only checks; the caller moves p and n on. The test compares _k with what is left instead
        // of adding it to a position, so a huge length from a damaged file cannot wrap around.
        bool Take(size_t _k)
        {
          if (!ok || _k > n)
          {
            ok = false;
            return false;
          }
          return true;
        }
        // Reads _k bytes, at most 8, lowest byte first. The cast through unsigned char keeps bytes
        // of 0x80 and above from being sign-extended into the higher bits.
        uint64_t Le(size_t _k)
        {
          if (!Take(_k))
            return 0;
          uint64_t v = 0;
          for (size_t i = 0; i < _k; ++i)
            v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
          p += _k;
          n -= _k;
          return v;
        }
        uint8_t U8() { return static_cast<uint8_t>(Le(1)); }
        uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
        uint32_t U32() { return static_cast<uint32_t>(Le(4)); }
        uint64_t U64() { return Le(8); }
        /// \brief _k bytes as a sub-range.
        Cursor Sub(uint64_t _k)
        {
          // On failure this cursor's ok is cleared, but the empty one returned still has ok set.
          // Callers that walk the sub-range therefore look at the parent's flag as well.
          if (!Take(_k))
            return Cursor(p, 0);
          Cursor c(p, static_cast<size_t>(_k));
          p += _k;
          n -= _k;
          return c;
        }
        // The result is a copy, so it stays valid after the buffer is gone. A length that runs
        // past the end gives an empty string and clears ok, which tells it apart from a string
        // that really is empty.
        std::string Str()
        {
          const uint32_t k = U32();
          Cursor c = Sub(k);
          return ok ? std::string(c.p, c.n) : std::string();
        }
      };

      // For a uint64 at a place already known to lie inside a buffer: 8 bytes must be readable at
      // _p, since nothing here can check that.
      uint64_t Le64(const char *_p)
      {
        Cursor c(_p, 8);
        return c.U64();
      }

      /// \brief Slicing-by-8 tables of the reflected polynomial 0xEDB88320.
      struct CrcTables
      {
        // t[0] is the usual one-byte table. t[s][i] is the effect of byte i followed by s zero
        // bytes, which lets Crc32 look up eight bytes independently and XOR the results.
        uint32_t t[8][256];
        CrcTables()
        {
          for (uint32_t i = 0; i < 256; ++i)
          {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
              c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
          }
          // Each table is derived from the one before it by feeding one more zero byte, so t[0]
          // has to be complete before this loop runs.
          for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s)
              t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
        }
      };

      const CrcTables &Tables()
      {
        // Built on the first call and shared from then on; the language makes the initialisation
        // of a local static happen once even when several threads arrive together.
        static const CrcTables tables;
        return tables;
      }

      // The fields must be read in the order SchemaContent writes them. The result is checked once
      // at the end, because a failed read leaves ok cleared through all the later ones.
      bool ParseSchema(Cursor &_c, Schema &_s)
      {
        _s.id = _c.U16();
        _s.name = _c.Str();
        _s.encoding = _c.Str();
        _s.data = _c.Str();
        return _c.ok;
      }

      bool ParseChannel(Cursor &_c, Channel &_ch)
      {
        _ch.id = _c.U16();
        _ch.schemaId = _c.U16();
        _ch.topic = _c.Str();
        _ch.messageEncoding = _c.Str();
        // The map is preceded by its size in bytes, not by a number of entries, so the loop runs
        // until the sub-range is used up. If a key comes twice, the later value wins.
        Cursor map = _c.Sub(_c.U32());
        while (_c.ok && map.ok && map.n > 0)
        {
          std::string key = map.Str();
          std::string value = map.Str();
          _ch.metadata[key] = value;
        }
        return _c.ok && map.ok;
      }

      // At least eight digits, so a CRC such as 0xab prints as 0x000000ab. Even a full 64-bit
      // value needs only 19 bytes with its prefix and terminator, which fits the buffer.
      std::string Hex(uint64_t _v)
      {
        char buf[24];
        std::snprintf(buf, sizeof(buf), "0x%08llx",
          static_cast<unsigned long long>(_v));
        return buf;
      }
    }

    //////////////////////////////////////////////////
    const char *CompressionName(Compression _c)
    {
      // These names are stored in the chunks and compared again in ReadChunk, so they are part of
      // the file format. No compression is stored as the empty string, although ParseCompression
      // also accepts "none" for it.
      switch (_c)
      {
        case Compression::Zstd: return "zstd";
        case Compression::Lz4: return "lz4";
        case Compression::None: break;
      }
      return "";
    }

    //////////////////////////////////////////////////
    bool CompressionAvailable(Compression _c)
    {
      // Decided when the library is built: zstd and lz4 count as available only if their macros
      // were defined. WriteChunk and ReadChunk depend on the same macros, so the three places have
      // to change together.
      switch (_c)
      {
        case Compression::None: return true;
#ifdef ZV_RECORD_HAVE_ZSTD
        case Compression::Zstd: return true;
#endif
#ifdef ZV_RECORD_HAVE_LZ4
        case Compression::Lz4: return true;
#endif
        default: return false;
      }
    }

    //////////////////////////////////////////////////
    bool ParseCompression(const std::string &_name, Compression &_c)
    {
      // _c is written only on success, so a caller's default survives a bad name. False covers
      // both a name that is not known and one this build lacks: "lz4" is refused when
      // ZV_RECORD_HAVE_LZ4 is not defined. Names are case-sensitive.
      Compression c;
      if (_name.empty() || _name == "none")
        c = Compression::None;
      else if (_name == "zstd")
        c = Compression::Zstd;
      else if (_name == "lz4")
        c = Compression::Lz4;
      else
        return false;
      if (!CompressionAvailable(c))
        return false;
      _c = c;
      return true;
    }

    //////////////////////////////////////////////////
    uint32_t Crc32(const void *_data, size_t _size, uint32_t _crc)
    {
      const auto &t = Tables().t;
      const unsigned char *p = static_cast<const unsigned char *>(_data);
      // Inverting on the way in and again on the way out lets calls be chained: passing the CRC of
      // A as _crc with the bytes of B gives the CRC of A followed by B. Put relies on this. A
      // start value of 0 begins a new sum.
      uint32_t c = ~_crc;
      while (_size >= 8)
      {
        // Only the first four bytes are mixed with the running CRC. They are assembled by shifts,
        // so neither alignment nor the host's byte order matters.
        const uint32_t lo = c ^ (static_cast<uint32_t>(p[0]) |
          static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
          static_cast<uint32_t>(p[3]) << 24);
        // The first byte uses t[7] because seven more bytes follow it in this block, and the last
        // one uses t[0] because none do.
        c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^
          t[4][lo >> 24] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        _size -= 8;
      }
      // The remaining 0 to 7 bytes, one at a time. For the nine characters "123456789" the loop
      // above runs once, this one handles the "9", and the result is 0xCBF43926.
      while (_size--)
        c = t[0][(c ^ *p++) & 0xff] ^ (c >> 8);
      return ~c;
    }

    //////////////////////////////////////////////////
    McapWriter::~McapWriter()
    {
      // The result is lost here. A caller that must know whether the end of the file was written
      // has to call Close itself and look at what it returns.
      this->Close();
    }

    //////////////////////////////////////////////////
    bool McapWriter::Open(const std::string &_path,
      const WriterOptions &_options, std::string &_error)
    {
      // A file still open is finished first, with its own definitions, options and statistics, so
      // this has to come before the reset below. It happens even if the new file then cannot be
      // created.
      this->Close();
      if (!CompressionAvailable(_options.compression))
      {
        _error = std::string("this build cannot write ") +
          CompressionName(_options.compression) + " chunks";
        return false;
      }
      // A writer may be opened again after Close: start from nothing.
      this->error.clear();
      // Both values count from the first byte of the file, so the magic and the header written
      // below must go through Put like everything after them.
      this->offset = 0;
      this->dataCrc = 0;
      this->messageBytes = 0;
      this->schemas.clear();
      this->channels.clear();
      this->schemaWritten.clear();
      this->channelWritten.clear();
      this->chunk.clear();
      this->chunkMessages.clear();
      this->chunkIndexes.clear();
      this->stats = Statistics();
      this->file = std::fopen(_path.c_str(), "wb");
      if (!this->file)
      {
        _error = "cannot create " + _path + ": " + std::strerror(errno);
        return false;
      }
      this->path = _path;
      this->options = _options;
      std::string head(kMagic, sizeof(kMagic));
      std::string header;
      Str(header, "");
      Str(header, _options.library);
      Record(head, kHeader, header);
      if (!this->Put(head))
      {
        _error = this->error;
        return false;
      }
      return true;
    }

    //////////////////////////////////////////////////
    uint16_t McapWriter::AddSchema(const std::string &_name,
      const std::string &_encoding, const std::string &_data)
    {
      Schema s;
      // Schema ids start at 1 because 0 on a channel means that it has no schema. Id n is
      // therefore element n - 1. Nothing goes to the file yet: Write adds the definition when a
      // message first needs it. Open empties the list, so schemas are added after Open. Equal
      // schemas are not merged.
      s.id = static_cast<uint16_t>(this->schemas.size() + 1);
      s.name = _name;
      s.encoding = _encoding;
      s.data = _data;
      this->schemas.push_back(std::move(s));
      this->schemaWritten.push_back(false);
      return this->schemas.back().id;
    }

    //////////////////////////////////////////////////
    uint16_t McapWriter::AddChannel(uint16_t _schemaId,
      const std::string &_topic, const std::string &_messageEncoding,
      const std::map<std::string, std::string> &_metadata)
    {
      Channel c;
      // Channel ids start at 0 and are the index into the list, unlike schema ids. _schemaId is
      // kept as given; it must be 0 or an id that AddSchema returned since Open, because Write
      // uses it as an index.
      c.id = static_cast<uint16_t>(this->channels.size());
      c.schemaId = _schemaId;
      c.topic = _topic;
      c.messageEncoding = _messageEncoding;
      c.metadata = _metadata;
      this->channels.push_back(std::move(c));
      this->channelWritten.push_back(false);
      return this->channels.back().id;
    }

    namespace
    {
      // Used for the copy inside a chunk and for the one in the summary, so the two are always
      // identical.
      std::string SchemaContent(const Schema &_s)
      {
        std::string c;
        U16(c, _s.id);
        Str(c, _s.name);
        Str(c, _s.encoding);
        Str(c, _s.data);
        return c;
      }

      std::string ChannelContent(const Channel &_ch)
      {
        std::string c;
        U16(c, _ch.id);
        U16(c, _ch.schemaId);
        Str(c, _ch.topic);
        Str(c, _ch.messageEncoding);
        // The map is built on its own first because its byte length goes in front of it, which is
        // just what Str writes. One entry "a" = "b" takes 5 + 5 bytes, so the length is 10.
        std::string map;
        for (const auto &kv : _ch.metadata)
        {
          Str(map, kv.first);
          Str(map, kv.second);
        }
        Str(c, map);
        return c;
      }
    }

    //////////////////////////////////////////////////
    bool McapWriter::Write(uint16_t _channelId, uint32_t _sequence,
      uint64_t _logTime, uint64_t _publishTime, const void *_data,
      size_t _size)
    {
      if (!this->file || _channelId >= this->channels.size())
      {
        this->error = this->file ? "unknown channel" : "the file is not open";
        return false;
      }
      // A chunk carries the definitions its messages need the first time
      // they appear, so that a reader walking a cut-off file knows them.
      const Channel &ch = this->channels[_channelId];
      // The schema goes in before the channel that refers to it, and both before the message. The
      // written flags last for the whole file, so later chunks do not repeat the definitions; a
      // reader needs the earlier chunks to know them.
      if (ch.schemaId != 0 && !this->schemaWritten[ch.schemaId - 1])
      {
        Record(this->chunk, kSchema, SchemaContent(this->schemas[ch.schemaId - 1]));
        this->schemaWritten[ch.schemaId - 1] = true;
      }
      if (!this->channelWritten[_channelId])
      {
        Record(this->chunk, kChannel, ChannelContent(ch));
        this->channelWritten[_channelId] = true;
      }

      // Tested on the messages rather than on the chunk's bytes, since a definition added just
      // above may already have made the chunk non-empty. Starting from 0 instead of the first time
      // would leave chunkStart at 0 for good.
      if (this->chunkMessages.empty())
      {
        this->chunkStart = _logTime;
        this->chunkEnd = _logTime;
      }
      this->chunkStart = std::min(this->chunkStart, _logTime);
      this->chunkEnd = std::max(this->chunkEnd, _logTime);
      // The offset is where the message's opcode will be in the uncompressed chunk, so it has to
      // be taken before the record is appended. WriteChunk puts these pairs into the Message
      // Index.
      this->chunkMessages[_channelId].emplace_back(_logTime, this->chunk.size());

      U8(this->chunk, kMessage);
      // The record is written in place rather than through Record, which saves a copy of the
      // payload. The length must match the fields below: 22 bytes and the data, so a payload of
      // 100 bytes gives 122.
      U64(this->chunk, 2 + 4 + 8 + 8 + _size);
      U16(this->chunk, _channelId);
      U32(this->chunk, _sequence);
      U64(this->chunk, _logTime);
      U64(this->chunk, _publishTime);
      this->chunk.append(static_cast<const char *>(_data), _size);

      if (this->stats.messageCount == 0)
      {
        this->stats.messageStartTime = _logTime;
        this->stats.messageEndTime = _logTime;
      }
      // Log times need not arrive in order, so the range is widened at both ends by each message
      // instead of taking the first and the last.
      this->stats.messageStartTime = std::min(this->stats.messageStartTime, _logTime);
      this->stats.messageEndTime = std::max(this->stats.messageEndTime, _logTime);
      ++this->stats.messageCount;
      ++this->stats.channelMessageCounts[_channelId];
      this->messageBytes += _size;

      // The limit is tested after the message is in, and a message is never split, so a chunk can
      // exceed chunkSize. A false result here means that the chunk could not be stored, which
      // concerns all the messages collected in it.
      if (this->chunk.size() >= this->options.chunkSize)
        return this->WriteChunk();
      return true;
    }

    //////////////////////////////////////////////////
    bool McapWriter::Flush()
    {
      if (!this->file)
        return false;
      // This ends the current chunk early, so that a reader walking the unfinished file finds
      // every message written so far. Frequent calls make many small chunks, which compress less
      // well.
      if (!this->WriteChunk())
        return false;
      if (std::fflush(this->file) != 0)
      {
        this->error = "cannot write " + this->path + ": " + std::strerror(errno);
        return false;
      }
      return true;
    }

    //////////////////////////////////////////////////
    bool McapWriter::Put(const std::string &_bytes)
    {
      // Every byte of the file passes through here. That keeps offset equal to the file position,
      // on which all stored offsets are based, and dataCrc equal to the sum of what was written.
      // Both move on only after a complete write.
      if (std::fwrite(_bytes.data(), 1, _bytes.size(), this->file) != _bytes.size())
      {
        this->error = "cannot write " + this->path + ": " + std::strerror(errno);
        return false;
      }
      this->offset += _bytes.size();
      this->dataCrc = Crc32(_bytes.data(), _bytes.size(), this->dataCrc);
      return true;
    }

    //////////////////////////////////////////////////
    bool McapWriter::WriteChunk()
    {
      // No empty chunk is ever written, so Flush and Close may call this at any time.
      if (this->chunk.empty())
        return true;
      // Points at whichever bytes go into the file. Without compression that is the chunk itself,
      // so the chunk must not be cleared until it has been copied into out.
      const std::string *stored = &this->chunk;
      std::string packed;
      switch (this->options.compression)
      {
#ifdef ZV_RECORD_HAVE_ZSTD
        case Compression::Zstd:
        {
          // The bound is the worst case for this input size, so the output cannot run out of room.
          // The string is cut to the real size afterwards, since stored->size() goes into the
          // record and the index.
          packed.resize(ZSTD_compressBound(this->chunk.size()));
          const size_t n = ZSTD_compress(&packed[0], packed.size(),
            this->chunk.data(), this->chunk.size(), 3);
          if (ZSTD_isError(n))
          {
            this->error = std::string("zstd: ") + ZSTD_getErrorName(n);
            return false;
          }
          packed.resize(n);
          stored = &packed;
          break;
        }
#endif
#ifdef ZV_RECORD_HAVE_LZ4
        case Compression::Lz4:
        {
          LZ4F_preferences_t prefs;
          // LZ4F reads zeroed preferences as its defaults. The content size is then filled in, so
          // the frame itself records how much it unpacks to.
          std::memset(&prefs, 0, sizeof(prefs));
          prefs.frameInfo.contentSize = this->chunk.size();
          packed.resize(LZ4F_compressFrameBound(this->chunk.size(), &prefs));
          const size_t n = LZ4F_compressFrame(&packed[0], packed.size(),
            this->chunk.data(), this->chunk.size(), &prefs);
          if (LZ4F_isError(n))
          {
            this->error = std::string("lz4: ") + LZ4F_getErrorName(n);
            return false;
          }
          packed.resize(n);
          stored = &packed;
          break;
        }
#endif
        default:
          break;
      }

      ChunkIndex index;
      index.start = this->chunkStart;
      index.end = this->chunkEnd;
      index.offset = this->offset;
      index.compressedSize = stored->size();
      index.uncompressedSize = this->chunk.size();

      std::string out;
      out.reserve(kRecordHead + 40 + stored->size());
      U8(out, kChunk);
      // This sum has to agree with the fields that follow: 40 bytes, the compression name and the
      // stored bytes. A chunk of 1000 bytes stored as it is gives 1040; packed by zstd to 400
      // bytes it gives 444.
      U64(out, 8 + 8 + 8 + 4 + 4 + std::strlen(CompressionName(this->options.compression)) +
        8 + stored->size());
      U64(out, this->chunkStart);
      U64(out, this->chunkEnd);
      U64(out, this->chunk.size());
      // Taken over the uncompressed records, so the reader can check it only after unpacking, and
      // it covers the decompression too.
      U32(out, Crc32(this->chunk.data(), this->chunk.size()));
      Str(out, CompressionName(this->options.compression));
      U64(out, stored->size());
      out += *stored;
      // Set before the Message Index records are appended, because it must count the chunk record
      // alone. Their size is added up separately in indexLength.
      index.length = out.size();

      // One Message Index per channel of the chunk, right after it.
      uint64_t at = this->offset + out.size();
      for (const auto &entry : this->chunkMessages)
      {
        std::string content;
        U16(content, entry.first);
        // Each entry is two uint64 values, hence 16 bytes. Three messages on a channel give an
        // array of 48 bytes, a content of 54 and a record of 63.
        U32(content, static_cast<uint32_t>(entry.second.size() * 16));
        for (const auto &m : entry.second)
        {
          U64(content, m.first);
          U64(content, m.second);
        }
        // A position in the whole file, not in the chunk. This is why at starts from offset plus
        // the chunk record and moves on by each index record's size.
        index.indexOffsets[entry.first] = at;
        const size_t before = out.size();
        Record(out, kMessageIndex, content);
        at += out.size() - before;
        index.indexLength += out.size() - before;
      }

      // Cleared before the write, so messages whose write failed are not tried again by the next
      // call. The index entry and the count follow only after Put succeeds, so the summary does
      // not list a chunk whose write failed.
      this->chunk.clear();
      this->chunkMessages.clear();
      if (!this->Put(out))
        return false;
      this->chunkIndexes.push_back(std::move(index));
      ++this->stats.chunkCount;
      return true;
    }

    //////////////////////////////////////////////////
    bool McapWriter::Close()
    {
      if (!this->file)
        return false;
      // The last chunk must be written before dataCrc and offset are used below. If that fails,
      // the summary is still written, so the chunks stored earlier stay easy to find, but the
      // result is false.
      bool ok = this->WriteChunk();

      std::string dataEnd;
      // The sum so far covers everything from the opening magic to the last Message Index. It is
      // put into the record before the record itself goes through Put, so it does not include its
      // own bytes.
      U32(dataEnd, this->dataCrc);
      std::string tail;
      Record(tail, kDataEnd, dataEnd);

      // The summary: each group of records, then where each group is.
      const uint64_t summaryStart = this->offset + tail.size();
      std::string summary;
      std::vector<std::pair<uint8_t, std::pair<uint64_t, uint64_t>>> groups;
      auto group = [&](uint8_t _op, const std::function<void()> &_write)
      {
        const size_t before = summary.size();
        _write();
        // A kind without records gets no Summary Offset. A file closed without schemas, channels
        // or messages has only the statistics group.
        if (summary.size() > before)
          groups.push_back({_op, {summaryStart + before, summary.size() - before}});
      };
      group(kSchema, [&]
        {
          for (const auto &s : this->schemas)
            Record(summary, kSchema, SchemaContent(s));
        });
      group(kChannel, [&]
        {
          // Every channel is listed, including those that got no message and so do not appear in
          // any chunk.
          for (const auto &c : this->channels)
            Record(summary, kChannel, ChannelContent(c));
        });
      group(kChunkIndex, [&]
        {
          for (const auto &ci : this->chunkIndexes)
          {
            std::string c;
            U64(c, ci.start);
            U64(c, ci.end);
            U64(c, ci.offset);
            U64(c, ci.length);
            // An entry is a uint16 channel id and a uint64 offset, 10 bytes. The maps keep their
            // keys sorted, so the entries come out by channel id.
            U32(c, static_cast<uint32_t>(ci.indexOffsets.size() * 10));
            for (const auto &kv : ci.indexOffsets)
            {
              U16(c, kv.first);
              U64(c, kv.second);
            }
            U64(c, ci.indexLength);
            Str(c, CompressionName(this->options.compression));
            U64(c, ci.compressedSize);
            U64(c, ci.uncompressedSize);
            Record(summary, kChunkIndex, c);
          }
        });
      group(kStatistics, [&]
        {
          std::string c;
          U64(c, this->stats.messageCount);
          U16(c, static_cast<uint16_t>(this->schemas.size()));
          U32(c, static_cast<uint32_t>(this->channels.size()));
          // The two zeros are the attachment and metadata counts; this writer makes neither kind
          // of record.
          U32(c, 0);
          U32(c, 0);
          U32(c, this->stats.chunkCount);
          U64(c, this->stats.messageStartTime);
          U64(c, this->stats.messageEndTime);
          U32(c, static_cast<uint32_t>(this->stats.channelMessageCounts.size() * 10));
          for (const auto &kv : this->stats.channelMessageCounts)
          {
            U16(c, kv.first);
            U64(c, kv.second);
          }
          Record(summary, kStatistics, c);
        });
      const uint64_t offsetsStart = summaryStart + summary.size();
      for (const auto &g : groups)
      {
        std::string c;
        U8(c, g.first);
        U64(c, g.second.first);
        U64(c, g.second.second);
        Record(summary, kSummaryOffset, c);
      }
      // The footer's CRC covers the summary through the footer's second
      // offset.
      U8(summary, kFooter);
      U64(summary, kFooterContent);
      U64(summary, summaryStart);
      U64(summary, groups.empty() ? 0 : offsetsStart);
      // At this point the summary ends with the footer's opcode, length and two offsets, and these
      // are the bytes ReadSummary sums up again. Appending anything before this line changes what
      // is covered.
      U32(summary, Crc32(summary.data(), summary.size()));
      summary.append(kMagic, sizeof(kMagic));

      // ok stands last so that both writes are attempted even after the final chunk failed. The
      // file is closed in every case, and an error from fclose replaces the message only if all
      // went well until then.
      ok = this->Put(tail) && this->Put(summary) && ok;
      if (std::fclose(this->file) != 0 && ok)
      {
        this->error = "cannot write " + this->path + ": " + std::strerror(errno);
        ok = false;
      }
      this->file = nullptr;
      return ok;
    }

    //////////////////////////////////////////////////
    McapReader::~McapReader() = default;

    //////////////////////////////////////////////////
    bool McapReader::ReadAt(uint64_t _offset, size_t _size, std::string &_out)
    {
      // The second test subtracts from the size, which the first one makes possible, so that a
      // large offset plus a size cannot wrap around. _out is left as it was when the range does
      // not lie in the file.
      if (_offset > this->size || _size > this->size - _offset)
        return false;
      _out.resize(_size);
      // An earlier read that hit the end leaves its flags on the stream, and every later read
      // would fail without this.
      this->file.clear();
      this->file.seekg(static_cast<std::streamoff>(_offset));
      if (_size > 0)
        this->file.read(&_out[0], static_cast<std::streamsize>(_size));
      return static_cast<bool>(this->file);
    }

    //////////////////////////////////////////////////
    bool McapReader::Open(const std::string &_path, std::string &_error)
    {
      this->path = _path;
      this->file.open(_path, std::ios::binary);
      if (!this->file)
      {
        _error = "cannot open " + _path + ": " + std::strerror(errno);
        return false;
      }
      this->file.seekg(0, std::ios::end);
      // Taken once. All bounds checks use this value, so data appended to the file after Open is
      // not seen.
      this->size = static_cast<uint64_t>(this->file.tellg());
      std::string magic;
      if (!this->ReadAt(0, sizeof(kMagic), magic) ||
          std::memcmp(magic.data(), kMagic, sizeof(kMagic)) != 0)
      {
        _error = _path + " is not an MCAP file (it does not start with the "
          "MCAP magic)";
        return false;
      }

      // A whole file ends with the Footer and the magic; anything else was
      // cut off (or never closed) and is walked from the start instead.
      std::string tail;
      // At least 16 + 37 = 53 bytes. The size is tested first because the subtraction in the next
      // condition would otherwise wrap around. Opcode, length and magic must all agree, so a
      // chance match in a cut-off file is unlikely.
      if (this->size >= 2 * sizeof(kMagic) + kFooterTail &&
          this->ReadAt(this->size - kFooterTail, kFooterTail, tail) &&
          static_cast<uint8_t>(tail[0]) == kFooter &&
          Le64(tail.data() + 1) == kFooterContent &&
          std::memcmp(tail.data() + kRecordHead + kFooterContent, kMagic,
            sizeof(kMagic)) == 0)
      {
        if (Le64(tail.data() + kRecordHead) != 0)
          return this->ReadSummary(_error);
        // Whole, but without a summary: walk it.
        return this->Walk(_error);
      }
      // A cut-off file is not an error: Walk can still succeed and make its complete chunks
      // readable, and cutOffNote then says what is lacking.
      this->cutOff = true;
      return this->Walk(_error);
    }

    //////////////////////////////////////////////////
    bool McapReader::TakeDefinition(uint8_t _op, const char *_p, size_t _n)
    {
      Cursor c(_p, _n);
      if (_op == kSchema)
      {
        Schema s;
        if (!ParseSchema(c, s))
          return false;
        // A definition that comes again replaces the one with the same id. Meeting the same
        // definition in a chunk and in the summary therefore does no harm.
        this->schemas[s.id] = s;
      }
      else if (_op == kChannel)
      {
        Channel ch;
        if (!ParseChannel(c, ch))
          return false;
        this->channels[ch.id] = ch;
      }
      return true;
    }

    //////////////////////////////////////////////////
    bool McapReader::ReadSummary(std::string &_error)
    {
      const uint64_t footerAt = this->size - kFooterTail;
      std::string tail;
      this->ReadAt(footerAt, kFooterTail, tail);
      const uint64_t summaryStart = Le64(tail.data() + kRecordHead);
      const uint64_t offsetsStart = Le64(tail.data() + kRecordHead + 8);
      Cursor crcField(tail.data() + kRecordHead + 16, 4);
      const uint32_t crc = crcField.U32();
      // Offsets come from the file and are tested before they are used in subtractions. The second
      // one may be 0, which means that there are no Summary Offset records.
      if (summaryStart < sizeof(kMagic) || summaryStart > footerAt ||
          (offsetsStart != 0 && (offsetsStart < summaryStart || offsetsStart > footerAt)))
      {
        _error = this->path + ": the footer's summary offsets lie outside the file";
        return false;
      }
      std::string summary;
      // From the summary's start through the footer's second offset, 9 + 16 = 25 bytes into the
      // footer. The CRC covers exactly this range, not itself or the magic.
      if (!this->ReadAt(summaryStart, footerAt + kRecordHead + 16 - summaryStart, summary))
      {
        _error = "cannot read the summary of " + this->path;
        return false;
      }
      // A stored 0 means that no CRC was computed, so the check is skipped.
      if (crc != 0 && Crc32(summary.data(), summary.size()) != crc)
      {
        _error = this->path + ": the summary fails its CRC check";
        return false;
      }
      // The records to parse end where the Summary Offset records begin, or at the footer if there
      // are none. The bytes after that were read for the CRC only.
      const uint64_t end = (offsetsStart ? offsetsStart : footerAt) - summaryStart;
      Cursor c(summary.data(), static_cast<size_t>(end));
      while (c.ok && c.n > 0)
      {
        const uint8_t op = c.U8();
        Cursor body = c.Sub(c.U64());
        if (!c.ok)
          break;
        if (op == kSchema || op == kChannel)
        {
          if (!this->TakeDefinition(op, body.p, body.n))
            c.ok = false;
        }
        else if (op == kChunkIndex)
        {
          // The chunk's start and end times are passed over. Only its place and length are kept,
          // since ReadChunk takes the compression and the sizes from the chunk itself.
          body.U64();
          body.U64();
          ChunkRef ref;
          ref.offset = body.U64();
          ref.length = body.U64();
          if (!body.ok)
            c.ok = false;
          this->chunks.push_back(ref);
        }
        else if (op == kStatistics)
        {
          this->stats.messageCount = body.U64();
          // The counts of schemas, channels, attachments and metadata are read only to move on to
          // the next field.
          body.U16();
          body.U32();
          body.U32();
          body.U32();
          this->stats.chunkCount = body.U32();
          this->stats.messageStartTime = body.U64();
          this->stats.messageEndTime = body.U64();
          Cursor map = body.Sub(body.U32());
          while (map.ok && map.n > 0)
          {
            const uint16_t id = map.U16();
            this->stats.channelMessageCounts[id] = map.U64();
          }
          if (!body.ok || !map.ok)
            c.ok = false;
          this->haveStats = true;
        }
      }
      if (!c.ok)
      {
        _error = this->path + ": a summary record is malformed";
        return false;
      }
      if (!this->haveStats)
      {
        // Count them: the file said nothing.
        this->chunks.clear();
        // Walk finds the chunks again by itself, so the references gathered from the summary must
        // not stay in the list, or their messages would be delivered twice.
        return this->Walk(_error);
      }
      return true;
    }

    //////////////////////////////////////////////////
    bool McapReader::Walk(std::string &_error)
    {
      // The data section from the start: chunks whole, up to the first
      // record that does not fit in what the file holds.
      this->chunks.clear();
      this->stats = Statistics();
      uint64_t at = sizeof(kMagic);
      std::string head;
      std::string records;
      bool end = false;
      while (!end)
      {
        // When this succeeds, at + 9 is no more than the file size, so the subtraction in the
        // length test further down cannot wrap around.
        if (!this->ReadAt(at, kRecordHead, head))
        {
          if (at != this->size)
          {
            this->cutOffNote = "the file ends inside a record's head at byte " +
              std::to_string(at);
          }
          else
          {
            this->cutOffNote = "the file ends after " + std::to_string(at) +
              " bytes, without its summary and footer";
          }
          break;
        }
        const uint8_t op = static_cast<uint8_t>(head[0]);
        const uint64_t length = Le64(head.data() + 1);
        // Example: in a file of 1000 bytes, a chunk at 900 with length 200 has only 91 content
        // bytes behind its head. The walk stops with the note that 100 of its 209 bytes are there.
        if (length > this->size - at - kRecordHead)
        {
          this->cutOffNote = std::string("the file ends inside a ") +
            (op == kChunk ? "chunk" : "record") + " that starts at byte " +
            std::to_string(at) + " (" + std::to_string(this->size - at) +
            " of its " + std::to_string(length + kRecordHead) + " bytes are there)";
          break;
        }
        switch (op)
        {
          case kChunk:
          {
            ChunkRef ref{at, kRecordHead + length};
            // A chunk that is all there but damaged makes Open fail, whereas one that is cut short
            // only ends the walk. Each chunk is unpacked here to count its messages, so walking
            // costs a read of the whole data section.
            if (!this->ReadChunk(ref, records, _error))
              return false;
            Cursor c(records.data(), records.size());
            while (c.ok && c.n > 0)
            {
              const uint8_t inner = c.U8();
              Cursor body = c.Sub(c.U64());
              if (!c.ok)
                break;
              if (inner == kSchema || inner == kChannel)
              {
                if (!this->TakeDefinition(inner, body.p, body.n))
                  c.ok = false;
              }
              else if (inner == kMessage)
              {
                const uint16_t channel = body.U16();
                body.U32();
                const uint64_t logTime = body.U64();
                // Without a summary the statistics are rebuilt the way Write keeps them, the first
                // message setting both ends of the time range.
                if (this->stats.messageCount == 0)
                {
                  this->stats.messageStartTime = logTime;
                  this->stats.messageEndTime = logTime;
                }
                this->stats.messageStartTime = std::min(this->stats.messageStartTime, logTime);
                this->stats.messageEndTime = std::max(this->stats.messageEndTime, logTime);
                ++this->stats.messageCount;
                ++this->stats.channelMessageCounts[channel];
              }
            }
            if (!c.ok)
            {
              _error = this->path + ": the chunk at byte " + std::to_string(at) +
                " holds a malformed record";
              return false;
            }
            // Added only after all its records were parsed.
            this->chunks.push_back(ref);
            ++this->stats.chunkCount;
            break;
          }
          case kSchema:
          case kChannel:
          {
            std::string body;
            this->ReadAt(at + kRecordHead, static_cast<size_t>(length), body);
            if (!this->TakeDefinition(op, body.data(), body.size()))
            {
              _error = this->path + ": a definition record at byte " +
                std::to_string(at) + " is malformed";
              return false;
            }
            break;
          }
          case kDataEnd:
          case kFooter:
            // The data section is over; what follows is the summary.
            end = true;
            break;
          default:
            break;
        }
        at += kRecordHead + length;
      }
      // The walk reached DataEnd, so the loss lies in the summary or the footer, and the data
      // section was read to its end.
      if (this->cutOff && this->cutOffNote.empty())
        this->cutOffNote = "the file has no footer";
      return true;
    }

    //////////////////////////////////////////////////
    bool McapReader::ReadChunk(const ChunkRef &_ref, std::string &_records,
      std::string &_error)
    {
      const std::string where = this->path + ": the chunk at byte " +
        std::to_string(_ref.offset);
      std::string raw;
      // The length can come from a summary, so the bytes at that offset are checked to really
      // begin with a chunk's opcode.
      if (_ref.length < kRecordHead || !this->ReadAt(_ref.offset, static_cast<size_t>(_ref.length), raw) ||
          static_cast<uint8_t>(raw[0]) != kChunk)
      {
        _error = where + " cannot be read";
        return false;
      }
      Cursor c(raw.data() + kRecordHead, raw.size() - kRecordHead);
      c.U64();
      c.U64();
      const uint64_t uncompressed = c.U64();
      const uint32_t crc = c.U32();
      const std::string compression = c.Str();
      Cursor stored = c.Sub(c.U64());
      if (!c.ok)
      {
        _error = where + " is malformed";
        return false;
      }
      // Has to come before the resize calls below, which claim this much memory on the word of the
      // file.
      if (uncompressed > kMaxChunkBytes)
      {
        _error = where + " says it holds " + std::to_string(uncompressed) +
          " bytes, more than this reader unpacks (" + std::to_string(kMaxChunkBytes) + ")";
        return false;
      }
      if (compression.empty())
      {
        if (stored.n != uncompressed)
        {
          _error = where + " is malformed (its sizes disagree)";
          return false;
        }
        _records.assign(stored.p, stored.n);
      }
#ifdef ZV_RECORD_HAVE_ZSTD
      else if (compression == "zstd")
      {
        _records.resize(static_cast<size_t>(uncompressed));
        const size_t n = ZSTD_decompress(_records.empty() ? nullptr : &_records[0],
          _records.size(), stored.p, stored.n);
        // The buffer has exactly the promised size. More data than that makes zstd report an
        // error, and less shows in the returned count.
        if (ZSTD_isError(n) || n != uncompressed)
        {
          _error = where + " does not decompress (zstd)";
          return false;
        }
      }
#endif
#ifdef ZV_RECORD_HAVE_LZ4
      else if (compression == "lz4")
      {
        _records.resize(static_cast<size_t>(uncompressed));
        LZ4F_dctx *ctx = nullptr;
        if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)))
        {
          _error = where + ": no lz4 decompressor";
          return false;
        }
        size_t outAt = 0;
        size_t inAt = 0;
        // LZ4F_decompress returns 0 once the frame is complete, so any other start value lets the
        // loop begin.
        size_t hint = 1;
        // outAt may equal the buffer size here: when all the data is out, the end of the frame can
        // still be left to read, which takes a call with no output room.
        while (hint != 0 && inAt < stored.n && outAt <= _records.size())
        {
          size_t outSize = _records.size() - outAt;
          size_t inSize = stored.n - inAt;
          hint = LZ4F_decompress(ctx, _records.empty() ? nullptr : &_records[outAt], &outSize,
            stored.p + inAt, &inSize, nullptr);
          // A call that neither reads nor writes would repeat forever. On either break hint is not
          // 0 unless the frame is complete, so the test after the loop turns it into an error.
          if (LZ4F_isError(hint) || (outSize == 0 && inSize == 0))
            break;
          outAt += outSize;
          inAt += inSize;
        }
        // Freed before the result is judged, so that the failing return below does not leak it.
        LZ4F_freeDecompressionContext(ctx);
        if (hint != 0 || outAt != uncompressed)
        {
          _error = where + " does not decompress (lz4)";
          return false;
        }
      }
#endif
      else
      {
        _error = where + " is compressed with \"" + compression +
          "\", which this build cannot read";
        return false;
      }
      if (crc != 0 && Crc32(_records.data(), _records.size()) != crc)
      {
        _error = where + " fails its CRC check (stored " + Hex(crc) +
          ", computed " + Hex(Crc32(_records.data(), _records.size())) + ")";
        return false;
      }
      return true;
    }

    //////////////////////////////////////////////////
    bool McapReader::ForEachMessage(
      const std::function<bool(const MessageView &)> &_cb, std::string &_error)
    {
      std::string records;
      // Messages come in the order of the chunk list and, within a chunk, in the order they were
      // written; they are not sorted by log time. If a later chunk fails, the messages before it
      // have already been handed out.
      for (const auto &ref : this->chunks)
      {
        if (!this->ReadChunk(ref, records, _error))
          return false;
        Cursor c(records.data(), records.size());
        while (c.ok && c.n > 0)
        {
          const uint8_t op = c.U8();
          Cursor body = c.Sub(c.U64());
          // Definitions inside the chunk were taken by Open or stand in the summary. After a
          // failed read, the continue leads to the loop's condition, which ends it, and the error
          // is reported below.
          if (!c.ok || op != kMessage)
            continue;
          MessageView m;
          m.channelId = body.U16();
          m.sequence = body.U32();
          m.logTime = body.U64();
          m.publishTime = body.U64();
          if (!body.ok)
          {
            c.ok = false;
            break;
          }
          // This points into records, which the next chunk overwrites. The callback must copy
          // whatever it wants to keep.
          m.data = body.p;
          m.size = body.n;
          // Stopping at the callback's wish is a success, so the caller cannot tell it from
          // reaching the end by the return value.
          if (!_cb(m))
            return true;
        }
        if (!c.ok)
        {
          _error = this->path + ": the chunk at byte " + std::to_string(ref.offset) +
            " holds a malformed record";
          return false;
        }
      }
      return true;
    }
  }
}
