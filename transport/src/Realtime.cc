#include "Realtime.hh"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "platform/platform.hh"

namespace ostrand
{
  namespace transport
  {
    namespace
    {
      /// \brief The process's setting. Guarded by settingMutex.
      struct Setting
      {
        /// \brief Whether the priority has been decided (and checked).
        bool decided = false;
        /// \brief What a program asked for with SetRealtimePriority; -1:
        /// nothing, OST_REALTIME decides.
        int requested = -1;
        std::string requestedName;
        /// \brief The priority threads get; 0: none.
        int priority = 0;
      };

      std::mutex settingMutex;
      Setting setting;

      /// \brief OST_REALTIME's priority, 0 when unset, -1 when it is not
      /// a whole number from 1 to 99.
      int EnvironmentPriority()
      {
        const char *text = std::getenv("OST_REALTIME");
        if (!text || !*text)
          return 0;
        char *end = nullptr;
        errno = 0;
        const long value = std::strtol(text, &end, 10);
        if (errno != 0 || *end != '\0' || value < 1 || value > 99)
          return -1;
        return static_cast<int>(value);
      }

      /// \brief Decide the priority: what was asked for, checked against
      /// what the process may do. Needs settingMutex.
      void Decide(Setting &_s)
      {
        _s.decided = true;
        _s.priority = 0;
        std::string name = _s.requestedName;
        int wanted = _s.requested;
        if (wanted < 0)
        {
          name = "OST_REALTIME";
          wanted = EnvironmentPriority();
          if (wanted < 0)
          {
            std::cerr << "OST_REALTIME [" << std::getenv("OST_REALTIME")
                      << "] is not a priority from 1 to 99; the transport "
                         "keeps ordinary scheduling" << std::endl;
            return;
          }
        }
        if (wanted == 0)
          return;
        std::string why;
        if (!platform::ProbeRealtime(wanted, why))
        {
          std::cerr << name << " " << wanted << ": real-time scheduling "
                    << "is not permitted for this process (" << why
                    << "); allow it with `ulimit -r " << wanted
                    << "` in the shell that starts it, or an rtprio line "
                       "for the user in /etc/security/limits.d/; going on "
                       "with ordinary scheduling" << std::endl;
          return;
        }
        _s.priority = wanted;
      }
    }

    //////////////////////////////////////////////////
    bool SetRealtimePriority(const int _priority, const std::string &_setting)
    {
      if (_priority < 0 || _priority > 99)
        return false;
      std::lock_guard<std::mutex> lock(settingMutex);
      setting.requested = _priority;
      setting.requestedName = _setting;
      setting.decided = false;
      return true;
    }

    //////////////////////////////////////////////////
    int RealtimePriority()
    {
      std::lock_guard<std::mutex> lock(settingMutex);
      if (!setting.decided)
        Decide(setting);
      return setting.priority;
    }

    //////////////////////////////////////////////////
    bool MakeThisThreadRealtime()
    {
      const int priority = RealtimePriority();
      if (priority == 0)
        return false;
      std::string why;
      // Permitted when checked; a failure now (limits changed meanwhile)
      // leaves this thread as it was, which is all it can do.
      return platform::SetThreadRealtime(priority, why);
    }

    //////////////////////////////////////////////////
    zmq::context_t RealtimeContext(const int _ioThreads, const int _maxSockets)
    {
      zmq::context_t context(_ioThreads, _maxSockets);
      const int priority = RealtimePriority();
      // Set before the first socket, which starts the threads. Only a
      // priority the process was seen to be allowed reaches ZeroMQ: a
      // thread of its that fails to take it ends the process.
      if (priority > 0)
      {
        zmq_ctx_set(context.handle(), ZMQ_THREAD_SCHED_POLICY,
          platform::RealtimePolicy());
        zmq_ctx_set(context.handle(), ZMQ_THREAD_PRIORITY, priority);
      }
      return context;
    }
  }
}
