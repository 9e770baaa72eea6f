// What the two plug-ins do whatever the host: the checks on a command and
// their messages, the calls to the device client and the shapes of the
// results. A host's conversion layer (mex_host.cc for the MEX API of
// MATLAB and Octave, oct_host.cc for Octave's own interface) describes its
// arrays to these functions and builds its arrays from the records; it
// keeps nothing else. No function here raises or prints: a failed check
// comes back as a Failure, which the host raises.
#ifndef ZV_MATLAB_PLUGIN_CORE_HH_
#define ZV_MATLAB_PLUGIN_CORE_HH_

#include <cstddef>

#include "zv_client.h"

namespace zvplugin
{
  /// \brief The target both plug-ins address ("corvel").
  constexpr int kTarget = 2;

  /// \brief Outputs either function returns: its record, status, why.
  constexpr int kMaxOutputs = 3;

  /// \brief The command fields, read by name.
  extern const char *const kCommandFields[4];

  /// \brief The sensor structure's fields, in the order they are created.
  extern const char *const kSensorFields[8];
  constexpr int kSensorFieldCount = 8;

  /// \brief The device structure's fields, in the order they are created.
  extern const char *const kDeviceFields[5];
  constexpr int kDeviceFieldCount = 5;

  /// \brief What the console shows after a failed call.
  extern const char kUpdateRequestError[];
  extern const char kDeviceRequestError[];

  /// \brief A failed check: the error's identifier ("zarvo:...") and its
  /// message, in fixed storage, so that a host whose raise does not
  /// return (the MEX API's) leaves nothing behind to destroy.
  struct Failure
  {
    /// \brief Null while nothing failed.
    const char *id = nullptr;
    char text[768] = {0};

    /// \brief Record the failure: _id and the printf-style message.
    void Set(const char *_id, const char *_format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 3, 4)))
#endif
      ;
  };

  /// \brief The command argument as the host sees it.
  struct StructView
  {
    /// \brief It is a structure (or a structure array).
    bool isStruct = false;
    /// \brief Its number of fields, and the names of the first `named`
    /// of them (a host may list fewer than all).
    int fields = 0;
    int named = 0;
    const char *const *names = nullptr;
    /// \brief Its number of elements and first two dimensions.
    size_t numel = 0;
    size_t rows = 0;
    size_t cols = 0;
  };

  /// \brief One field's value as the host sees it.
  struct FieldView
  {
    /// \brief The field exists under its name.
    bool present = false;
    /// \brief A real, full (not sparse) double array.
    bool realDouble = false;
    /// \brief Its number of dimensions and the first two.
    size_t ndims = 0;
    size_t rows = 0;
    size_t cols = 0;
    /// \brief Its elements in linear order (count of them).
    size_t count = 0;
    const double *values = nullptr;
  };

  /// \brief zv_update's outputs requested: at most three.
  bool CheckUpdateOutputs(int _nargout, Failure &_failure);

  /// \brief zv_getdeviceinfo's outputs requested: at most three.
  bool CheckDeviceOutputs(int _nargout, Failure &_failure);

  /// \brief zv_update's argument: exactly one, a single structure of four
  /// fields. A wrong field count names the fields it does not know.
  bool CheckCommand(int _nargin, const StructView &_in, Failure &_failure);

  /// \brief Check command field _field (0 to 3, kCommandFields) and copy
  /// it into its array of _cmd: it must exist, be a real double row or
  /// column vector of at most 32 finite entries, each within the range of
  /// a float. A missing field's message names the fields of _in that a
  /// command does not have. Entries it does not supply are left as they
  /// are.
  bool ReadCommandField(const StructView &_in, int _field,
    const FieldView &_value, zv_command_t &_cmd, Failure &_failure);

  /// \brief Make the update call with target 2.
  /// \return The status output: 0 on success, -1 on failure (the host then
  /// prints kUpdateRequestError; _sensor is as it was).
  double CallUpdate(const zv_command_t &_cmd, zv_sensor_t &_sensor);

  /// \brief Make the device-information call with target 2.
  /// \return 0 on success, -1 on failure (print kDeviceRequestError).
  double CallDeviceInfo(zv_deviceinfo_t &_info);

  /// \brief Rows of the limit matrix: njoint, within what the record holds.
  int LimitRows(const zv_deviceinfo_t &_info);

  /// \brief The why output: the calling thread's last outcome's text.
  const char *Why();
}
#endif
