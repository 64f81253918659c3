#!/usr/bin/env bash
# Installs the library into temporary prefixes twice, static (the build given) and shared (a build of the
# library alone, kept beside the given one), and builds and runs a consumer project against each install
# twice: through the CMake package and through pkg-config.
set -euo pipefail
build_dir=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
source_dir=$root/tests/Install/consumer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Builds the consumer against the install at $1 both ways (named $2) and runs both; a shared library is
# found through the CMake build's rpath, and through LD_LIBRARY_PATH for the plain pkg-config link.
link_consumers() {
  local prefix=$1 name=$2
  cmake -S "$source_dir" -B "$work/build-$name" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/build-$name" >/dev/null
  "$work/build-$name/consumer"
  # shellcheck disable=SC2046 # pkg-config's flags are words
  c++ -o "$work/consumer-pc-$name" "$source_dir/main.cpp" \
    $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs RURedOvarazEda)
  LD_LIBRARY_PATH="$prefix/lib" "$work/consumer-pc-$name"
}

static=$work/static
cmake --install "$build_dir" --prefix "$static" >/dev/null
test -f "$static/include/RURedOvarazEda/RURedOvarazEda.h"
test -f "$static/include/RURedOvarazEda/Platform/KYPlatform.h"
test -f "$static/include/RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
# The adapters' internals stay inside the library.
test "$(ls "$static/include/RURedOvarazEda/Platform/Linux")" = KYLinuxPlatform.h
# Each installed header stands alone: none includes one that stayed inside the library.
(cd "$static/include" && find RURedOvarazEda -name '*.h' | sort) | while read -r header; do
  echo "#include <$header>" | c++ -std=c++20 -fsyntax-only -x c++ -I "$static/include" - ||
    { echo "installed header does not stand alone: $header"; exit 1; }
done
test ! -e "$static/include/RURedOvarazEda/Host/KYScreenShareHostState.h"
# Each class there that the library defines members of, or that has virtual functions (its type
# information must be one across the library and an app), is exported (KY_EXPORT): the tests link the
# internal library, which would not miss it.
(cd "$static/include" && find RURedOvarazEda -name '*.h' | sort) | while read -r header; do
  awk '/^(class|struct) [A-Za-z_0-9]+( final)?( : | \{)/ { name = $2; body = 1; virtual = 0 }
       body && /virtual/ { virtual = 1 }
       body && /^};/ { print name, virtual; body = 0 }' "$static/include/$header" |
    while read -r name virtual; do
      if [ "$virtual" = 1 ] || grep -rqE "(^|[^A-Za-z_0-9:])$name::" --include='*.cpp' "$root/RURedOvarazEda"; then
        echo "$header: $name is not marked KY_EXPORT"
        exit 1
      fi
    done
done
# The tests' internal library is never installed.
test -f "$static/lib/libRURedOvarazEda.a"
test ! -e "$static/lib/libRURedOvarazEda_internal.a"
# The API reference comes with the headers.
test -f "$static/share/doc/RURedOvarazEda/api/index.html"
link_consumers "$static" static

# The GStreamer plugin lands in the prefix's GStreamer plugin folder, where gst-inspect-1.0 finds both
# elements through GST_PLUGIN_PATH (a private registry, so the user's is left alone).
if grep -q "^KY_BUILD_GSTREAMER:BOOL=ON" "$build_dir/CMakeCache.txt"; then
  plugin=$(find "$static/lib" -path '*/gstreamer-1.0/libgstkyhost.so')
  case "$plugin" in
    "$static/lib/$(gcc -print-multiarch)/gstreamer-1.0/libgstkyhost.so") ;;
    *) echo "plugin not in lib/<multiarch>/gstreamer-1.0: '$plugin'"; exit 1 ;;
  esac
  for element in kyhostsrc kyhostaudiosrc; do
    described=$(GST_PLUGIN_PATH=$(dirname "$plugin") GST_REGISTRY="$work/registry.bin" gst-inspect-1.0 "$element")
    grep -q "app-group" <<<"$described" || { echo "gst-inspect-1.0 does not describe $element"; exit 1; }
  done
