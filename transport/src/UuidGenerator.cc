#include "UuidGenerator.hh"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/platform.hh"

namespace ostrand
{
  namespace transport
  {
    namespace
    {
      /// \brief The generator's key and the position of its stream. Set
      /// once per process under keyOnce, and again by the child after a
      /// fork (then the only thread of the child).
      struct StreamKey
      {
        /// \brief ChaCha20 key (8 words) and nonce (3 words).
        uint32_t key[8];
        uint32_t nonce[3];
        /// \brief 1 if the system's random source failed when the key was
        /// last taken.
        long status = 0;
      };

      StreamKey streamKey;
      std::once_flag keyOnce;
      /// \brief Next block of the stream; each block serves one thread.
      std::atomic<uint64_t> nextBlock{0};
      /// \brief Bumped whenever the key changes (after a fork), so that a
      /// thread's buffered block of the old stream is never used again.
      std::atomic<uint32_t> keyGeneration{1};

      /// \brief Blocks of the key stream a thread has taken, and how much
      /// of the current one it has used. Plain data, so it needs no
      /// constructor per thread.
      struct ThreadBuffer
      {
        uint8_t bytes[64];
        unsigned used = sizeof(bytes);
        uint32_t generation = 0;
      };
      thread_local ThreadBuffer threadBuffer;

      inline uint32_t Rotl(uint32_t _v, int _n)
      {
        return (_v << _n) | (_v >> (32 - _n));
      }

      inline void QuarterRound(uint32_t *_x, int _a, int _b, int _c, int _d)
      {
        _x[_a] += _x[_b]; _x[_d] = Rotl(_x[_d] ^ _x[_a], 16);
        _x[_c] += _x[_d]; _x[_b] = Rotl(_x[_b] ^ _x[_c], 12);
        _x[_a] += _x[_b]; _x[_d] = Rotl(_x[_d] ^ _x[_a], 8);
        _x[_c] += _x[_d]; _x[_b] = Rotl(_x[_b] ^ _x[_c], 7);
      }

      /// \brief ChaCha20 block _counter of the stream of _key (RFC 8439's
      /// layout, with a 64-bit block counter in words 12-13 and the nonce's
      /// first word folded into word 14) into _out.
      void ChaChaBlock(const StreamKey &_key, uint64_t _counter,
        uint8_t _out[64])
      {
        uint32_t input[16] = {
          0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u,
          _key.key[0], _key.key[1], _key.key[2], _key.key[3],
          _key.key[4], _key.key[5], _key.key[6], _key.key[7],
          static_cast<uint32_t>(_counter),
          static_cast<uint32_t>(_counter >> 32) ^ _key.nonce[0],
          _key.nonce[1], _key.nonce[2]};
        uint32_t x[16];
        std::memcpy(x, input, sizeof(x));
        for (int round = 0; round < 10; ++round)
        {
          QuarterRound(x, 0, 4, 8, 12);
          QuarterRound(x, 1, 5, 9, 13);
          QuarterRound(x, 2, 6, 10, 14);
          QuarterRound(x, 3, 7, 11, 15);
          QuarterRound(x, 0, 5, 10, 15);
          QuarterRound(x, 1, 6, 11, 12);
          QuarterRound(x, 2, 7, 8, 13);
          QuarterRound(x, 3, 4, 9, 14);
        }
        for (int i = 0; i < 16; ++i)
        {
          const uint32_t v = x[i] + input[i];
          _out[4 * i] = static_cast<uint8_t>(v);
          _out[4 * i + 1] = static_cast<uint8_t>(v >> 8);
          _out[4 * i + 2] = static_cast<uint8_t>(v >> 16);
          _out[4 * i + 3] = static_cast<uint8_t>(v >> 24);
        }
      }

      /// \brief Take a new key from the system. Called once per process
      /// and in a child after fork; the child then runs this with no other
      /// thread, before any of its code can make an identifier.
      void TakeKey()
      {
        uint32_t words[11];
        streamKey.status = 0;
        if (!platform::SystemRandom(words, sizeof(words)))
        {
          // No system source (never on a supported system): a key that
          // still differs between processes and runs.
          streamKey.status = 1;
          const uint64_t t = static_cast<uint64_t>(
            std::chrono::high_resolution_clock::now().time_since_epoch()
              .count());
          const uint64_t a = reinterpret_cast<uintptr_t>(&words);
          for (int i = 0; i < 11; ++i)
          {
            uint64_t z = t + a * (i + 1) + 0x9e3779b97f4a7c15ull * (i + 1);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            words[i] = static_cast<uint32_t>(z ^ (z >> 31));
          }
        }
        std::memcpy(streamKey.key, words, sizeof(streamKey.key));
        std::memcpy(streamKey.nonce, words + 8, sizeof(streamKey.nonce));
        nextBlock.store(0, std::memory_order_relaxed);
        keyGeneration.fetch_add(1, std::memory_order_release);
      }

      /// \brief In a child after fork: the parent's stream must not be
      /// continued in two processes.
      void RekeyAfterFork()
      {
        TakeKey();
      }
    }

    //////////////////////////////////////////////////
    long GenerateUuid(std::array<uint8_t, 16> &_value)
    {
      // A failed system source is reported once, with the first
      // identifier, not with every one.
      long status = 0;
      std::call_once(keyOnce, [&status]
      {
        TakeKey();
        platform::AtForkChild(&RekeyAfterFork);
        status = streamKey.status;
      });

      ThreadBuffer &buffer = threadBuffer;
      const uint32_t generation =
        keyGeneration.load(std::memory_order_acquire);
      if (buffer.generation != generation ||
          buffer.used + _value.size() > sizeof(buffer.bytes))
      {
        // A block is never shared between threads, so no two threads
        // hand out the same bytes.
        const uint64_t block =
          nextBlock.fetch_add(1, std::memory_order_relaxed);
        ChaChaBlock(streamKey, block, buffer.bytes);
        buffer.used = 0;
        buffer.generation = generation;
      }
      std::memcpy(_value.data(), buffer.bytes + buffer.used, _value.size());
      buffer.used += static_cast<unsigned>(_value.size());

      // Version 4 (random), variant 10xx of RFC 4122.
      _value[6] = static_cast<uint8_t>((_value[6] & 0x0f) | 0x40);
      _value[8] = static_cast<uint8_t>((_value[8] & 0x3f) | 0x80);
      return status;
    }
  }
}
