// Unique identifiers, used and compared only as their 36-character text.
#ifndef OSTRAND_TRANSPORT_UUID_HH_
#define OSTRAND_TRANSPORT_UUID_HH_

#include <array>
#include <cstdint>
#include <string>

#include "ostrand/transport/Export.hh"

namespace ostrand
{
  namespace transport
  {
    /// \brief A 128-bit identifier made at construction and never changed.
    class OST_TRANSPORT_API Uuid
    {
      /// \brief Make a new identifier with the platform generator.
      public: Uuid();
      public: virtual ~Uuid() = default;

      /// \brief The lowercase 8-4-4-4-12 text form; empty if the platform
      /// conversion fails.
      public: std::string Text() const;

      /// \brief Text() written into _text, whose buffer is reused.
      /// \return False (and _text cleared) if the conversion fails.
      public: bool TextInto(std::string &_text) const;

      private: std::array<uint8_t, 16> value;
    };
  }
}
#endif
