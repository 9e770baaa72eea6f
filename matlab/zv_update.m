%ZV_UPDATE  Send a command to the device's motors and read its sensors.
%   [sensor, status, why] = zv_update(cmd)
%
%   cmd is a structure with exactly four fields, each a real double row or
%   column vector of at most 32 entries (one per motor; missing entries
%   are 0):
%     ref_pos   reference position (rad)     gain_pos  position gain
%     ref_vel   reference velocity (rad/s)   gain_vel  velocity gain
%   Every value must be finite and within the range of a single-precision
%   float; anything else raises an error (identifier zarvo:...) before
%   anything is sent.
%
%   sensor has motor_pos, motor_vel, motor_torque, joint_pos, joint_vel,
%   contact (32 x 1 each) and IMU_linacc, IMU_angvel (32 x 3: row i is unit
%   i's x, y, z). Entries the device does not have are 0; all are 0 after
%   a failed call.
%   status is 0 on success, -1 when the call failed.
%   why is '' on success, else the reason the call failed, for example
%   'no device offering /zarvo/corvel/Update was found within 1000 ms'.
%
%   The device is target corvel; the call waits at most one second. The
%   command carries the time it was sent, so a device that receives it
%   after the call has given up does not apply it.
%
%   Example:
%     cmd = struct('ref_pos', zeros(1, 32), 'ref_vel', zeros(1, 32), ...
%                  'gain_pos', 50 * ones(1, 32), 'gain_vel', 2 * ones(1, 32));
%     [sensor, status, why] = zv_update(cmd);
%
%   See also ZV_GETDEVICEINFO.

% This file holds the help text only: the function is the plug-in beside
% it (zv_update.oct or zv_update.mex in Octave, zv_update.mexa64 in
% MATLAB), which takes precedence when called.
error('zarvo:noPlugin', 'zv_update: the plug-in zv_update.oct (or .mex) is not on the path');
