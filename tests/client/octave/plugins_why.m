% The third output of both plug-ins: why the call failed, one row per
% cause. CAUSE names the row; the device beside the script (if any) is the
% one that cause needs. Console: the client's line, then its reason line,
% then the plug-in's line.
cmd = zero_command();
nodevice_u = 'no device offering /zarvo/corvel/Update was found within 1000 ms';
nodevice_i = 'no device offering /zarvo/corvel/GetDeviceInfo was found within 1000 ms';
rows = {
  % cause, update why, info why, client line (update / info)
  'nodevice', nodevice_u, nodevice_i, 'Service call timed out.'
  'silent', ['the device offering /zarvo/corvel/Update is known but did ' ...
    'not answer within 1000 ms; it may have applied the command'], ['the device offering ' ...
    '/zarvo/corvel/GetDeviceInfo is known but did not answer within 1000 ms'], ...
    'Service call timed out.'
  'refused', 'the device refused the call (result false)', ...
    'the device refused the call (result false)', 'Service call failed.'
  'garbage', ['the reply of /zarvo/corvel/Update could not be read as ' ...
    'zarvo.comm.msgs.zvSensor'], ['the reply of /zarvo/corvel/GetDeviceInfo ' ...
    'could not be read as zarvo.comm.msgs.zvDevice'], 'Service call failed.'
  'transport', ['the transport did not start: OST_IP is set to ' ...
    '198.51.100.7, which it cannot use (is it an address of this host? ' ...
    'this host has 127.0.0.1)'], ['the transport did not start: OST_IP is ' ...
    'set to 198.51.100.7, which it cannot use (is it an address of this ' ...
    'host? this host has 127.0.0.1)'], 'Service call timed out.'
};
row = find(strcmp(rows(:, 1), cause));
expect_equal(1, numel(row), 'known cause');
if strcmp(cause, 'transport')
  % Read when the transport starts, at the first call. A documentation
  % address: nothing is ever sent to it.
  setenv('OST_IP', '198.51.100.7');
end

% Until the device is found, calls say so; then the cause shows.
attempts = 10;
if strcmp(cause, 'nodevice')
  attempts = 1;
end
for k = 1:attempts
  out = evalc('[s, st, why] = zv_update(cmd);');
  if ~strcmp(why, nodevice_u)
    break;
  end
end
expect_equal(-1, st, 'update status');
expect_equal(zeros(32, 1), s.motor_pos, 'update outputs');
expect_equal(rows{row, 2}, why, 'update why');
expect_equal(1, size(why, 1), 'why is a char row');
tail = sprintf('zv_update() %s\nzv_update() reason: %s\nzv_update(): Request error.\n', ...
  rows{row, 4}, rows{row, 2});
expect_equal(tail, out(max(1, end - numel(tail) + 1):end), 'update console');

for k = 1:attempts
  out = evalc('[d, st, why] = zv_getdeviceinfo();');
  if ~strcmp(why, nodevice_i)
    break;
  end
end
expect_equal(-1, st, 'info status');
expect_equal([0 2], size(d.limit), 'info outputs');
expect_equal(rows{row, 3}, why, 'info why');
tail = sprintf(['zv_getdeviceinfo() %s\nzv_getdeviceinfo() reason: %s\n' ...
  'zv_getdeviceinfo(): Request error.\n'], rows{row, 4}, rows{row, 3});
expect_equal(tail, out(max(1, end - numel(tail) + 1):end), 'info console');
printf('plugins_why %s: ok\n', cause);
