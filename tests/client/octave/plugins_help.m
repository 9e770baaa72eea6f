% help prints each plug-in's usage from the .m file beside it.
text = evalc('help zv_update');
expect_equal(true, numel(strfind(text, '[sensor, status, why] = zv_update(cmd)')) > 0, ...
  'zv_update usage');
text = evalc('help zv_getdeviceinfo');
expect_equal(true, numel(strfind(text, '[device, status, why] = zv_getdeviceinfo()')) > 0, ...
  'zv_getdeviceinfo usage');
% The call runs the plug-in, not the help file.
expect_equal(1, numel(strfind(which('zv_update'), 'zv_update.mex')), 'which');
disp('plugins_help: ok');
