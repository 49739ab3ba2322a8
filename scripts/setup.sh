#!/usr/bin/env bash
# Sets up a Debian 12 machine for qlistbench, builds it, and runs it or its tests.
#   scripts/setup.sh run    install what is missing, build, run the benchmark
#   scripts/setup.sh test   install what is missing, build every configuration, run the tests
#                           (the Python ones twice: the second time from a copy elsewhere)
# QLISTBENCH_QT_MAJOR=5 picks Qt 5 for `run` (Qt 6 is the default).
set -euo pipefail

mode=${1:-}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

source "$root/scripts/packages.sh"

# configure_and_build DIR [CMAKE ARGS...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
}

run_tests() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs"
}

# check_micro_list PROGRAM: fails unless the micro suite PROGRAM lists every
# benchmark that bench/micro.cpp registers (each at least once: one with
# arguments is listed once per argument).
check_micro_list() {
  local program=$1 listed registered name count
  listed=$("$program" --benchmark_list_tests)
  registered=$(sed -n 's/^BENCHMARK(\([A-Za-z_][A-Za-z0-9_]*\)).*/\1/p' "$root/bench/micro.cpp")
  if [ -z "$registered" ]; then
    echo "setup: found no BENCHMARK(...) in $root/bench/micro.cpp" >&2
    return 1
  fi
  for name in $registered; do
    if ! grep -Eq "^$name(/|\$)" <<<"$listed"; then
      echo "setup: $program does not list $name" >&2
      return 1
    fi
  done
  count=$(grep -c . <<<"$listed")
  echo "setup: $program lists $count benchmarks, all $(wc -w <<<"$registered") that bench/micro.cpp registers"
}

# The micro suite (built with each configuration) lists all its benchmarks; the
# comparison's unit tests run (one of them counts instructions under callgrind)
# and its Python passes flake8; and the comparison builds, times, counts and
# charts once, short, and its saved file goes through the before/after mode.
# Only that they work is checked here, never their figures. Debian's python3 is
# the one with python3-scipy.
check_measuring() {
  local dir
  for dir in "$@"; do
    check_micro_list "$dir/bench/qlistbench_micro"
  done
  # The store's PostgreSQL tests fail rather than skip here: CI must not pass without them.
  QLISTBENCH_REQUIRE_POSTGRESQL=1 /usr/bin/python3 -m unittest discover -s "$root/bench/tests" \
    -t "$root/bench"
  (cd "$root" && flake8 bench tests)
  echo "setup: flake8 finds nothing in bench/ and tests/"
  (cd "$root" && isort --check-only --diff bench tests)
  echo "setup: isort finds the imports in bench/ and tests/ sorted"
  local saved=$root/build/compare/setup-test.json
  /usr/bin/python3 "$root/bench/compare.py" --rounds 20 --placements 1 --json "$saved"
  /usr/bin/python3 "$root/bench/compare.py" diff "$saved" "$saved" >/dev/null
}

# copy_tree FROM TO: a clone of FROM's history at TO that holds FROM's files
# as they are, uncommitted changes and files git does not ignore included.
copy_tree() {
  local from=$1 to=$2
  git clone -q --no-hardlinks "$from" "$to"
  git -C "$from" ls-files -z --deleted | (cd "$to" && xargs -0r rm -f --)
  git -C "$from" ls-files -z --cached --others --exclude-standard |
    (cd "$from" && while IFS= read -r -d '' file; do
      if [ -e "$file" ] || [ -L "$file" ]; then printf '%s\0' "$file"; fi
    done) | tar -C "$from" --null -T - -cf - | tar -C "$to" -xf -
}

