% zv_record and zv_readrecording against zv_sim (12 motors, 4 contacts,
% 2 IMUs): every call of a session back as rows, equal to what the calls
% returned; refusals with their identifiers; a cut-off file.
file = [tempname() '.mcap'];
cleanup = onCleanup(@() delete(file));
cmd = zero_command();
[~, st] = until_answered(@() zv_update(cmd), 5);
expect_equal(0, st, 'device found');

expect_equal(false, zv_record('status'), 'not recording yet');
zv_record('start', file);
expect_equal(true, zv_record('status'), 'recording');
n = 200;
sensors = cell(n, 1);
for k = 1:n
  cmd.ref_pos(1) = k / 1000;
  cmd.gain_pos(1) = 50;
  cmd.gain_vel(1) = 2;
  [sensors{k}, st] = zv_update(cmd);
  if st ~= 0, error('test:call', 'call %d failed', k); end
end
[dev, st] = zv_getdeviceinfo();
expect_equal(0, st, 'device info');
text = evalc('stats = zv_record(''stop'');');
expect_equal(false, zv_record('status'), 'stopped');
expect_equal(n + 1, stats.calls, 'calls recorded');
expect_equal(0, stats.dropped, 'none dropped');
expect_equal(true, numel(strfind(text, sprintf('zv_record: %d calls recorded', n + 1))) > 0, ...
  'stop says what it wrote');

rec = zv_readrecording(file);
expect_equal(false, rec.cutoff, 'whole file');
u = rec.update;
expect_equal([n 1], size(u.time), 'one row per call');
expect_equal(zeros(n, 1), u.status, 'status');
expect_equal(repmat(2, n, 1), u.target, 'target');
expect_equal(true, all(diff(u.time) > 0) && all(u.duration > 0), 'times');
expect_equal([n 32], size(u.ref_pos), 'ref_pos size');
expect_equal(double(single((1:n)' / 1000)), u.ref_pos(:, 1), 'ref_pos as sent');
expect_equal(zeros(n, 31), u.ref_pos(:, 2:32), 'the rest of ref_pos');
motor = cell2mat(cellfun(@(s) s.motor_pos', sensors, 'UniformOutput', false));
% As wide as the device's replies: 12 motors, 4 contacts, 2 units.
expect_equal([n 12], size(u.motor_pos), 'motor_pos size');
expect_equal(motor(:, 1:12), u.motor_pos, 'motor_pos as returned');
joint = cell2mat(cellfun(@(s) s.joint_pos', sensors, 'UniformOutput', false));
expect_equal(joint(:, 1:12), u.joint_pos, 'joint_pos as returned');
contact = cell2mat(cellfun(@(s) s.contact', sensors, 'UniformOutput', false));
expect_equal(contact(:, 1:4), u.contact, 'contact as returned');
expect_equal([n 2 3], size(u.IMU_linacc), 'IMU_linacc size');
expect_equal(sensors{7}.IMU_linacc(1:2, :), squeeze(u.IMU_linacc(7, :, :)), 'IMU_linacc of call 7');
expect_equal(sensors{n}.IMU_angvel(1:2, :), squeeze(u.IMU_angvel(n, :, :)), 'IMU_angvel of the last call');
expect_equal(true, all(cellfun(@isempty, u.reason)), 'no reasons');
d = rec.deviceinfo;
expect_equal(1, numel(d.time), 'one device info call');
expect_equal(12, d.nmotor, 'nmotor');
expect_equal(dev.limit, squeeze(d.limit(1, 1:12, :)), 'limits');
expect_equal(0, numel(rec.topics), 'no topics');

% Refusals, each with its identifier.
function expect_error(id, f)
  try
    f();
  catch err
    expect_equal(id, err.identifier, id);
    return;
  end
  error('test:noError', 'expected error %s', id);
end
expect_error('zarvo:notRecording', @() zv_record('stop'));
expect_error('zarvo:recordUsage', @() zv_record('begin'));
expect_error('zarvo:recordUsage', @() zv_record());
expect_error('zarvo:recordStart', @() zv_record('start', '/no/such/dir/x.mcap'));
expect_error('zarvo:recordStart', @() zv_record('start', file, 'gzip'));
expect_error('zarvo:readRecording', @() zv_readrecording('/no/such/file.mcap'));
expect_error('zarvo:readUsage', @() zv_readrecording());
zv_record('start', file, 'zstd');
expect_error('zarvo:recordStart', @() zv_record('start', file));
zv_update(cmd);
evalc('zv_record(''stop'');');
expect_equal(1, numel(zv_readrecording(file).update.time), 'zstd file');

% A file cut off: read up to its last complete chunk, with a warning.
zv_record('start', file);
for k = 1:3000
  zv_update(cmd);
end
evalc('zv_record(''stop'');');
fid = fopen(file, 'r'); bytes = fread(fid, Inf, 'uint8=>uint8'); fclose(fid);
fid = fopen(file, 'w'); fwrite(fid, bytes(1:floor(numel(bytes) * 0.8))); fclose(fid);
lastwarn('');
rec = zv_readrecording(file);
[msg, id] = lastwarn();
expect_equal('zarvo:recordingCutOff', id, 'cut-off warning');
expect_equal(true, rec.cutoff, 'cut off');
expect_equal(true, numel(rec.update.time) > 0 && numel(rec.update.time) < 3000, ...
  'some calls, not all');
text = evalc('help zv_record');
expect_equal(true, numel(strfind(text, 'zv_record(''start'', FILE)')) > 0, 'zv_record help');
text = evalc('help zv_readrecording');
expect_equal(true, numel(strfind(text, 'rec = zv_readrecording(FILE)')) > 0, 'zv_readrecording help');
disp('record_readback: ok');
