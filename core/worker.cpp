/*
 * Runs queued jobs one at a time on a single thread, with one mutex guarding the queue, the held
 * load and the closing flag. Enqueue waits on done_ until the load fits, appends and signals
 * posted_; Work pops the oldest job, runs it unlocked, gives its load back and signals done_.
 */
#include "core/worker.h"

#include <system_error>

namespace larvesta {

Worker::~Worker() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    posted_.notify_one();
    thread_.join();
}

Status Worker::Start() {
    if (thread_.joinable()) return {};
    try {
        thread_ = std::thread([this] { Work(); });
    } catch (const std::system_error& error) {
        return Failure{error.what()};
    }
    return {};
}

void Worker::Enqueue(std::function<void()> run, Load load) {
    if (!thread_.joinable()) {
        run();
        return;
    }
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] {
            // The == 0 escape admits any load when nothing is held: with a limit of 10 bytes, held
            // 0 and a load of 50, the job still goes.
            const bool bytesFit = held_.bytes + load.bytes <= limit_.bytes || held_.bytes == 0;
            const bool jobsFit = held_.jobs + load.jobs <= limit_.jobs || held_.jobs == 0;
            return bytesFit && jobsFit;
        });
        held_.bytes += load.bytes;
        held_.jobs += load.jobs;
        queue_.push_back({std::move(run), load});
    }
    posted_.notify_one();
}

void Worker::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        posted_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closing, and nothing is left to do
        Queued job = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked while the job runs, so other threads can queue work meanwhile.
        lock.unlock();
        job.run();
        job.run = nullptr;  // what the job captured goes before its load is given back
        lock.lock();
        held_.bytes -= job.load.bytes;
        held_.jobs -= job.load.jobs;
        done_.notify_all();
    }
}

}  // namespace larvesta
