% demo.m: drive every motor of the device along a smooth trajectory and
% show how well the joints follow.
%
% Runs unchanged in MATLAB and Octave, with the plug-ins (zv_update,
% zv_getdeviceinfo) on the path. Optional variables set before running:
%   demo_calls   number of zv_update calls (default 400, at least 200)
%   demo_png     where to save the plot (default: zv_demo.png in tempdir)

if ~exist('demo_calls', 'var')
  demo_calls = 400;
end
demo_calls = max(200, round(demo_calls));
if ~exist('demo_png', 'var')
  demo_png = fullfile(tempdir, 'zv_demo.png');
end

% The device description; the first calls may wait for the device to be
% found on the network.
status = -1;
for attempt = 1:5
  [device, status] = zv_getdeviceinfo();
  if status == 0
    break;
  end
end
if status ~= 0
  error('demo:nodevice', 'No device answered zv_getdeviceinfo.');
end
nmotor = device.nmotor;
njoint = device.njoint;
fprintf('Device: %d motors, %d joints, %d contact sensors, %d IMUs\n', ...
  nmotor, njoint, device.ncontactsensor, device.nIMU);
for j = 1:njoint
  fprintf('  joint %2d: limits [%6.3f, %6.3f] rad\n', j, ...
    device.limit(j, 1), device.limit(j, 2));
end

% One sinusoid per joint, inside 60 % of its range, each with its own
% phase: a 2-second period at the nominal 100 calls per second.
ndrive = min(nmotor, njoint);
centre = zeros(ndrive, 1);
amplitude = zeros(ndrive, 1);
for j = 1:ndrive
  centre(j) = (device.limit(j, 1) + device.limit(j, 2)) / 2;
  amplitude(j) = 0.6 * (device.limit(j, 2) - device.limit(j, 1)) / 2;
end
phase = 2 * pi * (0:ndrive - 1)' / max(ndrive, 1);
period = 2.0;
omega = 2 * pi / period;

cmd.ref_pos = zeros(1, 32);
cmd.ref_vel = zeros(1, 32);
cmd.gain_pos = zeros(1, 32);
cmd.gain_vel = zeros(1, 32);

% The update service may also need a moment to be found: hold still (all
% gains zero) until it answers.
for attempt = 1:5
  [sensor, status] = zv_update(cmd);
  if status == 0
    break;
  end
end
if status ~= 0
  error('demo:noupdate', 'The device did not answer zv_update.');
end

cmd.gain_pos(1:ndrive) = 100;
cmd.gain_vel(1:ndrive) = 2;
commanded = zeros(ndrive, demo_calls);
measured = zeros(ndrive, demo_calls);
elapsed = zeros(1, demo_calls);
calltime = zeros(1, demo_calls);
failed = 0;
t0 = tic;
for k = 1:demo_calls
  t = toc(t0);
  q = centre + amplitude .* sin(omega * t + phase);
  qd = amplitude * omega .* cos(omega * t + phase);
  cmd.ref_pos(1:ndrive) = q';
  cmd.ref_vel(1:ndrive) = qd';
  tcall = tic;
  [sensor, status] = zv_update(cmd);
  calltime(k) = toc(tcall);
  if status ~= 0
    failed = failed + 1;
  end
  commanded(:, k) = q;
  measured(:, k) = sensor.joint_pos(1:ndrive);
  elapsed(k) = t;
  % Keep a steady pace of at most 100 calls per second.
  pause(max(0, k * 0.01 - toc(t0)));
end
total = toc(t0);

% The joints lag the command at first; judge the tracking on the second
% half of the run.
fprintf('Calls: %d in %.2f s, %.1f calls/s, %d failed\n', demo_calls, ...
  total, demo_calls / total, failed);
sorted = sort(calltime);
fprintf('Time in zv_update: median %.3f ms, slowest %.3f ms\n', ...
  1000 * sorted(ceil(demo_calls / 2)), 1000 * sorted(end));
half = ceil(demo_calls / 2):demo_calls;
err = commanded(:, half) - measured(:, half);
rms_joint = sqrt(mean(err .^ 2, 2));
for j = 1:ndrive
  fprintf('  joint %2d: RMS tracking error %.4f rad\n', j, rms_joint(j));
end
fprintf('Overall RMS tracking error: %.4f rad\n', sqrt(mean(err(:) .^ 2)));

% Commanded (dashed) against measured (solid) joint positions.
fig = figure('visible', 'off');
nplot = min(ndrive, 4);
colours = lines(nplot);
hold on;
for j = 1:nplot
  plot(elapsed, commanded(j, :), '--', 'Color', colours(j, :));
  plot(elapsed, measured(j, :), '-', 'Color', colours(j, :));
end
hold off;
xlabel('time [s]');
ylabel('joint position [rad]');
title(sprintf('Joints 1 to %d: commanded (dashed) and measured (solid)', nplot));
grid on;
print(fig, '-dpng', demo_png);
close(fig);
fprintf('Plot saved to %s\n', demo_png);
