// The device client: target table, service names and the two synchronous
// service calls, over the one process-wide transport node.
#include "zv_client.h"
#include "zv_client_private.hh"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "ostrand/transport/NetUtils.hh"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"
#include "ostrand/transport/SecureMode.hh"
#include "ostrand/transport/Uuid.hh"
#include "zv_freshness.hh"
#include "zv_recorder.hh"
#include "zvCommand.pb.h"
#include "zvDevice.pb.h"
#include "zvSensor.pb.h"

// The records are shared with C callers and MATLAB plug-ins: their layout
// is part of the interface.
static_assert(sizeof(float) == 4, "records hold 32-bit floats");
static_assert(sizeof(zv_vec3_t) == 12, "zv_vec3_t is three floats");
static_assert(sizeof(zv_jointangle_t) == 8, "zv_jointangle_t is two floats");
static_assert(offsetof(zv_command_t, ref_pos) == 8, "8-byte leading block");
static_assert(offsetof(zv_command_t, ref_vel) == 8 + 128, "ref_vel");
static_assert(offsetof(zv_command_t, gain_pos) == 8 + 256, "gain_pos");
static_assert(offsetof(zv_command_t, gain_vel) == 8 + 384, "gain_vel");
static_assert(sizeof(zv_command_t) == 8 + 512, "zv_command_t size");
static_assert(offsetof(zv_sensor_t, motor_vel) == 128, "motor_vel");
static_assert(offsetof(zv_sensor_t, motor_torque) == 256, "motor_torque");
static_assert(offsetof(zv_sensor_t, joint_pos) == 384, "joint_pos");
static_assert(offsetof(zv_sensor_t, joint_vel) == 512, "joint_vel");
static_assert(offsetof(zv_sensor_t, contact) == 640, "contact");
static_assert(offsetof(zv_sensor_t, IMU_linacc) == 768, "IMU_linacc");
static_assert(offsetof(zv_sensor_t, IMU_angvel) == 768 + 384, "IMU_angvel");
static_assert(sizeof(zv_sensor_t) == 768 + 768, "zv_sensor_t size");
static_assert(offsetof(zv_deviceinfo_t, njoint) == 4, "njoint");
static_assert(offsetof(zv_deviceinfo_t, ncontactsensor) == 8, "ncontactsensor");
static_assert(offsetof(zv_deviceinfo_t, nIMU) == 12, "nIMU");
static_assert(offsetof(zv_deviceinfo_t, limit) == 16, "limit");
static_assert(sizeof(zv_deviceinfo_t) == 16 + 256, "zv_deviceinfo_t size");

namespace
{
  using zarvo::comm::msgs::imu;
  using zarvo::comm::msgs::zvCommand;
  using zarvo::comm::msgs::zvDevice;
  using zarvo::comm::msgs::zvJointAngle;
  using zarvo::comm::msgs::zvSensor;

  /// \brief The target table, indexed by target number.
  const std::vector<std::string> kTargets =
    {"kestal", "brune", "corvel", "pendra"};

  /// \brief First component of every service name.
  const std::string kProduct = "zarvo";

  /// \brief The process-wide node; null until zv_getnode first runs.
  std::atomic<ostrand::transport::Node *> gNode{nullptr};

  /// \brief Guards the creation of gNode.
  std::mutex gNodeCreationMutex;

  /// \brief Number of entries to copy from a reply field of _size entries.
  int Entries(int _size)
  {
    return std::clamp(_size, 0, ZV_CAPACITY);
  }

  /// \brief This thread's request and reply of zv_update, reused from call
  /// to call: their arrays keep their room, so that a call allocates
  /// nothing once warm. Per thread, because threads may call at once.
  struct UpdateMessages
  {
    zvCommand req;
    zvSensor rep;
  };

  UpdateMessages &ThreadUpdateMessages()
  {
    thread_local UpdateMessages messages;
    return messages;
  }

  /// \brief The round trips of a target's last kRoundTrips successful or
  /// refused update calls, so that its device can count the delay that
  /// is there from the first command (zvCommand's rtt_ns).
  class RoundTrips
  {
    public: static constexpr std::size_t kRoundTrips = 32;

