#include "run/background_writer.h"

#include <limits>
#include <utility>

namespace larvesta {

namespace {

// Memory the jobs not yet done may hold before Queue waits for the thread.
constexpr std::size_t kHeldLimit = 4u << 20;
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
    : files_(files),
      convert_(std::move(convert)),
      jobLimit_(convert_ ? kConvertingJobs : std::numeric_limits<std::size_t>::max()),
      thread_([this] { Work(); }) {}

BackgroundWriter::~BackgroundWriter() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    jobQueued_.notify_one();
    thread_.join();
}

void BackgroundWriter::Queue(std::string path, std::optional<std::string> content, std::string alsoRemove) {
    const std::size_t weight = kJobOverhead + path.size() + (content ? content->size() : 0);
    {
        std::unique_lock lock(mutex_);
        // One job alone may be larger than the limit.
        jobDone_.wait(lock, [&] {
            const std::size_t notDone = waiting_.size() + (working_ ? 1 : 0);
            return (heldBytes_ + weight <= kHeldLimit || heldBytes_ == 0) && notDone < jobLimit_;
        });
        waiting_.push_back({std::move(path), std::move(content), std::move(alsoRemove), weight});
        heldBytes_ += weight;
    }
    jobQueued_.notify_one();
}

std::optional<WriteResult> BackgroundWriter::TakeOldest(bool wait) {
    std::unique_lock lock(mutex_);
    if (done_.empty()) {
        if (!wait) return std::nullopt;
        jobDone_.wait(lock, [&] { return !done_.empty(); });
    }
    WriteResult result = std::move(done_.front());
    done_.pop_front();
    return result;
}

bool BackgroundWriter::Empty() const {
    const std::lock_guard lock(mutex_);
    return waiting_.empty() && !working_ && done_.empty();
}

void BackgroundWriter::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        jobQueued_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
        if (waiting_.empty()) return;  // closing, and nothing is left to do
        Job job = std::move(waiting_.front());
        waiting_.pop_front();
        working_ = true;
        lock.unlock();
        WriteResult result = Replace(files_, convert_, job.path, job.content, job.alsoRemove);
        job.content.reset();
        lock.lock();
        working_ = false;
        done_.push_back(std::move(result));
        heldBytes_ -= job.weight;
        jobDone_.notify_one();
    }
}

}  // namespace larvesta
