#include "export/background_writer.h"

#include <chrono>
#include <limits>
#include <utility>

#include "core/paths.h"

namespace larvesta {

namespace {

// Memory the jobs not yet done may hold before Queue waits for the thread.
constexpr std::size_t kHeldLimit = 4u << 20;
// What a job costs beside its content: path, bookkeeping (its task, its
// place in the worker's queue, its future), the result; measured on a flood
// of small files, with the allocator's share.
constexpr std::size_t kJobOverhead = 1536;

// Deletes the file at `path`, when there is one; fails with the reason when it may still be there.
Status RemoveIfThere(FileSystem& files, const std::string& path) {
    if (path.empty()) return {};
    const Result<bool> there = files.HasFile(path);
    if (!there) return there.AsStatus();
    return there.Value() ? files.Remove(path) : Status();
}

// Deletes the old files before a new one takes `path`. The one at `path`
// itself would be replaced all the same; the one at `alsoRemove` must go, or
// no new file is written, which would leave the subscriber with two.
Status MakeWay(FileSystem& files, const std::string& path, const std::string& alsoRemove) {
    (void)RemoveIfThere(files, path);
    const Status removed = RemoveIfThere(files, alsoRemove);
    if (!removed) return Failure{"не удалось удалить файл " + GetFileName(alsoRemove) + ": " + removed.Reason()};
    return {};
}

Status Replace(FileSystem& files, const ContentConverter& convert, const std::string& path,
               std::optional<std::string>& content, const std::string& alsoRemove) {
    const Status cleared = MakeWay(files, path, alsoRemove);
    if (!content) return Failure{};
    if (!cleared) return cleared;
    if (convert) {
        Status converted = convert(*content);
        if (!converted) return converted;
    }
    return WriteFileAtomically(files, path, *content);
}

}  // namespace

// A file whose content comes in parts: written to a temporary file beside
// `path` as the parts come, or gathered whole for a converter, which needs it
// all. A failed write drops the temporary file at once and is reported when
// the file is kept.
class BackgroundWriter::PartFile {
  public:
    PartFile(FileSystem& files, const ContentConverter& convert, std::string path, std::string alsoRemove)
        : files_(files), convert_(convert), path_(std::move(path)), alsoRemove_(std::move(alsoRemove)) {}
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
    Status Keep() {
        if (convert_) {
            std::optional<std::string> content(std::move(content_));
            return Replace(files_, convert_, path_, content, alsoRemove_);
        }
        const Status cleared = MakeWay(files_, path_, alsoRemove_);
        if (!Opened()) return Failure{error_};
        if (!cleared) {
            Drop();
            return cleared;
        }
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
    const std::string path_;
    const std::string alsoRemove_;
    std::string temporary_;  // the temporary file's path, once it is made
    std::unique_ptr<OutputFile> file_;
    std::string content_;  // with a converter: all parts so far
    std::string error_;    // why the temporary file failed
};

BackgroundWriter::BackgroundWriter(FileSystem& files, ContentConverter convert)
    : files_(files),
      convert_(std::move(convert)),
      worker_({kHeldLimit, convert_ ? kConvertingJobs : std::numeric_limits<std::size_t>::max()}) {
    // Without a thread, each job is done as it is queued.
    (void)worker_.Start();
}

BackgroundWriter::~BackgroundWriter() {
    // A job still open is dropped; the thread then does what is queued and ends.
    if (isOpen_) Close(false);
}

void BackgroundWriter::Queue(std::string path, std::optional<std::string> content, std::string alsoRemove) {
    const std::size_t weight = kJobOverhead + path.size() + (content ? content->size() : 0);
    results_.push_back(worker_.Post(
        [this, path = std::move(path), content = std::move(content), alsoRemove = std::move(alsoRemove)]() mutable {
            return Replace(files_, convert_, path, content, alsoRemove);
        },
        {weight, 1}));
}

void BackgroundWriter::Open(std::string path, std::string alsoRemove) {
    const Worker::Load load{kJobOverhead + path.size(), 1};
    isOpen_ = true;
    (void)worker_.Post(
        [this, path = std::move(path), alsoRemove = std::move(alsoRemove)]() mutable {
            open_ = std::make_unique<PartFile>(files_, convert_, std::move(path), std::move(alsoRemove));
        },
        load);
}

void BackgroundWriter::Append(std::string part) {
    const Worker::Load load{kJobOverhead + part.size(), 0};
    (void)worker_.Post([this, part = std::move(part)] { open_->Add(part); }, load);
}

void BackgroundWriter::Close(bool keep) {
    // The closing counts as a job of its own: a converter makes the workbook then.
    const Worker::Load load{kJobOverhead, 1};
    isOpen_ = false;
    if (!keep) {
        dropped_ = worker_.Post([this] { std::exchange(open_, nullptr)->Discard(); }, load);
        return;
    }
    results_.push_back(worker_.Post([this] { return std::exchange(open_, nullptr)->Keep(); }, load));
}

std::optional<Status> BackgroundWriter::TakeOldest(bool wait) {
    std::future<Status>& oldest = results_.front();
    if (!wait && oldest.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
    Status result = oldest.get();
    results_.pop_front();
    // The last result waited for comes once a file dropped before it is gone
    // too: the caller then sees everything the thread did.
    if (wait && results_.empty() && dropped_.valid()) dropped_.wait();
    return result;
}

bool BackgroundWriter::Empty() const {
    // Jobs run in order: once every result is taken, only a dropped file may be left to do.
    const bool dropping = dropped_.valid() && dropped_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    return results_.empty() && !isOpen_ && !dropping;
}

}  // namespace larvesta
