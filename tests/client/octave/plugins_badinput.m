% Bad input to zv_update: a clear error, no service call, and the session
% goes on. The device is zv_test_responder in echo mode, whose contact(1)
% counts the Update requests it has answered.
cmd = zero_command();
[s, st] = until_answered(@() zv_update(cmd), 5);
expect_equal(0, st, 'warm-up status');
before = s.contact(1);

c5 = cmd; c5.extra = 1;
c3 = rmfield(cmd, 'gain_vel');
renamed = rmfield(cmd, 'ref_vel'); renamed.ref_vell = zeros(1, 32);
misspelt = rmfield(cmd, 'ref_pos'); misspelt.ref_poss = zeros(1, 32);
two = rmfield(rmfield(cmd, 'ref_pos'), 'gain_vel'); two.Ref_pos = 1; two.gainvel = 2;
arr = [cmd, cmd];
% The detail after the first line when field names are wrong.
known = ': a command has the fields ref_pos, ref_vel, gain_pos and gain_vel';
cases = {
  'no argument', @() zv_update(), 'zv_update: Expects struct'
  'two arguments', @() zv_update(cmd, cmd), 'zv_update: Expects struct'
  'not a struct', @() zv_update(zeros(1, 32)), 'zv_update: Expects struct'
  'five fields', @() zv_update(c5), ...
    ['zv_update: Expects 4 fields' "\n" 'Unknown field ''extra''' known]
  'three fields', @() zv_update(c3), 'zv_update: Expects 4 fields'
  'field missing under its name', @() zv_update(renamed), ...
    ['zv_update: Field ''ref_vel'' is missing' "\n" 'Unknown field ''ref_vell''' known]
  'misspelt field', @() zv_update(misspelt), ...
    ['zv_update: Field ''ref_pos'' is missing' "\n" 'Unknown field ''ref_poss''' known]
  'two unknown fields', @() zv_update(two), ...
    ['zv_update: Field ''ref_pos'' is missing' "\n" ...
     'Unknown fields ''Ref_pos'', ''gainvel''' known]
  'string', @() zv_update(with_field(cmd, 'gain_pos', 'abc')), ...
    'zv_update: Field ''gain_pos'' must be a real double array'
  'complex', @() zv_update(with_field(cmd, 'ref_pos', [1i 2])), ...
    'zv_update: Field ''ref_pos'' must be a real double array'
  'single', @() zv_update(with_field(cmd, 'ref_vel', single([1 2]))), ...
    'zv_update: Field ''ref_vel'' must be a real double array'
  'integer', @() zv_update(with_field(cmd, 'gain_vel', int32([1 2]))), ...
    'zv_update: Field ''gain_vel'' must be a real double array'
  'logical', @() zv_update(with_field(cmd, 'gain_vel', true(1, 3))), ...
    'zv_update: Field ''gain_vel'' must be a real double array'
  'sparse', @() zv_update(with_field(cmd, 'ref_pos', sparse([1 0 2]))), ...
    'zv_update: Field ''ref_pos'' must be a real double array'
  'cell', @() zv_update(with_field(cmd, 'ref_pos', {1, 2})), ...
    'zv_update: Field ''ref_pos'' must be a real double array'
  '33 in a row', @() zv_update(with_field(cmd, 'ref_pos', ones(1, 33))), ...
    'zv_update: Field ''ref_pos'' has 33 entries; at most 32 are allowed'
  '40 in a column', @() zv_update(with_field(cmd, 'gain_pos', ones(40, 1))), ...
    'zv_update: Field ''gain_pos'' has 40 entries; at most 32 are allowed'
  'matrix', @() zv_update(with_field(cmd, 'gain_vel', ones(4, 8))), ...
    'zv_update: Field ''gain_vel'' must be a row or column vector, not a 4x8 array'
  'three dimensions', @() zv_update(with_field(cmd, 'ref_vel', ones(2, 2, 2))), ...
    'zv_update: Field ''ref_vel'' must be a row or column vector, not a 3-dimensional array'
  'struct array', @() zv_update(arr), ...
    'zv_update: Expects a single struct, not a 1x2 struct array'
  'NaN', @() zv_update(with_field(cmd, 'ref_pos', [0 0 NaN])), ...
    'zv_update: Field ''ref_pos'' entry 3 is NaN'
  'Inf', @() zv_update(with_field(cmd, 'gain_pos', Inf)), ...
    'zv_update: Field ''gain_pos'' entry 1 is Inf'
  '-Inf', @() zv_update(with_field(cmd, 'gain_vel', [zeros(31, 1); -Inf])), ...
    'zv_update: Field ''gain_vel'' entry 32 is -Inf'
  'NaN in a later field', @() zv_update(with_field(cmd, 'ref_vel', [1 NaN])), ...
    'zv_update: Field ''ref_vel'' entry 2 is NaN'
  '1e300, +Inf as a float', @() zv_update(with_field(cmd, 'ref_vel', [1 1e300])), ...
    'zv_update: Field ''ref_vel'' entry 2 is 1e+300, beyond the range of a float'
  'just beyond the float range', @() zv_update(with_field(cmd, 'gain_pos', -3.5e38)), ...
    'zv_update: Field ''gain_pos'' entry 1 is -3.5e+38, beyond the range of a float'
  'four outputs', @() four_outputs(@zv_update, cmd), ...
    'zv_update: Expects at most 3 outputs: [sensor, status, why] = zv_update(cmd)'
  'four outputs of zv_getdeviceinfo', @() four_outputs(@zv_getdeviceinfo), ...
    'zv_getdeviceinfo: Expects at most 3 outputs: [device, status, why] = zv_getdeviceinfo()'
};
% Every error carries an identifier of the project.
ids = {'zarvo:expectsStruct', 'zarvo:expectsStruct', 'zarvo:expectsStruct', ...
  'zarvo:expectsFourFields', 'zarvo:expectsFourFields', 'zarvo:missingField', ...
  'zarvo:missingField', 'zarvo:missingField', ...
  'zarvo:notRealDouble', 'zarvo:notRealDouble', 'zarvo:notRealDouble', ...
  'zarvo:notRealDouble', 'zarvo:notRealDouble', 'zarvo:notRealDouble', ...
  'zarvo:notRealDouble', 'zarvo:tooManyEntries', 'zarvo:tooManyEntries', ...
  'zarvo:notVector', 'zarvo:notVector', 'zarvo:structArray', ...
  'zarvo:notFinite', 'zarvo:notFinite', 'zarvo:notFinite', 'zarvo:notFinite', ...
  'zarvo:floatOverflow', 'zarvo:floatOverflow', 'zarvo:tooManyOutputs', ...
  'zarvo:tooManyOutputs'};