# The Python suite once more, from a copy of the tree where little is as the
# first run had it: a path of over a hundred characters with spaces and
# commas, another time zone (+13:45 in summer), the other of the C and
# C.UTF-8 locales, 80 columns, umask 027 and a home of its own. A test that
# leans on where the checkout lives or on the user's settings fails here.
elsewhere=
check_elsewhere() {
  local copy home locale
  elsewhere=$(mktemp -d "${TMPDIR:-/tmp}/qlistbench-elsewhere.XXXXXX")
  trap 'rm -rf "$elsewhere"' EXIT
  copy="$elsewhere/a checkout, elsewhere/with spaces, and commas, in a path of over a hundred characters/qlistbench"
  home="$elsewhere/another home"
  if [ "$(locale charmap 2>/dev/null)" = UTF-8 ]; then locale=C; else locale=C.UTF-8; fi
  (
    umask 027
    mkdir -p "$home" "$(dirname "$copy")"
    copy_tree "$root" "$copy"
    cd "$copy"
    TZ=Pacific/Chatham LANG=$locale LC_ALL=$locale COLUMNS=80 HOME=$home \
      QLISTBENCH_REQUIRE_POSTGRESQL=1 /usr/bin/python3 -m unittest discover -s "$copy/bench/tests" \
      -t "$copy/bench"
  )
  echo "setup: the Python suite passes from a copy in a path of ${#copy} characters, with" \
    "TZ=Pacific/Chatham, LC_ALL=$locale, COLUMNS=80, umask 027 and another HOME"
  rm -rf "$elsewhere"
  trap - EXIT
}

