// One thread that does posted jobs, strictly in the order they are posted.
//
// Post hands a job to the thread and gives a future for its result. The
// backlog may be bounded: each job holds a load (bytes, jobs) from the moment
// it is posted until it has run, and Post waits while a new load would not
// fit beside what is held. A load alone larger than the limit still goes when
// nothing else is held, so one big job never waits forever.
//
// The thread is started by Start, which gives the system's reason when it
// cannot be had. Without a thread, Post does each job at once on the
// caller's thread. The destructor lets every posted job run, then ends the
// thread; whatever the jobs use must outlive the Worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/result.h"

namespace larvesta {

// What a job holds until it has run, and what a worker's backlog may hold at
// once. Outside the class, so that a default argument of its members may use it.
struct WorkerLoad {
    std::size_t bytes = 0;
    std::size_t jobs = 0;
};

class Worker {
  public:
    using Load = WorkerLoad;
    static constexpr Load kUnbounded{std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max()};

    explicit Worker(Load limit = kUnbounded) : limit_(limit) {}
    // Lets every posted job run, then ends the thread.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the thread; on failure jobs are done on the caller's thread.
    [[nodiscard]] Status Start();
    [[nodiscard]] bool Running() const { return thread_.joinable(); }

    // Queues `job` once `load` fits, and gives the future of its result.
    template <typename Job>
    [[nodiscard]] auto Post(Job job, Load load = {}) -> std::future<std::invoke_result_t<Job&>> {
        using Value = std::invoke_result_t<Job&>;
        auto task = std::make_shared<std::packaged_task<Value()>>(std::move(job));
        std::future<Value> future = task->get_future();
        Enqueue([task] { (*task)(); }, load);
        return future;
    }

  private:
    struct Queued {
        std::function<void()> run;
        Load load;
    };

    void Enqueue(std::function<void()> run, Load load);
    void Work();

    const Load limit_;
    std::mutex mutex_;
    std::condition_variable posted_;  // the thread waits on it for work, and to close
    std::condition_variable done_;    // Post waits on it for room
    std::deque<Queued> queue_;        // jobs not started, oldest first
    Load held_;                       // the loads of the jobs posted and not done
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace larvesta
