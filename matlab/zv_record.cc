// MATLAB/Octave function zv_record: start and stop recording every
// zv_update and zv_getdeviceinfo call of this session to an MCAP file.
//   zv_record('start', FILE)  or  zv_record('start', FILE, COMPRESSION)
//   stats = zv_record('stop')
//   on = zv_record('status')
// Usage text: zv_record.m, beside the plug-in. Every error carries an
// identifier "zarvo:...".
#include <cstdio>
#include <cstring>
#include <string>

#include "mex.h"
#include "zv_client.h"

namespace
{
  /// \brief The text of argument _i, which must be a char row; raises
  /// zarvo:recordUsage otherwise (does not return then).
  std::string Text(const mxArray *_a, const char *_what)
  {
    if (!mxIsChar(_a))
      mexErrMsgIdAndTxt("zarvo:recordUsage", "zv_record: %s must be text", _what);
    char *s = mxArrayToString(_a);
    std::string out = s ? s : "";
    mxFree(s);
    return out;
  }
}

//////////////////////////////////////////////////
void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  if (nrhs < 1)
    mexErrMsgIdAndTxt("zarvo:recordUsage",
      "zv_record: expects 'start', 'stop' or 'status': zv_record('start', FILE)");
  if (nlhs > 1)
    mexErrMsgIdAndTxt("zarvo:tooManyOutputs", "zv_record: at most one output");
  const std::string verb = Text(prhs[0], "the first argument");

  if (verb == "start")
  {
    if (nrhs < 2 || nrhs > 3)
      mexErrMsgIdAndTxt("zarvo:recordUsage",
        "zv_record: expects zv_record('start', FILE) or zv_record('start', FILE, COMPRESSION)");
    const std::string file = Text(prhs[1], "FILE");
    const std::string compression = nrhs == 3 ? Text(prhs[2], "COMPRESSION") : "";
    if (zv_record_start(file.c_str(), compression.c_str()) != 0)
    {
      // Copied: the error call does not return, the text must outlive it.
      char why[600];
      std::snprintf(why, sizeof(why), "%s", zv_record_lasterror());
      mexErrMsgIdAndTxt("zarvo:recordStart", "zv_record: cannot record to %s: %s",
        file.c_str(), why);
    }
    return;
  }
  if (verb == "stop")
  {
    if (nrhs != 1)
      mexErrMsgIdAndTxt("zarvo:recordUsage", "zv_record: 'stop' takes no other argument");
    zv_recordstats_t stats;
    std::memset(&stats, 0, sizeof(stats));
    const bool wasOn = zv_record_active() != 0;
    const int failed = zv_record_stop(&stats);
    if (!wasOn)
      mexErrMsgIdAndTxt("zarvo:notRecording", "zv_record: not recording");
    mexPrintf("zv_record: %llu calls recorded (%llu bytes), %llu dropped\n",
      static_cast<unsigned long long>(stats.calls),
      static_cast<unsigned long long>(stats.bytes),
      static_cast<unsigned long long>(stats.dropped));
    if (stats.dropped > 0)
      mexWarnMsgIdAndTxt("zarvo:recordDropped",
        "zv_record: %llu calls were not recorded: the writer could not keep up "
        "(the recording queue was full)", static_cast<unsigned long long>(stats.dropped));
    if (failed)
    {
      char why[600];
      std::snprintf(why, sizeof(why), "%s", zv_record_lasterror());
      mexErrMsgIdAndTxt("zarvo:recordWrite", "zv_record: %s", why);
    }
    if (nlhs > 0)
    {
      const char *names[] = {"calls", "dropped", "bytes"};
      mxArray *out = mxCreateStructMatrix(1, 1, 3, names);
      mxSetFieldByNumber(out, 0, 0, mxCreateDoubleScalar(static_cast<double>(stats.calls)));
      mxSetFieldByNumber(out, 0, 1, mxCreateDoubleScalar(static_cast<double>(stats.dropped)));
      mxSetFieldByNumber(out, 0, 2, mxCreateDoubleScalar(static_cast<double>(stats.bytes)));
      plhs[0] = out;
    }
    return;
  }
  if (verb == "status")
  {
    plhs[0] = mxCreateLogicalScalar(zv_record_active() != 0);
    return;
  }
  mexErrMsgIdAndTxt("zarvo:recordUsage",
    "zv_record: unknown command '%s' (expects 'start', 'stop' or 'status')", verb.c_str());
}
