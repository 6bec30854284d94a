#include "window/form1.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/paths.h"
#include "core/setting_keys.h"
#include "core/text.h"
#include "core/version.h"
#include "mail/delivery_journal.h"
#include "run/run_request.h"
#include "run/run_thread.h"
#include "settings/settings_store.h"
#include "window/blink_box.h"
#include "window/file_chooser.h"
#include "window/options_dialog.h"
#include "window/progress.h"

// The icon lives in this library's resources, which a static library must
// register by hand.
static void InitResources() { Q_INIT_RESOURCE(larvesta); }

namespace larvesta {

namespace {

// The layout is kept in twips; 15 make one device-independent pixel.
constexpr int kTwipsPerPixel = 15;

int Pixels(int twips) { return static_cast<int>(std::lround(static_cast<double>(twips) / kTwipsPerPixel)); }

// The place of the control `name` from the window's layout, in pixels.
QRect TwipPlace(std::string_view name) {
    for (const ControlPlace& place : kControlPlaces) {
        if (place.name == name) {
            return {Pixels(place.left), Pixels(place.top), Pixels(place.width), Pixels(place.height)};
        }
    }
    return {};
}

const QColor kDarkBlue(0, 0, 192);
const QColor kBlue(0, 0, 255);

const QString kTitle = QStringLiteral("Ларвеста");
const QString kStart = QStringLiteral("Старт");
const QString kStop = QStringLiteral("Стоп");
const QString kWait = QStringLiteral("Ждите...");

// The "tag" property marks the controls that a run disables.
constexpr auto kTagProperty = "tag";

// Shows one "*" per character in the password box, not the style's bullet.
class StarPasswordStyle : public QProxyStyle {
  public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

void SetTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

void SetBackground(QWidget* widget, QPalette::ColorRole role, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(role, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

void ShowMessage(QWidget* owner, QMessageBox::Icon icon, const std::string& message) {
    // Messages separate their lines with CR alone; outside text in them shows
    // its control characters as "\xNN", so it cannot add lines of its own.
    const QString text = QString::fromStdString(DisplayLines(message));
    QMessageBox box(icon, kTitle, text, QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// The layout is fixed in twips for an 8-point dialog font; most desktop fonts
// are wider. Gives the largest pixel size, no larger than that font's, at which
// every label's text fits its box in the family of `base`.
QFont FittingFont(const QFont& base, const QList<QLabel*>& labels) {
    constexpr int kLargest = 11;
    constexpr int kSmallest = 8;
    QFont font = base;
    for (int size = kLargest; size >= kSmallest; --size) {
        font.setPixelSize(size);
        const QFontMetrics metrics(font);
        bool fits = true;
        for (const QLabel* label : labels) {
            const QRect box = label->geometry();
            const QRect needed = metrics.boundingRect(QRect(0, 0, box.width(), 10'000),
                                                      label->wordWrap() ? Qt::TextWordWrap : 0, label->text());
            if (needed.width() > box.width() || needed.height() > box.height()) {
                fits = false;
                break;
            }
        }
        if (fits) return font;
    }
    return font;
}

// `text` as it fits `width` pixels in `metrics`: whole, or cut after a whole
// word and ended by "…". A first word too long for the width alone is cut
// where it must be.
QString ElideAtWord(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    const QString ellipsis = QStringLiteral("…");
    for (qsizetype end = text.lastIndexOf(QLatin1Char(' ')); end > 0;
         end = text.lastIndexOf(QLatin1Char(' '), end - 1)) {
        QString kept = text.left(end);
        // A word's own trailing punctuation reads oddly before "…".
        while (!kept.isEmpty() && (kept.back().isSpace() || QStringLiteral(",;:-").contains(kept.back()))) {
            kept.chop(1);
        }
        if (!kept.isEmpty() && metrics.horizontalAdvance(kept + ellipsis) <= width) return kept + ellipsis;
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

// `text` with the last two words of each line joined by a no-break space, so
// that a box too narrow for a line never leaves its last word alone below it.
QString WithoutLoneLastWords(const QString& text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        const qsizetype space = line.trimmed().isEmpty() ? -1 : line.lastIndexOf(QLatin1Char(' '));
        if (space > 0) line[space] = QChar(0x00A0);
    }
    return lines.join(QLatin1Char('\n'));
}

// Puts the caret after the last character, so a long path shows its end.
void CaretToEnd(QLineEdit* box) {
    box->deselect();
    box->setCursorPosition(static_cast<int>(box->text().size()));
}

}  // namespace

// What the run tells the window: each call is queued on the window's event
// loop, in the order the run makes them, and handled there; the run's thread
// never waits for the window, but for the answer to a question.
class Form1::RunBridge final : public FrontEnd {
  public:
    RunBridge(Form1& window, RunRequest request, const RunOptions& options, bool mailOn)
        : window_(window), thread_(std::move(request), *this, options, mailOn) {}

    [[nodiscard]] RunThread& Thread() { return thread_; }

    void ShowProgress(std::int64_t total, std::int64_t position) override {
        Queue([total, position](Form1& window) { window.ShowProgress(total, position); });
    }
    void SetStatus(const std::string& text) override {
        Queue([text](Form1& window) { window.SetStatus(text); });
    }
    std::future<bool> TrustServerKey(const std::string& question, const std::string& trustedServerKey) override {
        auto answer = std::make_shared<Answer>();
        std::future<bool> future = answer->promise.get_future();
        Queue([answer, question, trustedServerKey](Form1& window) {
            answer->Give(window.AskToTrust(question, trustedServerKey));
        });
        return future;
    }
    void EnterRunningState() override {
        Queue([](Form1& window) { window.EnterRunningState(); });
    }
    void EndRun(const RunEnd& end) override {
        Queue([end](Form1& window) { window.EndRun(end); });
    }

  private:
    // The answer to a question; no, should the window never ask it (gone first).
    struct Answer {
        std::promise<bool> promise;
        bool given = false;
        void Give(bool yes) {
            given = true;
            promise.set_value(yes);
        }
        ~Answer() {
            if (!given) promise.set_value(false);
        }
    };

    template <typename Call>
    void Queue(Call call) {
        Form1* window = &window_;
        QMetaObject::invokeMethod(
            window, [window, call = std::move(call)] { call(*window); }, Qt::QueuedConnection);
    }

    Form1& window_;
    RunThread thread_;  // last: the run ends before the bridge goes
};

Form1::~Form1() = default;

void ClickableLabel::mousePressEvent(QMouseEvent* event) {
    // Keeping the press makes the release come here too.
    if (event->button() == Qt::LeftButton) {
        releaseEndsDoubleClick_ = false;
        event->accept();
        return;
    }
    QLabel::mousePressEvent(event);
}

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        event->accept();
        if (!std::exchange(releaseEndsDoubleClick_, false)) emit clicked();
        return;
    }
    QLabel::mouseReleaseEvent(event);
}

void ClickableLabel::mouseDoubleClickEvent(QMouseEvent* event) {
    // The double click's first press and release were a click already.
    if (event->button() == Qt::LeftButton) {
        releaseEndsDoubleClick_ = true;
        event->accept();
        return;
    }
    QLabel::mouseDoubleClickEvent(event);
}

Form1::Form1(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Ларвеста ") + QLatin1String(kVersion));
    InitResources();
    setWindowIcon(QIcon(QStringLiteral(":/larvesta/larvesta.png")));
    setFixedSize(Pixels(6480), Pixels(4590));
    BuildControls();
    setFont(FittingFont(font(), {Label1, Label2, Label5, Label3, Label8, Label10, Label11, Label12, Label4, lblNum}));
    // Only the start button has a font of its own: the same, in bold.
    QFont bold = font();
    bold.setBold(true);
    cmdStart->setFont(bold);
    LoadSettings();
    ShowIdleState();
    CentreOnScreen();
    cmdStart->setFocus(Qt::OtherFocusReason);
}

void Form1::CentreOnScreen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    // The frame is the window manager's and known only once the window is on
    // the screen; until then this centres the client area.
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

void Form1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (std::exchange(centred_, true)) return;
    CentreOnceFramed(10);
}

void Form1::CentreOnceFramed(int triesLeft) {
    // The window manager tells the frame's size a moment after the window is
    // shown; where there is no frame at all (no window manager) it never does.
    QTimer::singleShot(50, this, [this, triesLeft] {
        if (frameGeometry() == geometry() && triesLeft > 1) {
            CentreOnceFramed(triesLeft - 1);
            return;
        }
        CentreOnScreen();
    });
}

namespace {

// The member that holds a control; its type says what kind of control it is.
using ControlMember = std::variant<QLabel * Form1::*, ClickableLabel * Form1::*, QLineEdit * Form1::*,
                                   QPushButton * Form1::*, QCheckBox * Form1::*>;

enum class Ink { Default, DarkBlue, Blue };

// One control of the window as it is made: where it sits is in kControlPlaces.
struct ControlRow {
    ControlMember member;
    const char* name;
    const char* caption;  // UTF-8
    const char* toolTip;  // UTF-8; empty for none
    Ink ink;              // of the caption
    bool tagged;          // disabled while a run is under way
};

// Makes the control `row` describes, of type `Control`, on `window`.
template <typename Control>
Control* MakeControl(QWidget* window, const ControlRow& row) {
    auto* control = new Control(window);
    control->setObjectName(QLatin1String(row.name));
    control->setGeometry(TwipPlace(row.name));
    if constexpr (std::is_base_of_v<QLabel, Control>) {
        control->setTextFormat(Qt::PlainText);
        control->setText(QString::fromUtf8(row.caption));
    }
    if constexpr (std::is_same_v<Control, QPushButton>) {
        control->setText(QString::fromUtf8(row.caption));
        // Enter presses a button only while it has the focus; the window has
        // no default button.
        control->setAutoDefault(true);
    }
    if (*row.toolTip != '\0') control->setToolTip(QString::fromUtf8(row.toolTip));
    if (row.ink != Ink::Default) SetTextColour(control, row.ink == Ink::Blue ? kBlue : kDarkBlue);
    if (row.tagged) control->setProperty(kTagProperty, QStringLiteral("1"));
    return control;
}

}  // namespace

void Form1::BuildControls() {
    // In the order they are made, which is the order they overlap in.
    // clang-format off
    static const ControlRow kControls[] = {
        // member               name            caption / tool tip                                          ink        tag
        {&Form1::Label1,       "Label1",       "Путь к файлу HTML c детализациями:", "",                     Ink::DarkBlue, false},
        {&Form1::txtHTML,      "txtHTML",      "", "",                                                       Ink::Default,  false},
        {&Form1::cmdSource,    "cmdSource",    "...", "Выбрать файл",                                        Ink::Default,  true},
        {&Form1::cmdExplorer1, "cmdExplorer1", "", "Открыть папку c файлом HTML в файловом менеджере",       Ink::Default,  false},
        {&Form1::Label2,       "Label2",       "Путь к файлу csv cо строками  [номер; Email]:", "",          Ink::DarkBlue, false},
        {&Form1::txtMail,      "txtMail",      "", "",                                                       Ink::Default,  false},
        {&Form1::cmdMail,      "cmdMail",      "...", "Выбрать файл",                                        Ink::Default,  true},
        {&Form1::cmdOptions,   "cmdOptions",   "", "Параметры рассылки",                                     Ink::Default,  true},
        {&Form1::chkMail,      "chkMail",      "", "",                                                       Ink::Default,  true},
        {&Form1::Label5,       "Label5",       "Отсылать письма с вложенными файлами", "",                   Ink::DarkBlue, false},
        {&Form1::Label3,       "Label3",       "Тема письма:", "",                                           Ink::DarkBlue, false},
        {&Form1::txtSubject,   "txtSubject",   "", "",                                                       Ink::Default,  true},
        {&Form1::Label8,       "Label8",       "Адрес отправителя:", "",                                     Ink::DarkBlue, false},
        {&Form1::Label10,      "Label10",      "SMTP сервер:", "",                                           Ink::DarkBlue, false},
        {&Form1::txtFrom,      "txtFrom",      "", "Почтовый адрес, можно с именем: Бухгалтерия <billing@firm.ru>", Ink::Default, true},
        {&Form1::txtServer,    "txtServer",    "", "Имя почтового сервера отправителя, например, smtp.example.ru", Ink::Default, true},
        {&Form1::Label11,      "Label11",      "Логин:", "",                                                 Ink::DarkBlue, false},
        {&Form1::Label12,      "Label12",      "Пароль:", "",                                                Ink::DarkBlue, false},
        {&Form1::txtLog,       "txtLog",       "", "Имя для входа на почтовый сервер",                       Ink::Default,  true},
        {&Form1::txtPW,        "txtPW",        "", "Пароль для входа на почтовый сервер",                    Ink::Default,  true},
        // The longer of the note's two texts, so that the font is chosen to fit it.
        {&Form1::Label4,       "Label4",       "Файлы xlsx и файл лога будут созданы в папке с HTML файлом.", "", Ink::Default, false},
        {&Form1::cmdStart,     "cmdStart",     "Старт", "",                                                  Ink::Default,  false},
        {&Form1::cmdCancel,    "cmdCancel",    "Отмена", "",                                                 Ink::Default,  true},
        {&Form1::lblNum,       "lblNum",       "", "",                                                       Ink::Blue,     false},
        {&Form1::pctProgress,  "pctProgress",  "", "",                                                       Ink::Default,  false},
        {&Form1::lblProgress,  "lblProgress",  "", "",                                                       Ink::Default,  false},
    };
    // clang-format on
    for (const ControlRow& row : kControls) {
        std::visit(
            [this, &row](auto member) {
                // The member's type says which kind of control the row makes.
                using Control = std::remove_pointer_t<std::remove_reference_t<decltype(this->*member)>>;
                this->*member = MakeControl<Control>(this, row);
            },
            row.member);
    }
    DressControls();
    WireControls();
}

void Form1::DressControls() {
    lblNum->setText(idleStatus_);
    // The paths are chosen with "...", not typed.
    for (QLineEdit* path : {txtHTML, txtMail}) {
        path->setReadOnly(true);
        QPalette palette = path->palette();
        palette.setColor(QPalette::Base, palette.color(QPalette::Button));
        path->setPalette(palette);
    }
    cmdExplorer1->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    cmdExplorer1->setIconSize(QSize(16, 16));
    // Beside the address list's caption, under the folder button, in space
    // the other controls leave free.
    cmdOptions->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    cmdOptions->setIconSize(QSize(12, 12));
    chkMail->setCheckState(Qt::Checked);
    txtPW->setEchoMode(QLineEdit::Password);
    auto* stars = new StarPasswordStyle;
    stars->setParent(txtPW);
    txtPW->setStyle(stars);
    Label4->setWordWrap(true);
    pctProgress->setFrameStyle(QFrame::Box | QFrame::Plain);
    pctProgress->setLineWidth(1);
    SetBackground(pctProgress, QPalette::Window, Qt::white);
    SetBackground(lblProgress, QPalette::Window, kBlue);
    lblProgress->hide();
    lblProgress->raise();
}

void Form1::WireControls() {
    QWidget* const order[] = {cmdStart,   txtHTML, txtMail, cmdCancel, cmdSource, cmdMail,      cmdOptions,
                              txtSubject, txtPW,   txtLog,  txtServer, txtFrom,   cmdExplorer1, chkMail};
    for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

    connect(cmdStart, &QPushButton::clicked, this, &Form1::cmdStart_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &Form1::cmdCancel_Click);
    connect(cmdSource, &QPushButton::clicked, this, &Form1::cmdSource_Click);
    connect(cmdMail, &QPushButton::clicked, this, &Form1::cmdMail_Click);
    connect(cmdOptions, &QPushButton::clicked, this, &Form1::cmdOptions_Click);
    connect(cmdExplorer1, &QPushButton::clicked, this, &Form1::cmdExplorer1_Click);
    connect(Label5, &ClickableLabel::clicked, this, &Form1::Label5_Click);
    // Whether mail goes to a test address depends on mail being on; the
    // status line of a start under way is the start's.
    connect(chkMail, &QCheckBox::stateChanged, this, [this] {
        if (phase_ == Phase::Idle) ShowIdleState();
        // The run under way reads the switch at its next subscriber.
        if (run_ != nullptr) run_->Thread().SwitchMail(MailSwitchedOn());
    });
}

void Form1::ShowIdleState() {
    const FileFormat format = FileFormatFrom(ReadSetting(setting_key::kFileFormat).toStdString());
    Label4->setText(
        QStringLiteral("Файлы %1 и файл лога будут созданы в папке с HTML файлом.")
            .arg(QString::fromUtf8(FormatName(format).data(), static_cast<qsizetype>(FormatName(format).size()))));
    const QString testTo = QString::fromStdString(TestToFrom(ReadSetting(setting_key::kTestTo).toStdString()));
    if (MailSwitchedOn() && !testTo.isEmpty()) {
        ShowStatusLine(QStringLiteral("Проверочный режим: все письма на ") + testTo);
    } else {
        ShowStatusLine(idleStatus_);
    }
}

void Form1::ShowStatusLine(const QString& text) {
    const QString shown = ElideAtWord(text, lblNum->fontMetrics(), lblNum->contentsRect().width());
    lblNum->setText(shown);
    // The whole text stays readable where the line is too short for it.
    lblNum->setToolTip(shown == text ? QString() : text);
    emit statusShown(text);
}

void Form1::LoadSettings() {
    txtHTML->setText(ReadSetting(setting_key::kBillPath));
    CaretToEnd(txtHTML);
    txtMail->setText(ReadSetting(setting_key::kListPath));
    CaretToEnd(txtMail);
    txtFrom->setText(ReadSetting(setting_key::kSender));
    txtServer->setText(ReadSetting(setting_key::kServer));
    txtLog->setText(ReadSetting(setting_key::kLogin));
    // The stored password arrives when the keychain answers; one typed meanwhile wins.
    keychain_ = StartReadingPassword([this](std::optional<QString> stored) {
        if (stored && txtPW->text().isEmpty()) txtPW->setText(*stored);
        if (keychainWait_ != nullptr) keychainWait_->quit();
    });
    txtSubject->setText(ReadSetting(setting_key::kSubject));
}

void Form1::EnableTaggedControls(bool enabled) {
    for (QWidget* control : findChildren<QWidget*>()) {
        if (control->property(kTagProperty).toString() == QLatin1String("1")) control->setEnabled(enabled);
    }
}

int Form1::ProgressTrackTwips() const { return pctProgress->width() * kTwipsPerPixel; }

void Form1::SetFillTwips(int twips) {
    fillTwips_ = twips;
    lblProgress->resize(Pixels(twips), lblProgress->height());
}

void Form1::ShowProgress(std::int64_t total, std::int64_t position) {
    if (position == -1) {
        SetFillTwips(1);
        lblProgress->hide();
        return;
    }
    if (total == 0) return;  // callers never report progress on an empty bill
    if (const auto width = NextFillWidth(ProgressTrackTwips(), total, position, fillTwips_)) SetFillTwips(*width);
}

void Form1::SetStatus(const std::string& text) {
    // A test run says so on every status, so nobody takes it for the real one;
    // the status of a mail names the test address.
    const QString shown = QString::fromStdString(DisplayText(text));
    ShowStatusLine(testRun_ ? QStringLiteral("Проверка: ") + shown : shown);
}

bool Form1::MailSwitchedOn() const { return chkMail->checkState() == Qt::Checked; }

void Form1::EnterRunningState() {
    // A stop may have been asked for while the run made its checks.
    cmdStart->setText(run_ != nullptr && run_->Thread().StopRequested() ? kWait : kStop);
    EnableTaggedControls(false);
    lblProgress->show();
}

void Form1::EndRun(const RunEnd& end) {
    // The box comes while the window still looks as it did during the run.
    if (end.summary) {
        ShowSummary(end.message, end.kind);
    } else {
        ShowFailure(end.message);
    }
    if (end.wasRunning) LeaveRunningState();
    testRun_ = false;
    // The run's thread did nothing after telling its end: it is over by now.
    run_.reset();
    phase_ = Phase::Idle;
    if (std::exchange(closeWhenIdle_, false)) close();
}

void Form1::ShowFailure(const std::string& message) { ShowMessage(this, QMessageBox::Critical, message); }

void Form1::ShowSummary(const std::string& message, SummaryKind kind) {
    ShowMessage(this, kind == SummaryKind::WithRemarks ? QMessageBox::Warning : QMessageBox::Information, message);
}

bool Form1::AskToTrust(const std::string& question, const std::string& trustedServerKey) {
    QMessageBox box(QMessageBox::Warning, kTitle, QString::fromStdString(question), QMessageBox::Yes | QMessageBox::No,
                    this);
    box.setTextFormat(Qt::PlainText);
    // Trust is never given by a stray Enter.
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return false;
    // A failed write costs only this answer's memory: the run goes on trusting the key.
    WriteSetting(setting_key::kTrustedServerKey, QString::fromStdString(trustedServerKey));
    return true;
}

void Form1::LeaveRunningState() {
    ShowProgress(0, -1);
    cmdStart->setText(kStart);
    EnableTaggedControls(true);
    // Emptied by the run; it shows again what the next Start will do.
    idleStatus_.clear();
    ShowIdleState();
}

void Form1::RequestStop() {
    if (run_ != nullptr) run_->Thread().RequestStop();
    cmdStart->setText(kWait);
}

bool Form1::CheckInputs(const RunRequest& request, bool mailOn) {
    FileSystem& files = runOptions_.Files();
    switch (CheckRunInputs(files, request, mailOn)) {
        case InputProblem::None:
            return true;
        case InputProblem::BillMissing:
            BlinkBox(txtHTML, false);
            break;
        case InputProblem::ListMissing:
            BlinkBox(txtMail, false);
            break;
        case InputProblem::SenderBlank:
        case InputProblem::ServerBlank:
        case InputProblem::LoginBlank:
        case InputProblem::PasswordBlank:
        case InputProblem::SubjectBlank:
            BlinkBoxes({txtFrom, txtServer, txtLog, txtPW, txtSubject});
            break;
        case InputProblem::SenderInvalid:
            BlinkBox(txtFrom, false);
            break;
        case InputProblem::ServerInvalid:
            BlinkBox(txtServer, false);
            break;
        case InputProblem::TestToInvalid: {
            // A stored test address that is no address: shown where it is set.
            OptionsDialog dialog(this);
            QTimer::singleShot(0, &dialog, &OptionsDialog::BlinkTestTo);
            dialog.exec();
            break;
        }
    }
    return false;
}

bool Form1::AskAboutJournal(RunRequest& request) {
    // A test run neither reads nor writes the journal: there is nothing to ask.
    if (!IsBlank(request.mailPolicy.testTo)) return true;
    const std::size_t journaled = JournaledMails(runOptions_.Files(), request.billPath);
    if (journaled == 0) return true;
    QMessageBox box(QMessageBox::Question, kTitle,
                    WithoutLoneLastWords(QStringLiteral("В журнале отправленных писем %1 записано писем: %2.\n\n"
                                                        "Пропустить файлы, которые уже были доставлены?\n"
                                                        "Да - продолжить рассылку с того места, где она остановилась.\n"
                                                        "Нет - очистить журнал и отправить письма всем заново.\n"
                                                        "Отмена - ничего не начинать.")
                                             .arg(QString::fromUtf8(kJournalFileName.data(),
                                                                    static_cast<qsizetype>(kJournalFileName.size())))
                                             .arg(journaled)),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
    box.setDefaultButton(QMessageBox::Yes);
    box.setTextFormat(Qt::PlainText);
    switch (box.exec()) {
        case QMessageBox::Yes:
            return true;
        case QMessageBox::No:
            request.mailPolicy.resendAll = true;
            return true;
        default:
            return false;
    }
}

void Form1::cmdStart_Click() {
    switch (phase_) {
        case Phase::Running:
            RequestStop();
            return;
        case Phase::Starting:
            // A click that arrives while a field blinks or the keychain is
            // awaited starts nothing.
            return;
        case Phase::Idle:
            break;
    }
    phase_ = Phase::Starting;
    // The stored password may still be on its way into its box.
    if (WaitForKeychain()) StartRun();
    if (phase_ != Phase::Starting) return;  // the run is on its way
    phase_ = Phase::Idle;
    if (std::exchange(closeWhenIdle_, false)) close();
}

RunRequest Form1::RequestFromWindow() const {
    RunOverrides overrides;
    overrides.billPath = txtHTML->text().toStdString();
    overrides.listPath = txtMail->text().toStdString();
    overrides.mailOn = chkMail->checkState() == Qt::Checked;
    overrides.sender = txtFrom->text().toStdString();
    overrides.server = txtServer->text().toStdString();
    overrides.login = txtLog->text().toStdString();
    overrides.password = txtPW->text().toStdString();
    overrides.subject = txtSubject->text().toStdString();
    // The options of "Параметры рассылки" come from the settings.
    const StoredSettings settings = StoredSettingsFrom(
        [](const std::string& key) { return ReadSetting(QString::fromStdString(key)).toStdString(); });
    return RunRequestFrom(settings, overrides);
}

void Form1::StartRun() {
    RunRequest request = RequestFromWindow();
    // With mail off the mail fields are neither needed nor checked, so they
    // are not stored either, and the keychain is left alone.
    const bool mailOn = MailSwitchedOn();
    if (!CheckInputs(request, mailOn) || (mailOn && !AskAboutJournal(request))) return;
    if (mailOn) {
        // A failed write is not reported: the run does not depend on it.
        WriteSetting(setting_key::kSender, txtFrom->text());
        WriteSetting(setting_key::kServer, txtServer->text());
        WriteSetting(setting_key::kLogin, txtLog->text());
        WriteSetting(setting_key::kSubject, txtSubject->text());
        // A keychain that left a request unanswered is not asked again.
        if (!keychainSilent_) {
            keychain_ = StartWritingPassword(txtPW->text(), [this](bool) {
                if (keychainWait_ != nullptr) keychainWait_->quit();
            });
        }
        // The run mails with the password typed, whatever the keychain does.
        if (!WaitForKeychain()) return;
    }
    if (closeWhenIdle_) return;
    testRun_ = !IsBlank(request.mailPolicy.testTo);
    run_ = std::make_unique<RunBridge>(*this, std::move(request), runOptions_, MailSwitchedOn());
    phase_ = Phase::Running;
    run_->Thread().Start();
}

bool Form1::WaitForKeychain() {
    if (keychain_ == nullptr || !keychain_->Open()) {
        keychain_.reset();
        return true;
    }
    // The window handles the user's clicks meanwhile.
    ShowStatusLine(QStringLiteral("Ожидание связки ключей…"));
    QEventLoop loop;
    keychainWait_ = &loop;
    // A precise timer: a coarse one may end the wait up to 5 % early.
    QTimer::singleShot(keychainTimeLimit_, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    keychainWait_ = nullptr;
    const bool answered = !keychain_->Open();
    // One that has not answered is given up: it answers no one now.
    keychain_.reset();
    if (answered || closeWhenIdle_) {
        ShowIdleState();
        return !closeWhenIdle_;
    }
    keychainSilent_ = true;
    ShowStatusLine(QStringLiteral("Связка ключей не ответила: используется введённый пароль."));
    return true;
}

void Form1::closeEvent(QCloseEvent* event) {
    // Closing during a start or a run is a stop request; the window closes
    // once the run has ended.
    if (phase_ != Phase::Idle) {
        closeWhenIdle_ = true;
        if (phase_ == Phase::Running) RequestStop();
        if (keychainWait_ != nullptr) keychainWait_->quit();
        event->ignore();
        return;
    }
    event->accept();
}

void Form1::cmdCancel_Click() { close(); }

void Form1::cmdSource_Click() {
    ChooseFile(txtHTML, QStringLiteral("Укажите источник HTML"), QStringLiteral("HTML файлы (*.html)"),
               setting_key::kBillPath);
}

void Form1::cmdMail_Click() {
    ChooseFile(txtMail, QStringLiteral("Укажите файл csv c почтовыми адресами"), QStringLiteral("CSV файлы (*.csv)"),
               setting_key::kListPath);
}

void Form1::ChooseFile(QLineEdit* box, const QString& title, const QString& filter, const QString& key) {
    const QString chosen = OpenFileName(this, title, filter, box->text());
    if (chosen.isEmpty()) return;
    KeepPath(box, key, chosen);
}

void Form1::KeepPath(QLineEdit* box, const QString& key, const QString& path) {
    WriteSetting(key, path);
    box->setText(path);
    CaretToEnd(box);
}

void Form1::OpenBill(const QString& path) { KeepPath(txtHTML, setting_key::kBillPath, path); }

void Form1::cmdOptions_Click() {
    OptionsDialog dialog(this);
    dialog.exec();
    ShowIdleState();
}

void Form1::cmdExplorer1_Click() {
    // The desktop's own way of opening a folder: no command line is built, so
    // no path can turn into a command.
    const QString folder = QString::fromStdString(GetFilePath(txtHTML->text().toStdString(), false));
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
        ShowStatusLine(QStringLiteral("Не удалось открыть папку в файловом менеджере."));
    }
}

void Form1::Label5_Click() {
    // The check box's values as 0 unticked, 1 ticked, 2 greyed: the new value is
    // |1 - value|, so greyed becomes ticked.
    const int value = chkMail->checkState() == Qt::Checked ? 1 : chkMail->checkState() == Qt::PartiallyChecked ? 2 : 0;
    const int next = std::abs(1 - value);
    chkMail->setCheckState(next == 1 ? Qt::Checked : Qt::Unchecked);
    chkMail->setTristate(false);
}

}  // namespace larvesta
