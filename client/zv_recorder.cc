// The client's recorder (zv_recorder.hh) and the C functions that run it.
#include "zv_recorder.hh"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Mcap.hh"
#include "ProtoSchema.hh"
#include "zv_client_private.hh"
#include "zvCommand.pb.h"
#include "zvDevice.pb.h"
#include "zvRecord.pb.h"
#include "zvSensor.pb.h"

namespace zarvo
{
  namespace
  {
    using comm::msgs::zvDeviceInfoCall;
    using comm::msgs::zvUpdateCall;

    /// \brief How long a written chunk may wait before it goes to the
    /// file: what a crash can lose at most.
    const std::chrono::seconds kFlushEvery(1);

    /// \brief How often the writer looks at the queue when the callers do
    /// not wake it (they wake it only once it is a quarter full, so that a
    /// call costs no system call).
    const std::chrono::milliseconds kWriterPeriod(20);

    /// \brief One queued call: plain copies of what the call had, filled
    /// on the caller's thread in room kept from call to call.
    struct Slot
    {
      // Selects which of the other fields count: true for an update, with its command, stamps and
      // sensor reply, false for a device info call, with its device reply. Slots are reused, so
      // fields of the other kind may still hold data from an earlier call.
      bool update = true;
      int target = 0;
      int64_t startNs = 0;
      int64_t endNs = 0;
      zv_outcome_t outcome = ZV_OK;
      std::string reason;
      // Says whether command holds this call's data. Without it the array contents are stale or
      // were never set, so Write must check the flag before it reads them. The flags stamped and
      // haveReply guard their fields in the same way.
      bool haveCommand = false;
      zv_command_t command;
      bool stamped = false;
      uint64_t sentNs = 0;
      uint32_t timeoutMs = 0;
      uint64_t rttNs = 0;
      std::string client;
      bool haveReply = false;
      comm::msgs::zvSensor sensor;
      comm::msgs::zvDevice device;
    };

    /// \brief One recording: the queue, the writer thread and the file.
    class Recorder
    {
      public: Recorder(size_t _slots) : slots(_slots > 0 ? _slots : 1)
      {
        // The ring has at least one slot even when 0 is asked for, because the indices are taken
        // modulo its size. Reserving the text here lets later assignments of up to 512 characters
        // run without allocating on the caller's thread.
        for (auto &s : this->slots)
          s.reason.reserve(512);
      }

      public: ~Recorder()
      {
        // Needed also when the recorder is dropped without a stop, since destroying a thread that
        // is still joinable ends the process. After an explicit Finish this second call finds
        // nothing left to join.
        this->Finish();
      }

      /// \brief Create the file and start the writer.
      public: bool Open(const std::string &_path, const std::string &_compression,
        std::string &_error)
      {
        // The compression name is checked before the file is opened, so an unknown name does not
        // create or truncate anything at _path.
        record::WriterOptions options;
        if (!record::ParseCompression(_compression, options.compression))
        {
          _error = "unknown or unavailable compression [" + _compression +
            "] (none, zstd, lz4)";
          return false;
        }
        options.library = "zarvo client";
        if (!this->file.Open(_path, options, _error))
          return false;
        this->path = _path;
        // Both schemas are registered up front, on the thread that opens the file, so ChannelOf
        // can later refer to them by id. Each carries the descriptor set of its message type along
        // with the type's full name.
        this->updateSchema = this->file.AddSchema(
          zvUpdateCall::descriptor()->full_name(), record::kProtobuf,
          record::FileDescriptorSetOf(zvUpdateCall::descriptor()));
        this->infoSchema = this->file.AddSchema(
          zvDeviceInfoCall::descriptor()->full_name(), record::kProtobuf,
          record::FileDescriptorSetOf(zvDeviceInfoCall::descriptor()));
        // Started last: from here until Finish has joined it, the writer is the one that uses
        // file, writeError and the channel map, which is why they need no lock. A failure above
        // returns before any thread exists.
        this->writer = std::thread([this] { this->Run(); });
        return true;
      }

