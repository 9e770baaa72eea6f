// Bytes as an MCAP file through the recordings' reader: opening (the
// footer, the summary, or the walk of a file without them) and every
// message. Nothing may read outside what the file holds, loop, or claim
// unbounded memory; a damaged file is an error with a reason, never a
// crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "Mcap.hh"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *_data, size_t _size)
{
  // The reader works on files: one per process, rewritten for each input.
  static const std::string path = []
    {
      std::atexit([] { std::remove(("/tmp/mcap_fuzzer." + std::to_string(getpid()) + ".mcap").c_str()); });
      return "/tmp/mcap_fuzzer." + std::to_string(getpid()) + ".mcap";
    }();
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f)
    return 0;
  if (_size > 0)
    std::fwrite(_data, 1, _size, f);
  std::fclose(f);

  zarvo::record::McapReader reader;
  std::string error;
  if (!reader.Open(path, error))
    return 0;
  size_t bytes = 0;
  reader.ForEachMessage([&bytes](const zarvo::record::MessageView &_m)
    {
      // Touch every byte handed out: the sanitizer sees a read past them.
      for (size_t i = 0; i < _m.size; ++i)
        bytes += static_cast<unsigned char>(_m.data[i]);
      return true;
    }, error);
  return bytes == 1 ? 1 : 0;
}