    /// \brief The shortest of the recent round trips in ns; 0 when none
    /// was measured yet.
    public: uint64_t Shortest()
    {
      std::lock_guard<std::mutex> lock(this->mutex);
      uint64_t best = 0;
      for (std::size_t i = 0; i < this->count; ++i)
      {
        if (best == 0 || this->ring[i] < best)
          best = this->ring[i];
      }
      return best;
    }

    /// \brief Add a round trip of _ns (at least 1).
    public: void Add(uint64_t _ns)
    {
      std::lock_guard<std::mutex> lock(this->mutex);
      this->ring[this->next] = std::max<uint64_t>(_ns, 1);
      this->next = (this->next + 1) % kRoundTrips;
      this->count = std::min(this->count + 1, kRoundTrips);
    }

    /// \brief Whether the last call to the target had a reply: its
    /// connections are up, so the next exchange measures the link alone.
    public: std::atomic<bool> replied{false};

    private: std::mutex mutex;
    private: uint64_t ring[kRoundTrips] = {};
    private: std::size_t count = 0;
    private: std::size_t next = 0;
  };

  RoundTrips &TargetRoundTrips(int _target)
  {
    static std::vector<RoundTrips> all(kTargets.size());
    return all[static_cast<std::size_t>(_target)];
  }

  /// \brief The update service's name of every target, made once.
  const std::string &UpdateService(int _target)
  {
    static const std::vector<std::string> names = []
      {
        std::vector<std::string> all;
        for (size_t t = 0; t < kTargets.size(); ++t)
          all.push_back(zv_servicename(static_cast<int>(t), "/Update"));
        return all;
      }();
    return names.at(_target);
  }

  /// \brief Replace the entries of _to with the ZV_CAPACITY at _from, in
  /// the room _to already has.
  void Fill(google::protobuf::RepeatedField<float> *_to, const float *_from)
  {
    _to->Clear();
    _to->Add(_from, _from + ZV_CAPACITY);
  }

  void CopyImu(const imu &_from, zv_vec3_t &_to)
  {
    _to.x = _from.x();
    _to.y = _from.y();
    _to.z = _from.z();
  }

  /// \brief The calling thread's last outcome. Fixed storage, so that
  /// keeping it costs no allocation per call.
  struct Outcome
  {
    zv_outcome_t code = ZV_OK;
    char text[512] = {0};
  };
  thread_local Outcome tOutcome;

  void SetOutcome(zv_outcome_t _code, const char *_format, ...)
    __attribute__((format(printf, 2, 3)));

  /// \brief Record the outcome of this thread's call; _format as printf.
  void SetOutcome(zv_outcome_t _code, const char *_format, ...)
  {
    tOutcome.code = _code;
    va_list args;
    va_start(args, _format);
    std::vsnprintf(tOutcome.text, sizeof(tOutcome.text), _format, args);
    va_end(args);
  }

  void SetOk()
  {
    tOutcome.code = ZV_OK;
    tOutcome.text[0] = '\0';
  }

  /// \brief The client stamp: one UUID for the life of the process.
  const std::string &ClientId()
  {
    static const std::string id = ostrand::transport::Uuid().Text();
    return id;
  }

  /// \brief Why the transport did not start, in terms a user can act on:
  /// the address it was told to use and the ones this host has.
  /// \brief What this process's discovery heard and could not read.
  ostrand::transport::DiscoveryRefusals_t Refusals()
  {
    ostrand::transport::NodeShared *shared =
      ostrand::transport::NodeShared::Instance();
    if (!shared)
      return {};
    std::lock_guard<std::recursive_mutex> lock(shared->mutex);
    if (!shared->discovery)
      return {};
    return shared->discovery->Refusals();
  }

