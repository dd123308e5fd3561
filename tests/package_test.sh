#!/usr/bin/env bash
# Builds velmora and velmora-standins from the build tree with cpack, checks
# their control fields, contents and modes with dpkg-deb and Debian's rules
# with lintian (when it is installed), unpacks both into a
# throw-away root and runs the unpacked velmora-cli there as an ordinary user
# (nobody), who gets a program folder of their own.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-package.XXXXXX")
port=""
cleanup() {
  if [ -n "$port" ]; then
    as_user env HOME="$work/home" ANDROID_ADB_SERVER_PORT="$port" /usr/bin/adb kill-server >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { tail -20 "$work/cpack.log" >&2; fail "cpack"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
main=$work/out/velmora_${version}_amd64.deb
standins=$work/out/velmora-standins_${version}_amd64.deb
[ -f "$main" ] || fail "no $(basename "$main") in: $(ls "$work/out")"
[ -f "$standins" ] || fail "no $(basename "$standins")"

# Control fields: Debian's libraries through shlibdeps, the tools as packages.
field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$main" Package)" = velmora ] || fail "Package"
[ "$(field "$main" Architecture)" = amd64 ] || fail "Architecture"
[ "$(field "$main" Version)" = "$version" ] || fail "Version"
depends=$(field "$main" Depends)
for dep in libqt6widgets6 libqt6webenginewidgets6 libcurl4 libsodium23 libtinyxml2 libjsoncpp libminizip1 \
  adb aapt fonts-wqy-microhei; do
  grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
[ "$(field "$standins" Package)" = velmora-standins ] || fail "standins Package"
grep -q sqlite <<<"$(field "$standins" Depends)" || fail "standins Depends: $(field "$standins" Depends)"

# Contents.
contents=$(dpkg-deb -c "$main")
for path in ./usr/lib/velmora/velmora ./usr/lib/velmora/velmora-cli ./usr/lib/velmora/ravlin.apk \
  ./usr/lib/velmora/velmora.installed ./usr/lib/velmora/data/start.conf ./usr/lib/velmora/res/bg-color.bmp \
  ./usr/lib/velmora/res/bitmap133.bmp ./usr/share/applications/velmora.desktop \
  ./usr/share/icons/hicolor/48x48/apps/velmora.png "./usr/bin/velmora -> ../lib/velmora/velmora" \
  ./usr/share/doc/velmora/copyright ./usr/share/doc/velmora/changelog.gz ./usr/share/man/man1/velmora.1.gz \
  ./usr/share/man/man1/velmora-cli.1.gz; do
  grep -qF "$path" <<<"$contents" || fail "velmora lacks $path"
done
if grep -qE 'adbfile|/aapt|/adb$' <<<"$contents"; then fail "velmora bundles a tool of Debian's"; fi
standin_contents=$(dpkg-deb -c "$standins")
for path in ./usr/lib/velmora-standins/tordex-service ./usr/lib/velmora-standins/phonesim \
  ./usr/lib/velmora-standins/apkgen "./usr/bin/velmora-phonesim -> ../lib/velmora-standins/phonesim" \
  ./usr/share/doc/velmora-standins/copyright ./usr/share/man/man1/tordex-service.1.gz \
  ./usr/share/man/man1/velmora-phonesim.1.gz ./usr/share/man/man1/velmora-apkgen.1.gz; do
  grep -qF "$path" <<<"$standin_contents" || fail "velmora-standins lacks $path"
done

# Every entry root's, folders and programs 0755, other files 0644.
bad_modes() {
  dpkg-deb -c "$1" | awk -v programs="$2" '
    { perm = $1; owner = $2; path = $6 }
    owner != "root/root" { print owner, path; next }
    perm ~ /^l/ { next }
    perm ~ /^d/ || path ~ programs { if (perm != "drwxr-xr-x" && perm != "-rwxr-xr-x") print perm, path; next }
    perm != "-rw-r--r--" { print perm, path }'
}
modes=$(bad_modes "$main" '^\./usr/lib/velmora/velmora(-cli)?$')
[ -z "$modes" ] || fail "velmora modes: $modes"
modes=$(bad_modes "$standins" '^\./usr/lib/velmora-standins/(tordex-service|phonesim|apkgen)$')
[ -z "$modes" ] || fail "velmora-standins modes: $modes"

# Debian's rules as lintian knows them: not one error or warning.
if command -v lintian >/dev/null; then
  if ! report=$(lintian --fail-on error,warning "$main" "$standins" 2>&1); then
    printf '%s\n' "$report" >&2
    fail "lintian"
  fi
else
  echo "lintian is not installed: Debian's rules not checked"
fi

# Unpacked into a root of its own, run by nobody. Only who may hand a file to
# nobody can: not an ordinary user, nor root of a user namespace without nobody.
touch "$work/owner-probe"
if ! command -v setpriv >/dev/null || ! chown nobody "$work/owner-probe" 2>/dev/null; then
  echo "skipped: running as another user needs the right to change owners and setpriv"
  exit 77
fi
chmod 755 "$work"
root=$work/root
dpkg-deb -x "$main" "$root"
dpkg-deb -x "$standins" "$root"
mkdir -p "$work/home"
chown nobody "$work/home"
as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
cli=$root/usr/lib/velmora/velmora-cli
as_user env HOME="$work/home" "$cli" --help >"$work/help.txt" || fail "velmora-cli --help as nobody"
grep -q "adapt" "$work/help.txt" || fail "help text"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
code=0
as_user env HOME="$work/home" ANDROID_ADB_SERVER_PORT="$port" "$cli" devices >"$work/devices.out" \
  2>"$work/devices.err" || code=$?
[ "$code" = 2 ] || { tail -5 "$work/devices.err" >&2; fail "velmora-cli devices as nobody ended with $code"; }
userdir=$work/home/.local/share/velmora
for f in adbfile/adb adbfile/aapt_1 data/start.conf ravlin.apk res debug.log; do
  [ -e "$userdir/$f" ] || fail "the user's program folder lacks $f"
done
[ "$(stat -c %U "$userdir/debug.log")" = nobody ] || fail "debug.log not the user's"
[ ! -e "$root/usr/lib/velmora/debug.log" ] || fail "the installed folder was written"
# The demo service of the stand-ins answers from the unpacked root too.
as_user "$root/usr/lib/velmora-standins/tordex-service" --help >/dev/null || fail "tordex-service --help"
echo "packages: $(basename "$main") $(basename "$standins") ok"
