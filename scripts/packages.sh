# shellcheck shell=bash
# Sourced by the scripts here: root commands and Debian packages.

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages among the arguments that are not installed yet;
# apt is skipped when all are. A new machine may still be running its own apt
# jobs, so apt waits for its lock.
install_missing() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "$(basename "$0" .sh): installing ${missing[*]}"
  as_root apt-get -o DPkg::Lock::Timeout=900 update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 \
    install -y --no-install-recommends "${missing[@]}"
}

# The compilers the comparison builds with.
compilers="gcc gcc-12 clang-14 clang-15 clang-16"

# compiler_packages NAME: the Debian packages for building with that compiler,
# link-time optimisation included; fails for a name not in $compilers. GCC's
# package holds its LTO plugin and gcc-ar; Clang's depends on its linker plugin
# but not on llvm-N, whose llvm-ar-N CMake needs to archive Clang's LTO objects
# (an llvm-ar of an older LLVM cannot read them).
compiler_packages() {
  case "$1" in
  gcc) echo g++ ;;
  gcc-12) echo g++-12 ;;
  clang-14 | clang-15 | clang-16) echo "$1 llvm-${1#clang-}" ;;
  *) return 1 ;;
  esac
}

# Run rather than sourced: `bash scripts/packages.sh compiler clang-16`
# installs what that compiler needs.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  if [ $# -eq 2 ] && [ "$1" = compiler ] && packages=$(compiler_packages "$2"); then
    # shellcheck disable=SC2086 # one word per package
    install_missing $packages
  else
    echo "usage: bash $0 compiler ${compilers// /|}" >&2
    exit 2
  fi
fi
