% The plug-ins against a scripted device; MODE names its behaviour
% (see zv_test_responder).
cmd = zero_command();
switch mode
  case 'false'
    % Time-outs until it is found, then result false: status -1 either
    % way, zero outputs, and the client's line before the plug-in's.
    timedout = sprintf('zv_update() Service call timed out.\n');
    for k = 1:5
      out = evalc('[s, st] = zv_update(cmd);');
      expect_equal(-1, st, 'update status');
      expect_equal(zeros(32, 1), s.motor_pos, 'motor_pos');
      if ~strncmp(out, timedout, numel(timedout))
        break;
      end
    end
    expect_equal(sprintf(['zv_update() Service call failed.\n' ...
      'zv_update() reason: the device refused the call (result false)\n' ...
      'zv_update(): Request error.\n']), out, 'update console');
    timedout = sprintf('zv_getdeviceinfo() Service call timed out.\n');
    for k = 1:5
      out = evalc('[d, st] = zv_getdeviceinfo();');
      expect_equal(-1, st, 'info status');
      expect_equal([0 2], size(d.limit), 'limit size');
      if ~strncmp(out, timedout, numel(timedout))
        break;
      end
    end
    expect_equal(sprintf(['zv_getdeviceinfo() Service call failed.\n' ...
      'zv_getdeviceinfo() reason: the device refused the call (result ' ...
      'false)\n' ...
      'zv_getdeviceinfo(): Request error.\n']), out, 'info console');
  case 'five'
    [s, st] = until_answered(@() zv_update(cmd), 5);
    expect_equal(0, st, 'status');
    expect_equal([(1:5)'; zeros(27, 1)], s.motor_pos, 'motor_pos');
    expect_equal([(11:15)'; zeros(27, 1)], s.motor_vel, 'motor_vel');
    expect_equal([(21:25)'; zeros(27, 1)], s.motor_torque, 'motor_torque');
    expect_equal(zeros(32, 1), s.joint_pos, 'joint_pos');
    expect_equal(zeros(32, 3), s.IMU_linacc, 'IMU_linacc');
  case 'nolimit'
    [d, st] = until_answered(@() zv_getdeviceinfo(), 5);
    expect_equal(0, st, 'status');
    expect_equal(4, d.nmotor, 'nmotor');
    expect_equal(3, d.njoint, 'njoint');
    expect_equal(2, d.ncontactsensor, 'ncontactsensor');
    expect_equal(1, d.nIMU, 'nIMU');
    expect_equal(zeros(3, 2), d.limit, 'limits absent from the reply');
  case 'big'
    [s, st] = until_answered(@() zv_update(cmd), 5);
    expect_equal(0, st, 'status');
    expect_equal((100:131)', s.contact, 'first 32 contacts');
    expect_equal(repmat((100:131)', 1, 3), s.IMU_angvel, 'first 32 units');
    [d, st] = until_answered(@() zv_getdeviceinfo(), 5);
    expect_equal(0, st, 'info status');
    expect_equal(40, d.njoint, 'njoint as reported');
    expect_equal([-(1:32)', (1:32)'], d.limit, 'first 32 limits');
  case 'negative'
    [d, st] = until_answered(@() zv_getdeviceinfo(), 5);
    expect_equal(0, st, 'status');
    expect_equal(-3, d.njoint, 'njoint as reported');
    expect_equal([0 2], size(d.limit), 'no rows for a negative count');
  otherwise
    error('test:mode', 'unknown mode %s', mode);
end
fprintf('plugins_modes %s: ok\n', mode);