      /// \brief Copy _facts into the next free slot, or count a drop.
      public: template<typename Fill> void Push(Fill _fill)
      {
        // _fill runs with this lock held, and with gRecorderMutex held by the callers below. It
        // should therefore only copy, and must not call back into the recorder, as neither mutex
        // is recursive. The lock order is gRecorderMutex first, then queueMutex.
        std::lock_guard<std::mutex> lock(this->queueMutex);
        if (this->stopping)
          return;
        // A full ring loses the new call, not an old one, and the caller never waits for room.
        // With 4 slots all waiting to be written, a fifth call leaves them as they are and raises
        // dropped by one.
        if (this->count == this->slots.size())
        {
          ++this->dropped;
          return;
        }
        _fill(this->slots[this->head]);
        this->head = (this->head + 1) % this->slots.size();
        ++this->count;
        // Wakes the writer just once on the way up, at the first count that satisfies the wait
        // condition in Run. With 8 slots, 8 / 4 + 1 = 3, and Run waits for more than 2. Smaller
        // counts are picked up when its timed wait ends. The two expressions must be changed
        // together.
        if (this->count == this->slots.size() / 4 + 1)
          this->wake.notify_one();
      }

      public: void Hold(bool _hold)
      {
        // While held, the writer leaves the queue alone, so calls pile up and then count as
        // dropped once the ring is full. A drain already under way still runs to its end, and a
        // stop overrides the hold.
        std::lock_guard<std::mutex> lock(this->queueMutex);
        this->hold = _hold;
        this->wake.notify_one();
      }

      /// \brief Empty the queue, close the file, join the writer. Returns
      /// whether every write succeeded.
      public: bool Finish()
      {
        {
          // The lock is released before the join below, because the writer needs it to empty the
          // queue and to see the flag. Clearing hold keeps a held writer from leaving queued calls
          // behind.
          std::lock_guard<std::mutex> lock(this->queueMutex);
          this->stopping = true;
          this->hold = false;
          this->wake.notify_one();
        }
        if (this->writer.joinable())
          this->writer.join();
        // Close is tried even after an earlier write error, but its own error is kept only if
        // there was none before, so the first cause is the one reported.
        if (this->file.IsOpen() && !this->file.Close() && this->writeError.empty())
          this->writeError = this->file.Error();
        return this->writeError.empty();
      }

      public: zv_recordstats_t Stats()
      {
        // Meant to be read after Finish: only then has the writer stopped using the file, so that
        // its size and the written count are final. The lock covers the counters, not the file.
        std::lock_guard<std::mutex> lock(this->queueMutex);
        zv_recordstats_t s;
        s.calls = this->written;
        s.dropped = this->dropped;
        s.bytes = this->file.FileBytes();
        return s;
      }

      public: const std::string &Path() const { return this->path; }
      public: const std::string &WriteError() const { return this->writeError; }

      /// \brief The writer thread: take slots in order, write each outside
      /// the lock, flush the file now and then.
      private: void Run()
      {
        auto lastFlush = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(this->queueMutex);
        while (true)
        {
          // Returns on a stop, on a queue more than a quarter full, or after kWriterPeriod
          // whatever the count. The time-out result is ignored on purpose: a few queued calls are
          // then written without anyone having woken the thread.
          this->wake.wait_for(lock, kWriterPeriod, [this]
            {
              return this->stopping ||
                (!this->hold && this->count > this->slots.size() / 4);
            });
          if (this->hold && !this->stopping)
            continue;
          while (this->count > 0)
          {
            // The reference stays good while the lock is released because the vector is never
            // resized after construction. The slot is handed back by moving tail and lowering
            // count only after Write is done with it.
            Slot &slot = this->slots[this->tail];
            lock.unlock();
            // Only this thread reads the slot at the tail, and callers
            // write only at the head, which cannot reach it while it is
            // counted.
            const bool ok = this->Write(slot);
            lock.lock();
            this->tail = (this->tail + 1) % this->slots.size();
            --this->count;
            if (ok)
              ++this->written;
          }
          // Checked after the drain, so calls queued before the stop are still written. Push
          // refuses new ones once stopping is set, so the loop above comes to an end.
          if (this->stopping)
            return;
          const auto now = std::chrono::steady_clock::now();
          if (now - lastFlush >= kFlushEvery)
          {
            // The lock is given up for the flush, so that callers can go on queueing while the
            // file is being written to. This point is reached only with the queue drained and no
            // hold in force.
            lastFlush = now;
            lock.unlock();
            if (!this->file.Flush() && this->writeError.empty())
              this->writeError = this->file.Error();
            lock.lock();
          }
        }
      }

