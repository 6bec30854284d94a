// The SMTP password in the user's keychain, through QtKeychain.
#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <memory>

#include "settings/setting_keys.h"
#include "settings/settings_store.h"

namespace larvesta {

namespace {

// A keychain that does not answer in this time counts as absent, so a hung
// secrets daemon cannot hang the window.
constexpr int kKeychainTimeoutMs = 10'000;

std::atomic<int> keychainCalls{0};

// Runs a keychain job to its end and gives it back, or null when it did not
// finish in time (or there is no application to run it in). The jobs are
// asynchronous; the wait keeps user input out so that no click on the window
// is handled in the middle of reading or saving the settings. A job that has
// not answered in time is left to delete itself whenever it does.
template <class JobType>
std::unique_ptr<JobType> RunJob(std::unique_ptr<JobType> job) {
    ++keychainCalls;
    if (QCoreApplication::instance() == nullptr) return nullptr;
    job->setAutoDelete(false);
    // Never let the keychain library fall back to a plain-text copy.
    job->setInsecureFallback(false);
    job->setKey(setting_key::kKeychainPassword);
    bool finished = false;
    QEventLoop loop;
    QObject::connect(job.get(), &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(kKeychainTimeoutMs, &loop, &QEventLoop::quit);
    job->start();
    if (!finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!finished) {
        job.release()->setAutoDelete(true);
        return nullptr;
    }
    return job;
}

}  // namespace

int KeychainCallCount() { return keychainCalls.load(); }

std::optional<QString> ReadPassword() {
    auto job = RunJob(std::make_unique<QKeychain::ReadPasswordJob>(setting_key::kKeychainService));
    if (!job || job->error() != QKeychain::NoError) return std::nullopt;
    return job->textData();
}

bool WritePassword(const QString& password) {
    if (password.isEmpty()) {
        auto job = RunJob(std::make_unique<QKeychain::DeletePasswordJob>(setting_key::kKeychainService));
        return job && (job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound);
    }
    auto writeJob = std::make_unique<QKeychain::WritePasswordJob>(setting_key::kKeychainService);
    writeJob->setTextData(password);
    auto job = RunJob(std::move(writeJob));
    return job && job->error() == QKeychain::NoError;
}

}  // namespace larvesta
