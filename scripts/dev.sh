#!/usr/bin/env bash
# Installs what the project needs, builds it, and then starts the program or runs the tests.
#
#   bash scripts/dev.sh start   install, build (release) and open the window
#   bash scripts/dev.sh test    install, build (with sanitizers) and run every test
#   bash scripts/dev.sh build   install and build (release) only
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
    xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools
    clang libclang-rt-14-dev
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

build_release() {
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLARVESTA_TESTS=OFF
    cmake --build build/release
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
    test)
        install_packages
        cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLARVESTA_SANITIZE=ON -DLARVESTA_WERROR=ON
        cmake --build build/test
        (cd build/test && ctest --output-on-failure --timeout 900)
        # The run's helper threads, once more under ThreadSanitizer.
        cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLARVESTA_WINDOW=OFF -DLARVESTA_BENCH=OFF \
            -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
        cmake --build build/tsan --target helper_threads_test scanner_test fault_test property_test
        for test in helper_threads_test scanner_test fault_test property_test; do
            TSAN_OPTIONS=halt_on_error=1 "build/tsan/tests/$test" --gtest_brief=1
        done
        bash scripts/fuzz.sh 60
        ;;
    *)
        echo "usage: bash scripts/dev.sh start|test|build" >&2
        exit 2
        ;;
esac
