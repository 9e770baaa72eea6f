function cmd = zero_command()
% A command of four 1 x 32 zero rows: no motion.
  cmd = struct('ref_pos', zeros(1, 32), 'ref_vel', zeros(1, 32), ...
    'gain_pos', zeros(1, 32), 'gain_vel', zeros(1, 32));
end
