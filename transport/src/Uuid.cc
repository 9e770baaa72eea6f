/*
 * Generates an identifier on construction and converts it to text on request, reporting a
 * generator failure on stderr without refusing the object.
 */
#include "ostrand/transport/Uuid.hh"

#include <iostream>

#include "UuidGenerator.hh"
#include "platform/platform.hh"

namespace ostrand
{
  namespace transport
  {
    //////////////////////////////////////////////////
    Uuid::Uuid()
    {
      const long status = GenerateUuid(this->value);
      // The identifier is kept whatever the status: one from the fallback
      // key still serves.
      if (status != 0)
      {
        std::cerr << "Call to UuidCreate return a non success RPC call. "
                  << "Return code: " << status << std::endl;
      }
    }

    //////////////////////////////////////////////////
    std::string Uuid::Text() const
    {
      std::string text;
      if (!platform::UuidToText(this->value, text))
        return std::string();
      return text;
    }

    //////////////////////////////////////////////////
    bool Uuid::TextInto(std::string &_text) const
    {
      if (platform::UuidToText(this->value, _text))
        return true;
      // Whatever the string held before the call, a failed conversion leaves it empty, matching
      // the empty result of Text.
      _text.clear();
      return false;
    }
  }
}
