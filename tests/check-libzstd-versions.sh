#!/usr/bin/env bash
# onefile-pack --version names the libzstd-dev that dpkg has installed, the libzstd.so.1
# it loads, and the Debian source revision that the launcher stub it carries was built from.
# Usage: check-libzstd-versions.sh ONEFILE_PACK ZSTD_SOURCE_DIR
set -euo pipefail
pack=${1:?usage: check-libzstd-versions.sh ONEFILE_PACK ZSTD_SOURCE_DIR}
source_dir=${2:?usage: check-libzstd-versions.sh ONEFILE_PACK ZSTD_SOURCE_DIR}

built=$(sed -n '1s/^libzstd (\([^)]*\)).*/\1/p' "$source_dir/debian/changelog")
installed=$(dpkg-query -W -f='${Version}' libzstd-dev)
shown=$("$pack" --version)
echo "$shown"
status=0
grep -qxF "this program: libzstd 1.5.4 from $(ldd "$pack" | sed -n 's/^\s*libzstd\.so\.1 => \(\S*\).*/\1/p'), built with Debian package libzstd-dev $installed" <<<"$shown" ||
  { echo "expected libzstd-dev $installed, loaded as ldd says" >&2; status=1; }
grep -qxF "the launcher stub it carries: libzstd's decoder built from Debian source package libzstd $built" <<<"$shown" ||
  { echo "expected the stub's decoder from source revision $built" >&2; status=1; }
exit $status
