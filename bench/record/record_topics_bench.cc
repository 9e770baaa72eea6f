// The topic side of recording: a publisher of several topics at a fixed
// rate, a subscriber that counts (and can note when each message came),
// and the comparison of a playback's arrival times with the recorded ones.
// Run inside one network namespace with ost record / ost play beside it
// (bench/record/run-record.sh).
//
//   record_topics_bench pub SECONDS RATE TOPICS SUBSCRIBERS
//       publishes /bench/t0 ... on every tick of RATE Hz for SECONDS, once
//       SUBSCRIBERS processes have subscribed to every topic; each message
//       a zvSensor whose contact[0] is its number on its topic
//   record_topics_bench count TOPICS EXPECTED SECONDS [TIMES]
//       counts the messages of the topics until EXPECTED have come or
//       SECONDS have passed; TIMES gets "topic number arrival_ns" lines
//   record_topics_bench timing FILE TIMES RATE
//       for consecutive arrivals in TIMES, the difference between the
//       interval seen and the interval recorded in FILE (scaled by RATE)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Mcap.hh"
#include "ostrand/transport/Node.hh"
#include "ostrand/transport/NodeShared.hh"
#include "ostrand/transport/TopicUtils.hh"
#include "zvSensor.pb.h"

namespace
{
  using Clock = std::chrono::steady_clock;
  using ostrand::transport::Node;
  using zarvo::comm::msgs::zvSensor;

  std::string Topic(int _i)
  {
    return "/bench/t" + std::to_string(_i);
  }

  int64_t Ns(Clock::time_point _t)
  {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(_t.time_since_epoch()).count();
  }

