// zv_sim: a simulated device that answers /zarvo/<target>/Update and
// /zarvo/<target>/GetDeviceInfo, with its mechanics integrated in real time
// (advanced to the present whenever a request needs it, and by a thread of
// its own while it moves). Ctrl-C or SIGTERM ends it ("BYE", status 0).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "ArgParser.hh"
#include "Json.hh"
#include "TransportHelp.hh"
#include "ostrand/transport/Discovery.hh"
#include "ostrand/transport/NetUtils.hh"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/Realtime.hh"
#include "ostrand/transport/SecureMode.hh"
#include "ostrand/transport/StopRequest.hh"

#include "DeviceModel.hh"
#include "DevicePhysics.hh"
#include "zv_freshness.hh"

namespace
{
  using zarvo::comm::msgs::zvCommand;
  using zarvo::comm::msgs::zvDevice;
  using zarvo::comm::msgs::zvSensor;

  struct Options
  {
    std::string target = "corvel";
    zvsim::ModelConfig model;
    double rate = 1000.0;
    /// \brief Hold after this long without an applied command; 0: never.
    int holdAfterMs = 500;
    double holdGainPos = 50.0;
    double holdGainVel = 2.0;
    /// \brief Where to write one JSON line per Update request; empty: no
    /// log.
    std::string logPath;
    std::string keyFile;
    /// \brief Real-time priority of the physics and transport threads; 0:
    /// ordinary scheduling (or OST_REALTIME's).
    int realtime = 0;
  };

  /// \brief The hold setting as the status line shows it.
  std::string HoldText(const Options &_opts)
  {
    if (_opts.holdAfterMs == 0)
      return "hold off";
    std::ostringstream out;
    out << "hold after " << _opts.holdAfterMs << " ms (gains "
        << _opts.holdGainPos << ", " << _opts.holdGainVel << ")";
    return out.str();
  }

  /// \brief This host's addresses the transport uses, as the status line
  /// shows them: "A", or "A, B" on several networks.
  std::string HostText()
  {
    std::string text;
    for (const auto &i : ostrand::transport::DiscoveryInterfacesNow())
      text += (text.empty() ? "" : ", ") + i.second;
    return text;
  }

  /// \brief "P,D": two finite, non-negative numbers.
  bool ParseGains(const char *_text, double &_p, double &_d)
  {
    char *end = nullptr;
    const double p = std::strtod(_text, &end);
    if (end == _text || *end != ',')
      return false;
    const char *second = end + 1;
    const double d = std::strtod(second, &end);
    if (end == second || *end != '\0' || !std::isfinite(p) ||
        !std::isfinite(d) || p < 0 || d < 0)
    {
      return false;
    }
    _p = p;
    _d = d;
    return true;
  }

