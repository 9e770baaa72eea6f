function bench_zv_update(calls, warmup, mode)
% BENCH_ZV_UPDATE  Time zv_update through the plug-in against the device.
%   bench_zv_update(calls, warmup) makes warmup untimed calls, then calls
%   timed ones with tic/toc around each, and prints one line:
%   "latency calls failed p50 p90 p99 max mean calls/s" (microseconds).
%   bench_zv_update(0, 0, 'first') makes one call and prints
%   "first <call us> <status>" (status -1: the call timed out or failed).
  if nargin < 3
    mode = 'loop';
  end
  cmd = struct('ref_pos', zeros(1, 32), 'ref_vel', zeros(1, 32), ...
               'gain_pos', 100 + (0:31), 'gain_vel', 10 + (0:31));
  x = 0.01 * (0:31);
  if strcmp(mode, 'first')
    cmd.ref_pos = sin(x);
    cmd.ref_vel = cos(x);
    t = tic;
    [~, status] = zv_update(cmd);
    elapsed = toc(t);
    printf('first %.1f %d\n', 1e6 * elapsed, status);
    return;
  end
  % The first calls wait for discovery and the connection pauses.
  for i = 1:10
    [~, status] = zv_update(cmd);
    if status == 0
      break;
    end
  end
  for i = 1:warmup
    cmd.ref_pos = sin(0.001 * i + x);
    cmd.ref_vel = cos(0.001 * i + x);
    zv_update(cmd);
  end
  samples = zeros(1, calls);
  ok = false(1, calls);
  loop = tic;
  for i = 1:calls
    cmd.ref_pos = sin(0.001 * i + x);
    cmd.ref_vel = cos(0.001 * i + x);
    t = tic;
    [~, status] = zv_update(cmd);
    samples(i) = toc(t);
    ok(i) = status == 0;
  end
  wall = toc(loop);
  s = sort(1e6 * samples(ok));
  n = numel(s);
  if n == 0
    printf('latency 0 %d 0 0 0 0 0 0\n', calls);
    return;
  end
  rank = @(q) s(min(n, max(1, ceil(q * n))));
  printf('latency %d %d %.3f %.3f %.3f %.3f %.3f %.1f\n', n, calls - n, ...
         rank(0.50), rank(0.90), rank(0.99), s(end), mean(s), n / wall);
end
