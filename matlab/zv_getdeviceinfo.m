%ZV_GETDEVICEINFO  Ask the device for its description.
%   [device, status, why] = zv_getdeviceinfo()
%
%   device has nmotor, njoint, ncontactsensor, nIMU (counts) and limit, an
%   njoint x 2 matrix: row i holds joint i's minimum and maximum angle
%   (rad). After a failed call the counts are 0 and limit is 0 x 2.
%   status is 0 on success, -1 when the call failed.
%   why is '' on success, else the reason the call failed, for example
%   'the device offering /zarvo/corvel/GetDeviceInfo is known but did not
%   answer within 1000 ms'.
%
%   The device is target corvel; the call waits at most one second. Any
%   inputs are ignored.
%
%   See also ZV_UPDATE.

% This file holds the help text only: the function is the plug-in beside
% it (zv_getdeviceinfo.oct or zv_getdeviceinfo.mex in Octave,
% zv_getdeviceinfo.mexa64 in MATLAB).
error('zarvo:noPlugin', 'zv_getdeviceinfo: the plug-in zv_getdeviceinfo.oct (or .mex) is not on the path');
