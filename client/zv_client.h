/* The device client: plain records and four free functions that drive a
 * robotic device (or its simulator) through synchronous service calls.
 * Usable from C and C++. Every operation blocks the caller for at most one
 * second. Threads: every function may be called from several threads at
 * once (the process's one transport node is made once, under a lock, by the
 * first call; each call then waits for its own reply). What is not safe is
 * sharing a record between calls that run at the same time: two concurrent
 * calls must not write the same output record, nor may a record be changed
 * while a call reads it. */
#ifndef ZV_CLIENT_H_
#define ZV_CLIENT_H_

#include <stdint.h>

/* ZV_API marks the functions the runtime library exports. On Windows they
 * are exported from zarvo.dll while it is built (ZV_BUILDING_LIBRARY) and
 * imported by everything that uses it, except code that links the client's
 * static build (ZV_STATIC); elsewhere the mark only gives them default
 * visibility, and the library's export list still decides on them. */
#if defined(_WIN32) && !defined(ZV_STATIC)
#  if defined(ZV_BUILDING_LIBRARY)
#    define ZV_API __declspec(dllexport)
#  else
#    define ZV_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define ZV_API __attribute__((visibility("default")))
#else
#  define ZV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Entries per array in every record. */
#define ZV_CAPACITY 32

/* Service call time-out of both operations, in milliseconds. */
#define ZV_TIMEOUT_MS 1000

/* Number of targets in the target table (indices 0 to ZV_NTARGETS - 1). */
#define ZV_NTARGETS 4

/* One three-component reading of an inertial unit. */
typedef struct zv_vec3_t
{
  float x;
  float y;
  float z;
} zv_vec3_t;

/* The angle range of one joint. */
typedef struct zv_jointangle_t
{
  float minimum;
  float maximum;
} zv_jointangle_t;

/* A command, read by zv_update. The leading block is kept in front of the
 * arrays for callers that need it; the client never reads or writes it. */
typedef struct zv_command_t
{
  unsigned char reserved[8];
  float ref_pos[ZV_CAPACITY];
  float ref_vel[ZV_CAPACITY];
  float gain_pos[ZV_CAPACITY];
  float gain_vel[ZV_CAPACITY];
} zv_command_t;

/* Sensor readings, written by zv_update. */
typedef struct zv_sensor_t
{
  float motor_pos[ZV_CAPACITY];
  float motor_vel[ZV_CAPACITY];
  float motor_torque[ZV_CAPACITY];
  float joint_pos[ZV_CAPACITY];
  float joint_vel[ZV_CAPACITY];
  float contact[ZV_CAPACITY];
  zv_vec3_t IMU_linacc[ZV_CAPACITY];
  zv_vec3_t IMU_angvel[ZV_CAPACITY];
} zv_sensor_t;

/* The device description, written by zv_getdeviceinfo. */
typedef struct zv_deviceinfo_t
{
  int32_t nmotor;
  int32_t njoint;
  int32_t ncontactsensor;
  int32_t nIMU;
  zv_jointangle_t limit[ZV_CAPACITY];
} zv_deviceinfo_t;

/* How the calling thread's last zv_update or zv_getdeviceinfo ended. */
typedef enum zv_outcome_t
{
  ZV_OK = 0,             /* the device answered with success */
  ZV_NO_DEVICE = 1,      /* no device offering the service was found within
                            the time-out */
  ZV_DEVICE_SILENT = 2,  /* the device is known but did not answer in time */
  ZV_REFUSED = 3,        /* the device answered with result false */
  ZV_BAD_REPLY = 4,      /* the reply could not be read */
  ZV_NO_TRANSPORT = 5,   /* the transport did not start */
  ZV_INVALID_INPUT = 6   /* refused before sending: unsupported target, NULL
                            record, a command value that is not a finite
                            float */
} zv_outcome_t;

/* Send _cmd to target _target ("/zarvo/<target>/Update") and wait for the
 * readings. On success, each array of _sensor receives the entries the
 * reply holds (at most ZV_CAPACITY); entries the reply lacks keep their
 * previous values. Blocks for at most ZV_TIMEOUT_MS.
 * Each command carries when it was sent, the time-out and this process's
 * client UUID, so that a device can refuse one its caller gave up on.
 * A command holding a NaN or an infinity is refused before anything is
 * sent. Returns 0 on success, 1 on an unsupported target, invalid input, a
 * time-out or a device that reports failure (one line on stderr, then one
 * reason line; _sensor untouched). zv_lastoutcome() tells which. */
ZV_API int zv_update(int _target, const zv_command_t *_cmd, zv_sensor_t *_sensor);

/* Ask target _target for its description ("/zarvo/<target>/GetDeviceInfo").
 * On success the four counts are copied and limit[i] is written for each
 * limit pair of the reply (at most ZV_CAPACITY); the others keep their
 * previous values. Blocks for at most ZV_TIMEOUT_MS.
 * Returns 0 on success, 1 on failure (one line on stderr, then one reason
 * line; _info untouched). zv_lastoutcome() tells which. */
ZV_API int zv_getdeviceinfo(int _target, zv_deviceinfo_t *_info);

/* The outcome of the calling thread's last zv_update or zv_getdeviceinfo
 * (ZV_OK before any), and its text: empty on success, else one line
 * without a newline, such as "no device offering /zarvo/corvel/Update was
 * found within 1000 ms". The text lives in storage of the calling thread,
 * valid until its next call; neither function blocks or allocates. */
ZV_API zv_outcome_t zv_lastoutcome(void);
ZV_API const char *zv_lastoutcometext(void);

/* Whether _target is in the target table: 0 if it is, 1 (with the
 * "Unsupported target [n]." line on stderr) if not. The two functions are
 * the same check under two names. Neither starts the transport. */
ZV_API int zv_checktarget(int _target);
ZV_API int zv_verifytarget(int _target);

/* Recording: every zv_update and zv_getdeviceinfo call of this process,
 * from any thread, written to an MCAP file (one zarvo.comm.msgs.zvUpdateCall
 * or zvDeviceInfoCall message per call: the command, the reply when there
 * is one, start and end times, the outcome and its text). The writing runs
 * on a thread of its own behind a bounded queue: a call only copies what it
 * did into the queue, and when the queue is full the call is not recorded
 * and is counted as dropped. Recording never changes a call's result.
 * Setting OST_RECORD=FILE starts a recording into FILE at the first call.
 * A recording still running when the process exits is finished then. */

/* What a stopped recording wrote. */
typedef struct zv_recordstats_t
{
  uint64_t calls;    /* calls written to the file */
  uint64_t dropped;  /* calls not recorded because the queue was full */
  uint64_t bytes;    /* size of the finished file */
} zv_recordstats_t;

/* Start recording into _path (created or truncated), with chunks
 * compressed as _compression: NULL, "" or "none", "zstd", "lz4". Returns 0,
 * or 1 when a recording runs already, the file cannot be created or the
 * compression is not available (zv_record_lasterror() says which). */
ZV_API int zv_record_start(const char *_path, const char *_compression);

/* Stop the running recording: blocks while the queue is written out, then
 * finishes the file. _stats (may be NULL) receives what was written.
 * Returns 0, or 1 when none runs or writing failed (zv_record_lasterror()). */
ZV_API int zv_record_stop(zv_recordstats_t *_stats);

/* 1 while a recording runs, else 0. */
ZV_API int zv_record_active(void);

/* Why the calling thread's last zv_record_start or zv_record_stop failed
 * ("" after a success); storage of the calling thread. */
ZV_API const char *zv_record_lasterror(void);

#ifdef __cplusplus
}
#endif

#endif
