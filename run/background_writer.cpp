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
    (void)files.Remove(path);
}

Status Replace(FileSystem& files, const ContentConverter& convert, const std::string& path,
               std::optional<std::string>& content, const std::string& alsoRemove) {
    RemoveIfThere(files, path);
    RemoveIfThere(files, alsoRemove);
    if (!content) return Failure{};
    if (convert) {
        Status converted = convert(*content);
        if (!converted) return converted;
    }
    return WriteFileAtomically(files, path, *content);
}

// A file whose content comes in parts: written to a temporary file beside
// `path` as the parts come, or gathered whole for a converter, which needs it
// all. A failed write drops the temporary file at once and is reported when
// the file is kept.
class PartFile {
  public:
    PartFile(FileSystem& files, const ContentConverter& convert, const std::string& path)
        : files_(files), convert_(convert), path_(path) {}
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void Add(std::string_view part) {
        if (convert_) {
            content_.append(part);
        } else if (Opened()) {
            const Status written = file_->Write(part);
            if (!written) {
                error_ = written.Reason();
                Drop();
            }
        }
    }

    // Replaces `path`, and removes `alsoRemove`, with what was written.
    Status Keep(const std::string& alsoRemove) {
        RemoveIfThere(files_, path_);
        RemoveIfThere(files_, alsoRemove);
        if (convert_) {
            std::optional<std::string> content(std::move(content_));
            return Replace(files_, convert_, path_, content, {});
        }
        if (!Opened()) return Failure{error_};
        Status kept = file_->Close();
        file_.reset();
        if (kept) kept = files_.Rename(temporary_, path_);
        if (!kept) (void)files_.Remove(temporary_);
        return kept;
    }

    void Discard() {
        if (file_) Drop();
    }

  private:
    // Creates the temporary file on first use; false once it failed.
    bool Opened() {
        if (file_ || !error_.empty()) return file_ != nullptr;
        Result<TemporaryFile> made = files_.CreateTemporary(path_);
        if (!made) {
            error_ = made.Reason();
            return false;
        }
        file_ = std::move(made->file);
        temporary_ = std::move(made->path);
        return file_ != nullptr;
    }

    void Drop() {
        (void)file_->Close();
        file_.reset();
        (void)files_.Remove(temporary_);
    }

    FileSystem& files_;
    const ContentConverter& convert_;
    const std::string& path_;
    std::string temporary_;  // the temporary file's path, once it is made
    std::unique_ptr<OutputFile> file_;
    std::string content_;  // with a converter: all parts so far
    std::string error_;    // why the temporary file failed
};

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
        // A job still open is dropped, so the thread does not wait for its parts.
        if (open_) open_->closed = true;
    }
    jobQueued_.notify_one();
    thread_.join();
}

void BackgroundWriter::Reserve(std::unique_lock<std::mutex>& lock, std::size_t weight, bool newJob) {
    // One job or part alone may be larger than the limit.
    jobDone_.wait(lock, [&] {
        const std::size_t notDone = waiting_.size() + (working_ ? 1 : 0);
        return (heldBytes_ + weight <= kHeldLimit || heldBytes_ == 0) && (!newJob || notDone < jobLimit_);
    });
    heldBytes_ += weight;
}

void BackgroundWriter::Queue(std::string path, std::optional<std::string> content, std::string alsoRemove) {
    const std::size_t weight = kJobOverhead + path.size() + (content ? content->size() : 0);
    {
        std::unique_lock lock(mutex_);
        Reserve(lock, weight, true);
        waiting_.push_back({std::move(path), std::move(content), std::move(alsoRemove), weight, nullptr});
    }
    jobQueued_.notify_one();
}

void BackgroundWriter::Open(std::string path, std::string alsoRemove) {
    const std::size_t weight = kJobOverhead + path.size();
    {
        std::unique_lock lock(mutex_);
        Reserve(lock, weight, true);
        open_ = std::make_shared<Parts>();
        waiting_.push_back({std::move(path), std::nullopt, std::move(alsoRemove), weight, open_});
    }
    jobQueued_.notify_one();
}

void BackgroundWriter::Append(std::string part) {
    {
        std::unique_lock lock(mutex_);
        Reserve(lock, kJobOverhead + part.size(), false);
        open_->waiting.push_back(std::move(part));
    }
    jobQueued_.notify_one();
}

void BackgroundWriter::Close(bool keep) {
    {
        const std::lock_guard lock(mutex_);
        open_->closed = true;
        open_->kept = keep;
        open_.reset();
    }
    jobQueued_.notify_one();
}

std::optional<Status> BackgroundWriter::TakeOldest(bool wait) {
    std::unique_lock lock(mutex_);
    if (done_.empty()) {
        if (!wait) return std::nullopt;
        jobDone_.wait(lock, [&] { return !done_.empty(); });
    }
    Status result = std::move(done_.front());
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
        std::optional<Status> result;
        if (job.parts) {
            result = WriteParts(lock, job);
        } else {
            lock.unlock();
            result = Replace(files_, convert_, job.path, job.content, job.alsoRemove);
            job.content.reset();
            lock.lock();
        }
        working_ = false;
        if (result) done_.push_back(std::move(*result));
        heldBytes_ -= job.weight;
        jobDone_.notify_one();
    }
}

// Writes the parts of `job` as they come, until it is closed; called and
// returning with `lock` held. Gives the result when the job is kept.
std::optional<Status> BackgroundWriter::WriteParts(std::unique_lock<std::mutex>& lock, const Job& job) {
    PartFile file(files_, convert_, job.path);
    Parts& parts = *job.parts;
    for (;;) {
        jobQueued_.wait(lock, [&] { return !parts.waiting.empty() || parts.closed; });
        if (parts.waiting.empty()) break;  // closed, and every part is written
        const std::string part = std::move(parts.waiting.front());
        parts.waiting.pop_front();
        lock.unlock();
        file.Add(part);
        lock.lock();
        heldBytes_ -= kJobOverhead + part.size();
        jobDone_.notify_one();
    }
    const bool keep = parts.kept;
    lock.unlock();
    std::optional<Status> result;
    if (keep) {
        result = file.Keep(job.alsoRemove);
    } else {
        file.Discard();
    }
    lock.lock();
    return result;
}

}  // namespace larvesta
