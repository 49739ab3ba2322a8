#!/usr/bin/env bash
# Builds qlistbench.exe for 32-bit Windows, one statically linked file, on Qt 5
# (the default) or Qt 6, building that Qt first when needed:
#   scripts/build-windows.sh [5|6] [CMAKE ARGS...]
# The program lands in build/mingw-qt<major>/src/qlistbench.exe. Tests are left
# out unless the arguments ask for them (-DBUILD_TESTING=ON).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
major=${1:-5}
case "$major" in
5 | 6) [ $# -gt 0 ] && shift ;;
*)
  echo "usage: $0 [5|6] [CMAKE ARGS...]" >&2
  exit 2
  ;;
esac

bash "$root/scripts/build-qt-windows.sh" "$major"
prefix=$(bash "$root/scripts/build-qt-windows.sh" --prefix "$major")
dir=$root/build/mingw-qt$major
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/i686-w64-mingw32.cmake" \
  -DQLISTBENCH_QT_MAJOR="$major" -DQLISTBENCH_WINDOWS_QT_PREFIX="$prefix" -DBUILD_TESTING=OFF "$@"
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)"
echo "build-windows: $dir/src/qlistbench.exe"
