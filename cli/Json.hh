// JSON text for the programs' machine-readable output (ost --json,
// zv_sim --log). One writer of string literals, so that every program
// writes the same, valid JSON whatever bytes a name or a field holds.
#ifndef OSTRAND_CLI_JSON_HH_
#define OSTRAND_CLI_JSON_HH_

#include <string>

namespace ostrand
{
  namespace cli
  {
    /// \brief _bytes as a JSON string literal, quotes included. The result
    /// is valid JSON (RFC 8259) and valid UTF-8 for any input:
    ///   - '"' and '\\' are escaped with a backslash; the control
    ///     characters below 0x20 as \b \f \n \r \t or \u00XX; DEL (0x7f)
    ///     as \u007f;
    ///   - well-formed UTF-8 (no overlong forms, no surrogates, nothing
    ///     past U+10FFFF) is copied as it is;
    ///   - every byte that is not part of well-formed UTF-8 becomes
    ///     \udcXX, XX its value (0x80..0xff): the "surrogate escape" of
    ///     Python's PEP 383, so the exact bytes can still be told apart and
    ///     recovered (bytes.decode("utf-8", "surrogateescape") in Python),
    ///     while the text itself stays ASCII there.
    /// Never throws but for std::bad_alloc.
    std::string JsonString(const std::string &_bytes);
  }
}
#endif
