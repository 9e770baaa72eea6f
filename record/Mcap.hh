// MCAP files: the writer and reader of the part of the format this project
// uses. A file is the magic, a Header, a data section of Chunks (each
// holding Schema, Channel and Message records, followed by one Message
// Index record per channel of the chunk), Data End, a summary section
// (Schemas, Channels, Chunk Indexes, Statistics), its Summary Offsets, the
// Footer and the magic again. All numbers are little-endian; CRCs are
// CRC-32 (ISO-HDLC, as zlib's). Chunks are stored uncompressed, or with
// zstd or lz4 (frame format) where the build has those libraries.
//
// Neither class throws, and neither is safe for concurrent use: one thread
// owns an object at a time.
#ifndef ZARVO_RECORD_MCAP_HH_
#define ZARVO_RECORD_MCAP_HH_

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zarvo
{
  namespace record
  {
    /// \brief How the records of a chunk are stored.
    enum class Compression { None, Zstd, Lz4 };

    /// \brief The format's name of _c: "", "zstd" or "lz4".
    const char *CompressionName(Compression _c);

    /// \brief The compression named _name ("none" or "" for none, "zstd",
    /// "lz4"). False for any other name, or one this build cannot write.
    bool ParseCompression(const std::string &_name, Compression &_c);

    /// \brief Whether this build can write (and read) chunks compressed
    /// with _c.
    bool CompressionAvailable(Compression _c);

    /// \brief CRC-32 of _size bytes at _data, continuing from _crc (0 to
    /// start).
    uint32_t Crc32(const void *_data, size_t _size, uint32_t _crc = 0);

    /// \brief A Schema record: how to decode a channel's messages.
    struct Schema
    {
      uint16_t id = 0;
      std::string name;
      std::string encoding;
      std::string data;
    };

    /// \brief A Channel record: one stream of messages.
    struct Channel
    {
      uint16_t id = 0;
      uint16_t schemaId = 0;
      std::string topic;
      std::string messageEncoding;
      std::map<std::string, std::string> metadata;
    };

    /// \brief One message, as the reader hands it out: _data points into
    /// the reader's buffer and is valid only during the callback.
    struct MessageView
    {
      uint16_t channelId = 0;
      uint32_t sequence = 0;
      uint64_t logTime = 0;
      uint64_t publishTime = 0;
      const char *data = nullptr;
      size_t size = 0;
    };

    /// \brief What a file holds, from its Statistics record or, for a file
    /// without one, counted while reading.
    struct Statistics
    {
      uint64_t messageCount = 0;
      uint32_t chunkCount = 0;
      uint64_t messageStartTime = 0;
      uint64_t messageEndTime = 0;
      std::map<uint16_t, uint64_t> channelMessageCounts;
    };

    /// \brief The options of a writer.
    struct WriterOptions
    {
      Compression compression = Compression::None;
      /// \brief A chunk is closed once its records reach this many bytes.
      uint64_t chunkSize = 1 << 20;
      /// \brief The Header's library field.
      std::string library = "zarvo-record";
    };

    /// \brief Writes one MCAP file from start to end.
    class McapWriter
    {
      public: McapWriter() = default;
      /// \brief Closes the file if it is still open (Close()).
      public: ~McapWriter();
      public: McapWriter(const McapWriter &) = delete;
      public: McapWriter &operator=(const McapWriter &) = delete;

      /// \brief Create (or truncate) _path and write the magic and Header.
      /// False with _error set when the file cannot be created or the
      /// compression is not available.
      public: bool Open(const std::string &_path, const WriterOptions &_options,
        std::string &_error);

      /// \brief Register a schema; returns its id (1, 2, ...). Written into
      /// the chunk of the first message that uses it, and in the summary.
      public: uint16_t AddSchema(const std::string &_name,
        const std::string &_encoding, const std::string &_data);

      /// \brief Register a channel on schema _schemaId (0: none); returns
      /// its id (0, 1, ...).
      public: uint16_t AddChannel(uint16_t _schemaId, const std::string &_topic,
        const std::string &_messageEncoding,
        const std::map<std::string, std::string> &_metadata = {});

      /// \brief Append one message of channel _channelId. Closes the chunk
      /// (writing it to the file) when it has grown to the chunk size.
      /// False when writing failed (Error() says why) or the channel is
      /// unknown.
      public: bool Write(uint16_t _channelId, uint32_t _sequence,
        uint64_t _logTime, uint64_t _publishTime, const void *_data,
        size_t _size);

      /// \brief Write the open chunk now, if it holds anything: a reader of
      /// a file cut off later still finds what it held.
      public: bool Flush();

      /// \brief Write the last chunk, Data End, the summary and the
      /// Footer, and close the file. False when a write failed. Does
      /// nothing on a writer that is not open.
      public: bool Close();

      /// \brief Whether Open succeeded and Close has not run.
      public: bool IsOpen() const { return this->file != nullptr; }

      /// \brief Bytes written to the file so far, and the message bytes
      /// (payloads only) given to Write.
      public: uint64_t FileBytes() const { return this->offset; }
      public: uint64_t MessageBytes() const { return this->messageBytes; }

      /// \brief The last write error ("" if none).
      public: const std::string &Error() const { return this->error; }

      private: struct ChunkIndex
      {
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t offset = 0;
        uint64_t length = 0;
        std::map<uint16_t, uint64_t> indexOffsets;
        uint64_t indexLength = 0;
        uint64_t compressedSize = 0;
        uint64_t uncompressedSize = 0;
      };

      private: bool WriteChunk();
      private: bool Put(const std::string &_bytes);

      private: std::FILE *file = nullptr;
      private: std::string path;
      private: WriterOptions options;
      private: std::string error;
      /// \brief Bytes written so far: the file offset of the next record.
      private: uint64_t offset = 0;
      /// \brief CRC of everything written before Data End.
      private: uint32_t dataCrc = 0;
      private: uint64_t messageBytes = 0;
      private: std::vector<Schema> schemas;
      private: std::vector<Channel> channels;
      /// \brief Whether each schema / channel has been written into the
      /// data section yet.
      private: std::vector<bool> schemaWritten;
      private: std::vector<bool> channelWritten;
      /// \brief The open chunk: its records, its time span and, per
      /// channel, (log time, offset in the chunk) of each message.
      private: std::string chunk;
      private: uint64_t chunkStart = 0;
      private: uint64_t chunkEnd = 0;
      private: std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>>
        chunkMessages;
      private: std::vector<ChunkIndex> chunkIndexes;
      private: Statistics stats;
    };

    /// \brief Reads an MCAP file: through its summary when the file is
    /// whole, else by walking it from the start, up to the last complete
    /// chunk (the file then counts as cut off).
    class McapReader
    {
      public: McapReader() = default;
      public: ~McapReader();
      public: McapReader(const McapReader &) = delete;
      public: McapReader &operator=(const McapReader &) = delete;

      /// \brief Open _path, check the magic and read the summary (or walk
      /// the file when it has none). False with _error set when the file
      /// cannot be read or is not an MCAP file; a cut-off file opens (see
      /// CutOff()).
      public: bool Open(const std::string &_path, std::string &_error);

      /// \brief The file's schemas and channels, by id.
      public: const std::map<uint16_t, Schema> &Schemas() const
        { return this->schemas; }
      public: const std::map<uint16_t, Channel> &Channels() const
        { return this->channels; }

      /// \brief Message counts and time span.
      public: const Statistics &Stats() const { return this->stats; }

      /// \brief Whether the file ends before its Footer (a writer that
      /// stopped without closing it), and what the reader found there.
      public: bool CutOff() const { return this->cutOff; }
      public: const std::string &CutOffNote() const { return this->cutOffNote; }

      /// \brief Call _cb for every message, in file order (chunk by
      /// chunk), until it returns false. False with _error set when a chunk
      /// cannot be read, does not decompress or fails its CRC.
      public: bool ForEachMessage(
        const std::function<bool(const MessageView &)> &_cb,
        std::string &_error);

      private: struct ChunkRef
      {
        uint64_t offset = 0;
        uint64_t length = 0;
      };

      private: bool ReadAt(uint64_t _offset, size_t _size, std::string &_out);
      private: bool ReadSummary(std::string &_error);
      private: bool Walk(std::string &_error);
      private: bool TakeDefinition(uint8_t _op, const char *_p, size_t _n);
      private: bool ReadChunk(const ChunkRef &_ref, std::string &_records,
        std::string &_error);

      private: std::ifstream file;
      private: std::string path;
      private: uint64_t size = 0;
      private: std::map<uint16_t, Schema> schemas;
      private: std::map<uint16_t, Channel> channels;
      private: std::vector<ChunkRef> chunks;
      private: Statistics stats;
      private: bool haveStats = false;
      private: bool cutOff = false;
      private: std::string cutOffNote;
    };
  }
}
#endif
