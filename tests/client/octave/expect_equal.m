function expect_equal(expected, actual, what)
% Raise an error naming WHAT unless ACTUAL equals EXPECTED (same size,
% same values; strings compared exactly).
  if ischar(expected)
    ok = ischar(actual) && strcmp(expected, actual);
  else
    ok = isequal(size(expected), size(actual)) && isequal(expected, actual);
  end
  if ~ok
    error('test:mismatch', '%s: expected %s, got %s', what, ...
      mat2str_any(expected), mat2str_any(actual));
  end
end

function s = mat2str_any(v)
  if ischar(v)
    s = ['''' strrep(v, sprintf('\n'), '\n') ''''];
  elseif isnumeric(v) || islogical(v)
    s = mat2str(v);
  elseif iscell(v)
    s = ['{' strjoin(cellfun(@mat2str_any, v, 'UniformOutput', false), ', ') '}'];
  else
    s = class(v);
  end
end
