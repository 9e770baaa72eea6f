function control_loop(hz, seconds)
% CONTROL_LOOP  A control loop through the zv_update plug-in at a fixed
%   rate: absolute release times, a busy wait for the last stretch before
%   each (Octave's pause is too coarse for 2 ms periods), one call each.
%   Prints "loop <calls> <past period> <failed> <max call us> <p50 call us>
%   <p99 call us>"; a call is past its period when it ends more than one
%   period after its release.
  cmd = struct('ref_pos', zeros(1, 32), 'ref_vel', zeros(1, 32), ...
               'gain_pos', 50 * ones(1, 32), 'gain_vel', 2 * ones(1, 32));
  for i = 1:10
    [~, status] = zv_update(cmd);
    if status == 0
      break;
    end
  end
  period = 1 / hz;
  total = round(seconds * hz);
  calls = zeros(1, total);
  past = 0;
  failed = 0;
  n = 0;
  clock0 = tic;
  k = 0;
  while k < total
    release = (k + 1) * period;
    left = release - toc(clock0);
    if left > 0.0015
      pause(left - 0.0012);
    end
    while toc(clock0) < release
    end
    started = toc(clock0);
    cmd.ref_pos = 0.5 * sin(k / hz + 0.1 * (0:31));
    [~, status] = zv_update(cmd);
    finished = toc(clock0);
    n = n + 1;
    calls(n) = finished - started;
    failed = failed + (status ~= 0);
    if finished > release + period
      past = past + 1;
    end
    k = max(k + 1, floor(finished / period));
  end
  s = sort(1e6 * calls(1:n));
  rank = @(q) s(min(n, max(1, ceil(q * n))));
  printf('loop %d %d %d %.1f %.1f %.1f\n', n, past, failed, s(end), ...
         rank(0.5), rank(0.99));
end