  void SetNoTransport(const char *_op)
  {
    // A key file refused says so: nothing about addresses would help.
    const std::string keyError = ostrand::transport::ProcessSecureMode().error;
    if (!keyError.empty())
    {
      SetOutcome(ZV_NO_TRANSPORT, "the transport did not start: %s",
        keyError.c_str());
      return;
    }
    std::string have;
    for (const auto &address : ostrand::transport::HostIPv4Addresses())
      have += (have.empty() ? "" : ", ") + address;
    if (have.empty())
      have = "none found";
    const char *env = std::getenv("OST_IP");
    if (env && env[0] != '\0')
    {
      SetOutcome(ZV_NO_TRANSPORT, "the transport did not start: OST_IP is "
        "set to %s, which it cannot use (is it an address of this host? "
        "this host has %s)", env, have.c_str());
    }
    else
    {
      SetOutcome(ZV_NO_TRANSPORT, "the transport did not start on %s, the "
        "address looked up for this host (OST_IP is not set; this host has "
        "%s)", ostrand::transport::determineIP().c_str(), have.c_str());
    }
    (void)_op;
  }

  /// \brief Turn the node's view of a failed call into this thread's
  /// outcome. _executed and _result as Node::Request returned them.
  /// _changesDevice: the call carries a command, which the device may
  /// have applied though no reply came.
  void SetCallOutcome(bool _executed, bool _result,
    const std::string &_service, const char *_replyType,
    bool _changesDevice = false)
  {
    // Silence does not say the request was lost: it may have arrived and
    // been applied, its reply lost or late.
    const char *mayHave = _changesDevice ?
      "; it may have applied the command" : "";
    using ostrand::transport::Node;
    using ostrand::transport::RequestStatus;
    if (_executed && _result)
    {
      SetOk();
      return;
    }
    switch (Node::LastRequestStatus())
    {
      case RequestStatus::NoTransport:
        SetNoTransport(_service.c_str());
        return;
      case RequestStatus::InvalidName:
        SetOutcome(ZV_INVALID_INPUT, "the service name %s is not valid",
          _service.c_str());
        return;
      case RequestStatus::NoResponder:
      {
        // Datagrams this process cannot read are the likely reason.
        const ostrand::transport::DiscoveryRefusals_t heard = Refusals();
        if (heard.sealedUnread > 0)
        {
          SetOutcome(ZV_NO_DEVICE, "a process in secure mode was heard; set "
            "OST_KEY to its key file to reach %s", _service.c_str());
        }
        else if (heard.plain > 0)
        {
          SetOutcome(ZV_NO_DEVICE, "no device offering %s was found within "
            "%d ms; processes without the key (not in secure mode) were "
            "heard and are not reached in secure mode", _service.c_str(),
            ZV_TIMEOUT_MS);
        }
        else if (heard.unopened > 0)
        {
          SetOutcome(ZV_NO_DEVICE, "no device offering %s was found within "
            "%d ms; processes in secure mode with another key were heard",
            _service.c_str(), ZV_TIMEOUT_MS);
        }
        else
        {
          SetOutcome(ZV_NO_DEVICE, "no device offering %s was found within "
            "%d ms", _service.c_str(), ZV_TIMEOUT_MS);
        }
        return;
      }
      case RequestStatus::NoReply:
        SetOutcome(ZV_DEVICE_SILENT, "the device offering %s is known but "
          "did not answer within %d ms%s", _service.c_str(), ZV_TIMEOUT_MS,
          mayHave);
        return;
      case RequestStatus::UnreadableReply:
        SetOutcome(ZV_BAD_REPLY, "the reply of %s could not be read as %s",
          _service.c_str(), _replyType);
        return;
      case RequestStatus::NotSent:
        SetOutcome(ZV_INVALID_INPUT, "%s was called where its reply cannot "
          "be received (in a callback of the transport); nothing was sent",
          _service.c_str());
        return;
      case RequestStatus::Replied:
        break;
    }
    if (!_executed)
    {
      // Not reported otherwise by the node: count it as silence.
      SetOutcome(ZV_DEVICE_SILENT, "no reply from %s within %d ms%s",
        _service.c_str(), ZV_TIMEOUT_MS, mayHave);
      return;
    }
    SetOutcome(ZV_REFUSED, "the device refused the call (result false)");
  }

  /// \brief One line on stderr after the messages of a failed call.
  void PrintReason(const char *_op)
  {
    std::cerr << _op << " reason: " << tOutcome.text << std::endl;
  }

