#include "Json.hh"

#include <cstdio>

namespace ostrand
{
  namespace cli
  {
    namespace
    {
      /// The length of the well-formed UTF-8 sequence that starts at
      /// _text[_at] and is not ASCII, or 0 if the byte there does not start
      /// one (Unicode's table 3-7 of well-formed byte sequences).
      size_t Utf8Sequence(const std::string &_text, size_t _at)
      {
        auto byte = [&_text](size_t _i) -> unsigned
        {
          return static_cast<unsigned char>(_text[_i]);
        };
        const unsigned lead = byte(_at);
        size_t length = 0;
        // The range of the second byte depends on the lead: it is what
        // rules out overlong forms, surrogates and values past U+10FFFF.
        unsigned lo = 0x80, hi = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf)
          length = 2;
        else if (lead >= 0xe0 && lead <= 0xef)
        {
          length = 3;
          if (lead == 0xe0)
            lo = 0xa0;
          else if (lead == 0xed)
            hi = 0x9f;
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
          length = 4;
          if (lead == 0xf0)
            lo = 0x90;
          else if (lead == 0xf4)
            hi = 0x8f;
        }
        else
          return 0;
        if (_at + length > _text.size())
          return 0;
        if (byte(_at + 1) < lo || byte(_at + 1) > hi)
          return 0;
        for (size_t i = 2; i < length; ++i)
        {
          if (byte(_at + i) < 0x80 || byte(_at + i) > 0xbf)
            return 0;
        }
        return length;
      }

      void AppendEscape(std::string &_out, unsigned _codeUnit)
      {
        char buf[8];
        std::snprintf(buf, sizeof(buf), "\\u%04x", _codeUnit);
        _out += buf;
      }
    }

    //////////////////////////////////////////////////
    std::string JsonString(const std::string &_bytes)
    {
      std::string out;
      out.reserve(_bytes.size() + 2);
      out += '"';
      size_t i = 0;
      while (i < _bytes.size())
      {
        const unsigned char c = static_cast<unsigned char>(_bytes[i]);
        if (c >= 0x80)
        {
          const size_t n = Utf8Sequence(_bytes, i);
          if (n == 0)
          {
            AppendEscape(out, 0xdc00u + c);
            ++i;
            continue;
          }
          out.append(_bytes, i, n);
          i += n;
          continue;
        }
        switch (c)
        {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            if (c < 0x20 || c == 0x7f)
              AppendEscape(out, c);
            else
              out += static_cast<char>(c);
        }
        ++i;
      }
      out += '"';
      return out;
    }
  }
}
