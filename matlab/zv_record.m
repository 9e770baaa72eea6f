%ZV_RECORD  Record every device call of this session to a file.
%   zv_record('start', FILE)
%   zv_record('start', FILE, COMPRESSION)
%   stats = zv_record('stop')
%   on = zv_record('status')
%
%   'start' records every zv_update and zv_getdeviceinfo call from now on
%   into FILE (an MCAP file, created or overwritten): the command, the
%   reply when there is one, when the call began and ended, its status and
%   the reason a failed call gives. COMPRESSION is 'none' (the default),
%   'zstd' or 'lz4'. Recording never changes what a call returns, and
%   costs a call only the copy of what it did: the file is written by a
%   thread of its own. If that thread cannot keep up, calls are left out of
%   the file and counted.
%
%   'stop' finishes the file and prints how many calls were recorded and
%   how many were left out (a warning, zarvo:recordDropped, when any
%   were); stats has the fields calls, dropped and bytes. A recording that
%   is still running when MATLAB or Octave exits is finished then.
%   'status' is true while a recording runs.
%
%   Setting the environment variable OST_RECORD=FILE before the session
%   starts records the whole session, as any program using the client
%   library does.
%
%   Errors: zarvo:recordStart (a recording runs already, the file cannot
%   be created, an unknown compression), zarvo:notRecording,
%   zarvo:recordWrite, zarvo:recordUsage.
%
%   Example:
%     zv_record('start', 'run1.mcap');
%     for k = 1:1000, zv_update(cmd); end
%     zv_record('stop');
%     rec = zv_readrecording('run1.mcap');
%     plot(rec.update.time, rec.update.joint_pos(:, 1));
%
%   See also ZV_READRECORDING, ZV_UPDATE, ZV_GETDEVICEINFO.

% This file holds the help text only: the function is the plug-in beside
% it (zv_record.mex, zv_record.mexa64), which takes precedence when called.
error('zarvo:noPlugin', 'zv_record: the plug-in zv_record.mex is not on the path');
