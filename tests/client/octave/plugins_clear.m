% `clear all` and `clear mex` between calls against zv_sim: every next call
% still works, and the process has as many threads after it as after the
% first call (the runtime library, with its transport, stayed loaded and
% was not started a second time). The counts are kept in the environment:
% `clear all` removes every variable, globals included.
[d, st] = until_answered(@() zv_getdeviceinfo(), 5);
expect_equal(0, st, 'first zv_getdeviceinfo status');
[s, st] = zv_update(zero_command());
expect_equal(0, st, 'first zv_update status');
setenv('ZV_THREADS_AFTER_FIRST', num2str(numel(dir('/proc/self/task')) - 2));

for k = 1:3
  setenv('ZV_ROUND', num2str(k));
  clear all;
  clear mex;
  [d, st] = zv_getdeviceinfo();
  expect_equal(0, st, ['zv_getdeviceinfo status after clear, round ' getenv('ZV_ROUND')]);
  expect_equal(12, d.nmotor, 'nmotor after clear');
  clear mex;
  [s, st] = zv_update(zero_command());
  expect_equal(0, st, ['zv_update status after clear, round ' getenv('ZV_ROUND')]);
  expect_equal([32 1], size(s.motor_pos), 'motor_pos size after clear');
  expect_equal(str2double(getenv('ZV_THREADS_AFTER_FIRST')), ...
    numel(dir('/proc/self/task')) - 2, ...
    ['threads after clear, round ' getenv('ZV_ROUND')]);
end
disp('plugins_clear: ok');