  /// \brief A target name is one path component: letters, digits, '_', '-'.
  bool ValidTarget(const std::string &_name)
  {
    if (_name.empty())
      return false;
    for (char c : _name)
    {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok)
        return false;
    }
    return true;
  }

  /// \brief Parse the command line into _opts. Returns ArgParser::Run to
  /// go on, or the exit status (0 after --help or --version, 2 for a
  /// refused command line). An option is one line here.
  int ParseArgs(int _argc, char **_argv, Options &_opts)
  {
    using ostrand::cli::ArgParser;
    ArgParser p("zv_sim",
      "A simulated device answering /zarvo/<target>/Update and\n"
      "/zarvo/<target>/GetDeviceInfo. Ctrl-C ends it.");
    p.Option("--target", "NAME", "target name (default corvel)",
      [&_opts](const std::string &_v)
      {
        _opts.target = _v;
        return ValidTarget(_v);
      }, ArgParser::Need::Optional, "letters, digits, '_' and '-'");
    p.Number("--motors", "N", "motors, one joint each, 1..32 (default 12)",
      &_opts.model.motors, 1, 32);
    p.Number("--contacts", "N", "contact sensors, 0..32 (default 4)",
      &_opts.model.contacts, 0, 32);
    p.Number("--imus", "N", "inertial units, 0..32 (default 2)",
      &_opts.model.imus, 0, 32);
    p.Real("--rate", "HZ", "physics rate, 10..10000 (default 1000)",
      &_opts.rate, 10, 10000);
    p.Number("--hold-after", "MS", "when no command has been applied for MS "
      "ms, hold the current position until the next one; 0..3600000, 0 "
      "turns it off (default 500)", &_opts.holdAfterMs, 0, 3600000);
    p.Option("--hold-gains", "P,D", "position and velocity gains of the "
      "hold (default 50,2)", [&_opts](const std::string &_v)
      { return ParseGains(_v.c_str(), _opts.holdGainPos, _opts.holdGainVel); },
      ArgParser::Need::Optional, "two numbers from 0 up, P,D");
    p.Text("--log", "FILE", "one JSON line per Update request, flushed at "
      "once", &_opts.logPath);
    p.Number("--realtime", "PRIORITY", "run the physics and transport "
      "threads with real-time scheduling (SCHED_FIFO) at PRIORITY, 1..99 "
      "(default: OST_REALTIME, else off)", &_opts.realtime, 1, 99);
    p.Text("--key", "FILE", "secure mode with the key file FILE (made by "
      "ost key new; default: OST_KEY, else off)", &_opts.keyFile);
    p.Epilog("Environment: OST_PARTITION, OST_IP, OST_VERBOSE, OST_REALTIME, "
      "OST_KEY. Exit status "
      "0 after Ctrl-C or SIGTERM, 1 when the transport did not start, 2 on "
      "a usage error.");
    return p.Parse(_argc, _argv);
  }

  /// \brief The --log record: one JSON line per Update request, written
  /// and flushed before the reply leaves.
  class CommandLog
  {
    /// \brief No log when _path is empty. Check Ok() after.
    public: explicit CommandLog(const std::string &_path)
      : startNs(zarvo::CommandFreshness::SteadyNowNs())
    {
      if (!_path.empty())
        this->file = std::fopen(_path.c_str(), "w");
      this->ok = _path.empty() || this->file != nullptr;
    }

    public: ~CommandLog()
    {
      if (this->file)
        std::fclose(this->file);
    }

    public: CommandLog(const CommandLog &) = delete;
    public: CommandLog &operator=(const CommandLog &) = delete;

    public: bool Ok() const { return this->ok; }

    /// \brief _reason: null when applied, else "late", "invalid",
    /// "invalid stamp" or "unmeasured" (CommandAge).
    public: void Write(uint64_t _arrivalNs, const zvCommand &_cmd,
      const char *_reason)
    {
      if (!this->file)
        return;
      std::ostringstream line;
      line << "{\"t\":" << Number(
        static_cast<double>(static_cast<int64_t>(_arrivalNs - this->startNs))
        / 1e9) << ",\"applied\":" << (_reason ? "false" : "true");
      if (_reason)
        line << ",\"reason\":\"" << _reason << "\"";
      if (_cmd.has_sent_ns())
        line << ",\"sent_ns\":" << _cmd.sent_ns();
      if (_cmd.has_client())
        line << ",\"client\":" << ostrand::cli::JsonString(_cmd.client());
      Array(line, "ref_pos", _cmd.ref_pos());
      Array(line, "ref_vel", _cmd.ref_vel());
      Array(line, "gain_pos", _cmd.gain_pos());
      Array(line, "gain_vel", _cmd.gain_vel());
      line << "}\n";
      const std::string text = line.str();
      std::lock_guard<std::mutex> lock(this->fileMutex);
      std::fwrite(text.data(), 1, text.size(), this->file);
      std::fflush(this->file);
    }

    /// \brief A JSON number, or null for a value JSON cannot hold.
    private: static std::string Number(double _v)
    {
      if (!std::isfinite(_v))
        return "null";
      char buf[32];
      std::snprintf(buf, sizeof(buf), "%.9g", _v);
      return buf;
    }

    private: static void Array(std::ostringstream &_line, const char *_name,
      const google::protobuf::RepeatedField<float> &_values)
    {
      _line << ",\"" << _name << "\":[";
      for (int i = 0; i < _values.size(); ++i)
        _line << (i ? "," : "") << Number(_values.Get(i));
      _line << "]";
    }

    private: const uint64_t startNs;
    private: std::FILE *file = nullptr;
    private: bool ok = true;
    /// \brief Guards writes to file.
    private: std::mutex fileMutex;
  };

  /// \brief Whether every value of _cmd is a finite number.
  bool Finite(const zvCommand &_cmd)
  {
    for (const auto *field : {&_cmd.ref_pos(), &_cmd.ref_vel(),
                              &_cmd.gain_pos(), &_cmd.gain_vel()})
    {
      for (float v : *field)
      {
        if (!std::isfinite(v))
          return false;
      }
    }
    return true;
  }

  /// \brief Keeps the physics close to the present while the model moves
  /// (each advance then has few ticks to catch up) and starts the hold
  /// when it falls due; sleeps while the model is at rest, so an idle
  /// device does not wake at the physics rate.
  class PhysicsThread
  {
    public: explicit PhysicsThread(zvsim::DevicePhysics &_physics)
      : physics(_physics)
    {
      this->thread = std::thread([this] { this->Run(); });
    }

    /// \brief Stops and joins the thread.
    public: ~PhysicsThread()
    {
      {
        std::lock_guard<std::mutex> lock(this->wakeMutex);
        this->stop = true;
      }
      this->wakeCondition.notify_all();
      this->thread.join();
    }

    /// \brief A command was applied: the model may move again, and the
    /// thread may be asleep until further notice.
    public: void Wake()
    {
      {
        std::lock_guard<std::mutex> lock(this->wakeMutex);
        this->woken = true;
      }
      this->wakeCondition.notify_one();
    }

    private: void Run()
    {
      ostrand::transport::MakeThisThreadRealtime();
      using Clock = std::chrono::steady_clock;
      std::unique_lock<std::mutex> lock(this->wakeMutex);
      while (!this->stop)
      {
        const uint64_t next = this->physics.NextAdvanceNs();
        auto predicate = [this] { return this->stop || this->woken; };
        if (next == UINT64_MAX)
        {
          this->wakeCondition.wait(lock, predicate);
        }
        else
        {
          const auto at = Clock::time_point(std::chrono::nanoseconds(next));
          this->wakeCondition.wait_until(lock, at, predicate);
        }
        this->woken = false;
        if (this->stop)
          return;
        lock.unlock();
        this->physics.AdvanceTo(zarvo::CommandFreshness::SteadyNowNs());
        lock.lock();
      }
    }

    private: zvsim::DevicePhysics &physics;
    /// \brief Guards stop and woken.
    private: std::mutex wakeMutex;
    private: std::condition_variable wakeCondition;
    private: bool stop = false;
    private: bool woken = false;
    private: std::thread thread;
  };
}