  int Pub(int _seconds, int _rate, int _topics, size_t _subscribers)
  {
    Node node;
    std::vector<std::string> fqns;
    for (int t = 0; t < _topics; ++t)
    {
      node.Advertise(Topic(t));
      std::string fqn;
      ostrand::transport::FullyQualifiedName(node.Partition(), node.NameSpace(), Topic(t), fqn);
      fqns.push_back(fqn);
    }
    auto *shared = ostrand::transport::NodeShared::Instance();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (true)
    {
      bool all = true;
      for (const auto &fqn : fqns)
      {
        size_t announced = 0;
        size_t reached = 0;
        shared->SubscriptionProgress(fqn, announced, reached);
        all = all && announced >= _subscribers && reached >= announced;
      }
      if (all)
        break;
      if (Clock::now() > deadline)
      {
        std::cerr << "record_topics_bench: the subscribers did not come" << std::endl;
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    zvSensor msg;
    for (int i = 0; i < 12; ++i)
    {
      msg.add_motor_pos(0.1f * i);
      msg.add_motor_vel(0.2f * i);
      msg.add_motor_torque(0.3f * i);
      msg.add_joint_pos(0.1f * i);
      msg.add_joint_vel(0.2f * i);
    }
    for (int i = 0; i < 4; ++i)
      msg.add_contact(0);
    const auto period = std::chrono::nanoseconds(1000000000 / _rate);
    auto next = Clock::now();
    long published = 0;
    for (long k = 0; k < static_cast<long>(_seconds) * _rate; ++k)
    {
      msg.set_contact(0, static_cast<float>(k));
      for (int t = 0; t < _topics; ++t)
        published += node.Publish(Topic(t), msg) ? 1 : 0;
      next += period;
      std::this_thread::sleep_until(next);
    }
    // The publisher socket does not linger: let the last frames leave.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::cout << "published " << published << std::endl;
    return 0;
  }

  int Count(int _topics, long _expected, int _seconds, const std::string &_times)
  {
    std::mutex mutex;
    std::vector<long> counts(static_cast<size_t>(_topics), 0);
    std::vector<std::tuple<int, long, int64_t>> arrivals;
    arrivals.reserve(static_cast<size_t>(_expected));
    std::atomic<long> total{0};
    Node node;
    for (int t = 0; t < _topics; ++t)
    {
      node.Subscribe<zvSensor>(Topic(t), [&, t](const std::string &, const zvSensor &_m)
        {
          const int64_t now = Ns(Clock::now());
          std::lock_guard<std::mutex> lock(mutex);
          ++counts[static_cast<size_t>(t)];
          arrivals.emplace_back(t, _m.contact_size() ? static_cast<long>(_m.contact(0)) : -1, now);
          ++total;
        });
    }
    std::cout << "subscribed" << std::endl;
    const auto deadline = Clock::now() + std::chrono::seconds(_seconds);
    while (total.load() < _expected && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << "counted " << total.load() << " (";
    for (int t = 0; t < _topics; ++t)
      std::cout << (t ? " " : "") << counts[static_cast<size_t>(t)];
    std::cout << ")" << std::endl;
    if (!_times.empty())
    {
      std::ofstream out(_times);
      for (const auto &a : arrivals)
        out << std::get<0>(a) << ' ' << std::get<1>(a) << ' ' << std::get<2>(a) << '\n';
    }
    return 0;
  }

  double Percentile(std::vector<double> _v, double _p)
  {
    if (_v.empty())
      return 0;
    std::sort(_v.begin(), _v.end());
    return _v[std::min(_v.size() - 1, static_cast<size_t>(_p * (_v.size() - 1) + 0.5))];
  }

  int Timing(const std::string &_file, const std::string &_times, double _rate)
  {
    zarvo::record::McapReader reader;
    std::string error;
    std::map<std::pair<int, long>, uint64_t> logTime;
    zvSensor m;
    if (!reader.Open(_file, error) || !reader.ForEachMessage([&](const zarvo::record::MessageView &_m)
        {
          const std::string &topic = reader.Channels().at(_m.channelId).topic;
          if (m.ParseFromArray(_m.data, static_cast<int>(_m.size)) && m.contact_size())
            logTime[{std::atoi(topic.substr(topic.size() - 1).c_str()), static_cast<long>(m.contact(0))}] = _m.logTime;
          return true;
        }, error))
    {
      std::cerr << "record_topics_bench: " << error << std::endl;
      return 1;
    }
    std::ifstream in(_times);
    std::vector<std::pair<int64_t, uint64_t>> seen;
    int t;
    long k;
    int64_t arrival;
    long unmatched = 0;
    while (in >> t >> k >> arrival)
    {
      const auto found = logTime.find({t, k});
      if (found == logTime.end())
        ++unmatched;
      else
        seen.emplace_back(arrival, found->second);
    }
    std::sort(seen.begin(), seen.end());
    std::vector<double> errors;
    for (size_t i = 1; i < seen.size(); ++i)
    {
      const double arrived = static_cast<double>(seen[i].first - seen[i - 1].first);
      const double recorded = (static_cast<double>(seen[i].second) -
        static_cast<double>(seen[i - 1].second)) / _rate;
      errors.push_back(std::abs(arrived - recorded) * 1e-3);
    }
    std::printf("timing %zu intervals, %ld unmatched, %zu recorded; |error| us: "
      "p50 %.1f p90 %.1f p99 %.1f max %.1f\n", errors.size(), unmatched,
      logTime.size(), Percentile(errors, 0.5), Percentile(errors, 0.9),
      Percentile(errors, 0.99), errors.empty() ? 0.0 : *std::max_element(errors.begin(), errors.end()));
    return 0;
  }
}

int main(int _argc, char **_argv)
{
  const std::vector<std::string> a(_argv + 1, _argv + _argc);
  if (a.size() == 5 && a[0] == "pub")
    return Pub(std::atoi(a[1].c_str()), std::atoi(a[2].c_str()), std::atoi(a[3].c_str()),
      static_cast<size_t>(std::atoi(a[4].c_str())));
  if ((a.size() == 4 || a.size() == 5) && a[0] == "count")
    return Count(std::atoi(a[1].c_str()), std::atol(a[2].c_str()), std::atoi(a[3].c_str()),
      a.size() == 5 ? a[4] : "");
  if (a.size() == 4 && a[0] == "timing")
    return Timing(a[1], a[2], std::atof(a[3].c_str()));
  std::cerr << "usage: see the head of record_topics_bench.cc" << std::endl;
  return 2;
}
