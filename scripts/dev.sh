#!/usr/bin/env bash
# Installs what the project needs, builds it, and then starts the program or runs the tests.
#
#   bash scripts/dev.sh start   install, build (release) and open the window
#   bash scripts/dev.sh test    install, build (with sanitizers) and run every test
#   bash scripts/dev.sh build   install and build (release) only
#   bash scripts/dev.sh format  format the C++ sources with clang-format in place
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

PACKAGES=(
    cmake ninja-build g++ pkg-config git
    libgtest-dev
    qt6-base-dev qt6-base-dev-tools libgl-dev qt6-translations-l10n
    libcurl4-openssl-dev libssl-dev openssl libxlsxwriter-dev
    qtkeychain-qt6-dev
    python3 python3-aiosmtpd python3-openpyxl locales
    xvfb xauth xdotool dbus dbus-x11 gnome-keyring libsecret-tools
    clang libclang-rt-14-dev clang-format
    dpkg-dev desktop-file-utils appstream
)

install_packages() {
    local missing=()
    for package in "${PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return
    fi
    echo "Installing: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The C++ sources git knows, each formatted by the repository's .clang-format.
cxx_sources() {
    git ls-files -z '*.cpp' '*.h'
}

check_format() {
    if ! cxx_sources | xargs -0 clang-format --dry-run --Werror; then
        echo "Some sources are not formatted: run bash scripts/dev.sh format" >&2
        return 1
    fi
}

build_release() {
    cmake --preset release
    cmake --build --preset release
}

case "${1:-}" in
    start)
        install_packages
        build_release
        exec build/release/window/larvesta
        ;;
    build)
        install_packages
        build_release
        ;;
    format)
        install_packages
        cxx_sources | xargs -0 clang-format -i
        ;;
    test)
        install_packages
        check_format
        # Each folder includes only the headers of the folders its library links.
        python3 scripts/check_includes.py
        # Every test with AddressSanitizer and UBSan, warnings as errors (build/ci).
        cmake --workflow --preset ci
        # The tests of the run's threads once more under ThreadSanitizer (build/tsan).
        cmake --workflow --preset tsan
        # Each fuzz target for a minute (build/fuzz).
        bash scripts/fuzz.sh 60
        ;;
    *)
        echo "usage: bash scripts/dev.sh start|test|build|format" >&2
        exit 2
        ;;
esac
