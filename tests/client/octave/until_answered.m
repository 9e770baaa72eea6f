function [out, status] = until_answered(call, attempts)
% Call CALL (returning [out, status]) until status is 0, at most ATTEMPTS
% times: the first calls may wait for the device to be found.
  status = -1;
  out = [];
  for k = 1:attempts
    [out, status] = call();
    if status == 0
      return;
    end
  end
end