fi

# The shared library: the library alone, without debug information (the cheapest build to make), kept in
# the given build so that a second run only builds what changed.
shared_build=$build_dir/tests/Install/shared-library
shared=$work/shared
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
cmake -S "$root" -B "$shared_build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DKY_BUILD_TESTS=OFF \
  -DKY_BUILD_BENCH=OFF -DKY_BUILD_EXAMPLES=OFF -DKY_BUILD_GSTREAMER=OFF >/dev/null
cmake --build "$shared_build" --parallel "$jobs" >/dev/null
cmake --install "$shared_build" --prefix "$shared" >/dev/null
test ! -e "$shared/lib/libRURedOvarazEda.a"
# Versioned: libRURedOvarazEda.so -> .so.<major> (the SONAME) -> .so.<version>.
version=$(PKG_CONFIG_PATH="$shared/lib/pkgconfig" pkg-config --modversion RURedOvarazEda)
soname=libRURedOvarazEda.so.${version%%.*}
library=$shared/lib/libRURedOvarazEda.so
test "$(readlink "$library")" = "$soname"
test "$(readlink "$shared/lib/$soname")" = "libRURedOvarazEda.so.$version"
readelf -d "$library" | grep -q "(SONAME) *Library soname: \[$soname\]" ||
  { echo "SONAME is not $soname:"; readelf -d "$library" | grep SONAME; exit 1; }

# It exports the installed headers' API and none of the code it takes from others: no asio or JSON
# templates, no symbol libyuv or speexdsp define.
exported=$(nm -DC --defined-only "$library")
if grep -E 'asio::|nlohmann::' <<<"$exported"; then echo "the shared library exports the above"; exit 1; fi
for dependency in yuv speexdsp; do
  comm -12 <(nm -D --defined-only "$library" | awk '{ print $3 }' | sort -u) \
    <(nm -D --defined-only "$(c++ -print-file-name="lib$dependency.so")" | awk '{ print $3 }' | sort -u) \
    >"$work/from-$dependency"
  [ ! -s "$work/from-$dependency" ] ||
    { echo "the shared library exports lib$dependency's symbols:"; cat "$work/from-$dependency"; exit 1; }
done
# Nor the internals: no class of a header that stays inside has a member defined in the export table.
internal_classes=$(cd "$root/RURedOvarazEda" && find . -name '*.h' | sed 's|^\./||' | while read -r header; do
  [ -e "$shared/include/RURedOvarazEda/$header" ] ||
    grep -ohE '^(class|struct) (KY_EXPORT )?[A-Za-z_0-9]+( final)?( : | \{)' "$header" || true
done | sed 's/KY_EXPORT //' | awk '{ print $2 }' | sort -u | paste -sd'|')
test -n "$internal_classes"
if awk '$2 ~ /^[TDRB]$/ { $1 = ""; $2 = ""; print substr($0, 3) }' <<<"$exported" |
  grep -E "^(ky::)?($internal_classes)::"; then
  echo "the shared library exports the above internals"
  exit 1
fi
standard=$(awk '{ $1 = ""; $2 = ""; print substr($0, 3) }' <<<"$exported" |
  sed -E 's/^(typeinfo name for |typeinfo for |vtable for |guard variable for )//' | grep -cE '^((bool|void) )?std::')
echo "[ figures ] $soname exports $(wc -l <<<"$exported") symbols, $standard of them the standard library's" \
  "templates; $(stat -c %s "$shared/lib/libRURedOvarazEda.so.$version") bytes"

link_consumers "$shared" shared
# Both consumers ran with the installed shared library.
ldd "$work/build-shared/consumer" | grep -q "$soname => $shared/lib/$soname " ||
  { echo "the CMake consumer does not load $shared/lib/$soname"; exit 1; }
LD_LIBRARY_PATH="$shared/lib" ldd "$work/consumer-pc-shared" | grep -q "$soname => $shared/lib/$soname " ||
  { echo "the pkg-config consumer does not load $shared/lib/$soname"; exit 1; }
