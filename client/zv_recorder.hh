// The client's recorder: every zv_update and zv_getdeviceinfo call of the
// process written to an MCAP file (zv_record_start, OST_RECORD), off the
// calling threads. A call hands what it did to a bounded queue and goes
// on; one writer thread turns the queue into zvUpdateCall and
// zvDeviceInfoCall messages, one channel per service. When the queue is
// full the call is not recorded and counted as dropped; a call's result
// never depends on the recorder.
#ifndef ZV_RECORDER_HH_
#define ZV_RECORDER_HH_

#include <cstddef>
#include <cstdint>
#include <string>

#include "zv_client.h"

namespace zarvo
{
  namespace comm
  {
    namespace msgs
    {
      class zvCommand;
      class zvDevice;
      class zvSensor;
    }
  }

  /// \brief What one zv_update call did, as the recorder takes it. The
  /// pointers are read during RecordUpdate only; any may be null (no
  /// command record, nothing sent, no reply).
  struct UpdateFacts
  {
    int target = 0;
    int64_t startNs = 0;
    int64_t endNs = 0;
    const zv_command_t *command = nullptr;
    const comm::msgs::zvCommand *sent = nullptr;
    const comm::msgs::zvSensor *reply = nullptr;
    zv_outcome_t outcome = ZV_OK;
    const char *reason = "";
  };

  /// \brief What one zv_getdeviceinfo call did.
  struct DeviceInfoFacts
  {
    int target = 0;
    int64_t startNs = 0;
    int64_t endNs = 0;
    const comm::msgs::zvDevice *reply = nullptr;
    zv_outcome_t outcome = ZV_OK;
    const char *reason = "";
  };

  /// \brief Slots of the queue between the callers and the writer: four
  /// seconds of a 1 kHz loop.
  const size_t kRecordQueueSlots = 4096;

  /// \brief Whether a recording is running. Never blocks; a call that
  /// sees false records nothing.
  bool RecordingActive();

  /// \brief Start recording into OST_RECORD's file, the first time any
  /// caller asks (later calls return at once). A file that cannot be
  /// written gives one line on stderr.
  void RecordFromEnvironment();

  /// \brief The wall clock in nanoseconds since 1970-01-01 UTC.
  int64_t WallNowNs();

  /// \brief Queue one finished call: copies what it needs, never waits for
  /// the writer. Counted as dropped when the queue is full. Does nothing
  /// when no recording runs.
  void RecordUpdate(const UpdateFacts &_facts);
  void RecordDeviceInfo(const DeviceInfoFacts &_facts);

  /// \brief Start a recording into _path with chunks compressed as
  /// _compression ("", "none", "zstd", "lz4") and a queue of _slots calls.
  /// False with _error set when one runs already or the file cannot be
  /// created.
  bool RecordStart(const std::string &_path, const std::string &_compression,
    size_t _slots, std::string &_error);

  /// \brief Stop the running recording: wait for the writer to empty the
  /// queue, finish the file. False with _error set when none runs or the
  /// file could not be written; _stats (if not null) is filled whenever a
  /// recording was stopped. Blocks while the queue is written out.
  bool RecordStop(zv_recordstats_t *_stats, std::string &_error);

  /// \brief For tests: while held, the writer takes nothing from the queue
  /// (a stalled disk), so that it fills.
  void RecordHoldWriter(bool _hold);
}

#endif
