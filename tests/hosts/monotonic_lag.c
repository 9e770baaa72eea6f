/* A stand-in for a suspended laptop, preloaded (LD_PRELOAD) into a client:
 * CLOCK_MONOTONIC, the clock that stops during a suspend, runs behind the
 * real one by the nanoseconds written in the file $OST_MONOTONIC_LAG_FILE
 * (a decimal, re-read at most every 10 ms; none or empty: no lag), while
 * CLOCK_BOOTTIME, which counts a suspend, is left alone. A test stops the
 * process (SIGSTOP), waits, writes at most the time it was stopped, and
 * lets it go on (SIGCONT): the process's monotonic clock then reads as if
 * it had stood still, and never goes back. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef int (*clock_fn)(clockid_t, struct timespec *);

static long long lag_ns;
static long long next_read_ns;

static long long to_ns(const struct timespec *_ts)
{
  return (long long)_ts->tv_sec * 1000000000LL + _ts->tv_nsec;
}

static void read_lag(long long _now)
{
  /* Benign race between threads: each word is read and written whole, and
   * the worst case is one more read of the file. */
  if (_now < __atomic_load_n(&next_read_ns, __ATOMIC_RELAXED))
    return;
  __atomic_store_n(&next_read_ns, _now + 10000000LL, __ATOMIC_RELAXED);
  const char *path = getenv("OST_MONOTONIC_LAG_FILE");
  if (!path)
    return;
  FILE *f = fopen(path, "r");
  if (!f)
    return;
  long long v = 0;
  if (fscanf(f, "%lld", &v) == 1 && v >= 0)
    __atomic_store_n(&lag_ns, v, __ATOMIC_RELAXED);
  fclose(f);
}

int clock_gettime(clockid_t _id, struct timespec *_ts)
{
  static clock_fn real;
  if (!real)
    real = (clock_fn)dlsym(RTLD_NEXT, "clock_gettime");
  const int r = real(_id, _ts);
  if (r != 0 || (_id != CLOCK_MONOTONIC && _id != CLOCK_MONOTONIC_RAW))
    return r;
  const long long now = to_ns(_ts);
  read_lag(now);
  const long long shifted = now - __atomic_load_n(&lag_ns, __ATOMIC_RELAXED);
  _ts->tv_sec = (time_t)(shifted / 1000000000LL);
  _ts->tv_nsec = (long)(shifted % 1000000000LL);
  return r;
}
