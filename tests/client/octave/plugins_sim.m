% Both plug-ins in one session against zv_sim (12 motors, 4 contacts,
% 2 IMUs): shapes, counts, limits, status, and many calls in the order
% given by the variable ORDER ('info_first' or 'update_first').
cmd = zero_command();
if strcmp(order, 'info_first')
  [d, st] = until_answered(@() zv_getdeviceinfo(), 5);
  [s, st2] = until_answered(@() zv_update(cmd), 5);
else
  [s, st2] = until_answered(@() zv_update(cmd), 5);
  [d, st] = until_answered(@() zv_getdeviceinfo(), 5);
end
expect_equal(0, st, 'zv_getdeviceinfo status');
expect_equal(0, st2, 'zv_update status');

expect_equal({'nmotor'; 'njoint'; 'ncontactsensor'; 'nIMU'; 'limit'}, ...
  fieldnames(d), 'device fields');
expect_equal(12, d.nmotor, 'nmotor');
expect_equal(12, d.njoint, 'njoint');
expect_equal(4, d.ncontactsensor, 'ncontactsensor');
expect_equal(2, d.nIMU, 'nIMU');
expect_equal([12 2], size(d.limit), 'limit size');
j = (0:11)';
expect_equal(double(single([-(1.5 + 0.1 * mod(j, 4)), 1.5 + 0.1 * mod(j, 3)])), ...
  d.limit, 'limits');

expect_equal({'motor_pos'; 'motor_vel'; 'motor_torque'; 'joint_pos'; ...
  'joint_vel'; 'contact'; 'IMU_linacc'; 'IMU_angvel'}, fieldnames(s), ...
  'sensor fields');
names = fieldnames(s);
for k = 1:6
  expect_equal([32 1], size(s.(names{k})), names{k});
  expect_equal('double', class(s.(names{k})), names{k});
end
expect_equal([32 3], size(s.IMU_linacc), 'IMU_linacc size');
expect_equal([32 3], size(s.IMU_angvel), 'IMU_angvel size');
% Entries the device does not have are zero.
expect_equal(zeros(20, 1), s.motor_pos(13:32), 'motor_pos beyond 12');
expect_equal(zeros(28, 1), s.contact(5:32), 'contact beyond 4');
expect_equal(zeros(30, 3), s.IMU_linacc(3:32, :), 'IMU_linacc beyond 2');
% At rest: the body on its contacts, gravity on z.
expect_equal(true, all(s.contact(1:4) > 0), 'contacts carry the body');
expect_equal(double(single(9.81)) * [1; 1], s.IMU_linacc(1:2, 3), 'gravity');

% Many calls of both, alternating, in one session.
for k = 1:100
  if strcmp(order, 'info_first')
    [d, st] = zv_getdeviceinfo();
    [s, st2] = zv_update(cmd);
  else
    [s, st2] = zv_update(cmd);
    [d, st] = zv_getdeviceinfo();
  end
  if st ~= 0 || st2 ~= 0
    error('test:call', 'call %d failed: %d %d', k, st, st2);
  end
end
expect_equal(12, d.nmotor, 'nmotor after many calls');

% One output only.
s1 = zv_update(cmd);
d1 = zv_getdeviceinfo();
expect_equal(true, isstruct(s1) && isstruct(d1), 'single outputs');

% The device moves: joint 1 reaches its reference (deadline 5 s).
cmd.ref_pos(1) = 0.5;
cmd.gain_pos(1) = 50;
cmd.gain_vel(1) = 2;
t0 = tic;
s = zv_update(cmd);
while abs(s.joint_pos(1) - 0.5) > 1e-3 && toc(t0) < 5
  s = zv_update(cmd);
end
expect_equal(true, abs(s.joint_pos(1) - 0.5) <= 1e-3, 'joint 1 reaches 0.5');
expect_equal(0, s.joint_pos(2), 'joint 2 stays');
disp('plugins_sim: ok');
