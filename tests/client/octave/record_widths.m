% zv_readrecording on a recording whose replies grow (2 motors for the
% first 100 calls, then 12), some calls without a reply or a command:
% widths, zeros for entries a reply lacked, NaN for what a call did not
% have. DUMP names the program that writes the file.
file = [tempname() '.mcap'];
cleanup = onCleanup(@() delete(file));
[status, out] = system(sprintf('%s --calls %s', dump, file));
expect_equal(0, status, ['mcap_dump: ' out]);
rec = zv_readrecording(file);
u = rec.update;
n = 300;
i = (0:n - 1)';
expect_equal([n 12], size(u.motor_pos), 'as wide as the widest reply');
expect_equal([n 1 3], size(u.IMU_linacc), 'one unit');
expect_equal([n 0], size(u.motor_vel), 'a field no reply had');
replied = mod(i, 7) ~= 6;
commanded = mod(i, 11) ~= 10;
want = nan(n, 12);
for k = 1:n
  if replied(k)
    m = 2 + 10 * (i(k) >= 100);
    want(k, :) = [1000 * i(k) + (0:m - 1), zeros(1, 12 - m)];
  end
end
% (NaN equals nothing: the gaps and the values apart.)
expect_equal(isnan(want), isnan(u.motor_pos), 'motor_pos: NaN where no reply came');
expect_equal(want(replied, :), u.motor_pos(replied, :), 'motor_pos: values, then zeros');
expect_equal(i(replied), u.IMU_linacc(replied, 1, 1), 'IMU x');
expect_equal(2 * ones(sum(replied), 1), u.IMU_linacc(replied, 1, 3), 'IMU z');
expect_equal(true, all(isnan(u.IMU_linacc(~replied, 1, 2))), 'IMU without a reply');
expect_equal([n 32], size(u.ref_pos), 'ref_pos');
expect_equal(i(commanded) + 31, u.ref_pos(commanded, 32), 'ref_pos values');
expect_equal(true, all(all(isnan(u.ref_pos(~commanded, :)))), 'no command: NaN');
expect_equal(-1 * ~replied, u.status, 'status');
expect_equal(2 * ~replied, u.outcome, 'outcome');
expect_equal({'silent'}, unique(u.reason(~replied))', 'reason');
disp('record_widths: ok');
