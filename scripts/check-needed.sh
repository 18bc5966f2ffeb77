#!/usr/bin/env bash
# Checks that an executable is self-contained.
#   ELF (Linux): the only shared libraries it names are glibc's own; prints them and
#   the newest glibc symbol version it needs (the oldest glibc it runs on).
#   PE (Windows): the only DLLs it imports are the system's own (no C++ runtime,
#   threads or third-party library beside the executable).
#   scripts/check-needed.sh <executable>
set -euo pipefail
exe=${1:?usage: check-needed.sh <executable>}

status=0
check() {  # <pattern of allowed names> <names...>
  local allowed=$1 lib
  shift
  for lib in "$@"; do
    if [[ ${lib,,} =~ $allowed ]]; then
      echo "needed: $lib"
    else
      echo "needed: $lib   <- not part of the system" >&2
      status=1
    fi
  done
}

if [[ $(head -c 2 "$exe") == MZ ]]; then
  # DLLs every Windows 10 installs in System32.
  windows='^(kernel32|kernelbase|ntdll|user32|gdi32|advapi32|shell32|shlwapi|ole32|oleaut32|comctl32|comdlg32|uxtheme|winspool\.drv|version|ws2_32|crypt32|secur32|bcrypt|ncrypt|rpcrt4|imm32|winmm|oleacc|psapi|dbghelp|iphlpapi|userenv|wldap32|normaliz|msvcrt|ucrtbase|uuid|dwmapi|shcore|api-ms-win-[a-z0-9-]+)(\.dll)?$'
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p' | sort -u)
  [[ -n $dlls ]] || { echo "check-needed.sh: $exe imports no DLL at all" >&2; exit 1; }
  # shellcheck disable=SC2086
  check "$windows" $dlls
  exit $status
fi

glibc='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|libresolv\.so\.2|libutil\.so\.1|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1)$'
# shellcheck disable=SC2046
check "$glibc" $(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
newest=$(objdump -T "$exe" | grep -o 'GLIBC_[0-9.]*' | sort -u -V | tail -n 1)
echo "oldest glibc it runs on: ${newest#GLIBC_}"
exit $status
