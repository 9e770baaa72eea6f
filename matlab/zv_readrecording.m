%ZV_READRECORDING  Load a recording into struct arrays.
%   rec = zv_readrecording(FILE)
%
%   FILE is an MCAP recording made by zv_record, by a program run with
%   OST_RECORD=FILE, or by `ost record`. rec has the fields
%     file, start   the file, and the wall-clock time of its first message
%                   (POSIX seconds, UTC)
%     cutoff, note  true when the file was cut off (its writer stopped
%                   before finishing it, as in a crash): it is then read up
%                   to its last complete chunk, note says where it ends, and
%                   a warning (zarvo:recordingCutOff) is given
%     update        the zv_update calls, one row per call, in the order
%                   they were made:
%                     time       N x 1, seconds from rec.start to the call
%                     duration   N x 1, seconds the call took
%                     status     N x 1, 0 or -1 as zv_update returned it
%                     outcome    N x 1, the zv_outcome_t code (0 success,
%                                1 no device, 2 device silent, 3 refused,
%                                4 bad reply, 5 no transport, 6 invalid input)
%                     target     N x 1, the target index
%                     reason     N x 1 cell, why the call failed (empty on
%                                success)
%                     ref_pos, ref_vel, gain_pos, gain_vel
%                                N x 32 each (the client sends 32
%                                entries), the command as sent
%                     motor_pos, motor_vel, motor_torque, joint_pos,
%                     joint_vel, contact
%                                N x W each, the reply, W being the most
%                                entries any reply of the file has in that
%                                field (the device's count: 12 for a
%                                12-motor device): row i holds the first W
%                                entries of what zv_update returned
%                     IMU_linacc, IMU_angvel
%                                N x W x 3: squeeze(IMU_linacc(i, :, :))
%                                is the first W rows of call i's 32 x 3
%                                matrix
%                   Entries a reply lacks are 0, as zv_update gives them.
%                   Calls without a reply (failed ones) have NaN sensor
%                   rows, calls without a command record NaN command rows.
%     deviceinfo    the zv_getdeviceinfo calls: time, duration, status,
%                   outcome, target, reason as above; nmotor, njoint,
%                   ncontactsensor, nIMU (N x 1) and limit (N x 32 x 2:
%                   minimum, maximum; 0 beyond the reply's limits)
%     topics        one element per topic the file holds (ost record):
%                   topic, type (the protobuf message type), time (M x 1,
%                   seconds from rec.start) and messages (M x 1 cell): each
%                   message as a struct of its fields, decoded with the
%                   schema the file carries (the bytes as uint8 when it
%                   carries none)
%
%   Errors: zarvo:readRecording (the file cannot be read, is not MCAP, or
%   is damaged: a chunk fails its CRC check), zarvo:readUsage.
%
%   Example:
%     rec = zv_readrecording('run1.mcap');
%     ok = rec.update.status == 0;
%     plot(rec.update.time(ok), rec.update.joint_pos(ok, 1));
%
%   See also ZV_RECORD, ZV_UPDATE.

% This file holds the help text only: the function is the plug-in beside
% it (zv_readrecording.mex, zv_readrecording.mexa64), which takes
% precedence when called.
error('zarvo:noPlugin', 'zv_readrecording: the plug-in zv_readrecording.mex is not on the path');
