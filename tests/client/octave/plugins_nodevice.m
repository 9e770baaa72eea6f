% No device: both plug-ins report status -1 with their console line after
% the client's time-out line, and the outputs are built from zero-filled
% records.
cmd = zero_command();
out = evalc('[d, st] = zv_getdeviceinfo();');
expect_equal(sprintf(['zv_getdeviceinfo() Service call timed out.\n' ...
  'zv_getdeviceinfo() reason: no device offering ' ...
  '/zarvo/corvel/GetDeviceInfo was found within 1000 ms\n' ...
  'zv_getdeviceinfo(): Request error.\n']), out, 'info console');
expect_equal(-1, st, 'info status');
expect_equal(0, d.nmotor, 'nmotor');
expect_equal(0, d.njoint, 'njoint');
expect_equal(0, d.ncontactsensor, 'ncontactsensor');
expect_equal(0, d.nIMU, 'nIMU');
expect_equal([0 2], size(d.limit), 'limit size');

out = evalc('[s, st] = zv_update(cmd);');
expect_equal(sprintf(['zv_update() Service call timed out.\n' ...
  'zv_update() reason: no device offering /zarvo/corvel/Update was ' ...
  'found within 1000 ms\n' ...
  'zv_update(): Request error.\n']), out, 'update console');
expect_equal(-1, st, 'update status');
expect_equal(zeros(32, 1), s.motor_pos, 'motor_pos');
expect_equal(zeros(32, 1), s.contact, 'contact');
expect_equal(zeros(32, 3), s.IMU_angvel, 'IMU_angvel');

% Once more on the console itself, for the order of the two messages.
[s, st] = zv_update(cmd);
disp('plugins_nodevice: ok');
