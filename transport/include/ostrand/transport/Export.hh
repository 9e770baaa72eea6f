// OST_TRANSPORT_API marks the transport's public classes and functions.
//
// Windows: zarvo.dll takes the transport's static layers whole, and the
// layers are compiled with OST_TRANSPORT_EXPORTS, so the marked names are
// exported from it; code that links zarvo.dll gets OST_TRANSPORT_DLL from
// the library's target and imports them; programs that link the static
// layers themselves (ost.exe, zv_sim.exe, the tests) define neither.
// Elsewhere the mark gives default visibility only: an export list of the
// shared library still decides what it exports.
#ifndef OSTRAND_TRANSPORT_EXPORT_HH_
#define OSTRAND_TRANSPORT_EXPORT_HH_

#if defined(_WIN32)
#  if defined(OST_TRANSPORT_EXPORTS)
#    define OST_TRANSPORT_API __declspec(dllexport)
#  elif defined(OST_TRANSPORT_DLL)
#    define OST_TRANSPORT_API __declspec(dllimport)
#  else
#    define OST_TRANSPORT_API
#  endif
#elif defined(__GNUC__)
#  define OST_TRANSPORT_API __attribute__((visibility("default")))
#else
#  define OST_TRANSPORT_API
#endif

#endif
