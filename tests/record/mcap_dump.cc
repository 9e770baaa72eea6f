// The project's own reader's view of an MCAP file, in the line format of
// mcap-js/check.mjs (the independent reader), so the two can be compared:
//   TOPIC <tab> SCHEMA <tab> SEQUENCE <tab> LOG_TIME <tab> PUBLISH_TIME <tab> HEX
// in log-time order.
//   mcap_dump FILE                     print the messages
//   mcap_dump --sample FILE COMPRESSION [CHUNK_BYTES [MESSAGES]]
//                                      write a sample file (three channels,
//                                      one without a schema, 500 messages
//                                      unless MESSAGES says otherwise)
//   mcap_dump --calls FILE             write 300 recorded zv_update calls
//                                      whose replies grow from 2 to 12
//                                      motors at call 100 (every seventh
//                                      without a reply, every eleventh
//                                      without a command)
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "Mcap.hh"
#include "ProtoSchema.hh"
#include "zvRecord.pb.h"

using namespace zarvo::record;

namespace
{
  // Return codes tell the cases apart: 2 when the compression cannot be used, 1 when opening,
  // writing or closing fails, 0 once the file is complete.
  int Sample(const std::string &_path, const std::string &_compression,
    uint64_t _chunk, int _messages)
  {
    WriterOptions options;
    // Parsed before Open, so an unusable compression name ends the run without creating a file.
    if (!ParseCompression(_compression, options.compression))
    {
      std::cerr << "mcap_dump: compression [" << _compression << "] not available" << std::endl;
      return 2;
    }
    options.chunkSize = _chunk;
    McapWriter w;
    std::string error;
    if (!w.Open(_path, options, error))
    {
      std::cerr << "mcap_dump: " << error << std::endl;
      return 1;
    }
    const auto *type = zarvo::comm::msgs::zvUpdateCall::descriptor();
    const uint16_t s = w.AddSchema(type->full_name(), kProtobuf, FileDescriptorSetOf(type));
    const uint16_t a = w.AddChannel(s, "/zarvo/corvel/Update", kProtobuf);
    const uint16_t b = w.AddChannel(s, "/other", kProtobuf, {{"k", "v"}, {"k2", ""}});
    // Schema id 0 stands for no schema, so a dump of this channel shows an empty SCHEMA column.
    const uint16_t c = w.AddChannel(0, "/raw", "");
    for (int i = 0; i < _messages; ++i)
    {
      zarvo::comm::msgs::zvUpdateCall call;
      call.set_target(2);
      call.set_start_ns(1700000000000000000ll + i * 1000000ll);
      // The reason is set when i is a multiple of 7 (0, 7, 14...) and empty otherwise.
      call.set_reason(i % 7 ? "" : "no device");
      for (int k = 0; k < 32; ++k)
        call.mutable_command()->add_ref_pos(static_cast<float>(i * k) * 0.01f);
      const std::string bytes = call.SerializeAsString();
      // The channel pattern repeats after ten messages: 0, 2, 6 and 8 go to a, 1, 3, 5 and 7 to b,
      // 4 and 9 to c.
      const uint16_t ch = i % 5 == 4 ? c : (i % 2 ? b : a);
      // Log times not quite in file order: two messages swap now and then.
      const uint64_t t = static_cast<uint64_t>(call.start_ns()) + (i % 10 == 3 ? 1500000 : 0);
      // Start times are 1 ms apart, so the extra 1.5 ms puts message 3 at 4.5 ms, behind message 4
      // at 4 ms and ahead of message 5. Publish time is 10 ns before log time, which keeps the two
      // columns distinguishable.
      if (!w.Write(ch, static_cast<uint32_t>(i), t, t - 10, bytes.data(), bytes.size()))
      {
        std::cerr << "mcap_dump: " << w.Error() << std::endl;
        return 1;
      }
    }
    // Close still has the summary and footer to write, so its failure counts as a failed sample
    // even after all writes succeeded.
    if (!w.Close())
    {
      std::cerr << "mcap_dump: " << w.Error() << std::endl;
      return 1;
    }
    return 0;
  }