  /// \brief Whether every value of _cmd is a finite float; otherwise the
  /// outcome names the first one that is not.
  bool CommandFinite(const zv_command_t &_cmd)
  {
    const struct { const char *name; const float *values; } fields[] =
      {{"ref_pos", _cmd.ref_pos}, {"ref_vel", _cmd.ref_vel},
       {"gain_pos", _cmd.gain_pos}, {"gain_vel", _cmd.gain_vel}};
    for (const auto &field : fields)
    {
      for (int i = 0; i < ZV_CAPACITY; ++i)
      {
        const float v = field.values[i];
        if (std::isfinite(v))
          continue;
        SetOutcome(ZV_INVALID_INPUT, "%s[%d] is %s; a command holds finite "
          "values only", field.name, i,
          std::isnan(v) ? "NaN" : (v > 0 ? "Inf" : "-Inf"));
        return false;
      }
    }
    return true;
  }

  /// \brief Hands a zv_update call to the recorder when it returns, if a
  /// recording ran when it began. The call sets what it sent and what it
  /// received as it goes.
  struct UpdateRecording
  {
    zarvo::UpdateFacts facts;
    bool on;

    UpdateRecording(int _target, const zv_command_t *_cmd)
      : on(zarvo::RecordingActive())
    {
      if (!this->on)
        return;
      this->facts.target = _target;
      this->facts.command = _cmd;
      this->facts.startNs = zarvo::WallNowNs();
    }

    ~UpdateRecording()
    {
      if (!this->on)
        return;
      this->facts.endNs = zarvo::WallNowNs();
      this->facts.outcome = tOutcome.code;
      this->facts.reason = tOutcome.text;
      zarvo::RecordUpdate(this->facts);
    }
  };

  /// \brief The same for zv_getdeviceinfo.
  struct DeviceInfoRecording
  {
    zarvo::DeviceInfoFacts facts;
    bool on;

    explicit DeviceInfoRecording(int _target)
      : on(zarvo::RecordingActive())
    {
      if (!this->on)
        return;
      this->facts.target = _target;
      this->facts.startNs = zarvo::WallNowNs();
    }

    ~DeviceInfoRecording()
    {
      if (!this->on)
        return;
      this->facts.endNs = zarvo::WallNowNs();
      this->facts.outcome = tOutcome.code;
      this->facts.reason = tOutcome.text;
      zarvo::RecordDeviceInfo(this->facts);
    }
  };
}

//////////////////////////////////////////////////
zv_outcome_t zv_lastoutcome(void)
{
  return tOutcome.code;
}

//////////////////////////////////////////////////
const char *zv_lastoutcometext(void)
{
  return tOutcome.text;
}

//////////////////////////////////////////////////
bool zv_targetvalid(int _target)
{
  if (_target >= 0 && _target < static_cast<int>(kTargets.size()))
    return true;
  std::cerr << "Unsupported target [" << _target << "]." << std::endl;
  return false;
}

//////////////////////////////////////////////////
ostrand::transport::Node &zv_getnode()
{
  ostrand::transport::Node *node = gNode.load();
  if (node)
    return *node;
  std::lock_guard<std::mutex> lock(gNodeCreationMutex);
  node = gNode.load();
  if (!node)
  {
    // Never destroyed: the transport lives until the process ends, and
    // its teardown must not race static destruction at exit.
    node = new ostrand::transport::Node();
    gNode.store(node);
  }
  return *node;
}

//////////////////////////////////////////////////
bool zv_nodecreated()
{
  return gNode.load() != nullptr;
}

//////////////////////////////////////////////////
std::string zv_servicename(int _target, const char *_suffix)
{
  return "/" + kProduct + "/" + kTargets.at(_target) + _suffix;
}