expect_equal(size(cases, 1), numel(ids), 'one identifier per case');
for k = 1:size(cases, 1)
  message = '';
  identifier = '';
  try
    cases{k, 2}();
  catch err
    message = err.message;
    identifier = err.identifier;
  end
  expect_equal(cases{k, 3}, message, cases{k, 1});
  expect_equal(ids{k}, identifier, [cases{k, 1} ' (identifier)']);
end

% None of them reached the device.
[s, st] = zv_update(cmd);
expect_equal(0, st, 'status after the bad calls');
expect_equal(before + 1, s.contact(1), 'update requests answered');

% Good shapes: every element of a row or a column, in order; the rest is
% zero. The echo returns ref_pos, ref_vel, gain_pos, gain_vel as
% motor_pos, motor_vel, motor_torque, joint_pos.
good = struct('ref_pos', [1 2 3 4 5], 'ref_vel', (1:32)' / 4, ...
  'gain_pos', [], 'gain_vel', 7);
[s, st] = zv_update(good);
expect_equal(0, st, 'good shapes status');
expect_equal([1; 2; 3; 4; 5; zeros(27, 1)], s.motor_pos, 'row of 5');
expect_equal((1:32)' / 4, s.motor_vel, 'column of 32');
expect_equal(zeros(32, 1), s.motor_torque, 'empty');
expect_equal([7; zeros(31, 1)], s.joint_pos, 'scalar');
expect_equal(zeros(32, 1), s.joint_vel, 'absent from the reply');
expect_equal([1 2 3; zeros(31, 3)], s.IMU_linacc, 'IMU_linacc');
expect_equal([4 5 6; zeros(31, 3)], s.IMU_angvel, 'IMU_angvel');
% Single precision on the way.
[s, st] = zv_update(with_field(cmd, 'ref_pos', 0.1));
expect_equal(double(single(0.1)), s.motor_pos(1), 'single precision');

% The largest values a float holds are commands like any other, and
% three outputs are allowed: the third is empty on success.
edge = with_field(cmd, 'gain_pos', [3.4028234e38 -3.4028235e38]);
[s, st, why] = zv_update(edge);
expect_equal(0, st, 'float range edge status');
expect_equal(double(single(3.4028234e38)), s.motor_torque(1), 'largest float');
expect_equal('', why, 'why on success');
expect_equal(before + 4, s.contact(1), 'update requests answered (edge)');

% Device information with its three limits; inputs are ignored.
[d, st] = until_answered(@() zv_getdeviceinfo(1, 'x'), 5);
expect_equal(0, st, 'info status');
expect_equal([-1 1; -2 2; -3 3], d.limit, 'limits');
disp('plugins_badinput: ok');
