#include "export/background_writer.h"

#include <algorithm>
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

// Deletes the old files before a new one takes `path`, each with one call,
// since there is seldom one and looking first would cost a call of its own
// for every file. The one at `path` itself would be replaced all the same;
// the one at `alsoRemove` must go, or no new file is written, which would
// leave the subscriber with two.
Status MakeWay(FileSystem& files, const std::string& path, const std::string& alsoRemove) {
    if (!path.empty()) (void)files.RemoveIfThere(path);
    if (alsoRemove.empty()) return {};
    const Status removed = files.RemoveIfThere(alsoRemove);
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
      // A batch not handed over yet holds memory too: the thread's share is less by as much.
      worker_(convert_ ? Worker::Load{kHeldLimit, kConvertingJobs}
                       : Worker::Load{kHeldLimit - kBatchBytes, std::numeric_limits<std::size_t>::max()}) {
    // Without a thread, each job is done as it is queued.
    batching_ = worker_.Start().Ok() && !convert_;
}

BackgroundWriter::~BackgroundWriter() {
    // A job still open is dropped; the thread then does what is queued and ends.
    if (isOpen_) Close(false);
    HandOver();
}

void BackgroundWriter::Add(std::function<Status()> run, bool givesResult, WorkerLoad load) {
    batch_.push_back({std::move(run), givesResult});
    batchLoad_.bytes += load.bytes;
    batchLoad_.jobs += load.jobs;
    if (givesResult) ++untaken_;
    if (!batching_ || batchLoad_.jobs >= kBatchJobs || batchLoad_.bytes >= kBatchBytes) HandOver();
}

void BackgroundWriter::HandOver() {
    if (batch_.empty()) return;
    handedOver_.push_back(worker_.Post(
        [jobs = std::exchange(batch_, {})]() mutable {
            std::vector<Status> results;
            for (Job& job : jobs) {
                Status result = job.run();
                job.run = nullptr;  // what it captured goes as soon as it is done
                if (job.givesResult) results.push_back(std::move(result));
            }
            return results;
        },
        std::exchange(batchLoad_, {})));
}

void BackgroundWriter::Queue(std::string path, std::optional<std::string> content, std::string alsoRemove) {
    const std::size_t weight = kJobOverhead + path.size() + (content ? content->size() : 0);
    Add([this, path = std::move(path), content = std::move(content),
         alsoRemove = std::move(alsoRemove)]() mutable { return Replace(files_, convert_, path, content, alsoRemove); },
        true, {weight, 1});
}

void BackgroundWriter::Open(std::string path, std::string alsoRemove) {
    const Worker::Load load{kJobOverhead + path.size(), 1};
    isOpen_ = true;
    Add(
        [this, path = std::move(path), alsoRemove = std::move(alsoRemove)]() mutable {
            open_ = std::make_unique<PartFile>(files_, convert_, std::move(path), std::move(alsoRemove));
            return Status();
        },
        false, load);
}

void BackgroundWriter::Append(std::string part) {
    const Worker::Load load{kJobOverhead + part.size(), 0};
    Add(
        [this, part = std::move(part)] {
            open_->Add(part);
            return Status();
        },
        false, load);
}

void BackgroundWriter::Close(bool keep) {
    // The closing counts as a job of its own: a converter makes the workbook then.
    const Worker::Load load{kJobOverhead, 1};
    isOpen_ = false;
    if (!keep) {
        Add(
            [this] {
                std::exchange(open_, nullptr)->Discard();
                return Status();
            },
            false, load);
        return;
    }
    Add([this] { return std::exchange(open_, nullptr)->Keep(); }, true, load);
}

bool BackgroundWriter::NextResults(bool wait) {
    if (handedOver_.empty()) return false;  // the job is in the batch not handed over
    std::future<std::vector<Status>>& oldest = handedOver_.front();
    if (!wait && oldest.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    taking_ = oldest.get();
    taken_ = 0;
    handedOver_.pop_front();
    return true;
}

void BackgroundWriter::WaitForAll() {
    for (const std::future<std::vector<Status>>& batch : handedOver_) batch.wait();
    handedOver_.clear();
}

std::optional<Status> BackgroundWriter::TakeOldest(bool wait) {
    if (wait) HandOver();
    while (taken_ == taking_.size()) {
        if (!NextResults(wait)) return std::nullopt;
    }
    Status result = std::move(taking_[taken_++]);
    --untaken_;
    // The last result waited for comes once a file dropped before it is gone
    // too: the caller then sees everything the thread did.
    if (wait && untaken_ == 0) WaitForAll();
    return result;
}

bool BackgroundWriter::Empty() const {
    // Jobs run in order: once every result is taken, only a dropped file may be left to do.
    const auto running = [](const std::future<std::vector<Status>>& batch) {
        return batch.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    };
    const bool working = !batch_.empty() || std::any_of(handedOver_.begin(), handedOver_.end(), running);
    return untaken_ == 0 && !isOpen_ && !working;
}

}  // namespace larvesta