//////////////////////////////////////////////////
int zv_update(int _target, const zv_command_t *_cmd, zv_sensor_t *_sensor)
{
  zarvo::RecordFromEnvironment();
  UpdateRecording recording(_target, _cmd);
  if (!zv_targetvalid(_target))
  {
    SetOutcome(ZV_INVALID_INPUT, "unsupported target %d", _target);
    return 1;
  }
  if (!_cmd || !_sensor)
  {
    SetOutcome(ZV_INVALID_INPUT, "NULL record");
    std::cerr << "zv_update() error: NULL record." << std::endl;
    return 1;
  }
  // A NaN or an infinity would reach the motors' control law as it is.
  if (!CommandFinite(*_cmd))
  {
    std::cerr << "zv_update() error: " << tOutcome.text << "." << std::endl;
    return 1;
  }

  UpdateMessages &messages = ThreadUpdateMessages();
  zvCommand &req = messages.req;
  zvSensor &rep = messages.rep;
  // Emptied, its room kept: a responder in this process writes into it
  // directly, and must find none of the last call's readings there.
  rep.Clear();
  ostrand::transport::Node &node = zv_getnode();

  // Always the full 32 entries: the device takes what it has motors for.
  Fill(req.mutable_ref_pos(), _cmd->ref_pos);
  Fill(req.mutable_ref_vel(), _cmd->ref_vel);
  Fill(req.mutable_gain_pos(), _cmd->gain_pos);
  Fill(req.mutable_gain_vel(), _cmd->gain_vel);
  // The stamps that let a device refuse this command once this call has
  // given up on it (zarvo::CommandFreshness).
  req.set_timeout_ms(ZV_TIMEOUT_MS);
  req.set_client(ClientId());
  RoundTrips &roundTrips = TargetRoundTrips(_target);
  const uint64_t shortest = roundTrips.Shortest();
  req.set_rtt_ns(shortest);
  const uint64_t start = zarvo::CommandFreshness::SteadyNowNs();
  req.set_sent_ns(start);
  recording.facts.sent = &req;

  const std::string &service = UpdateService(_target);
  bool result = false;
  bool executed = node.Request(service, req, ZV_TIMEOUT_MS, rep, result);
  uint64_t now = zarvo::CommandFreshness::SteadyNowNs();
  // Whether this exchange could carry the setting up of discovery and of
  // the connections both ways (several round trips more): none had a
  // reply since this process started, or the last call had none.
  const bool settingUp = !roundTrips.replied.exchange(executed);
  // Kept as the recent round trip, an exchange that set the connections up
  // would make the device refuse the next commands as late. Only a call
  // that went with a round trip known, or one below over connections
  // already up, measures the link. A device that applied a command
  // without a round trip does not count it (an older one, a responder in
  // this process): what is kept then only spares it the sends below.
  if (executed && (shortest != 0 || result || !settingUp))
    roundTrips.Add(now - start);
  // Without a round trip known, a device that counts it answered without
  // applying (CommandAge::Unmeasured). When that exchange may have set
  // the connections up, its time overstates the link's round trip: the
  // command goes once more without a round trip, over the connections now
  // up, to measure it. Then it goes with the link's round trip and the
  // time the caller still waits. A device that refused it for another
  // reason judges it again, and refuses again; one that does not count
  // the round trip answers it.
  const uint64_t budgetNs = static_cast<uint64_t>(ZV_TIMEOUT_MS) * 1000000;
  uint64_t linkRoundTrip = settingUp ? 0 : std::max<uint64_t>(now - start, 1);
  while (executed && !result && shortest == 0 && now - start < budgetNs)
  {
    const int leftMs = static_cast<int>((budgetNs - (now - start)) / 1000000);
    if (leftMs <= 0)
      break;
    rep.Clear();
    req.set_timeout_ms(static_cast<uint32_t>(leftMs));
    req.set_rtt_ns(linkRoundTrip);
    const uint64_t again = zarvo::CommandFreshness::SteadyNowNs();
    req.set_sent_ns(again);
    executed = node.Request(service, req, leftMs, rep, result);
    now = zarvo::CommandFreshness::SteadyNowNs();
    if (!executed)
      break;
    roundTrips.Add(now - again);
    if (linkRoundTrip != 0)
      break;
    linkRoundTrip = std::max<uint64_t>(now - again, 1);
  }
  SetCallOutcome(executed, result, service, "zarvo.comm.msgs.zvSensor",
    true);
  if (!executed)
  {
    std::cerr << "zv_update() Service call timed out." << std::endl;
    PrintReason("zv_update()");
    return 1;
  }
  if (!result)
  {
    std::cerr << "zv_update() Service call failed." << std::endl;
    PrintReason("zv_update()");
    return 1;
  }
  recording.facts.reply = &rep;

  // Each field by its own count: a reply with fewer or more entries than
  // the record holds must neither read past the reply nor write past the
  // record.
  for (int i = 0; i < Entries(rep.motor_pos_size()); ++i)
    _sensor->motor_pos[i] = rep.motor_pos(i);
  for (int i = 0; i < Entries(rep.motor_vel_size()); ++i)
    _sensor->motor_vel[i] = rep.motor_vel(i);
  for (int i = 0; i < Entries(rep.motor_torque_size()); ++i)
    _sensor->motor_torque[i] = rep.motor_torque(i);
  for (int i = 0; i < Entries(rep.joint_pos_size()); ++i)
    _sensor->joint_pos[i] = rep.joint_pos(i);
  for (int i = 0; i < Entries(rep.joint_vel_size()); ++i)
    _sensor->joint_vel[i] = rep.joint_vel(i);
  for (int i = 0; i < Entries(rep.contact_size()); ++i)
    _sensor->contact[i] = rep.contact(i);
  for (int i = 0; i < Entries(rep.imu_linacc_size()); ++i)
    CopyImu(rep.imu_linacc(i), _sensor->IMU_linacc[i]);
  for (int i = 0; i < Entries(rep.imu_angvel_size()); ++i)
    CopyImu(rep.imu_angvel(i), _sensor->IMU_angvel[i]);
  return 0;
}

