// Helpers for tests and benchmarks: bills built in memory, scratch folders and
// a front end that records what the engine told it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/front_end.h"

namespace larvesta::test_support {

// The columns of the call tables the builder writes; the ninth holds money.
const std::vector<std::string>& CallColumns();

// How a section departs from the operator's usual layout.
enum class SectionFault {
    None,
    NoNumber,        // no number marker at all
    NumberUnclosed,  // the number marker and number, but no "</strong>" after it
    NoTable,         // the calls heading, then words instead of a table
    NoTotal,         // the call table without its total row
};

// One subscriber section of a bill.
struct Section {
    std::string number;                          // as written between the tags, spaces included
    bool hasCalls = true;                        // without: no calls marker and no table
    std::vector<std::vector<std::string>> rows;  // cells of the data rows, UTF-8
    SectionFault fault = SectionFault::None;
};

// A bill section as the operator's HTML has it (lines of a table end in CR CR LF).
[[nodiscard]] std::string SectionHtml(const Section& section);
// A whole bill: a preamble, the sections, a closing part.
[[nodiscard]] std::string BillHtml(const std::vector<Section>& sections);
// What the subscriber file of `section` must hold, derived from its cells
// (for a section without a fault).
[[nodiscard]] std::string ExpectedFile(const Section& section);
// A call row with plausible cells; `seed` varies the values.
[[nodiscard]] std::vector<std::string> SampleRow(int seed);

// The moment given in UTC (month 1-12).
[[nodiscard]] std::time_t UtcTime(int year, int month, int day, int hour, int minute, int second);

// A fresh folder under the system's temporary folder, removed with its content.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    [[nodiscard]] const std::string& Path() const { return path_; }
    // The path of `name` inside the folder.
    [[nodiscard]] std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The i-th subscriber of a numbered list: "79160001000" + i and "s<i>@firm.ru".
[[nodiscard]] std::string Number(int i);
[[nodiscard]] std::string Address(int i);

void WriteBytes(const std::string& path, const std::string& bytes);
// The records of the run log at `path` after its header, as UTF-8.
[[nodiscard]] std::vector<std::string> LogRecords(const std::string& path);
// The same, of the log's bytes `log`.
[[nodiscard]] std::vector<std::string> LogRecordsIn(const std::string& log);
// The warning, in the log and the summary, of a run whose mail went to
// `server` ("host:port"), a server without STARTTLS, in the clear; without
// `mailToo`, of one that sent only the password before it failed.
[[nodiscard]] std::string InTheClearWarning(const std::string& server, bool mailToo = true);
[[nodiscard]] std::string ReadBytes(const std::string& path);
[[nodiscard]] bool Exists(const std::string& path);
// Names of the files in `folder`, sorted.
[[nodiscard]] std::vector<std::string> ListFolder(const std::string& folder);

// What the command line sees of the environment where the SMTP password,
// `password`, is the only variable set.
[[nodiscard]] std::function<std::optional<std::string>(const std::string&)> OnlyPasswordSet(std::string password);

// Points HOME and the XDG folders at `home`, so that settings, keyrings and
// caches go to a scratch folder, never a real user's. With `noSessionBus` the
// session bus is one that does not exist, so no keychain answers.
void UseScratchHome(const std::string& home, bool noSessionBus);

// A front end that keeps everything the engine tells it, and holds the
// user's controls of the run: the mail switch and Stop.
class RecordingFrontEnd : public FrontEnd {
  public:
    std::atomic<bool> mailOn{false};
    std::stop_source stopSource;
    void Stop() { stopSource.request_stop(); }
    // What ExecuteRun reads of the user's controls.
    [[nodiscard]] RunControls Controls() const { return {stopSource.get_token(), &mailOn}; }

    // Called on the run's thread once a status or a progress is kept; tests
    // use them to press "stop" or toggle mail mid-run.
    std::function<void(RecordingFrontEnd&)> onStatus;
    std::function<void(RecordingFrontEnd&)> onProgress;

    std::vector<std::int64_t> progress;  // positions passed to ShowProgress
    std::vector<std::string> statuses;
    std::vector<std::string> failures;
    std::vector<std::string> summaries;
    std::vector<SummaryKind> summaryKinds;  // one for each summary
    bool running = false;
    int enteredRunning = 0;
    int leftRunning = 0;

    void ShowProgress(std::int64_t, std::int64_t position) override {
        progress.push_back(position);
        if (onProgress) onProgress(*this);
    }
    void SetStatus(const std::string& text) override {
        statuses.push_back(text);
        if (onStatus) onStatus(*this);
    }
    void EnterRunningState() override {
        running = true;
        ++enteredRunning;
    }
    void EndRun(const RunEnd& end) override {
        if (end.summary) {
            summaries.push_back(end.message);
            summaryKinds.push_back(end.kind);
        } else {
            failures.push_back(end.message);
        }
        if (end.wasRunning) {
            running = false;
            ++leftRunning;
        }
    }

    bool trustAnswer = false;      // the answer to every question about a server's key
    bool trustUnanswered = false;  // ...or none at all: the user never answers
    std::vector<std::string> trustQuestions;
    std::vector<std::string> keptTrust;  // the "TrustedServerKey" values kept on a yes
    // Called on the run's thread once a question is kept.
    std::function<void(RecordingFrontEnd&)> onQuestion;
    std::future<bool> TrustServerKey(const std::string& question, const std::string& trustedServerKey) override {
        trustQuestions.push_back(question);
        if (onQuestion) onQuestion(*this);
        std::promise<bool>& answer = trustAnswers_.emplace_back();
        if (trustUnanswered) return answer.get_future();
        if (trustAnswer) keptTrust.push_back(trustedServerKey);
        answer.set_value(trustAnswer);
        return answer.get_future();
    }

    // Back to a fresh front end, for the next run.
    void Reset() {
        mailOn = false;
        stopSource = std::stop_source();
        onStatus = nullptr;
        onProgress = nullptr;
        onQuestion = nullptr;
        progress.clear();
        statuses.clear();
        failures.clear();
        summaries.clear();
        summaryKinds.clear();
        running = false;
        enteredRunning = leftRunning = 0;
        trustAnswer = trustUnanswered = false;
        trustQuestions.clear();
        keptTrust.clear();
    }

  private:
    std::deque<std::promise<bool>> trustAnswers_;  // kept, so that an unanswered one stays unanswered
};

}  // namespace larvesta::test_support
