// The one JSON string writer of the programs, over a table of byte strings:
// what is escaped, what is copied, and what becomes a surrogate escape;
// then that the result is always ASCII or well-formed UTF-8 and parses
// back (by a minimal reader of JSON string literals) to the code units
// expected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Json.hh"
#include "TransportHelp.hh"

using ostrand::cli::JsonString;

TEST(JsonString, EscapesWhatJsonNeedsAndKeepsEveryByteRecoverable)
{
  struct Row
  {
    const char *what;
    // A std::string can hold a NUL, but a bare literal would be cut at the first one, so the row
    // with a NUL inside passes its length.
    std::string in;
    std::string out;
  };
  const std::vector<Row> rows = {
    {"empty", "", "\"\""},
    {"plain ASCII", "/zarvo/corvel/Update", "\"/zarvo/corvel/Update\""},
    {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
    {"other control bytes", std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
    {"NUL inside", std::string("a\0b", 3), "\"a\\u0000b\""},
    {"DEL", "\x7f", "\"\\u007f\""},
    {"two-byte UTF-8", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
    {"three-byte UTF-8", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
    {"four-byte UTF-8", "\xf0\x9f\xa4\x96", "\"\xf0\x9f\xa4\x96\""},
    {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
    {"byte 0xff", "/t\xff", "\"/t\\udcff\""},
    {"lone continuation byte", "\x80", "\"\\udc80\""},
    {"truncated sequence at the end", "\xe2\x82", "\"\\udce2\\udc82\""},
    {"truncated sequence before ASCII", "\xc3x", "\"\\udcc3x\""},
    {"overlong slash", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
    {"overlong three-byte", "\xe0\x80\xaf", "\"\\udce0\\udc80\\udcaf\""},
    {"encoded surrogate", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
    {"past U+10FFFF", "\xf4\x90\x80\x80",
     "\"\\udcf4\\udc90\\udc80\\udc80\""},
    {"Latin-1 text", "caf\xe9", "\"caf\\udce9\""},
    {"valid after invalid", "\xff\xc3\xa9", "\"\\udcff\xc3\xa9\""},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.out, JsonString(row.in));
  }
}

namespace
{
  /// The bytes a JSON string literal written by JsonString stands for:
  /// escapes undone, \udcXX back to byte XX. False on anything
  /// JsonString must never write (a raw control byte, a bad escape).
  bool Decode(const std::string &_json, std::string &_bytes)
  {
    // The size check also turns away a lone quote, which would otherwise count as both the opening
    // and the closing one.
    if (_json.size() < 2 || _json.front() != '"' || _json.back() != '"')
      return false;
    _bytes.clear();
    for (size_t i = 1; i + 1 < _json.size(); ++i)
    {
      const unsigned char c = static_cast<unsigned char>(_json[i]);
      if (c < 0x20 || c == 0x7f || c == '"')
        return false;
      if (c != '\\')
      {
        // Bytes from 0x80 up are copied as they stand, which is how valid UTF-8 comes back
        // unchanged.
        _bytes += static_cast<char>(c);
        continue;
      }
      // This steps from the backslash to the escape letter. If that letter is the last character,
      // it is the closing quote, and the literal ends in the middle of an escape.
      if (++i + 1 >= _json.size())
        return false;
      // The two strings run in parallel: the position of a letter in the first is the position of
      // its byte in the second, so n at index 4 gives a newline. Keep them in the same order when
      // adding one.
      const std::string simple = "\"\\bfnrt";
      const std::string meant = "\"\\\b\f\n\r\t";
      const size_t k = simple.find(_json[i]);
      if (k != std::string::npos)
      {
        _bytes += meant[k];
        continue;
      }
      if (_json[i] != 'u' || i + 4 >= _json.size())
        return false;
      const unsigned unit = std::stoul(_json.substr(i + 1, 4), nullptr, 16);
      i += 4;
      if (unit < 0x80)
        _bytes += static_cast<char>(unit);
      else if (unit >= 0xdc80 && unit <= 0xdcff)
        _bytes += static_cast<char>(unit - 0xdc00);
      else
        return false;
    }
    return true;
  }
}

TEST(JsonString, EveryByteValueComesBackExactly)
{
  // Each byte alone, and each after every possible first byte.
  for (int lead = -1; lead < 256; ++lead)
  {
    for (int b = 0; b < 256; ++b)
    {
      std::string in;
      if (lead >= 0)
        in += static_cast<char>(lead);
      in += static_cast<char>(b);
      // The trace number encodes the input: c3 a9 shows as 195 * 256 + 169 = 50089, and a negative
      // number means a single byte, b - 256.
      SCOPED_TRACE(lead * 256 + b);
      std::string back;
      // ASSERT ends the test at the first bad input, where EXPECT could report tens of thousands.
      ASSERT_TRUE(Decode(JsonString(in), back)) << JsonString(in);
      ASSERT_EQ(in, back);
    }
  }
}

TEST(NoTransportLine, NamesOstIpTheHostsAddressesAndTheDoctor)
{
  using ostrand::cli::NoTransportLine;
  const std::vector<std::string> host = {"127.0.0.1", "192.168.1.20"};
  struct Row
  {
    // A null pointer means OST_IP is not set, which an empty string could not tell apart from a
    // variable set to nothing.
    const char *ostIp;
    std::string address;
    std::vector<std::string> host;
    std::string line;
  };
  // The wording depends on whether OST_IP is set and whether the address is among the host's own.
  // With OST_IP unset the advice to unset it is dropped, and an empty host list reads "none
  // found".
  const std::vector<Row> rows = {
    {"198.51.100.7", "198.51.100.7", host,
     "ost: the transport did not start: OST_IP is set to 198.51.100.7, "
     "which is not an address of this host (this host has 127.0.0.1, "
     "192.168.1.20); set OST_IP to one of those or unset it; 'ost doctor' "
     "tells more"},
    {"not-an-address", "not-an-address", {},
     "ost: the transport did not start: OST_IP is set to not-an-address, "
     "which is not an address of this host (this host has none found); set "
     "OST_IP to one of those or unset it; 'ost doctor' tells more"},
    {nullptr, "10.9.8.7", host,
     "ost: the transport did not start: the address looked up for this "
     "host, 10.9.8.7, is not one of its own (OST_IP is not set; this host "
     "has 127.0.0.1, 192.168.1.20); set OST_IP to one of those; 'ost "
     "doctor' tells more"},
    {"127.0.0.1", "127.0.0.1", host,
     "ost: the transport did not start: it could not use 127.0.0.1 "
     "(OST_IP), an address of this host; 'ost doctor' tells more"},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(row.line, NoTransportLine("ost", row.ostIp, row.address,
      row.host));
  }
}
