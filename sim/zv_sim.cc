// zv_sim: a simulated device that answers /zarvo/<target>/Update and
// /zarvo/<target>/GetDeviceInfo, with its mechanics integrated in real time
// on a thread of its own. Ctrl-C or SIGTERM ends it ("BYE", status 0).
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "ArgParser.hh"
#include "ostrand/transport/NetUtils.hh"
#include "ostrand/transport/Node.hh"

#include "DeviceModel.hh"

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
  };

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
      });
    p.Number("--motors", "N", "motors, one joint each, 1..32 (default 12)",
      &_opts.model.motors, 1, 32);
    p.Number("--contacts", "N", "contact sensors, 0..32 (default 4)",
      &_opts.model.contacts, 0, 32);
    p.Number("--imus", "N", "inertial units, 0..32 (default 2)",
      &_opts.model.imus, 0, 32);
    p.Real("--rate", "HZ", "physics rate, 10..10000 (default 1000)",
      &_opts.rate, 10, 10000);
    p.Epilog("Environment: OST_PARTITION, OST_IP, OST_VERBOSE.");
    return p.Parse(_argc, _argv);
  }

  /// \brief Steps the model at a fixed rate in real time until stopped.
  class PhysicsThread
  {
    public: PhysicsThread(zvsim::DeviceModel &_model, double _rate)
      : model(_model), rate(_rate)
    {
      this->thread = std::thread([this] { this->Run(); });
    }

    /// \brief Stops and joins the thread; returns within one tick.
    public: ~PhysicsThread()
    {
      {
        std::lock_guard<std::mutex> lock(this->stopMutex);
        this->stop = true;
      }
      this->stopCondition.notify_all();
      this->thread.join();
    }

    private: void Run()
    {
      using Clock = std::chrono::steady_clock;
      const double dt = 1.0 / this->rate;
      const auto tick = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(dt));
      auto next = Clock::now();
      std::unique_lock<std::mutex> lock(this->stopMutex);
      while (true)
      {
        next += tick;
        if (this->stopCondition.wait_until(lock, next,
              [this] { return this->stop; }))
          return;
        this->model.Step(dt);
        // After a long stall, resume from now instead of racing to catch up.
        if (Clock::now() - next > 100 * tick)
          next = Clock::now();
      }
    }

    private: zvsim::DeviceModel &model;
    private: double rate;
    /// \brief Guards stop.
    private: std::mutex stopMutex;
    private: std::condition_variable stopCondition;
    private: bool stop = false;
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

  // Every thread started from here on (the transport's included) inherits
  // the blocked set; the main thread takes the signals with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  zvsim::DeviceModel model(opts.model);
  const std::string prefix = "/zarvo/" + opts.target;
  {
    ostrand::transport::Node node;
    if (!node.Usable())
    {
      std::cerr << "zv_sim: the transport did not start" << std::endl;
      return 1;
    }
    PhysicsThread physics(model, opts.rate);

    bool offered = node.AdvertiseSrv<zvCommand, zvSensor>(prefix + "/Update",
      [&model](const std::string &, const zvCommand &_req, zvSensor &_rep,
               bool &_result)
      {
        model.SetCommand(_req);
        model.Readings(_rep);
        _result = true;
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
              << opts.rate << " Hz, host "
              << ostrand::transport::determineIP() << std::endl;

    int received = 0;
    sigwait(&stopSignals, &received);
    std::cout << "BYE" << std::endl;
    node.UnadvertiseSrv(prefix + "/Update");
    node.UnadvertiseSrv(prefix + "/GetDeviceInfo");
  }
  return 0;
}
