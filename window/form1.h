// The program's one window: the bill and the address list, the mail fields,
// "Старт"/"Стоп", the status line and the progress bar.
//
// A run goes on a thread of its own (RunThread); the window's thread only
// starts it and shows what it is told. The run tells the window through a
// FrontEnd that queues each call on the window's event loop, so the window
// answers the user throughout, and a click on cmdStart during a run asks it
// to stop.
#pragma once

#include <QLabel>
#include <QWidget>
#include <chrono>
#include <memory>
#include <string_view>

#include "core/front_end.h"
#include "run/run.h"
#include "settings/settings_store.h"

class QCheckBox;
class QEventLoop;
class QLineEdit;
class QPushButton;

namespace larvesta {

// Where each control of the window sits, in twips (15 to a pixel): the
// window's layout, shared with its test.
struct ControlPlace {
    std::string_view name;
    int left;
    int top;
    int width;
    int height;
};
// clang-format off
inline constexpr ControlPlace kControlPlaces[] = {
    //                left  top width height
    {"Label1",         150,  120, 3270, 195},
    {"txtHTML",        120,  330, 5475, 300},
    {"cmdSource",     5610,  300,  345, 360},
    {"cmdExplorer1",  5985,  300,  345, 360},
    {"Label2",         165,  780, 4905, 240},
    {"txtMail",        120, 1005, 5850, 300},
    {"cmdMail",       5970,  975,  375, 360},
    {"cmdOptions",    5985,  690,  345, 270},
    {"chkMail",       1245, 1500,  240, 210},
    {"Label5",        1500, 1500, 4185, 240},
    {"Label3",          90, 1860, 1140, 255},
    {"txtSubject",    1245, 1815, 5055, 315},
    {"Label8",         165, 2325, 2115, 195},
    {"Label10",       3810, 2325, 1245, 225},
    {"txtFrom",        120, 2550, 2880, 315},
    {"txtServer",     3315, 2550, 2970, 315},
    {"Label11",        165, 2940, 2115, 195},
    {"Label12",       3810, 2940, 1245, 225},
    {"txtLog",         120, 3165, 2865, 315},
    {"txtPW",         3315, 3165, 2970, 315},
    {"Label4",         120, 3660, 2955, 540},
    {"cmdStart",      3270, 3690, 1665, 420},
    {"cmdCancel",     5160, 3690, 1125, 420},
    {"lblNum",          90, 4185, 6180, 210},
    {"pctProgress",     90, 4425, 6285, 120},
    {"lblProgress",    105, 4440,    0, 105},
};
// clang-format on

// A label that reports clicks; Label5 is the caption of the mail check box.
class ClickableLabel : public QLabel {
    Q_OBJECT
  public:
    using QLabel::QLabel;

  signals:
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    // A double click is one click: the release that ends it is not another.
    bool releaseEndsDoubleClick_ = false;
};

class Form1 : public QWidget {
    Q_OBJECT
  public:
    // Builds the controls and fills the boxes from the stored settings.
    explicit Form1(QWidget* parent = nullptr);
    // Stops a run still under way and waits for its end.
    ~Form1() override;

    // Puts `path` in the bill's box and remembers it, as choosing it with "..."
    // does: the bill a user opened the program with.
    void OpenBill(const QString& path);

    // Options handed to every run (time-outs, chunk size); tests shorten them.
    void SetRunOptions(const RunOptions& options) { runOptions_ = options; }

    // How long a start waits for the keychain before it mails with the typed
    // password; tests shorten it.
    void SetKeychainTimeLimit(std::chrono::milliseconds limit) { keychainTimeLimit_ = limit; }

    // Enables or disables every control whose "tag" property is "1".
    void EnableTaggedControls(bool enabled);

    // Width of the progress fill in twips, as last set.
    [[nodiscard]] int ProgressFillTwips() const { return fillTwips_; }
    // Width of the progress track in twips.
    [[nodiscard]] int ProgressTrackTwips() const;

    // What the run tells the window, on the window's thread.
    void ShowProgress(std::int64_t total, std::int64_t position);
    void SetStatus(const std::string& text);

    [[nodiscard]] bool MailSwitchedOn() const;
    // A start is under way: its checks, or the run itself until its end is shown.
    [[nodiscard]] bool Busy() const { return phase_ != Phase::Idle; }

  signals:
    // The status line was given `text` (whole, before any cut to fit).
    void statusShown(const QString& text);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    // The FrontEnd of a run: queues each call on the window's event loop.
    class RunBridge;

    // Idle; a start's checks (a blink, the journal's question, the keychain's
    // wait); a run on its thread, until its end is shown.
    enum class Phase { Idle, Starting, Running };

