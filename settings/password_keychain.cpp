// The SMTP password in the user's keychain, through QtKeychain.
#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <memory>
#include <utility>

#include "core/setting_keys.h"
#include "settings/settings_store.h"

namespace larvesta {

namespace {

// The blocking calls count a keychain that does not answer in this time as
// absent, so a hung secrets daemon cannot hang the command line.
constexpr int kKeychainTimeoutMs = 10'000;

std::atomic<int> keychainCalls{0};

// One QtKeychain job and the answer it is to deliver. The job is the
// keychain's until it finishes: QtKeychain cannot call a job back once it
// has been sent, so an abandoned job is left to delete itself.
class JobRequest final : public KeychainRequest {
  public:
    JobRequest(QKeychain::Job* job, std::function<void(const QKeychain::Job&)> answered) : job_(job) {
        ++keychainCalls;
        job_->setAutoDelete(false);
        // Never let the keychain library fall back to a plain-text copy.
        job_->setInsecureFallback(false);
        job_->setKey(setting_key::kKeychainPassword);
        // Through `receiver_`, so that nothing is delivered once this request is dropped.
        QObject::connect(job_, &QKeychain::Job::finished, &receiver_,
                         [this, answer = std::move(answered)](QKeychain::Job* done) {
                             open_ = false;
                             answer(*done);
                         });
        job_->start();
    }
    JobRequest(const JobRequest&) = delete;
    JobRequest& operator=(const JobRequest&) = delete;

    ~JobRequest() override {
        if (open_) {
            job_->setAutoDelete(true);
        } else {
            job_->deleteLater();
        }
    }

    [[nodiscard]] bool Open() const override { return open_; }

  private:
    QKeychain::Job* job_;
    QObject receiver_;
    bool open_ = true;
};

// Waits for `request` to answer, at most kKeychainTimeoutMs, keeping user
// input out: for callers without a window, or before one is shown.
void WaitFor(KeychainRequest& request) {
    if (!request.Open() || QCoreApplication::instance() == nullptr) return;
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (!request.Open()) loop.quit();
    });
    tick.start(10);
    QTimer::singleShot(kKeychainTimeoutMs, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace

int KeychainCallCount() { return keychainCalls.load(); }

std::unique_ptr<KeychainRequest> StartReadingPassword(std::function<void(std::optional<QString>)> answered) {
    auto* job = new QKeychain::ReadPasswordJob(setting_key::kKeychainService);
    return std::make_unique<JobRequest>(job, [job, answer = std::move(answered)](const QKeychain::Job& done) {
        if (done.error() != QKeychain::NoError) {
            answer(std::nullopt);
            return;
        }
        answer(job->textData());
    });
}

std::unique_ptr<KeychainRequest> StartWritingPassword(const QString& password, std::function<void(bool)> answered) {
    if (password.isEmpty()) {
        return std::make_unique<JobRequest>(
            new QKeychain::DeletePasswordJob(setting_key::kKeychainService),
            [answer = std::move(answered)](const QKeychain::Job& done) {
                answer(done.error() == QKeychain::NoError || done.error() == QKeychain::EntryNotFound);
            });
    }
    auto* job = new QKeychain::WritePasswordJob(setting_key::kKeychainService);
    job->setTextData(password);
    return std::make_unique<JobRequest>(job, [answer = std::move(answered)](const QKeychain::Job& done) {
        answer(done.error() == QKeychain::NoError);
    });
}

std::optional<QString> ReadPassword() {
    std::optional<QString> password;
    if (QCoreApplication::instance() == nullptr) {
        ++keychainCalls;
        return password;
    }
    const auto request = StartReadingPassword([&password](std::optional<QString> read) { password = std::move(read); });
    WaitFor(*request);
    return request->Open() ? std::nullopt : password;
}

bool WritePassword(const QString& password) {
    bool written = false;
    if (QCoreApplication::instance() == nullptr) {
        ++keychainCalls;
        return written;
    }
    const auto request = StartWritingPassword(password, [&written](bool ok) { written = ok; });
    WaitFor(*request);
    return !request->Open() && written;
}

}  // namespace larvesta
