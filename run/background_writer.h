// Subscriber files written on a thread of their own.
//
// Creating, writing and renaming a file is kernel work that takes about as
// long as cutting the table out of the bill; done on a second thread, the disk
// work for one file overlaps the cutting of the next. Jobs run strictly in the
// order they are queued, and their results are taken back in that order, so
// the run still finishes its sections one after the other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/file_system.h"

namespace larvesta {

// Turns a file's queued content into the bytes that are written, on the
// writer's thread (a workbook made from a table's text). Gives an error text
// when it cannot; the file is then not written.
using ContentConverter = std::function<std::string(std::string& content)>;

class BackgroundWriter {
  public:
    // `convert`, when given, is applied to every content before it is written.
    explicit BackgroundWriter(FileSystem& files, ContentConverter convert = {});
    // Lets every queued job run, then ends the thread.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Queues the replacement of the file at `path`: an old file there, and one
    // at `alsoRemove` when given, is deleted, then `content`, when given, is
    // written in its place, whole or not at all. Waits while the queued jobs
    // hold more than a few megabytes.
    void Queue(std::string path, std::optional<std::string> content, std::string alsoRemove = {});

    // Takes the oldest queued job off the queue and gives its result: whether
    // its content was written (never for a job without content). Gives nothing
    // when the job is still running and `wait` is false. The queue must not be empty.
    std::optional<WriteResult> TakeOldest(bool wait);

    [[nodiscard]] bool Empty() const;

  private:
    struct Job {
        std::string path;
        std::optional<std::string> content;
        std::string alsoRemove;
        std::size_t weight = 0;  // what the job holds in memory until it is done
        bool done = false;
        WriteResult result;
    };

    void Work();
    // With the lock held: has the thread take up everything queued so far.
    void WakeThread();

    FileSystem& files_;
    ContentConverter convert_;
    mutable std::mutex mutex_;
    std::condition_variable workQueued_;
    std::condition_variable jobDone_;
    std::deque<Job> jobs_;     // oldest first; the thread takes them in this order
    std::size_t started_ = 0;  // jobs at the front that the thread has taken
    std::size_t heldBytes_ = 0;
    std::size_t unannouncedBytes_ = 0;  // queued since the thread was last woken
    bool closing_ = false;
    // Jobs done and jobs taken since the start: a look at the oldest job that
    // would not find it done is answered without the lock.
    std::atomic<std::uint64_t> doneTotal_ = 0;
    std::uint64_t takenTotal_ = 0;
    bool threadFailed_ = false;
    std::thread thread_;  // when it could not be started, Queue does each job itself
};

}  // namespace larvesta