# The C++ sources follow .clang-format as Debian 12's clang-format reads it.
check_cpp_format() {
  (cd "$root" && clang-format --dry-run --Werror src/*.cpp src/*.h tests/*.cpp tests/*.h \
    tests/fixtures/*.cpp bench/*.cpp)
  echo "setup: clang-format finds nothing to change in src/, tests/ and bench/"
}

# src/ passes .clang-tidy as Debian 12's clang-tidy reads it, on Qt 6 and on Qt 5,
# whose branches differ. Each Qt gets a build directory of its own, configured
# only (clang-tidy reads its compile commands; nothing in src/ is generated), with
# a layout variant so that codepad.cpp has a command too; hirescounter_generic.cpp,
# built nowhere here, is read with its neighbours' flags. The *_win.cpp files need
# <windows.h>, which Linux lacks: the Windows builds compile them.
check_cpp_tidy() {
  local major dir file sources=()
  for file in "$root"/src/*.cpp; do
    case $file in
    *_win.cpp) ;;
    *) sources+=("$file") ;;
    esac
  done
  for major in 6 5; do
    dir=$root/build/tidy-qt$major
    cmake -S "$root" -B "$dir" -DQLISTBENCH_QT_MAJOR="$major" -DBUILD_TESTING=OFF \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DQLISTBENCH_CODE_PADS=64 >/dev/null
    # Its count of the warnings it hid in Qt's and the system's headers is left out.
    clang-tidy --quiet -p "$dir" --warnings-as-errors='*' "${sources[@]}" 2>&1 |
      { grep -v '^[0-9]* warnings\? generated\.$' || true; }
  done
  echo "setup: clang-tidy finds nothing in src/"
}

# The whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer
# built into the program and the tests. Any report ends the reporting process
# with an error: a test fails on its exit status, or on the program's standard
# error, which the end-to-end tests require to stay empty.
run_sanitized_tests() {
  local dir=$root/build/qt6-sanitize
  configure_and_build "$dir" -DQLISTBENCH_QT_MAJOR=6 -DBUILD_TESTING=ON -DQLISTBENCH_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_tests "$dir"
}

base_packages=(ca-certificates cmake make g++ pkg-config)
# python3-jinja2 makes the report page (--html); chromium is the headless
# browser its test loads it in; patch and git serve Qt built from source;
# python3-jsonschema checks the saved files against their published schemas;
# isort checks the order of the Python imports (.isort.cfg); postgresql is the
# server the results store's tests start, python3-psycopg how the store reaches one.
measuring_packages=(libbenchmark-dev gnuplot-nox python3 python3-scipy python3-jinja2
  python3-jsonschema chromium valgrind flake8 isort ninja-build patch git postgresql
  python3-psycopg)

# The 32-bit x86 builds: the whole program on i386 Linux on Qt 6 and Qt 5, and
# for 32-bit Windows on both Qts that scripts/build-qt-windows.sh builds from
# Debian's sources, plus the timer alone (the build without a Qt for Windows).
# The Windows tests run under Wine.
i386_packages=(file g++-multilib qt6-base-dev:i386 qtbase5-dev:i386 libgtest-dev:i386 libc6-dbg:i386)
mingw_packages=(file g++-mingw-w64-i686 binutils-mingw-w64-i686 googletest wine wine32:i386 python3)

# The i386 packages come through multiarch; install_missing updates apt's lists
# after this, since those packages are missing then.
add_i386_architecture() {
  dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386
}

# check_programs DIR PATTERN: fails unless DIR holds programs and file(1) says
# PATTERN of every one of them.
check_programs() {
  local dir=$1 pattern=$2 program kind found=0
  while IFS= read -r -d '' program; do
    found=1
    kind=$(file -b "$program")
    echo "setup: ${program#"$dir"/}: $kind"
    if ! grep -q "$pattern" <<<"$kind"; then
      echo "setup: ${program} is not $pattern" >&2
      return 1
    fi
  done < <(find "$dir" \( -name CMakeFiles -o -name wineprefix \) -prune -o \
    -type f \( -name '*.exe' -o -perm -u+x \) -print0)
  [ "$found" = 1 ] || { echo "setup: no programs in $dir" >&2; return 1; }
}

# check_windows_imports PROGRAM: fails when PROGRAM imports a DLL that is not
# Windows' own (Qt's or mingw's runtime), so that it runs copied alone.
check_windows_imports() {
  local dlls
  dlls=$(i686-w64-mingw32-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p')
  echo "setup: ${1#"$root"/} imports" $dlls
  if grep -Ei '^(qt[56]|libstdc\+\+|libgcc|libwinpthread)' <<<"$dlls"; then
    echo "setup: $1 needs DLLs beside it" >&2
    return 1
  fi
}

test_32bit_builds() {
  add_i386_architecture
  install_missing "${i386_packages[@]}" "${mingw_packages[@]}"

  local dir major
  for major in 6 5; do
    dir=$root/build/i386-qt$major
    configure_and_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/i686-linux-gnu.cmake" \
      -DQLISTBENCH_QT_MAJOR="$major" -DBUILD_TESTING=ON
    check_programs "$dir" 'ELF 32-bit .* Intel 80386'
    run_tests "$dir"
  done

  dir=$root/build/mingw-i686
  configure_and_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/i686-w64-mingw32.cmake" \
    -DBUILD_TESTING=ON
  check_programs "$dir" 'PE32 executable (console) Intel 80386'
  run_tests "$dir"

  for major in 6 5; do
    dir=$root/build/mingw-qt$major
    bash "$root/scripts/build-windows.sh" "$major" -DBUILD_TESTING=ON
    check_programs "$dir" 'PE32 executable (console) Intel 80386'
    check_windows_imports "$dir/src/qlistbench.exe"
    run_tests "$dir"
  done
}

case "$mode" in
run)
  major=${QLISTBENCH_QT_MAJOR:-6}
  if [ "$major" = 5 ]; then qt=qtbase5-dev; else qt=qt6-base-dev; fi
  install_missing "${base_packages[@]}" "$qt"
  configure_and_build "$root/build/qt$major" -DQLISTBENCH_QT_MAJOR="$major" -DBUILD_TESTING=OFF
  echo "setup: qlistbench waits after its third line; stop it with Ctrl+C"
  exec "$root/build/qt$major/src/qlistbench"
  ;;
test)
  install_missing "${base_packages[@]}" qt6-base-dev qtbase5-dev libgtest-dev valgrind clang-format \
    clang-tidy
  install_missing "${measuring_packages[@]}"
  # The comparison's unit tests make a Clang build with clang-14.
  clang_packages=$(compiler_packages clang-14)
  # shellcheck disable=SC2086 # one word per package
  install_missing $clang_packages
  for major in 6 5; do
    configure_and_build "$root/build/qt$major" -DQLISTBENCH_QT_MAJOR="$major" -DBUILD_TESTING=ON
    run_tests "$root/build/qt$major"
  done
  run_sanitized_tests
  test_32bit_builds
  check_measuring "$root/build/qt6" "$root/build/qt5"
  check_elsewhere
  check_cpp_format
  check_cpp_tidy
  ;;
*)
  echo "usage: $0 run|test" >&2
  exit 2
  ;;
esac
