// The SMTP password where the program is built without QtKeychain (only the
// command line, see settings/CMakeLists.txt): no password is ever stored, so
// the command line takes it from the environment or a prompt.
#include <atomic>

#include "settings/settings_store.h"

namespace larvesta {

namespace {

std::atomic<int> keychainCalls{0};

// Answered before it is handed out: there is nothing to ask.
class AnsweredRequest final : public KeychainRequest {
  public:
    [[nodiscard]] bool Open() const override { return false; }
};

}  // namespace

std::unique_ptr<KeychainRequest> StartReadingPassword(std::function<void(std::optional<QString>)> answered) {
    ++keychainCalls;
    answered(std::nullopt);
    return std::make_unique<AnsweredRequest>();
}

std::unique_ptr<KeychainRequest> StartWritingPassword(const QString&, std::function<void(bool)> answered) {
    ++keychainCalls;
    answered(false);
    return std::make_unique<AnsweredRequest>();
}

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
