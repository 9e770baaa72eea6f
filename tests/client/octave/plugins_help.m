% help prints each plug-in's usage from the .m file beside it.
text = evalc('help zv_update');
expect_equal(true, numel(strfind(text, '[sensor, status, why] = zv_update(cmd)')) > 0, ...
  'zv_update usage');
text = evalc('help zv_getdeviceinfo');
expect_equal(true, numel(strfind(text, '[device, status, why] = zv_getdeviceinfo()')) > 0, ...
  'zv_getdeviceinfo usage');
% The call runs the plug-in (the .mex or the .oct file of the folder under
% test), not the help file.
expect_equal(1, numel(regexp(which('zv_update'), 'zv_update\.(mex|oct)$')), 'which');
disp('plugins_help: ok');
