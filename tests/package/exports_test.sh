#!/usr/bin/env bash
# The shared libraries export only the public API. Each defined dynamic
# symbol, demangled, must match one of the allowed patterns:
#   ostrand::transport::...          the transport
#   zarvo::comm::msgs::...           the generated messages, including
#                                    protobuf's Arena specialisations for
#                                    them (their names begin with the type)
#   zv_<name>                        the C client
#   zarvo::CommandFreshness::...     the device-side check of command
#                                    stamps (client/zv_freshness.hh)
#   zarvo::record::...               the recordings' reader and writer
#                                    (record/Mcap.hh, record/ProtoSchema.hh)
#   typeinfo [name] for / vtable for one of the two namespaces above
# and the library must export each family at least once, and carry the
# NODELETE flag (it is never unloaded once loaded).
#   exports_test.sh LIBRARY...
set -uo pipefail
allowed='^((typeinfo for |typeinfo name for |vtable for )?(ostrand::transport|zarvo::comm::msgs)::|zarvo::CommandFreshness::|zarvo::record::|zv_[a-z0-9_]+$)'
status=0
for lib in "$@"; do
  symbols=$(nm -D --defined-only "$lib" | awk '{ $1 = ""; $2 = ""; sub(/^ +/, ""); print }' | c++filt)
  if [ -z "$symbols" ]; then
    echo "exports_test: $lib exports nothing" >&2
    status=1
    continue
  fi
  stray=$(grep -Ev "$allowed" <<<"$symbols")
  if [ -n "$stray" ]; then
    echo "exports_test: $lib exports $(wc -l <<<"$stray") symbols outside the public API:" >&2
    head -n 20 <<<"$stray" >&2
    status=1
  fi
  for want in '^ostrand::transport::Node::Node\(\)$' '^zarvo::comm::msgs::zvCommand::' \
              '^zv_update$' '^zv_getdeviceinfo$' '^typeinfo for ostrand::transport::Node$' \
              '^zv_record_start$' '^zarvo::record::McapReader::Open\('; do
    grep -Eq "$want" <<<"$symbols" || { echo "exports_test: $lib lacks /$want/" >&2; status=1; }
  done
  # Loaded once, never unloaded: its transport threads outlive any plug-in.
  readelf -d "$lib" | grep -E 'FLAGS_1.*NODELETE' >/dev/null ||
    { echo "exports_test: $lib is not marked NODELETE" >&2; status=1; }
  echo "exports_test: $lib: $(wc -l <<<"$symbols") symbols"
done
[ $status -eq 0 ] && echo "exports_test: ok"
exit $status
