#include "window/settings_store.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSettings>
#include <QTimer>
#include <atomic>
#include <memory>

namespace larvesta {

namespace {

constexpr auto kOrganisation = "Kervalon";
constexpr auto kApplication = "Kervalon";
constexpr auto kSection = "Options";

// The keychain entry: service and key.
constexpr auto kKeychainService = "Kervalon";
constexpr auto kKeychainKey = "Options/PW";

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
    job->setKey(kKeychainKey);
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

std::optional<QString> ReadKeychainPassword() {
    auto job = RunJob(std::make_unique<QKeychain::ReadPasswordJob>(kKeychainService));
    if (!job || job->error() != QKeychain::NoError) return std::nullopt;
    return job->textData();
}

QString ReadSetting(const QString& key) {
    if (key == QLatin1String(kPasswordKey)) return ReadKeychainPassword().value_or(QString());
    QSettings settings(kOrganisation, kApplication);
    settings.beginGroup(kSection);
    return settings.value(key).toString();
}

bool WriteSetting(const QString& key, const QString& value) {
    if (key == QLatin1String(kPasswordKey)) {
        if (value.isEmpty()) {
            auto job = RunJob(std::make_unique<QKeychain::DeletePasswordJob>(kKeychainService));
            return job && (job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound);
        }
        auto writeJob = std::make_unique<QKeychain::WritePasswordJob>(kKeychainService);
        writeJob->setTextData(value);
        auto job = RunJob(std::move(writeJob));
        return job && job->error() == QKeychain::NoError;
    }
    QSettings settings(kOrganisation, kApplication);
    settings.beginGroup(kSection);
    settings.setValue(key, value);
    settings.endGroup();
    settings.sync();
    return settings.status() == QSettings::NoError;
}

}  // namespace larvesta