//////////////////////////////////////////////////
int main(int _argc, char **_argv)
{
  Options opts;
  const int parsed = ParseArgs(_argc, _argv, opts);
  if (parsed != ostrand::cli::ArgParser::Run)
    return parsed;

  if (!opts.keyFile.empty())
    ostrand::transport::UseKeyFile(opts.keyFile);
  // A key refused is said as it is, not as a transport that did not start.
  const std::string keyError =
    ostrand::transport::ProcessSecureMode().error;
  if (!keyError.empty())
  {
    std::cerr << "zv_sim: " << keyError << std::endl;
    return 1;
  }

  // Taken before any thread starts (the transport's included), so that
  // Ctrl-C and termination reach the wait below.
  ostrand::transport::CatchStopRequests();

  zvsim::DeviceModel model(opts.model);
  CommandLog log(opts.logPath);
  if (!log.Ok())
  {
    std::cerr << "zv_sim: cannot write the log " << opts.logPath << ": "
              << std::strerror(errno) << std::endl;
    return 2;
  }
  zvsim::HoldSetting hold;
  hold.afterNs = static_cast<int64_t>(opts.holdAfterMs) * 1000 * 1000;
  hold.gainPos = opts.holdGainPos;
  hold.gainVel = opts.holdGainVel;
  zvsim::DevicePhysics physics(model, opts.rate, hold,
    zarvo::CommandFreshness::SteadyNowNs());
  zarvo::CommandFreshness freshness;
  // Before the first Node: the transport's threads take it as they start.
  if (opts.realtime > 0)
    ostrand::transport::SetRealtimePriority(opts.realtime, "zv_sim --realtime");
  const std::string prefix = "/zarvo/" + opts.target;
  {
    ostrand::transport::Node node;
    if (!node.Usable())
    {
      std::cerr << ostrand::cli::NoTransportLine("zv_sim",
        std::getenv("OST_IP"), ostrand::transport::determineIP(),
        ostrand::transport::HostIPv4Addresses()) << std::endl;
      return 1;
    }
    PhysicsThread physicsThread(physics);

    bool offered = node.AdvertiseSrv<zvCommand, zvSensor>(prefix + "/Update",
      [&](const std::string &, const zvCommand &_req, zvSensor &_rep,
          bool &_result)
      {
        const uint64_t arrival = zarvo::CommandFreshness::SteadyNowNs();
        // Judged even when invalid: every stamped command joins its
        // client's baseline.
        const zarvo::CommandAge age = freshness.Judge(_req, arrival).age;
        const char *reason = nullptr;
        if (!Finite(_req))
          reason = "invalid";
        else if (age == zarvo::CommandAge::Late)
          reason = "late";
        else if (age == zarvo::CommandAge::Invalid)
          reason = "invalid stamp";
        else if (age == zarvo::CommandAge::Unmeasured)
          reason = "unmeasured";
        if (!reason)
        {
          physics.Apply(_req, arrival);
          physicsThread.Wake();
        }
        log.Write(arrival, _req, reason);
        physics.Readings(_rep, zarvo::CommandFreshness::SteadyNowNs());
        _result = reason == nullptr;
      });
    offered = offered && node.AdvertiseSrv<zvDevice, zvDevice>(
      prefix + "/GetDeviceInfo",
      [&model](const std::string &, const zvDevice &, zvDevice &_rep,
               bool &_result)
      {
        model.Describe(_rep);
        _result = true;
      });
    if (!offered)
    {
      std::cerr << "zv_sim: cannot offer the services of " << opts.target
                << std::endl;
      return 1;
    }

    const zvsim::ModelConfig &size = model.Config();
    std::cout << "zv_sim: target " << opts.target << ", " << size.motors
              << " motors, " << size.motors << " joints, " << size.contacts
              << " contact sensors, " << size.imus << " IMUs, physics at "
              << opts.rate << " Hz, partition "
              << (node.Partition().empty() ? "none" : node.Partition())
              << ", " << HoldText(opts) << ", host "
              << HostText()
              << (ostrand::transport::ProcessSecureMode().secure ?
                    ", secure mode" : "") << std::endl;

    ostrand::transport::WaitForStopRequest();
    std::cout << "BYE" << std::endl;
    node.UnadvertiseSrv(prefix + "/Update");
    node.UnadvertiseSrv(prefix + "/GetDeviceInfo");
  }
  return 0;
}
