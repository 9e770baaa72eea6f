// Sets an environment variable for one test and puts the old value back.
#ifndef OSTRAND_TESTS_FOUNDATION_ENV_HH_
#define OSTRAND_TESTS_FOUNDATION_ENV_HH_

#include <cstdlib>
#include <string>

namespace ostrand
{
  namespace testing
  {
    class ScopedEnv
    {
      public: ScopedEnv(const char *_name, const char *_value)
        : name(_name)
      {
        const char *old = std::getenv(_name);
        this->hadValue = (old != nullptr);
        if (this->hadValue)
          this->oldValue = old;
        if (_value != nullptr)
          setenv(_name, _value, 1);
        else
          unsetenv(_name);
      }

      public: ~ScopedEnv()
      {
        if (this->hadValue)
          setenv(this->name.c_str(), this->oldValue.c_str(), 1);
        else
          unsetenv(this->name.c_str());
      }

      public: ScopedEnv(const ScopedEnv &) = delete;
      public: ScopedEnv &operator=(const ScopedEnv &) = delete;

      private: std::string name;
      private: bool hadValue = false;
      private: std::string oldValue;
    };
  }
}
#endif
