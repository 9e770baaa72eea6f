// The fuzzers' reader of their input bytes: bounded, and running dry into
// zeros, so that any input decodes into some sequence of steps.
#ifndef OSTRAND_TESTS_FUZZ_FUZZINPUT_HH_
#define OSTRAND_TESTS_FUZZ_FUZZINPUT_HH_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz
{
  /// \brief Bounded reader of the fuzzer's input: runs dry into zeros.
  struct Input
  {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    bool More() const { return this->pos < this->size; }
    uint8_t Byte()
    {
      return this->pos < this->size ? this->data[this->pos++] : 0;
    }
    std::string Bytes(size_t _n)
    {
      const size_t n = std::min(_n, this->size - this->pos);
      std::string out(reinterpret_cast<const char *>(this->data + this->pos),
        n);
      this->pos += n;
      return out;
    }
  };
}

#endif
