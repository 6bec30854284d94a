// The SMTP password where the program is built without QtKeychain (only the
// command line, see settings/CMakeLists.txt): no password is ever stored, so
// the command line takes it from the environment or a prompt.
#include <atomic>

#include "settings/settings_store.h"

namespace larvesta {

namespace {

std::atomic<int> keychainCalls{0};

}  // namespace

int KeychainCallCount() { return keychainCalls.load(); }

std::optional<QString> ReadPassword() {
    ++keychainCalls;
    return std::nullopt;
}

bool WritePassword(const QString&) {
    ++keychainCalls;
    return false;
}

}  // namespace larvesta
