// Subscriber files written on a thread of their own.
//
// Creating, writing and renaming a file is kernel work that takes about as
// long as cutting the table out of the bill; done on a second thread, the disk
// work for one file overlaps the cutting of the next. Jobs run strictly in the
// order they are queued, and their results are taken back in that order, so
// the run still finishes its sections one after the other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/file_system.h"

namespace larvesta {

// Turns a file's queued content into the bytes that are written, on the
// writer's thread (a workbook made from a table's text). Fails with the
// reason when it cannot; the file is then not written.
using ContentConverter = std::function<Status(std::string& content)>;

class BackgroundWriter {
  public:
    // Starts the thread. `convert`, when given, is applied to every content
    // before it is written; the queue then holds at most kConvertingJobs jobs
    // not done, since a conversion takes far longer than finding the next
    // file's content: the caller (and the progress it shows) keeps pace with
    // the files actually made instead of running ahead of them.
    explicit BackgroundWriter(FileSystem& files, ContentConverter convert = {});

    static constexpr std::size_t kConvertingJobs = 4;

    // Lets every queued job run, then ends the thread.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Queues the replacement of the file at `path`: an old file there, and one
    // at `alsoRemove` when given, is deleted, then `content`, when given, is
    // written in its place, whole or not at all. Waits while the jobs not yet
    // done hold more than a few megabytes, or are as many as a converting
    // writer holds.
    void Queue(std::string path, std::optional<std::string> content, std::string alsoRemove = {});

    // Queues the replacement of the file at `path` by content that comes in
    // parts: each Append adds one, and the parts are written to a temporary
    // file as they come (a workbook is made once all are there). Close ends
    // the job: kept, the old files go as with Queue and the temporary file
    // takes `path`, and the job gives its result like any other; not kept, the
    // temporary file goes, the old files stay, and the job gives no result.
    // One such job is open at a time, and no other job is queued while it is.
    void Open(std::string path, std::string alsoRemove = {});
    // Adds the next part of the open job's content; waits for room as Queue does.
    void Append(std::string part);
    void Close(bool keep);

    // Takes the oldest job's result off the queue: whether its content was
    // written (never for a job without content). Gives nothing when that job
    // is not done yet and `wait` is false. A job must have been queued and not
    // taken yet.
    std::optional<Status> TakeOldest(bool wait);

    // True when every job queued has been taken.
    [[nodiscard]] bool Empty() const;

  private:
    // The content of a job that comes through Append.
    struct Parts {
        std::deque<std::string> waiting;  // parts not taken by the thread yet
        bool closed = false;              // Close was called
        bool kept = false;
    };

    struct Job {
        std::string path;
        std::optional<std::string> content;
        std::string alsoRemove;
        std::size_t weight;            // what the job holds in memory until it is done
        std::shared_ptr<Parts> parts;  // set when its content comes through Append
    };

    void Work();
    std::optional<Status> WriteParts(std::unique_lock<std::mutex>& lock, const Job& job);
    // Waits until `weight` more bytes fit in what the queue may hold and, for
    // a new job, until fewer jobs than the limit are not done; then counts them.
    void Reserve(std::unique_lock<std::mutex>& lock, std::size_t weight, bool newJob);

    FileSystem& files_;
    ContentConverter convert_;
    mutable std::mutex mutex_;
    std::condition_variable jobQueued_;  // the thread waits on it for work, and to close
    std::condition_variable jobDone_;    // Queue waits on it for room, TakeOldest for a result
    std::deque<Job> waiting_;            // jobs not started, oldest first
    bool working_ = false;               // the thread is doing a job taken off `waiting_`
    std::deque<Status> done_;            // results not taken, oldest first
    std::size_t heldBytes_ = 0;          // the weight of the jobs not done and the parts not written
    std::shared_ptr<Parts> open_;        // the parts of the job opened and not closed yet
    const std::size_t jobLimit_;         // how many jobs not done Queue and Open let wait
    bool closing_ = false;
    std::thread thread_;  // last, so it starts once everything it uses is there
};

}  // namespace larvesta
