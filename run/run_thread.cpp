/*
 * Runs ExecuteRun as a packaged task on its own thread, or on the caller's thread, and delivers
 * the outcome through a future.
 */
#include "run/run_thread.h"

#include <system_error>
#include <utility>

namespace larvesta {

RunThread::RunThread(RunRequest request, FrontEnd& frontEnd, RunOptions options, bool mailOn)
    : mail_(mailOn),
      run_([this, request = std::move(request), &frontEnd, options = std::move(options)] {
          return ExecuteRun(request, frontEnd, RunControls{stop_.get_token(), &mail_}, options);
      }),
      outcome_(run_.get_future()) {}

void RunThread::Start() {
    try {
        thread_ = std::thread([this] { run_(); });
    } catch (const std::system_error&) {
        // Running the task inline still fills outcome_, so Outcome and Ended keep working.
        run_();
    }
}

RunThread::~RunThread() {
    if (!thread_.joinable()) return;
    stop_.request_stop();
    thread_.join();
}

}  // namespace larvesta