      /// \brief The channel of a service of a target, made on first use.
      private: uint16_t ChannelOf(bool _update, int _target)
      {
        // Keyed by service and target, so a target's two services get separate channels, each with
        // its own schema. Only the writer thread comes here, hence no lock.
        const auto key = std::make_pair(_update, _target);
        const auto found = this->channelOf.find(key);
        if (found != this->channelOf.end())
          return found->second;
        const char *suffix = _update ? "/Update" : "/GetDeviceInfo";
        // zv_servicename needs a valid target, but a call refused for its target can be recorded
        // too. Such a call gets a made-up topic: target 7 with an update gives
        // "/zarvo/target7/Update".
        const std::string topic = (_target >= 0 && _target < ZV_NTARGETS) ?
          zv_servicename(_target, suffix) :
          "/zarvo/target" + std::to_string(_target) + suffix;
        const uint16_t id = this->file.AddChannel(
          _update ? this->updateSchema : this->infoSchema, topic,
          record::kProtobuf, {{"recorded_by", "zarvo client"}});
        this->channelOf[key] = id;
        return id;
      }

      private: bool Write(const Slot &_s)
      {
        // After the first failure nothing more is written. Run still takes the remaining slots off
        // the queue, so a stop does not hang; they are not added to the written count.
        if (!this->writeError.empty())
          return false;
        const uint16_t channel = this->ChannelOf(_s.update, _s.target);
        if (_s.update)
        {
          // The message and the bytes buffer are members so that their memory is reused from call
          // to call. Clear must come first, because the Add calls below append: without it the
          // arrays would grow by ZV_CAPACITY entries with every call.
          zvUpdateCall &m = this->updateMessage;
          m.Clear();
          m.set_target(_s.target);
          m.set_start_ns(_s.startNs);
          m.set_end_ns(_s.endNs);
          // The cast carries the number over unchanged, so zvOutcome must keep the same values as
          // zv_outcome_t, such as 3 for ZV_REFUSED.
          m.set_outcome(static_cast<comm::msgs::zvOutcome>(_s.outcome));
          m.set_reason(_s.reason);
          if (_s.haveCommand)
          {
            auto *c = m.mutable_command();
            c->mutable_ref_pos()->Add(_s.command.ref_pos, _s.command.ref_pos + ZV_CAPACITY);
            c->mutable_ref_vel()->Add(_s.command.ref_vel, _s.command.ref_vel + ZV_CAPACITY);
            c->mutable_gain_pos()->Add(_s.command.gain_pos, _s.command.gain_pos + ZV_CAPACITY);
            c->mutable_gain_vel()->Add(_s.command.gain_vel, _s.command.gain_vel + ZV_CAPACITY);
            if (_s.stamped)
            {
              c->set_sent_ns(_s.sentNs);
              c->set_timeout_ms(_s.timeoutMs);
              c->set_client(_s.client);
              c->set_rtt_ns(_s.rttNs);
            }
          }
          if (_s.haveReply)
            *m.mutable_reply() = _s.sensor;
          m.SerializeToString(&this->bytes);
        }
        else
        {
          zvDeviceInfoCall &m = this->infoMessage;
          m.Clear();
          m.set_target(_s.target);
          m.set_start_ns(_s.startNs);
          m.set_end_ns(_s.endNs);
          m.set_outcome(static_cast<comm::msgs::zvOutcome>(_s.outcome));
          m.set_reason(_s.reason);
          if (_s.haveReply)
            *m.mutable_reply() = _s.device;
          m.SerializeToString(&this->bytes);
        }
        // The start time serves as both times of the message. Messages follow queue order, so when
        // calls overlap, a later message may carry an earlier time.
        const uint64_t t = static_cast<uint64_t>(_s.startNs);
        if (!this->file.Write(channel, this->sequence++, t, t, this->bytes.data(),
              this->bytes.size()))
        {
          this->writeError = this->file.Error();
          return false;
        }
        return true;
      }

      /// \brief The queue: a ring of slots, guarded by queueMutex with the
      /// counters and flags below it.
      private: std::vector<Slot> slots;
      private: std::mutex queueMutex;
      private: std::condition_variable wake;
      private: size_t head = 0;
      private: size_t tail = 0;
      private: size_t count = 0;
      private: bool stopping = false;
      private: bool hold = false;
      private: uint64_t dropped = 0;
      private: uint64_t written = 0;

