// Heap allocations per zv_update call, in steady state, against the
// simulated device. Run it inside the network namespace of the device.
//
//   bench_zv_alloc [--calls N] [--warmup N] [--trace N]
// Writes one line:
//   alloc calls <N> own <per call> libzmq <per call> bytes_own <per call>
// "libzmq" counts the allocations made by libzmq itself (its frames, its
// I/O thread); "own" counts every other allocation of the process while
// the timed calls run: the client, the transport, and what protobuf and
// the C++ library allocate on their behalf. --trace N writes the call stack
// of every own allocation of the first N timed calls to standard error
// (symbols from the dynamic symbol table; addr2line resolves the rest).
//
// The program replaces malloc and friends for the whole process (the
// executable's definitions take precedence over libc's for every shared
// library) and forwards to glibc's own entry points. While counting, each
// allocation walks its call stack once to tell whose it is; that is slow,
// which is why this is its own program and not part of the latency runs.

#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "zv_client.h"

extern "C"
{
  void *__libc_malloc(size_t);
  void *__libc_calloc(size_t, size_t);
  void *__libc_realloc(void *, size_t);
  void *__libc_memalign(size_t, size_t);
  void __libc_free(void *);
}

namespace
{
  /// \brief Target index of the simulated device's default target.
  constexpr int kTarget = 2;

  /// \brief Deepest stack walked to attribute an allocation.
  constexpr int kMaxFrames = 48;

  /// \brief True while the timed calls run.
  std::atomic<bool> gCounting{false};
  std::atomic<unsigned long> gOwn{0};
  std::atomic<unsigned long> gOwnBytes{0};
  std::atomic<unsigned long> gZmq{0};
  /// \brief Own allocations whose stacks are still to be written.
  std::atomic<long> gTrace{0};

  /// \brief Set while this thread is inside the hook, so that what the
  /// stack walk allocates is neither counted nor walked again.
  thread_local bool tInHook = false;

  /// \brief True when the frame's code lies in libzmq.
  bool InLibzmq(void *_frame)
  {
    Dl_info info;
    if (dladdr(_frame, &info) == 0 || !info.dli_fname)
      return false;
    return std::strstr(info.dli_fname, "libzmq") != nullptr;
  }

  void Count(size_t _bytes)
  {
    if (!gCounting.load(std::memory_order_relaxed) || tInHook)
      return;
    tInHook = true;
    void *frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    bool zmq = false;
    for (int i = 0; i < n && !zmq; ++i)
      zmq = InLibzmq(frames[i]);
    if (zmq)
      ++gZmq;
    else
    {
      ++gOwn;
      gOwnBytes += _bytes;
      if (gTrace.load() > 0)
      {
        std::fprintf(stderr, "own allocation of %zu bytes:\n", _bytes);
        backtrace_symbols_fd(frames + 1, n - 1, 2);
      }
    }
    tInHook = false;
  }

  void FillRecord(zv_command_t &_cmd, int _step)
  {
    for (int i = 0; i < 32; ++i)
    {
      float x = 0.001f * static_cast<float>(_step) + 0.01f * i;
      _cmd.ref_pos[i] = std::sin(x);
      _cmd.ref_vel[i] = std::cos(x);
      _cmd.gain_pos[i] = 100.0f + i;
      _cmd.gain_vel[i] = 10.0f + i;
    }
  }
}

extern "C"
{
  void *malloc(size_t _size)
  {
    Count(_size);
    return __libc_malloc(_size);
  }

  void *calloc(size_t _n, size_t _size)
  {
    Count(_n * _size);
    return __libc_calloc(_n, _size);
  }

  void *realloc(void *_ptr, size_t _size)
  {
    Count(_size);
    return __libc_realloc(_ptr, _size);
  }

  void *memalign(size_t _align, size_t _size)
  {
    Count(_size);
    return __libc_memalign(_align, _size);
  }

  void *aligned_alloc(size_t _align, size_t _size)
  {
    Count(_size);
    return __libc_memalign(_align, _size);
  }

  int posix_memalign(void **_out, size_t _align, size_t _size)
  {
    Count(_size);
    void *p = __libc_memalign(_align, _size);
    if (!p)
      return ENOMEM;
    *_out = p;
    return 0;
  }

  void free(void *_ptr)
  {
    __libc_free(_ptr);
  }
}

int main(int _argc, char **_argv)
{
  int calls = 2000;
  int warmup = 1000;
  int traced = 0;
  for (int i = 1; i + 1 < _argc; i += 2)
  {
    std::string arg = _argv[i];
    if (arg == "--calls")
      calls = std::max(1, std::atoi(_argv[i + 1]));
    else if (arg == "--warmup")
      warmup = std::max(0, std::atoi(_argv[i + 1]));
    else if (arg == "--trace")
      traced = std::max(0, std::atoi(_argv[i + 1]));
  }

  // The first walk loads the unwinder; let it happen outside the count.
  {
    void *frames[4];
    tInHook = true;
    backtrace(frames, 4);
    tInHook = false;
  }

  zv_command_t cmd;
  zv_sensor_t sensor;
  std::memset(&cmd, 0, sizeof(cmd));
  std::memset(&sensor, 0, sizeof(sensor));
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i)
  {
    FillRecord(cmd, i);
    answered = zv_update(kTarget, &cmd, &sensor) == 0;
  }
  if (!answered)
  {
    std::cerr << "bench_zv_alloc: no answer from the device" << std::endl;
    return 1;
  }
  for (int i = 0; i < warmup; ++i)
  {
    FillRecord(cmd, i);
    zv_update(kTarget, &cmd, &sensor);
  }

  int failed = 0;
  gCounting = true;
  for (int i = 0; i < calls; ++i)
  {
    gTrace = i < traced ? 1 : 0;
    if (i < traced)
      std::fprintf(stderr, "--- call %d\n", i);
    FillRecord(cmd, i);
    if (zv_update(kTarget, &cmd, &sensor) != 0)
      ++failed;
  }
  gCounting = false;

  double n = static_cast<double>(calls);
  std::cout << "alloc calls " << calls << " failed " << failed
            << " own " << gOwn.load() / n
            << " libzmq " << gZmq.load() / n
            << " bytes_own " << gOwnBytes.load() / n << std::endl;
  return failed == 0 ? 0 : 1;
}
