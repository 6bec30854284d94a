// What the engine tells the program's face, the window or the command line,
// and what the face controls of a run.
//
// A run goes on a thread of its own, never the front end's: the front end's
// thread stays free for the user. The engine tells the front end how it goes
// through FrontEnd, a small observer that it calls from the run's thread, one
// call at a time, in the run's order; each front end carries the calls over to
// its own thread as it needs (the window queues them on its event loop). The
// user's controls come the other way as RunControls: a stop token, and the
// mail switch as an atomic, both read by the engine at fixed points.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <stop_token>
#include <string>

namespace larvesta {

// How the summary of a finished run is shown.
enum class SummaryKind {
    Clean,        // nothing to remark: the information icon
    WithRemarks,  // something failed, was missed or was stopped: the warning icon
};

// How a run ended, as its front end shows it. Messages are UTF-8 with CR
// (code 13) between lines; show them through DisplayLines.
struct RunEnd {
    // The message is the summary of a finished run; otherwise it is the
    // failure that ended the run (a refused start, a bill that did not open).
    bool summary = false;
    SummaryKind kind = SummaryKind::Clean;  // of a summary
    std::string message;
    // Of an address list that refused the start: the same on one line naming
    // the list and its line, where a one-line form suits better (a terminal's
    // error line). Empty otherwise.
    std::string oneLine;
    // The run had entered the running state: back to idle now.
    bool wasRunning = false;
};

// The observer of a run. Called from the run's thread; an implementation must
// not assume that it is its own.
class FrontEnd {
  public:
    virtual ~FrontEnd() = default;

    // How far the run has come: `position` of `total` bytes of the bill. A
    // `position` of -1 resets the progress display and hides it.
    virtual void ShowProgress(std::int64_t total, std::int64_t position) = 0;
    // The status line; UTF-8, though a subscriber number in it may hold any
    // bytes, control characters included: show it through DisplayText.
    virtual void SetStatus(const std::string& text) = 0;

    // Asks `question` (yes or no) about a mail server whose certificate did not
    // verify, and gives the answer to come. On yes, the front end keeps
    // `trustedServerKey` as the setting "TrustedServerKey", so that later runs
    // trust that server's key too. A front end that cannot ask answers no. The
    // engine waits for the answer together with its stop token: a stop ends
    // the wait as a no.
    [[nodiscard]] virtual std::future<bool> TrustServerKey(const std::string& question,
                                                           const std::string& trustedServerKey) = 0;

    // The run passed its checks: the running state (the stop button, disabled
    // inputs, progress shown).
    virtual void EnterRunningState() = 0;
    // The run is over; the last call of a run. The front end shows `end` and,
    // when the run was running, goes back to idle: progress reset and hidden,
    // inputs enabled, status line empty.
    virtual void EndRun(const RunEnd& end) = 0;
};

// What the user controls of a run under way: set on the front end's thread,
// read by the engine on the run's.
struct RunControls {
    // The front end's stop source's token. The engine stops at fixed points:
    // before each section, after each chunk read (no read is started after a
    // stop), in pauses between mails and before retries (which end at once),
    // and in the wait for a server's reply or for the user's answer.
    std::stop_token stop;
    // The mail switch, read afresh for every subscriber; null: mail off for
    // the whole run.
    const std::atomic<bool>* mail = nullptr;

    [[nodiscard]] bool StopRequested() const { return stop.stop_requested(); }
    [[nodiscard]] bool MailSwitchedOn() const { return mail != nullptr && mail->load(); }
};

}  // namespace larvesta