    void EnterRunningState();
    // Shows how the run ended, then goes back to idle.
    void EndRun(const RunEnd& end);
    void ShowFailure(const std::string& message);
    void ShowSummary(const std::string& message, SummaryKind kind);
    void LeaveRunningState();
    [[nodiscard]] bool AskToTrust(const std::string& question, const std::string& trustedServerKey);

    void cmdStart_Click();
    void cmdCancel_Click();
    void cmdSource_Click();
    void cmdMail_Click();
    void cmdOptions_Click();
    void cmdExplorer1_Click();
    void Label5_Click();

    // Makes the controls from their table, then gives them what a row does
    // not say: icons, the password's stars, the progress bar's colours, the
    // tab order and the handlers.
    void BuildControls();
    void DressControls();
    void WireControls();
    // Puts the whole window, its frame included, in the middle of the screen.
    void CentreOnScreen();
    // Centres the window again once the window manager has framed it.
    void CentreOnceFramed(int triesLeft);
    void LoadSettings();
    // What the idle window tells about the next Start: the subscriber files'
    // format in the note, a test address in the status line.
    void ShowIdleState();
    // Puts `text` in the status line, cut after a whole word with "…" where
    // the line is too short for it.
    void ShowStatusLine(const QString& text);
    void RequestStop();
    // The run's request from the window's boxes and the stored options.
    [[nodiscard]] RunRequest RequestFromWindow() const;
    // The checks, the journal's question, the saving of the mail fields and
    // the run, once the keychain has answered.
    void StartRun();
    // Waits while a keychain request is open, the window handling clicks
    // meanwhile, at most keychainTimeLimit_; a request that has not answered
    // by then is given up, and the status line says the run mails with the
    // typed password. False when the window was closed meanwhile.
    [[nodiscard]] bool WaitForKeychain();
    // True when the checks before a run pass; otherwise the failing field has
    // blinked. The mail fields are checked only when `mailOn`.
    bool CheckInputs(const RunRequest& request, bool mailOn);
    // Unless it is a test run, when the bill's folder holds a journal of
    // mails already sent, asks whether to skip those files (true), mail
    // everyone again (true, with `request` set to resend all) or start
    // nothing (false).
    bool AskAboutJournal(RunRequest& request);
    void ChooseFile(QLineEdit* box, const QString& title, const QString& filter, const QString& key);
    // Shows `path` in `box` and stores it under `key`.
    void KeepPath(QLineEdit* box, const QString& key, const QString& path);
    void SetFillTwips(int twips);

    QLabel* Label1 = nullptr;
    QLineEdit* txtHTML = nullptr;
    QPushButton* cmdSource = nullptr;
    QPushButton* cmdExplorer1 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* txtMail = nullptr;
    QPushButton* cmdMail = nullptr;
    QPushButton* cmdOptions = nullptr;
    QCheckBox* chkMail = nullptr;
    ClickableLabel* Label5 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* txtSubject = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Label10 = nullptr;
    QLineEdit* txtFrom = nullptr;
    QLineEdit* txtServer = nullptr;
    QLabel* Label11 = nullptr;
    QLabel* Label12 = nullptr;
    QLineEdit* txtLog = nullptr;
    QLineEdit* txtPW = nullptr;
    QLabel* Label4 = nullptr;
    QPushButton* cmdStart = nullptr;
    QPushButton* cmdCancel = nullptr;
    QLabel* lblNum = nullptr;
    QLabel* pctProgress = nullptr;
    QLabel* lblProgress = nullptr;

    bool centred_ = false;  // placed once, when first shown
    Phase phase_ = Phase::Idle;
    // The run under way mails everything to a test address.
    bool testRun_ = false;
    // The window was asked to close during a start: it closes once idle.
    bool closeWhenIdle_ = false;
    int fillTwips_ = 0;
    // The keychain request under way: the stored password read when the
    // window opens, or the typed one kept at a start. Null when none.
    std::unique_ptr<KeychainRequest> keychain_;
    // Long enough to answer a keychain's own prompt, short enough that nobody
    // takes the window for hung.
    std::chrono::milliseconds keychainTimeLimit_{15'000};
    // The loop in which a start waits for the keychain, or null.
    QEventLoop* keychainWait_ = nullptr;
    // The keychain left a request unanswered: until the program starts again
    // the typed password is not offered to it, so no start waits again.
    bool keychainSilent_ = false;
    // The status line of the idle window without a test address: its first
    // text until a run has ended, empty after.
    QString idleStatus_ = QStringLiteral("Строка состояния:");
    RunOptions runOptions_;
    // The run under way, from its start until its end is shown.
    std::unique_ptr<RunBridge> run_;
};

}  // namespace larvesta
