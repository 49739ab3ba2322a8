#!/usr/bin/env bash
# Builds QtCore for 32-bit Windows (i686-w64-mingw32, static) from Debian's own
# Qt source packages, at the version of the installed Linux Qt.
#   scripts/build-qt-windows.sh [5] [6]     build the given majors (default: both)
#   scripts/build-qt-windows.sh --prefix N  print the prefix of major N, build nothing
#
# Prefixes live under ${QLISTBENCH_QT_WINDOWS_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/qlistbench},
# outside the source tree, so that every clone on the machine shares them. A
# prefix is built when <prefix>/qlistbench-qt-source holds the source package and
# version it was built from, and <prefix>/lib/cmake/Qt<N>Core/Qt<N>CoreConfig.cmake
# exists; a build whose stamp matches the installed Linux Qt is skipped.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
toolchain=$here/../cmake/toolchains/i686-w64-mingw32.cmake
# Without HOME (a service, env -i), the user's home from the password file.
home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
cache_root=${QLISTBENCH_QT_WINDOWS_ROOT:-${XDG_CACHE_HOME:-$home/.cache}/qlistbench}
jobs=${QLISTBENCH_QT_JOBS:-$(nproc 2>/dev/null || echo 2)}
stamp_name=qlistbench-qt-source

source "$here/packages.sh"
source "$here/qt-source.sh"

prefix_of() {
  echo "$cache_root/qt$1-i686-w64-mingw32"
}

# Qt 5's mkspec calls ${CROSS_COMPILE}g++, which is Debian's win32-threads variant;
# the posix-threads one gives std::thread and friends, as the program's build uses.
posix_compiler_links() {
  local dir=$cache_root/mingw-posix-bin tool
  mkdir -p "$dir"
  for tool in gcc g++ c++ cpp; do
    ln -sfn "$(command -v "i686-w64-mingw32-$tool-posix")" "$dir/i686-w64-mingw32-$tool"
  done
  echo "$dir"
}

build_qt5() {
  local src=$1 build=$2 prefix=$3 links
  links=$(posix_compiler_links)
  mkdir -p "$build"
  # configure builds qmake with a bare make, which MAKEFLAGS parallelises.
  (cd "$build" && PATH=$links:$PATH MAKEFLAGS=-j$jobs "$src/configure" \
    -prefix "$prefix" -opensource -confirm-license \
    -xplatform win32-g++ -device-option CROSS_COMPILE=i686-w64-mingw32- \
    -release -static -static-runtime \
    -no-gui -no-widgets -no-opengl -no-dbus -no-icu -qt-zlib -qt-pcre -no-ssl \
    -nomake examples -nomake tests)
  # QtCore and what its CMake package files name: qmake, the host moc and rcc,
  # and the mkspecs. Only src/'s own Makefile is made here; make creates those
  # of the subprojects it builds.
  (cd "$build/src" && "$build/bin/qmake" -o Makefile "$src/src/src.pro")
  local targets=(sub-corelib sub-winmain sub-moc sub-rcc)
  PATH=$links:$PATH make -C "$build/src" -j"$jobs" "${targets[@]}"
  PATH=$links:$PATH make -C "$build/src" "${targets[@]/%/-install_subtargets}"
  PATH=$links:$PATH make -C "$build" sub-qmake-qmake-aux-pro-install_subtargets install_mkspecs
}

build_qt6() {
  local src=$1 build=$2 prefix=$3
  local off
  mapfile -t off < <(qt6_core_only_args)
  # The host's Qt 6 tools (moc, rcc and the rest) serve the cross build.
  cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    "${off[@]}"
  cmake --build "$build" -j "$jobs"
  cmake --install "$build"
}

# build_major N: builds and installs one major unless its prefix is up to date.
build_major() {
  local major=$1 prefix want
  prefix=$(prefix_of "$major")
  install_missing "$(host_dev_package "$major")"
  want=$(source_of "$major")
  if [ "$(cat "$prefix/$stamp_name" 2>/dev/null)" = "$want" ] &&
    [ -f "$prefix/lib/cmake/Qt${major}Core/Qt${major}CoreConfig.cmake" ]; then
    echo "build-qt-windows: Qt $major ($want) already in $prefix"
    return 0
  fi
  # cmake for both: the program's build uses it too.
  install_missing dpkg-dev cmake g++-mingw-w64-i686
  if [ "$major" = 5 ]; then
    install_missing make perl python3 g++
  else
    install_missing ninja-build qt6-base-dev-tools
  fi

  local start=$SECONDS source=${want% *} version=${want#* }
  local src=$cache_root/src/$source-${version#*:}
  local build=$cache_root/build/qt$major
  echo "build-qt-windows: building Qt $major ($want) into $prefix"
  fetch_source "$source" "$version" "$src"
  rm -rf "$build" "$prefix"
  "build_qt$major" "$src" "$build" "$prefix"
  echo "$want" >"$prefix/$stamp_name"
  # The build tree is large and the install holds all the builds here need.
  rm -rf "$build"
  echo "build-qt-windows: Qt $major built in $((SECONDS - start)) s"
}

main() {
  if [ "${1:-}" = --prefix ]; then
    case "${2:-}" in
    5 | 6) prefix_of "$2"; return 0 ;;
    *) echo "usage: $0 --prefix 5|6" >&2; return 2 ;;
    esac
  fi
  local majors=("$@") major
  [ ${#majors[@]} -eq 0 ] && majors=(5 6)
  for major in "${majors[@]}"; do
    case "$major" in
    5 | 6) ;;
    *) echo "usage: $0 [5] [6] | --prefix 5|6" >&2; return 2 ;;
    esac
  done
  for major in "${majors[@]}"; do
    build_major "$major"
  done
}

main "$@"
