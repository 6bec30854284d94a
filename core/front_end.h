// What the engine needs from the program's face: the window or the command line.
//
// The engine runs on the front end's one thread and calls back at fixed
// points: progress, the status line, whether mail is switched on (asked afresh
// for every subscriber), whether the user asked to stop, and a yield point
// where the front end handles what the user did meanwhile.
#pragma once

#include <cstdint>
#include <string>

namespace larvesta {

// How the summary of a finished run is shown.
enum class SummaryKind {
    Clean,        // nothing to remark: the information icon
    WithRemarks,  // something failed, was missed or was stopped: the warning icon
};

class FrontEnd {
  public:
    virtual ~FrontEnd() = default;

    // How far the run has come: `position` of `total` bytes of the bill. A
    // `position` of -1 resets the progress display and hides it.
    virtual void ShowProgress(std::int64_t total, std::int64_t position) = 0;
    // The status line; UTF-8, though a subscriber number in it may hold any
    // bytes, control characters included: show it through DisplayText.
    virtual void SetStatus(const std::string& text) = 0;
    // Whether the files of known numbers are to be mailed.
    [[nodiscard]] virtual bool MailSwitchedOn() = 0;
    // Whether the user has asked the run to stop.
    [[nodiscard]] virtual bool StopRequested() = 0;
    // Handles the user's pending events once and returns.
    virtual void Yield() = 0;

    // The run's own steps. Messages are UTF-8 with CR (code 13) between lines;
    // show them through DisplayLines.
    // Enter the running state: the stop button, disabled inputs, progress shown.
    virtual void EnterRunningState() = 0;
    // Shows a failure and returns when the user has seen it.
    virtual void ShowFailure(const std::string& message) = 0;
    // Shows why the address list refused the start: `message` as a failure,
    // or `oneLine`, the same on one line naming the list and its line, where
    // a one-line form suits better (a terminal's error line).
    virtual void ShowListRefusal(const std::string& message, const std::string& oneLine) {
        static_cast<void>(oneLine);
        ShowFailure(message);
    }
    // Shows the summary of a finished run and returns when the user has seen it.
    virtual void ShowSummary(const std::string& message, SummaryKind kind) = 0;
    // Back to idle: progress reset and hidden, inputs enabled, status line empty.
    virtual void LeaveRunningState() = 0;

    // Asks `question` (yes or no) about a mail server whose certificate did not
    // verify. On yes, keeps `trustedServerKey` as the setting
    // "TrustedServerKey", so that later runs trust that server's key too, and
    // gives true. A front end that cannot ask gives false.
    [[nodiscard]] virtual bool TrustServerKey(const std::string& question, const std::string& trustedServerKey) = 0;
};

}  // namespace larvesta
