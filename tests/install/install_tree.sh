#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `cmake --install` into a fresh prefix: every file in its GNU place, the
# SONAME links, no run path into the build tree or the current folder, the tool finding its
# library beside it (also after the prefix is moved), a usable pkg-config file,
# the completion scripts where bash-completion, zsh and fish look, also with
# DESTDIR, the licence, the notices and the examples.
#   install_tree.sh BUILD_DIR LIBDIR VERSION UDEV_RULES_DIR BASH_COMPLETION_DIR ZSH_COMPLETION_DIR FISH_COMPLETION_DIR
# shellcheck source=tests/install/common.sh
source "$(dirname "$0")/common.sh"
BUILD=$1 LIBDIR=$2 VERSION=$3 UDEV_RULES_DIR=$4
# Each shell's completion script: SHELL:FOLDER/FILE.
COMPLETIONS=("bash:$5/udisk" "zsh:$6/_udisk" "fish:$7/udisk.fish")
MAJOR=${VERSION%%.*}
PREFIX=$WORK/prefix
install_build "$BUILD" "$PREFIX"

for f in bin/udisk include/udiskapi.h "$LIBDIR/libudiskapi.so.$VERSION" "$LIBDIR/pkgconfig/udiskapi.pc" \
  "$LIBDIR/cmake/udiskapi/udiskapiConfig.cmake" "$LIBDIR/cmake/udiskapi/udiskapiConfigVersion.cmake" \
  "$LIBDIR/cmake/udiskapi/udiskapiTargets.cmake" "$UDEV_RULES_DIR/70-udiskapi.rules" share/man/man1/udisk.1.gz \
  share/man/man3/udiskapi.3.gz share/man/man3/cmdLogin.3.gz share/doc/UDiskApi/LICENSE share/doc/UDiskApi/THIRD-PARTY-NOTICES \
  share/doc/UDiskApi/examples/CMakeLists.txt share/doc/UDiskApi/examples/list_devices.c; do
  [ -f "$PREFIX/$f" ] || fail "not installed: $f"
done
[ -x "$PREFIX/bin/udisk" ] || fail "udisk is not executable"
[ "$(readlink "$PREFIX/$LIBDIR/libudiskapi.so.$MAJOR")" = "libudiskapi.so.$VERSION" ] ||
  fail "libudiskapi.so.$MAJOR does not link to libudiskapi.so.$VERSION"
[ "$(readlink "$PREFIX/$LIBDIR/libudiskapi.so")" = "libudiskapi.so.$MAJOR" ] ||
  fail "the development link libudiskapi.so does not link to libudiskapi.so.$MAJOR"
# A function that shares a page has a link to it.
[ "$(readlink "$PREFIX/share/man/man3/cmdLogout.3.gz")" = cmdLogin.3.gz ] ||
  fail "share/man/man3/cmdLogout.3.gz does not link to cmdLogin.3.gz"

LIB=$PREFIX/$LIBDIR/libudiskapi.so.$VERSION
[ "$(dynamic_entry "$LIB" SONAME)" = "libudiskapi.so.$MAJOR" ] || fail "SONAME is '$(dynamic_entry "$LIB" SONAME)'"
[ -z "$(dynamic_entry "$LIB" RUNPATH)$(dynamic_entry "$LIB" RPATH)" ] || fail "the library carries a run path"
[ -z "$(dynamic_entry "$PREFIX/bin/udisk" RPATH)" ] || fail "udisk carries an RPATH"
check_run_paths "$PREFIX"
case "$(dynamic_entry "$PREFIX/bin/udisk" RUNPATH)" in
  "\$ORIGIN/../$LIBDIR") ;;
  *) fail "udisk's RUNPATH is '$(dynamic_entry "$PREFIX/bin/udisk" RUNPATH)', not \$ORIGIN/../$LIBDIR" ;;
