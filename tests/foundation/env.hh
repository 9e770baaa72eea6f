// Sets an environment variable for one test and puts the old value back.
#ifndef OSTRAND_TESTS_FOUNDATION_ENV_HH_
#define OSTRAND_TESTS_FOUNDATION_ENV_HH_

#include <cstdlib>
#include <string>

namespace ostrand
{
  namespace testing
  {
    /// \brief Set (or, with a null _value, remove) _name in this
    /// process's environment. Windows has no setenv; an empty value given
    /// to _putenv_s removes the variable, so an empty one cannot be set
    /// there.
    inline void SetEnv(const char *_name, const char *_value)
    {
#ifdef _WIN32
      _putenv_s(_name, _value != nullptr ? _value : "");
#else
      if (_value != nullptr)
        setenv(_name, _value, 1);
      else
        unsetenv(_name);
#endif
    }

    class ScopedEnv
    {
      public: ScopedEnv(const char *_name, const char *_value)
        : name(_name)
      {
        const char *old = std::getenv(_name);
        this->hadValue = (old != nullptr);
        if (this->hadValue)
          this->oldValue = old;
        SetEnv(_name, _value);
      }

      public: ~ScopedEnv()
      {
        SetEnv(this->name.c_str(),
          this->hadValue ? this->oldValue.c_str() : nullptr);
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