      /// \brief The writer thread's own (and, once it is joined, Finish's).
      private: std::thread writer;
      private: record::McapWriter file;
      private: std::string path;
      private: std::string writeError;
      private: uint16_t updateSchema = 0;
      private: uint16_t infoSchema = 0;
      private: std::map<std::pair<bool, int>, uint16_t> channelOf;
      private: uint32_t sequence = 0;
      private: zvUpdateCall updateMessage;
      private: zvDeviceInfoCall infoMessage;
      private: std::string bytes;
    };

    /// \brief The running recording, guarded by gRecorderMutex; callers
    /// queue with it held, so that none is inside Push once a stop has
    /// taken the recorder away.
    std::mutex gRecorderMutex;
    std::unique_ptr<Recorder> gRecorder;
    /// \brief Whether gRecorder is set, for the callers' first look.
    std::atomic<bool> gRecording{false};

    std::once_flag gEnvironmentOnce;
    std::once_flag gAtExitOnce;

    /// \brief A recording still running when the process ends is finished
    /// then, so that its file is whole.
    void StopAtExit()
    {
      // A cheap way out when the recording was already stopped, since the exit handler stays
      // registered once it has been set.
      if (!gRecording.load())
        return;
      zv_recordstats_t stats;
      std::string error;
      std::string path;
      {
        // The path is copied now because RecordStop takes the recorder away and destroys it before
        // the line below is printed.
        std::lock_guard<std::mutex> lock(gRecorderMutex);
        if (gRecorder)
          path = gRecorder->Path();
      }
      const bool ok = RecordStop(&stats, error);
      std::cerr << "zv_record: recording to " << path << " stopped at exit: "
                << stats.calls << " calls written, " << stats.dropped
                << " dropped" << (ok ? "" : "; " + error) << std::endl;
    }

    // A fixed buffer for each thread, so zv_record_lasterror can return a plain pointer that
    // another thread's start or stop cannot change. The text is overwritten by this thread's own
    // next start or stop.
    thread_local char tRecordError[512] = {0};

    void SetRecordError(const std::string &_text)
    {
      // Longer texts are cut to 511 characters plus the terminator. The text goes in as an
      // argument, not as the format, so a percent sign in a file name does no harm.
      std::snprintf(tRecordError, sizeof(tRecordError), "%s", _text.c_str());
    }
  }

  //////////////////////////////////////////////////
  bool RecordingActive()
  {
    // Relaxed is enough because this is only a hint: whoever acts on it looks at gRecorder again
    // under the mutex. A call that overlaps a start or stop may be recorded or not.
    return gRecording.load(std::memory_order_relaxed);
  }

