#!/usr/bin/env bash
# Runs a test program inside its own D-Bus session with a Secret Service
# (gnome-keyring) unlocked by a throw-away password, in a scratch home, so the
# test never sees the user's own keyring.
set -euo pipefail

if [ "${LARVESTA_KEYCHAIN_INNER:-}" != "1" ]; then
    home="$(mktemp -d)"
    trap 'rm -rf "$home"' EXIT
    mkdir -m 700 "$home/runtime"
    export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
        XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/runtime"
    unset DBUS_SESSION_BUS_ADDRESS
    LARVESTA_KEYCHAIN_INNER=1 dbus-run-session -- bash "$0" "$@"
    exit $?
fi

# Inside the session: start the keyring with a non-empty password, then the test.
echo -n throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null
export LARVESTA_EXPECT_KEYCHAIN=1
# The keyring daemon leaves by itself when the session bus ends.
exec "$@"
