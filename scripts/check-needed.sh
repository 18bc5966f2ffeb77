#!/usr/bin/env bash
# Checks that an executable is self-contained: the only shared libraries it names
# are glibc's own. Prints them and the newest glibc symbol version it needs (the
# oldest glibc it runs on).
#   scripts/check-needed.sh <executable>
set -euo pipefail
exe=${1:?usage: check-needed.sh <executable>}

glibc='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|libresolv\.so\.2|libutil\.so\.1|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1)$'
needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
status=0
for lib in $needed; do
  if [[ $lib =~ $glibc ]]; then
    echo "needed: $lib"
  else
    echo "needed: $lib   <- not part of glibc" >&2
    status=1
  fi
done
newest=$(objdump -T "$exe" | grep -o 'GLIBC_[0-9.]*' | sort -u -V | tail -n 1)
echo "oldest glibc it runs on: ${newest#GLIBC_}"
exit $status
