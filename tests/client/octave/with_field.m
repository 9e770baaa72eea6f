function s = with_field(s, name, value)
% S with field NAME set to VALUE (whatever its class).
  s.(name) = value;
end
