#!/usr/bin/env bash
# Builds QtCore alone for x86-64 Linux, statically, from a Qt 6 qtbase source
# tree; bench/compare.py runs it for its Qt-from-source builds (--qt-source)
# and keeps what it installs in a cache of its own.
#   scripts/build-qt-host.sh --debian-source 6   print the folder of Debian's
#       source of the installed Qt 6, fetching and unpacking it first if need be
#   scripts/build-qt-host.sh SOURCE BUILD PREFIX [CMAKE ARGS...]
#       configure SOURCE in BUILD, build and install into PREFIX; the CMake
#       arguments name the compiler and what link-time optimisation asks for
# Each stage starts with a line "build-qt-host: stage NAME"; ninja's own
# "[n/N]" lines follow while compiling.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Without HOME (a service, env -i), the user's home from the password file.
home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
cache_root=${XDG_CACHE_HOME:-$home/.cache}/qlistbench
jobs=${QLISTBENCH_QT_JOBS:-$(nproc 2>/dev/null || echo 2)}

source "$here/packages.sh"
source "$here/qt-source.sh"

debian_source() {
  local major=$1 want
  install_missing "$(host_dev_package "$major")" dpkg-dev >&2
  want=$(source_of "$major")
  local dir
  dir=$(debian_source_dir "$major")
  # apt's and dpkg-source's chatter would be read as the folder.
  fetch_source "${want% *}" "${want#* }" "$dir" >&2
  echo "$dir"
}

build() {
  local src=$1 build=$2 prefix=$3
  shift 3
  local off
  # libb2 is the system's where found; Qt's own copy keeps the static QtCore whole.
  mapfile -t off < <(qt6_core_only_args system_libb2)
  echo "build-qt-host: stage configure"
  # CMake's own defaults, not the caller's environment, name the flags: the
  # arguments say all that the cache's key knows of.
  env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS \
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    "${off[@]}" "$@"
  echo "build-qt-host: stage compile"
  cmake --build "$build" -j "$jobs"
  echo "build-qt-host: stage install"
  cmake --install "$build" >/dev/null
}

main() {
  case "${1:-}" in
  --debian-source)
    [ "${2:-}" = 6 ] || { echo "usage: $0 --debian-source 6" >&2; return 2; }
    debian_source 6
    ;;
  -* | "")
    echo "usage: $0 --debian-source 6 | SOURCE BUILD PREFIX [CMAKE ARGS...]" >&2
    return 2
    ;;
  *)
    [ $# -ge 3 ] || { echo "usage: $0 SOURCE BUILD PREFIX [CMAKE ARGS...]" >&2; return 2; }
    build "$@"
    ;;
  esac
}

main "$@"
