#!/usr/bin/env bash
# Builds the instrument in build/plain (the programs, the tools and the simulators; no test,
# fuzz target or benchmark: `bash scripts/test.sh` builds those, in trees of its own) and runs
# it on simulated hardware, inside a fresh sysroot under /tmp, as ./zelsim (a link to the
# launcher at the checkout's root, which it makes). Nothing here touches the machine's own
# devices or system files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${ZEL_BUILD_ROOT:-$root/build}
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$out/plain" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "building the instrument's programs, tools and simulators in $out/plain"
echo "(the tests: bash scripts/test.sh, in trees of its own)"
cmake --build "$out/plain" -j"$(nproc)" --target instrument

if [ -x "$out/plain/sim/launcher/zelsim" ]; then
  # The launcher by a short name from the checkout's root, for its control command from
  # another shell: ./zelsim ctl help
  ln -sfn "$out/plain/sim/launcher/zelsim" "$root/zelsim"
  exec "$root/zelsim" "$@"
fi

echo
echo "The instrument's programs are not built yet; the libraries are:"
find "$out/plain" -name 'lib*.so' -printf '  %f\n' | sort
if [ -x "$out/plain/tools/msgtablegen/msgtablegen" ]; then
  echo
  echo "msgtablegen, the event table printer (first lines):"
  "$out/plain/tools/msgtablegen/msgtablegen" | head -20
fi
