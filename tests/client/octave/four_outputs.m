function four_outputs(f, varargin)
% Call F asking for four outputs (one more than the plug-ins return).
  [a, b, c, d] = f(varargin{:}); %#ok<ASGLU>
end
