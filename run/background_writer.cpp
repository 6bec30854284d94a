#include "run/background_writer.h"

#include <system_error>
#include <utility>

namespace larvesta {

namespace {

// Memory the queued jobs may hold before Queue waits for the thread.
constexpr std::size_t kHeldLimit = 4u << 20;
// The thread is woken once this much is queued rather than for every file, so
// a bill of many small files does not pay a wake-up for each of them.
constexpr std::size_t kWakeBytes = 1u << 20;
// What a job costs beside its content: path, bookkeeping, the result.
constexpr std::size_t kJobOverhead = 256;

void RemoveIfThere(FileSystem& files, const std::string& path) {
    if (path.empty() || !files.IsFile(path)) return;
    std::string ignored;
    files.Remove(path, ignored);
}

WriteResult Replace(FileSystem& files, const ContentConverter& convert, const std::string& path,
                    std::optional<std::string>& content, const std::string& alsoRemove) {
    RemoveIfThere(files, path);
    RemoveIfThere(files, alsoRemove);
    if (!content) return {};
    if (convert) {
        std::string error = convert(*content);
        if (!error.empty()) return {false, std::move(error)};
    }
    return WriteFileAtomically(files, path, *content);
}

}  // namespace

BackgroundWriter::BackgroundWriter(FileSystem& files, ContentConverter convert)
    : files_(files), convert_(std::move(convert)) {}

BackgroundWriter::~BackgroundWriter() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    workQueued_.notify_one();
    thread_.join();
}

void BackgroundWriter::Queue(std::string path, std::optional<std::string> content, std::string alsoRemove) {
    const std::size_t weight = kJobOverhead + path.size() + (content ? content->size() : 0);
    if (!thread_.joinable() && !threadFailed_) {
        // Started with the first job, so a bill without sections costs no thread.
        try {
            thread_ = std::thread([this] { Work(); });
        } catch (const std::system_error&) {
            threadFailed_ = true;  // every job is then done where it is queued
        }
    }
    if (!thread_.joinable()) {
        WriteResult result = Replace(files_, convert_, path, content, alsoRemove);
        const std::lock_guard lock(mutex_);
        jobs_.push_back({std::move(path), std::nullopt, {}, 0, true, std::move(result)});
        ++started_;
        doneTotal_.fetch_add(1, std::memory_order_release);
        return;
    }
    std::unique_lock lock(mutex_);
    if (heldBytes_ + weight > kHeldLimit && heldBytes_ > 0) {
        WakeThread();
        jobDone_.wait(lock, [&] { return heldBytes_ + weight <= kHeldLimit || heldBytes_ == 0; });
    }
    jobs_.push_back({std::move(path), std::move(content), std::move(alsoRemove), weight, false, {}});
    heldBytes_ += weight;
    unannouncedBytes_ += weight;
    if (unannouncedBytes_ >= kWakeBytes) WakeThread();
}

std::optional<WriteResult> BackgroundWriter::TakeOldest(bool wait) {
    if (!wait && doneTotal_.load(std::memory_order_acquire) == takenTotal_) return std::nullopt;
    std::unique_lock lock(mutex_);
    if (!jobs_.front().done) {
        if (!wait) return std::nullopt;
        WakeThread();
        jobDone_.wait(lock, [&] { return jobs_.front().done; });
    }
    WriteResult result = std::move(jobs_.front().result);
    jobs_.pop_front();
    --started_;
    ++takenTotal_;
    return result;
}

void BackgroundWriter::WakeThread() {
    unannouncedBytes_ = 0;
    workQueued_.notify_one();
}

bool BackgroundWriter::Empty() const {
    const std::lock_guard lock(mutex_);
    return jobs_.empty();
}

void BackgroundWriter::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        workQueued_.wait(lock, [&] { return closing_ || started_ < jobs_.size(); });
        if (started_ == jobs_.size()) return;  // closing, and nothing is left to do
        // The deque keeps this element in place while other jobs are added or
        // taken off the front, and nobody takes a job that is not done.
        Job& job = jobs_[started_++];
        lock.unlock();
        WriteResult result = Replace(files_, convert_, job.path, job.content, job.alsoRemove);
        lock.lock();
        job.result = std::move(result);
        job.content.reset();
        job.done = true;
        doneTotal_.fetch_add(1, std::memory_order_release);
        heldBytes_ -= job.weight;
        jobDone_.notify_one();
    }
}

}  // namespace larvesta
