# shellcheck shell=bash
# Sourced by the Qt build scripts here: Debian's Qt source packages, fetched
# and unpacked once per machine, and the Qt 6 features a QtCore-only build
# turns off. The caller sets cache_root and sources packages.sh first.

# The Linux development package whose source version a build matches: the
# host architecture's, since an i386 one may be installed beside it.
host_dev_package() {
  local arch
  arch=$(dpkg --print-architecture)
  if [ "$1" = 5 ]; then echo "qtbase5-dev:$arch"; else echo "qt6-base-dev:$arch"; fi
}

# "SOURCE VERSION" of the installed Linux Qt of a major.
source_of() {
  dpkg-query -W -f='${source:Package} ${source:Version}\n' "$(host_dev_package "$1")"
}

# The folder that Debian's source of the installed Qt of a major unpacks to.
debian_source_dir() {
  local want source version
  want=$(source_of "$1") || return 1
  source=${want% *} version=${want#* }
  echo "$cache_root/src/$source-${version#*:}"
}

# Source packages need deb-src entries. Ours mirror the deb entries of Debian's
# own sources file in a file of our own, which is left untouched otherwise.
ensure_deb_src() {
  local debian=/etc/apt/sources.list.d/debian.sources
  local ours=/etc/apt/sources.list.d/qlistbench-deb-src.sources
  local me
  me=$(basename "$0" .sh)
  [ -f "$ours" ] && return 0
  if grep -Eq '^Types:.*deb-src' "$debian" 2>/dev/null ||
    grep -Eq '^deb-src ' /etc/apt/sources.list 2>/dev/null; then
    return 0
  fi
  [ -f "$debian" ] || { echo "$me: no $debian to take deb-src entries from" >&2; return 1; }
  echo "$me: adding deb-src entries in $ours"
  sed -n 's/^Types:.*/Types: deb-src/p; /^\(URIs\|Suites\|Components\|Signed-By\):/p; /^$/p' "$debian" |
    as_root tee "$ours.tmp" >/dev/null
  as_root mv "$ours.tmp" "$ours"
  as_root apt-get -o DPkg::Lock::Timeout=900 update
}

# fetch_source SOURCE VERSION DIR: the unpacked source package, Debian's patches applied.
fetch_source() {
  local source=$1 version=$2 dir=$3
  [ -f "$dir/.qlistbench-unpacked" ] && return 0
  ensure_deb_src
  local work=$cache_root/src
  mkdir -p "$work"
  rm -rf "$dir"
  (cd "$work" && apt-get -o DPkg::Lock::Timeout=900 source --download-only "$source=$version")
  local dsc
  dsc=$(find "$work" -maxdepth 1 -name "${source}_${version#*:}.dsc" -print -quit)
  # apt checked every file against the signed index; the .dsc's own signature
  # would need debian-keyring, which adds nothing to that.
  dpkg-source --no-check -x "$dsc" "$dir"
  touch "$dir/.qlistbench-unpacked"
}

# The -DFEATURE_...=OFF arguments of a Qt 6 build of QtCore alone: no other
# module, and Qt's own copies of the libraries it bundles, so that a static
# QtCore needs nothing of the system's beyond the C and C++ libraries.
qt6_core_only_args() {
  local features=(gui widgets network sql testlib xml dbus concurrent icu
    system_zlib system_pcre2 system_doubleconversion zstd glib) feature
  for feature in "${features[@]}" "$@"; do echo "-DFEATURE_$feature=OFF"; done
}
