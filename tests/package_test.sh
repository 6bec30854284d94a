#!/usr/bin/env bash
# The Debian package as users get it: a release build of its own (not the
# sanitized test build), packed with cpack, installed with dpkg, run from
# /usr/bin, its desktop files validated, and removed again, whatever happens.
#
#   package_test.sh SOURCE_DIR WORK_DIR VERSION
set -euo pipefail

source_dir="$1"
work="$2"
version="$3"
package=larvesta

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo -n"; fi

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The package's state in dpkg: installed, unpacked, not-installed, config-files...
state() { dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true; }
present() { case "$(state)" in "" | not-installed | config-files) return 1 ;; *) return 0 ;; esac; }

# An installed copy belongs to the user; this test would replace and remove it.
if present; then
    fail "the package $package is installed; remove it first (dpkg -r $package), this test installs its own"
fi

scratch="$(mktemp -d)"
window_pid=""
cleanup() {
    if [ -n "$window_pid" ]; then kill "$window_pid" 2>/dev/null || true; fi
    if present; then $sudo dpkg -r "$package" >/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

echo "== release build and package in $work"
cmake -S "$source_dir" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLARVESTA_TESTS=OFF -DLARVESTA_BENCH=OFF >/dev/null
cmake --build "$work" --parallel 2
rm -f "$work"/*.deb
(cd "$work" && cpack -G DEB)
debs=("$work"/"${package}"_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb="${debs[0]}"

# dpkg-shlibdeps found the libraries the programs link.
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for library in libqt6widgets6 libcurl4 libqt6keychain1 libc6; do
    grep -q "\b$library\b" <<<"$depends" || fail "Depends lacks $library"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
# Qt's translations are welcome, not required.
! grep -q "qt6-translations-l10n" <<<"$depends" || fail "Depends names qt6-translations-l10n"
grep -q "\bqt6-translations-l10n\b" <<<"$(dpkg-deb -f "$deb" Recommends)" || fail "Recommends lacks qt6-translations-l10n"

echo "== install"
if ! $sudo dpkg -i "$deb"; then
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -f install -y -q
fi
[ "$(state)" = installed ] || fail "$package is $(state) after dpkg -i and apt-get -f install"

contents="$(dpkg -L "$package")"
for file in /usr/bin/larvesta /usr/bin/larvesta-cli \
    /usr/share/applications/ru.kervalon.Larvesta.desktop \
    /usr/share/metainfo/ru.kervalon.Larvesta.metainfo.xml \
    /usr/share/icons/hicolor/scalable/apps/ru.kervalon.Larvesta.svg \
    /usr/share/icons/hicolor/48x48/apps/ru.kervalon.Larvesta.png \
    /usr/share/doc/$package/copyright; do
    grep -qxF "$file" <<<"$contents" && [ -f "$file" ] || fail "$file is not installed by the package"
done

echo "== larvesta-cli"
printed="$(/usr/bin/larvesta-cli --version)"
[ "$printed" = "larvesta-cli $version" ] || fail "--version printed '$printed'"
/usr/bin/larvesta-cli --help | grep -q -- "--version" || fail "--help does not list --version"

echo "== desktop entry and AppStream metadata"
desktop-file-validate /usr/share/applications/ru.kervalon.Larvesta.desktop
appstreamcli validate --no-net /usr/share/metainfo/ru.kervalon.Larvesta.metainfo.xml
entry=/usr/share/applications/ru.kervalon.Larvesta.desktop
# The program opens bills, but must not become the desktop's handler of every HTML file.
! grep -q "^MimeType=" "$entry" || fail "the desktop entry claims MIME types"
[ "$(sed -n 's/^Categories=//p' "$entry")" = "Office;" ] || fail "the desktop entry's categories are not Office alone"
head -n 1 /usr/share/doc/$package/copyright | grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
    fail "the copyright file is not in Debian's format"

echo "== the window, offscreen, opened with a bill"
# A home of its own, and a session bus that does not exist: no keychain.
bill="$scratch/bill.html"
touch "$bill"
HOME="$scratch" XDG_CONFIG_HOME="$scratch/.config" QT_QPA_PLATFORM=offscreen \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" /usr/bin/larvesta "$bill" &
window_pid=$!
# The window stores the bill it was opened with once it is built.
settings="$scratch/.config/Kervalon/Kervalon.conf"
for _ in $(seq 100); do
    if grep -qF "HTMLSouc=$bill" "$settings" 2>/dev/null; then break; fi
    kill -0 "$window_pid" 2>/dev/null || break
    sleep 0.1
done
grep -qF "HTMLSouc=$bill" "$settings" 2>/dev/null || fail "the window did not start with the bill"
sleep 1
kill -0 "$window_pid" 2>/dev/null || fail "the window ended by itself"
kill "$window_pid"
wait "$window_pid" 2>/dev/null || true
window_pid=""

echo "== remove"
$sudo dpkg -r "$package"
! present || fail "$package is still $(state)"
[ ! -e /usr/bin/larvesta-cli ] || fail "/usr/bin/larvesta-cli is left behind"
echo "package test passed"
