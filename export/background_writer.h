// Subscriber files written on a thread of their own.
//
// Creating, writing and renaming a file is kernel work that takes about as
// long as cutting the table out of the bill; done on a second thread, the disk
// work for one file overlaps the cutting of the next. Jobs run strictly in the
// order they are queued, and their results are taken back in that order, so
// the run still finishes its sections one after the other.
//
// Jobs are handed to the thread in batches, each giving its results at once:
// waking the thread, taking its lock and making a result ready for every small
// file cost more than writing the file. A batch goes once it holds kBatchJobs
// jobs or kBatchBytes, and whenever a result is waited for, so a caller that
// waits for each file right after queuing it (a run with mail on) has it
// written at once. A converting writer, whose jobs are slow, hands each over
// as it comes.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/file_system.h"
#include "core/worker.h"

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
    // the files actually made instead of running ahead of them. Without a
    // thread to be had, each job is done as it is queued.
    explicit BackgroundWriter(FileSystem& files, ContentConverter convert = {});

    static constexpr std::size_t kConvertingJobs = 4;
    static constexpr std::size_t kBatchJobs = 64;
    static constexpr std::size_t kBatchBytes = 256u << 10;

    // Hands over the jobs queued, lets every one run, then ends the thread.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Queues the replacement of the file at `path`: an old file there, and one
    // at `alsoRemove` when given, is deleted, then `content`, when given, is
    // written in its place, whole or not at all; not at all when the file at
    // `alsoRemove` could not be deleted, and the job fails with the reason. Waits while the jobs not yet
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
    // Ends the open job; the closing counts as a job not done, so it too may
    // wait for room.
    void Close(bool keep);

    // Takes the oldest job's result off the queue: whether its content was
    // written (never for a job without content). Gives nothing when that job
    // is not done yet and `wait` is false. A job must have been queued and not
    // taken yet. The last result waited for comes once a file dropped before
    // it is gone as well. Waiting hands the jobs not handed over yet to the thread.
    std::optional<Status> TakeOldest(bool wait);

    // True when every job queued has been taken.
    [[nodiscard]] bool Empty() const;

  private:
    class PartFile;

    struct Job {
        std::function<Status()> run;
        bool givesResult;  // its result is to be taken
    };

    // Adds `run` to the batch, and hands the batch over when it is full or
    // batches are not kept.
    void Add(std::function<Status()> run, bool givesResult, WorkerLoad load);
    // Hands the batch to the thread.
    void HandOver();
    // Makes the results of the oldest batch handed over the ones to take;
    // false when it is not done and `wait` is false.
    bool NextResults(bool wait);
    // Waits until every job handed over is done.
    void WaitForAll();

    FileSystem& files_;
    ContentConverter convert_;
    std::vector<Job> batch_;  // jobs not handed over yet, oldest first
    WorkerLoad batchLoad_;    // what they hold
    // Batches handed to the thread and not taken yet, oldest first: the results
    // of their jobs that give one, in order.
    std::deque<std::future<std::vector<Status>>> handedOver_;
    std::vector<Status> taking_;      // results of a done batch, taken from the front
    std::size_t taken_ = 0;           // of them, taken already
    std::size_t untaken_ = 0;         // results of the jobs queued and not taken, wherever they are
    std::unique_ptr<PartFile> open_;  // the file of the open job; used on the thread only
    bool isOpen_ = false;             // a job is opened and not closed yet
    bool batching_ = false;           // a thread and no converter: jobs go in batches
    Worker worker_;                   // last, so it ends before what its jobs use
};

}  // namespace larvesta
