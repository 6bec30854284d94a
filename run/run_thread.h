// A run on a thread of its own, so that the front end's thread stays free for
// the user: the window's event loop goes on, the command line's main thread
// watches for Ctrl-C.
//
// The front end owns this object, and with it the run's stop source (the
// thread's own) and its mail switch; the engine reads both through
// RunControls. The front end is told how the run goes through FrontEnd, from
// the run's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "run/run.h"

namespace larvesta {

class RunThread {
  public:
    // A run of `request`, with the mail switch at `mailOn`; Start starts it.
    RunThread(RunRequest request, FrontEnd& frontEnd, RunOptions options, bool mailOn);
    // Asks the run to stop, and waits for its end.
    ~RunThread();
    RunThread(const RunThread&) = delete;
    RunThread& operator=(const RunThread&) = delete;

    // Starts ExecuteRun on a new thread; where no thread can be had the run
    // is done here, on the caller's thread. Once only.
    void Start();

    // Stop, also before the start: the run ends at its next stop point (see RunControls). Any thread.
    void RequestStop() { stop_.request_stop(); }
    [[nodiscard]] bool StopRequested() const { return stop_.stop_requested(); }
    // The mail switch, read by the run for each subscriber. Any thread.
    void SwitchMail(bool on) { mail_.store(on); }

    // Whether the run has ended, its outcome ready; waits at most `wait`.
    [[nodiscard]] bool Ended(std::chrono::milliseconds wait) const {
        return outcome_.wait_for(wait) == std::future_status::ready;
    }
    // The outcome, waiting for the end.
    [[nodiscard]] RunOutcome Outcome() { return outcome_.get(); }

  private:
    std::atomic<bool> mail_;
    std::stop_source stop_;
    std::packaged_task<RunOutcome()> run_;
    std::future<RunOutcome> outcome_;
    std::thread thread_;  // last: the run ends before what it uses goes
};

}  // namespace larvesta
