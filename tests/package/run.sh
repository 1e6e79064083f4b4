#!/usr/bin/env bash
# The package as a host project sees it: installs a build tree into a fresh
# prefix, builds examples/host against it with find_package(zelimgio) and with
# pkg-config, runs both on a fresh registry and checks the image they write.
#   tests/package/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zelimgio-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in bin/zelimg lib/libzelplatform.so lib/libzelplatform-storage.so lib/libzelplatform-terminal.so \
  lib/zelimgio/libzelimgio.so include/zelimgio/zelimgio.h \
  lib/pkgconfig/zelimgio.pc lib/cmake/zelimgio/zelimgioConfig.cmake share/man/man1/zelimg.1 \
  share/bash-completion/completions/zelimg share/zsh/site-functions/_zelimg include/zelimgio/errors.h; do
  [[ -e $prefix/$f ]] || { echo "not installed: $f"; exit 1; }
done
# The plug-ins that libzelplatform loads on first use find what they link.
for plugin in "$prefix"/lib/libzelplatform-*.so; do
  if ldd "$plugin" | grep -q "not found"; then ldd "$plugin"; exit 1; fi
done

# Nothing from the build tree may leak in: a registry and settings of its own.
export ZELIMGIO_REGISTRY=$work/registry.db XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data

cmake -S "$root/examples/host" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/example" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
"$work/example/zelimgio-example" "$root/examples/sample.tga" "$work/out.png"
"$work/example/zelimgio-example" "$work/out.png" "$work/again.tga"  # registered now

# The import query opens a file by its signature where the name does not say
# its format: other spellings of .jpg, capitals, a PNG file named .jpg.
cp "$root/tests/data/jpeg/cj_420.jpg" "$work/x.jpeg"
cp "$root/tests/data/jpeg/cj_420.jpg" "$work/UP.JPEG"
cp "$work/out.png" "$work/misnamed.jpg"
for f in x.jpeg UP.JPEG misnamed.jpg; do
  "$work/example/zelimgio-example" "$work/$f" "$work/$f.tga" >/dev/null
done
"$prefix/bin/zelimg" convert "$work/out.png" "$work/from-png.tga"
cmp "$work/misnamed.jpg.tga" "$work/from-png.tga" || { echo "the misnamed PNG read differently"; exit 1; }
# A failure reaches the host in words.
if "$work/example/zelimgio-example" "$work/missing.tga" "$work/never.png" 2>"$work/missing.err"; then
  echo "a missing input was read"; exit 1
fi
grep -qx "zelimgio-example: opening the input: cannot open the file: No such file or directory" \
  "$work/missing.err" || { cat "$work/missing.err"; exit 1; }

# The installed zelimg reads what the example wrote, and the pixels survived.
"$prefix/bin/zelimg" info "$work/out.png" "$work/again.tga"
"$prefix/bin/zelimg" convert "$root/examples/sample.tga" "$work/direct.tga"
cmp "$work/again.tga" "$work/direct.tga" || { echo "round trip through PNG changed the image"; exit 1; }

# Settings stored and read back through the installed storage plug-in.
printf 'clear 204\ntype 204 42\nok\n' >"$work/quality.txt"
"$prefix/bin/zelimg" configure jpg --settings "$work/settings.stg" --script "$work/quality.txt"
"$prefix/bin/zelimg" convert "$root/examples/sample.tga" "$work/stored.jpg" --settings "$work/settings.stg"
"$prefix/bin/zelimg" convert "$root/examples/sample.tga" "$work/set.jpg" --set quality=42
cmp "$work/stored.jpg" "$work/set.jpg" || { echo "the stored JPEG quality was not used"; exit 1; }

# The same program from the pkg-config file.
PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH
module=$(pkg-config --variable=moduledir zelimgio)/libzelimgio.so
[[ $module == "$prefix/lib/zelimgio/libzelimgio.so" ]] || { echo "moduledir is not plain: $module"; exit 1; }
# The failure hooks of the tests stay out of what hosts see.
if grep -rqE "ZelTaskMemFailNext|ZelRegFailWritesAfter|ZelCreateFaultyStream" "$prefix/include" ||
  [[ -e $prefix/include/zelimgio/testing.h ]]; then
  echo "the installed headers declare test hooks"; exit 1
fi
# shellcheck disable=SC2046
c++ -std=c++20 -o "$work/example-pc" "$root/examples/host/main.cpp" \
  -DZELIMGIO_MODULE_PATH="\"$module\"" $(pkg-config --cflags --libs zelimgio) -Wl,-rpath,"$prefix/lib"
ZELIMGIO_REGISTRY=$work/registry2.db "$work/example-pc" "$root/examples/sample.tga" "$work/out2.bmp"
"$prefix/bin/zelimg" info "$work/out2.bmp"
echo "package test passed"