  int Calls(const std::string &_path)
  {
    using zarvo::comm::msgs::zvUpdateCall;
    McapWriter w;
    std::string error;
    WriterOptions options;
    options.chunkSize = 4096;
    if (!w.Open(_path, options, error))
    {
      std::cerr << "mcap_dump: " << error << std::endl;
      return 1;
    }
    const auto *type = zvUpdateCall::descriptor();
    const uint16_t ch = w.AddChannel(w.AddSchema(type->full_name(), kProtobuf,
      FileDescriptorSetOf(type)), "/zarvo/corvel/Update", kProtobuf);
    for (int i = 0; i < 300; ++i)
    {
      zvUpdateCall call;
      call.set_target(2);
      call.set_start_ns(1700000000000000000ll + i * 1000000ll);
      call.set_end_ns(call.start_ns() + 500000);
      // Calls 10, 21, 32 and so on carry no command. The two gaps overlap at 76, 153 and 230,
      // which have neither command nor reply.
      if (i % 11 != 10)
      {
        for (int k = 0; k < 32; ++k)
          call.mutable_command()->add_ref_pos(static_cast<float>(i + k));
      }
      if (i % 7 == 6)
      {
        call.set_outcome(zarvo::comm::msgs::OUTCOME_DEVICE_SILENT);
        call.set_reason("silent");
      }
      else
      {
        // Call 99 still has 2 motors and call 100 has 12. Each position encodes its origin as 1000
        // * i + k, so motor 11 of call 100 reads 100011, small enough for a float to hold exactly.
        const int motors = i < 100 ? 2 : 12;
        for (int k = 0; k < motors; ++k)
          call.mutable_reply()->add_motor_pos(static_cast<float>(1000 * i + k));
        auto *u = call.mutable_reply()->add_imu_linacc();
        u->set_x(static_cast<float>(i));
        u->set_y(1);
        u->set_z(2);
      }
      const std::string bytes = call.SerializeAsString();
      const uint64_t t = static_cast<uint64_t>(call.start_ns());
      if (!w.Write(ch, static_cast<uint32_t>(i), t, t, bytes.data(), bytes.size()))
        return 1;
    }
    return w.Close() ? 0 : 1;
  }

  // Two lowercase digits for each byte, high half first; no bytes give an empty string.
  std::string Hex(const char *_p, size_t _n)
  {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * _n);
    for (size_t i = 0; i < _n; ++i)
    {
      // Where char is signed, a byte from 0x80 up would be negative and index before the table. As
      // unsigned, 0x9f gives digits[9] and digits[15], "9f".
      const unsigned char c = static_cast<unsigned char>(_p[i]);
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    return out;
  }
}

int main(int _argc, char **_argv)
{
  const std::vector<std::string> args(_argv + 1, _argv + _argc);
  if (args.size() == 2 && args[0] == "--calls")
    return Calls(args[1]);
  if (args.size() >= 3 && args[0] == "--sample")
    return Sample(args[1], args[2], args.size() > 3 ? std::stoull(args[3]) : 4096,
      args.size() > 4 ? std::stoi(args[4]) : 500);
  // Also reached by --sample without a compression, which has too few arguments for the branch
  // above.
  if (args.size() != 1)
  {
    std::cerr << "usage: mcap_dump FILE | mcap_dump --sample FILE COMPRESSION [CHUNK_BYTES]" << std::endl;
    return 2;
  }
  McapReader reader;
  std::string error;
  if (!reader.Open(args[0], error))
  {
    std::cerr << "mcap_dump: " << error << std::endl;
    return 1;
  }
  // The numeric log time is kept beside the text as the sort key, since decimal text would put
  // 1000 before 999.
  std::vector<std::tuple<uint64_t, std::string>> lines;
  const bool ok = reader.ForEachMessage([&](const MessageView &_m)
    {
      const Channel &ch = reader.Channels().at(_m.channelId);
      const auto s = reader.Schemas().find(ch.schemaId);
      // A channel whose schema id is not in the table, such as 0, gets an empty column instead of
      // an error.
      const std::string schema = s == reader.Schemas().end() ? "" : s->second.name;
      lines.emplace_back(_m.logTime, ch.topic + "\t" + schema + "\t" +
        std::to_string(_m.sequence) + "\t" + std::to_string(_m.logTime) + "\t" +
        std::to_string(_m.publishTime) + "\t" + Hex(_m.data, _m.size));
      return true;
    }, error);
  // Nothing has been printed yet, so a read error leaves standard output empty rather than partly
  // filled.
  if (!ok)
  {
    std::cerr << "mcap_dump: " << error << std::endl;
    return 1;
  }
  // Equal log times fall back to comparing the line text, topic first, so the output does not
  // depend on file order.
  std::sort(lines.begin(), lines.end());
  for (const auto &l : lines)
    std::cout << std::get<1>(l) << "\n";
  // A cut-off file is not a failure: its readable messages are printed, the note goes to standard
  // error to keep the compared output unchanged, and the exit status stays 0.
  if (reader.CutOff())
    std::cerr << "mcap_dump: " << args[0] << " was cut off: " << reader.CutOffNote() << std::endl;
  return 0;
}
