#!/usr/bin/env bash
# Installs the built library into a temporary prefix, then builds and runs a consumer project against
# it twice: through the CMake package and through pkg-config.
set -euo pipefail
build_dir=$1
source_dir=$(cd "$(dirname "$0")" && pwd)/consumer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/include/RURedOvarazEda/RURedOvarazEda.h"
test -f "$work/prefix/include/RURedOvarazEda/Platform/KYPlatform.h"
test -f "$work/prefix/include/RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
# The adapters' internals stay inside the library.
test "$(ls "$work/prefix/include/RURedOvarazEda/Platform/Linux")" = KYLinuxPlatform.h
# Each installed header stands alone: none includes one that stayed inside the library.
(cd "$work/prefix/include" && find RURedOvarazEda -name '*.h' | sort) | while read -r header; do
  echo "#include <$header>" | c++ -std=c++20 -fsyntax-only -x c++ -I "$work/prefix/include" - ||
    { echo "installed header does not stand alone: $header"; exit 1; }
done
test ! -e "$work/prefix/include/RURedOvarazEda/Host/KYScreenShareHostState.h"
# The API reference comes with the headers.
test -f "$work/prefix/share/doc/RURedOvarazEda/api/index.html"
cmake -S "$source_dir" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer"
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" \
  c++ -o "$work/consumer-pc" "$source_dir/main.cpp" $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs RURedOvarazEda)
"$work/consumer-pc"
# The GStreamer plugin lands in the prefix's GStreamer plugin folder, where gst-inspect-1.0 finds both
# elements through GST_PLUGIN_PATH (a private registry, so the user's is left alone).
if grep -q "^KY_BUILD_GSTREAMER:BOOL=ON" "$build_dir/CMakeCache.txt"; then
  plugin=$(find "$work/prefix/lib" -path '*/gstreamer-1.0/libgstkyhost.so')
  case "$plugin" in
    "$work/prefix/lib/$(gcc -print-multiarch)/gstreamer-1.0/libgstkyhost.so") ;;
    *) echo "plugin not in lib/<multiarch>/gstreamer-1.0: '$plugin'"; exit 1 ;;
  esac
  for element in kyhostsrc kyhostaudiosrc; do
    described=$(GST_PLUGIN_PATH=$(dirname "$plugin") GST_REGISTRY="$work/registry.bin" gst-inspect-1.0 "$element")
    grep -q "app-group" <<<"$described" || { echo "gst-inspect-1.0 does not describe $element"; exit 1; }
  done
fi