esac
# Debug information names the directories it was compiled in (a build with
# -g); what the installed files use at run time must not.
build_dir=$(cd "$BUILD" && pwd)
: >"$WORK/mentions"
grep -rlF "$build_dir" "$PREFIX" | while read -r file; do
  if [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && command -v objcopy >/dev/null; then
    objcopy --strip-debug "$file" "$WORK/stripped" && ! grep -qF "$build_dir" "$WORK/stripped" && continue
  fi
  echo "$file" >>"$WORK/mentions"
done
if [ -s "$WORK/mentions" ]; then fail "files naming the build tree: $(tr '\n' ' ' <"$WORK/mentions")"; fi

# The tool loads the installed library, also from a moved prefix.
mv "$PREFIX" "$WORK/moved"
PREFIX=$WORK/moved
resolved=$(env -u LD_LIBRARY_PATH ldd "$PREFIX/bin/udisk" | awk '$1 == "libudiskapi.so.'"$MAJOR"'" { print $3 }')
[ "$(readlink -f "$resolved")" = "$(readlink -f "$PREFIX/$LIBDIR/libudiskapi.so.$VERSION")" ] ||
  fail "udisk resolves libudiskapi.so.$MAJOR to '$resolved'"
out=$(env -u LD_LIBRARY_PATH "$PREFIX/bin/udisk" --version 2>&1) || fail "udisk --version: $out"
[ "$out" = "udisk $VERSION
UDiskApi library $VERSION" ] || fail "udisk --version printed: $out"
mkdir -m 700 "$WORK/device"  # the tool makes a new device only in a directory that exists
out=$(env -u LD_LIBRARY_PATH "$PREFIX/bin/udisk" --device "virtual:$WORK/device" info 2>&1) || fail "udisk info: $out"
case "$out" in *"maker's device:   yes"*) ;; *) fail "udisk info printed: $out" ;; esac

# The completion scripts are the ones the installed tool makes, and a
# packager's DESTDIR install puts them below DESTDIR in the same folders.
DESTDIR=$WORK/destdir cmake --install "$BUILD" --prefix /usr >"$WORK/install.log" 2>&1 ||
  fail "cmake --install with DESTDIR: $(cat "$WORK/install.log")"
for entry in "${COMPLETIONS[@]}"; do
  shell=${entry%%:*} file=${entry#*:}
  script=$(env -u LD_LIBRARY_PATH "$PREFIX/bin/udisk" completion "$shell" 2>&1) || fail "udisk completion $shell: $script"
  [ "$script" = "$(cat "$PREFIX/$file" 2>&1)" ] || fail "$PREFIX/$file is not what udisk completion $shell prints"
  [ "$(cat "$WORK/destdir/usr/$file" 2>&1)" = "$script" ] || fail "DESTDIR install: no $shell completion in /usr/$file"
done

# Each shell finds its script there: fish in the vendor folder below a
# directory of XDG_DATA_DIRS, zsh in its $fpath below /usr/local, the
# default prefix.
if command -v fish >/dev/null && [ "$7" = share/fish/vendor_completions.d ]; then
  out=$(cd "$WORK" && HOME=$WORK PATH=$PREFIX/bin:$PATH XDG_DATA_DIRS=$PREFIX/share fish -c 'complete -C"udisk inf"' 2>&1)
  [ "${out%%$'\t'*}" = info ] || fail "fish does not load udisk.fish from $PREFIX/share: $out"
fi
if command -v zsh >/dev/null; then
  zsh -f -c 'print -l $fpath' | grep -qx "/usr/local/$6" || fail "/usr/local/$6 is not in zsh's \$fpath"
fi

# The pkg-config file names the prefix it was installed to.
export PKG_CONFIG_PATH=$WORK/other-prefix/$LIBDIR/pkgconfig
install_build "$BUILD" "$WORK/other-prefix"
[ "$(pkg-config --modversion udiskapi)" = "$VERSION" ] || fail "pkg-config --modversion: $(pkg-config --modversion udiskapi)"
[ "$(pkg-config --variable=prefix udiskapi)" = "$WORK/other-prefix" ] ||
  fail "pkg-config prefix: $(pkg-config --variable=prefix udiskapi)"
cflags=$(pkg-config --cflags udiskapi)
[ "${cflags% }" = "-I$WORK/other-prefix/include" ] || fail "pkg-config --cflags: $cflags"
finish