  //////////////////////////////////////////////////
  int64_t WallNowNs()
  {
    // Wall clock time, which can be matched with other logs but may jump when the system clock is
    // set. It cannot be compared with a command's sent_ns, which comes from a steady clock.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  }

  //////////////////////////////////////////////////
  void RecordFromEnvironment()
  {
    // Threads arriving during the first call wait here until the start has been tried. A failed
    // start is reported once on stderr and not tried again; the client call itself goes on.
    std::call_once(gEnvironmentOnce, []
      {
        const char *file = std::getenv("OST_RECORD");
        if (!file || file[0] == '\0')
          return;
        std::string error;
        if (!RecordStart(file, "", kRecordQueueSlots, error))
          std::cerr << "OST_RECORD: not recording: " << error << std::endl;
      });
  }

  //////////////////////////////////////////////////
  void RecordUpdate(const UpdateFacts &_f)
  {
    if (!RecordingActive())
      return;
    // Held across Push, so the recorder cannot be taken away halfway through the copy. The null
    // check covers a stop that came between the look at the flag and this lock.
    std::lock_guard<std::mutex> lock(gRecorderMutex);
    if (!gRecorder)
      return;
    gRecorder->Push([&_f](Slot &_s)
      {
        _s.update = true;
        _s.target = _f.target;
        _s.startNs = _f.startNs;
        _s.endNs = _f.endNs;
        _s.outcome = _f.outcome;
        _s.reason.assign(_f.reason);
        _s.haveCommand = _f.command != nullptr;
        // The facts hold pointers to the caller's data, while the slot is written later on another
        // thread, so the contents are copied here.
        if (_f.command)
          std::memcpy(&_s.command, _f.command, sizeof(_s.command));
        _s.stamped = _f.sent != nullptr;
        if (_f.sent)
        {
          _s.sentNs = _f.sent->sent_ns();
          _s.timeoutMs = _f.sent->timeout_ms();
          _s.rttNs = _f.sent->rtt_ns();
          _s.client.assign(_f.sent->client());
        }
        _s.haveReply = _f.reply != nullptr;
        if (_f.reply)
          _s.sensor.CopyFrom(*_f.reply);
      });
  }

  //////////////////////////////////////////////////
  void RecordDeviceInfo(const DeviceInfoFacts &_f)
  {
    if (!RecordingActive())
      return;
    std::lock_guard<std::mutex> lock(gRecorderMutex);
    if (!gRecorder)
      return;
    gRecorder->Push([&_f](Slot &_s)
      {
        _s.update = false;
        _s.target = _f.target;
        _s.startNs = _f.startNs;
        _s.endNs = _f.endNs;
        _s.outcome = _f.outcome;
        _s.reason.assign(_f.reason);
        _s.haveCommand = false;
        _s.stamped = false;
        _s.haveReply = _f.reply != nullptr;
        if (_f.reply)
          _s.device.CopyFrom(*_f.reply);
      });
  }

  //////////////////////////////////////////////////
  bool RecordStart(const std::string &_path, const std::string &_compression,
    size_t _slots, std::string &_error)
  {
    std::lock_guard<std::mutex> lock(gRecorderMutex);
    if (gRecorder)
    {
      _error = "already recording to " + gRecorder->Path();
      return false;
    }
    if (_path.empty())
    {
      _error = "no file name given";
      return false;
    }
    // Built in a local first: if Open fails, the recorder is destroyed here, gRecorder stays empty
    // and a later start can succeed.
    std::unique_ptr<Recorder> recorder(new Recorder(_slots));
    if (!recorder->Open(_path, _compression, _error))
      return false;
    gRecorder = std::move(recorder);
    gRecording.store(true);
    // Registered once per process, however many recordings follow. Exit handlers and static
    // destructors run in reverse order, so with gRecorder set up earlier, StopAtExit still finds
    // it alive.
    std::call_once(gAtExitOnce, [] { std::atexit(StopAtExit); });
    return true;
  }

  //////////////////////////////////////////////////
  bool RecordStop(zv_recordstats_t *_stats, std::string &_error)
  {
    std::unique_ptr<Recorder> recorder;
    {
      // Only the hand-over happens under the lock. Finish may take long, and calls made meanwhile
      // find no recorder and pass without waiting. A second stop at the same time gets "not
      // recording".
      std::lock_guard<std::mutex> lock(gRecorderMutex);
      recorder = std::move(gRecorder);
      gRecording.store(false);
    }
    if (!recorder)
    {
      _error = "not recording";
      return false;
    }
    const bool ok = recorder->Finish();
    // Filled in even when writing failed, so the caller learns how many calls reached the file.
    // When nothing was running, _stats is left untouched.
    if (_stats)
      *_stats = recorder->Stats();
    if (!ok)
      _error = "writing " + recorder->Path() + " failed: " + recorder->WriteError();
    return ok;
  }

  //////////////////////////////////////////////////
  void RecordHoldWriter(bool _hold)
  {
    std::lock_guard<std::mutex> lock(gRecorderMutex);
    if (gRecorder)
      gRecorder->Hold(_hold);
  }
}

//////////////////////////////////////////////////
int zv_record_start(const char *_path, const char *_compression)
{
  std::string error;
  if (!_path)
  {
    zarvo::SetRecordError("no file name given");
    return 1;
  }
  if (!zarvo::RecordStart(_path, _compression ? _compression : "",
        zarvo::kRecordQueueSlots, error))
  {
    zarvo::SetRecordError(error);
    return 1;
  }
  zarvo::tRecordError[0] = '\0';
  return 0;
}

//////////////////////////////////////////////////
int zv_record_stop(zv_recordstats_t *_stats)
{
  std::string error;
  zv_recordstats_t stats;
  // RecordStop does not fill the counts when no recording runs, so they are zeroed first and the
  // caller then receives zeros along with the result 1.
  std::memset(&stats, 0, sizeof(stats));
  const bool ok = zarvo::RecordStop(&stats, error);
  if (_stats)
    *_stats = stats;
  if (!ok)
  {
    zarvo::SetRecordError(error);
    return 1;
  }
  zarvo::tRecordError[0] = '\0';
  return 0;
}

//////////////////////////////////////////////////
const char *zv_record_lasterror(void)
{
  return zarvo::tRecordError;
}

//////////////////////////////////////////////////
int zv_record_active(void)
{
  return zarvo::RecordingActive() ? 1 : 0;
}