//////////////////////////////////////////////////
int zv_getdeviceinfo(int _target, zv_deviceinfo_t *_info)
{
  zarvo::RecordFromEnvironment();
  // Made before the recording, which reads the reply when it goes.
  zvDevice req;
  zvDevice rep;
  DeviceInfoRecording recording(_target);
  if (!zv_targetvalid(_target))
  {
    SetOutcome(ZV_INVALID_INPUT, "unsupported target %d", _target);
    return 1;
  }
  if (!_info)
  {
    SetOutcome(ZV_INVALID_INPUT, "NULL record");
    std::cerr << "zv_getdeviceinfo() error: NULL record." << std::endl;
    return 1;
  }

  ostrand::transport::Node &node = zv_getnode();

  // Placeholders: the request carries nothing but must be initialised.
  req.set_nmotor(0);
  req.set_njoint(0);
  req.set_ncontactsensor(0);
  req.set_nimu(0);
  zvJointAngle *placeholder = req.add_limit();
  placeholder->set_minimum(0.0f);
  placeholder->set_maximum(0.0f);

  const std::string service = zv_servicename(_target, "/GetDeviceInfo");
  bool result = false;
  bool executed = node.Request(service, req, ZV_TIMEOUT_MS, rep, result);
  SetCallOutcome(executed, result, service, "zarvo.comm.msgs.zvDevice");
  if (executed && result)
  {
    recording.facts.reply = &rep;
    _info->nmotor = rep.nmotor();
    _info->njoint = rep.njoint();
    _info->ncontactsensor = rep.ncontactsensor();
    _info->nIMU = rep.nimu();
    for (int i = 0; i < Entries(rep.limit_size()); ++i)
    {
      _info->limit[i].minimum = rep.limit(i).minimum();
      _info->limit[i].maximum = rep.limit(i).maximum();
    }
    return 0;
  }
  if (executed)
    std::cerr << "zv_getdeviceinfo() Service call failed." << std::endl;
  else
    std::cerr << "zv_getdeviceinfo() Service call timed out." << std::endl;
  PrintReason("zv_getdeviceinfo()");
  return 1;
}

//////////////////////////////////////////////////
int zv_checktarget(int _target)
{
  return zv_targetvalid(_target) ? 0 : 1;
}

//////////////////////////////////////////////////
int zv_verifytarget(int _target)
{
  return zv_targetvalid(_target) ? 0 : 1;
}
