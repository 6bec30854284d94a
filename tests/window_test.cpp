// The window driven as a user drives it: clicks, keys, file dialogs and
// message boxes, on the offscreen platform with settings in a scratch home.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStyle>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include "core/setting_keys.h"
#include "core/text.h"
#include "mail_test_server.h"
#include "run/run_log.h"
#include "settings/settings_store.h"
#include "slow_file_system.h"
#include "test_support.h"
#include "window/blink_box.h"
#include "window/form1.h"
#include "window/progress.h"
#include "window/qt_translations.h"

namespace larvesta {
namespace {

using test_support::BillHtml;
using test_support::Exists;
using test_support::ListFolder;
using test_support::ReadBytes;
using test_support::SampleRow;
using test_support::ScratchFolder;
using test_support::Section;
using test_support::WriteBytes;

// The settings of the mail fields other than the password.
constexpr const char* kMailFieldKeys[] = {setting_key::kSender, setting_key::kServer, setting_key::kLogin,
                                          setting_key::kSubject};

// Looks up a control by object name anywhere below `window`. A missing control ends the whole test
// program through qFatal, not just the current test, so callers use the pointer without a null
// check.
template <class T>
T* Child(QWidget& window, const char* name) {
    auto* control = window.findChild<T*>(QLatin1String(name));
    if (control == nullptr) qFatal("no control %s", name);
    return control;
}

// Shorthands for the two control types the tests look up most often. Both inherit Child's fatal
// stop on a wrong name.
QLineEdit* Box(QWidget& window, const char* name) { return Child<QLineEdit>(window, name); }
QPushButton* Button(QWidget& window, const char* name) { return Child<QPushButton>(window, name); }

// Sends a press and a release straight to the widget at its own centre, in widget coordinates.
// This skips the window system, unlike the double click test further down, which goes through the
// window handle.
void Click(QWidget* control) { QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center()); }

// Presses "Старт" and waits until what it began is over: the checks, and the
// run on its thread until its end is shown and the window is idle again.
void StartAndWait(Form1& window) {
    // The same button reads "Стоп" during a run, so calling this while a run is under way would
    // stop it rather than start one.
    Click(Button(window, "cmdStart"));
    // qWaitFor keeps the event loop turning while it polls Busy(), so queued signals from the
    // run's thread, message boxes and timers such as BoxCloser's all get handled meanwhile. The
    // limit is 120 s.
    if (!QTest::qWaitFor([&] { return !window.Busy(); }, 120'000)) QFAIL("the start did not end");
}

// Replaces a box's text by typing, as the user would; key events carry the
// characters, Cyrillic included.
void Type(QLineEdit* box, const QString& text) {
    // Select all, then Delete, clears the old text through a key, as a user would. For an empty
    // `text` this is all that happens, and the box ends up empty.
    box->selectAll();
    QTest::keyClick(box, Qt::Key_Delete);
    for (const QChar character : text) {
        // The key code is Key_unknown. The line edit inserts the event's text, so any Unicode
        // character goes in one event at a time, with no keyboard layout involved.
        QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, QString(character), Qt::NoModifier);
    }
}

// Calls `step` on every pass of the event loop until it gives true; used to
// act in the middle of a run, which goes on its own thread meanwhile.
class DuringRun : public QObject {
  public:
    // The step runs on the window's thread inside whichever event loop is turning: StartAndWait's
    // qWaitFor, or the nested loop of a modal dialog opened by a click. That second case is how
    // the options test drives its dialog while Click has not yet returned.
    explicit DuringRun(std::function<bool()> step) : step_(std::move(step)) {
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (step_()) timer_.stop();
        });
        // An interval of 0 fires on every pass of the event loop once pending events are handled.
        // The timer stops only when the step returns true, so a step that never succeeds keeps
        // firing until this object is destroyed.
        timer_.start(0);
    }

  private:
    std::function<bool()> step_;
    QTimer timer_;
};

// The words that `text`, wrapped at `width` pixels in `font`, leaves alone on
// the last line of a paragraph of several words.
QStringList LoneLastWords(const QString& text, const QFont& font, int width) {
    QStringList lone;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        // A paragraph with no inner space and no no-break space is a single word, and it cannot
        // leave a word alone under others, so it is skipped. Empty paragraphs fall here too, since
        // trimming leaves them without a space.
        if (!paragraph.trimmed().contains(QLatin1Char(' ')) && !paragraph.contains(QChar(0x00A0))) continue;
        // Lays the paragraph out at the given width with word wrapping. Only the text of the final
        // line is kept, trimmed of the space that wrapping leaves at line ends.
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        QString last;
        layout.beginLayout();
        // createLine gives an invalid line once the whole paragraph is placed. beginLayout and
        // endLayout must enclose these calls, so the order here is fixed.
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            last = paragraph.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        if (!last.contains(QLatin1Char(' ')) && !last.contains(QChar(0x00A0))) lone << last;
    }
    return lone;
}

// A snapshot of one message box and of the window while it was up. This lets a test check a box
// after it has been closed.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // The number of standard buttons in the box: 1 for a plain summary or error, 2 or 3 for a
    // question.
    int buttons = 0;
    QString startCaption;  // cmdStart's caption while the box was up
    QStringList disabled;  // names of the window's disabled controls then
};

// Closes every message box shown while it lives, with its OK button or, for
// a question, with `answer`, and keeps what each box said and how the window
// looked meanwhile.
class BoxCloser : public QObject {
  public:
    // The default answer is Cancel. A test that must let a question go ahead passes Yes or No
    // here, or sets `answer` before the run.
    explicit BoxCloser(QWidget& window, QMessageBox::StandardButton answerToQuestions = QMessageBox::Cancel)
        : answer(answerToQuestions), window_(window) {
        connect(&timer_, &QTimer::timeout, this, &BoxCloser::Check);
        // Polls every 10 ms, because the box's own exec loop blocks the code that opened it. The
        // timer keeps firing inside that loop.
        timer_.start(10);
    }
    // The boxes in the order they came up, one entry per box, kept for the life of the closer,
    // across several runs in one test.
    std::vector<SeenBox> boxes;
    // The button pressed in a box that asks a question (one without OK).
    QMessageBox::StandardButton answer;

  private:
    void Check() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // A box stays active for a few ticks while its click is being handled. Comparing with
        // `last_` keeps it from being recorded twice. QPointer turns null when a box is deleted,
        // so a later box at the same address still counts as new.
        if (box == nullptr || !box->isVisible() || box == last_) return;
        last_ = box;
        SeenBox seen{box->windowTitle(),
                     box->text(),
                     box->icon(),
                     static_cast<int>(box->buttons().size()),
                     Button(window_, "cmdStart")->text(),
                     {}};
        // Records every disabled descendant by object name. Sorting makes the list comparable with
        // kTagged, whatever order findChildren returns.
        for (QWidget* control : window_.findChildren<QWidget*>()) {
            if (!control->isEnabled()) seen.disabled << control->objectName();
        }
        seen.disabled.sort();
        boxes.push_back(seen);
        // OK is pressed if the box has one; otherwise the question answer is used. A box with
        // neither button is left open, and since it is already in `last_` it is not tried again.
        QAbstractButton* button = box->button(QMessageBox::Ok);
        if (button == nullptr) button = box->button(answer);
        if (button != nullptr) button->click();
    }

    // Held by reference, so the closer must be destroyed before the window. Each test declares it
    // after the window, which gives that order.
    QWidget& window_;
    QPointer<QMessageBox> last_;
    QTimer timer_;
};

// Notes every change of the background of some boxes.
class ColourRecorder : public QObject {
  public:
    // One colour list per box, at the same index as the box in `boxes_`. The first Sample in the
    // constructor records the colour each box starts with, before any blink.
    explicit ColourRecorder(QList<QLineEdit*> boxes) : boxes_(std::move(boxes)), colours_(boxes_.size()) {
        connect(&timer_, &QTimer::timeout, this, &ColourRecorder::Sample);
        Sample();
        // Samples every 2 ms. Two changes within one interval would hide the colour between them
        // and make a list shorter than the blink really was.
        timer_.start(2);
    }
    // The colours `box` went through, without repeats.
    [[nodiscard]] QList<QColor> Colours(QLineEdit* box) const { return colours_[boxes_.indexOf(box)]; }

  private:
    void Sample() {
        for (qsizetype i = 0; i < boxes_.size(); ++i) {
            const QColor now = boxes_[i]->palette().color(QPalette::Base);
            // Appends only on a change. A box that never changes keeps one entry. A box that
            // blinks four times goes own, red, own, red, own, red, own, red, own: nine entries.
            if (colours_[i].isEmpty() || colours_[i].last() != now) colours_[i].append(now);
        }
    }

    QList<QLineEdit*> boxes_;
    QList<QList<QColor>> colours_;
    QTimer timer_;
};

// Receives the folders that the window asks the desktop to open.
class FolderOpener : public QObject {
    Q_OBJECT
  public:
    // The URLs handed over by QDesktopServices once this object is registered as the handler for
    // "file".
    QList<QUrl> opened;
  public slots:
    // setUrlHandler calls the handler by the slot's name, here "Open". The method must therefore
    // be a slot of a Q_OBJECT class, which is why this class alone carries the macro.
    void Open(const QUrl& url) { opened << url; }
};

// Names of the controls the window disables while a run is up, in alphabetical order.
// SeenBox::disabled is sorted before it is compared with this list, so a new name must go in its
// sorted place.
const QStringList kTagged = {"chkMail", "cmdCancel", "cmdMail", "cmdOptions", "cmdSource",
                             "txtFrom", "txtLog",    "txtPW",   "txtServer",  "txtSubject"};

// Builds eleven-digit subscriber numbers: i = 1 gives "79160001101" and i = 30 gives
// "79160001130". Adding 100 keeps three digits up to i = 899, so no number is a prefix of another
// in status and log searches.
std::string Number(int i) { return "79160001" + std::to_string(100 + i); }

// The summary box's text: with `remarks`, their lines after the counts and the
// heading of a run with remarks.
QString Summary(const QString& bill, int created, int mailed, const QStringList& remarks = {}) {
    // The first line differs by whether there are remarks. Then come a blank line, the created
    // count and the mailed count. Remarks follow the counts, then a blank line and the closing
    // line.
    QStringList lines = {remarks.isEmpty() ? QStringLiteral("Файл \"%1\" успешно обработан.").arg(bill)
                                           : QStringLiteral("Файл \"%1\" обработан с замечаниями.").arg(bill),
                         "", QStringLiteral("Cоздано файлов: %1").arg(created),
                         QStringLiteral("Из них отправлены по почте: %1").arg(mailed)};
    // With no remarks this gives six lines. For example, Summary("bill.html", 3, 0) is the
    // heading, "", the two counts, "" and the closing line, joined by newlines with no trailing
    // one.
    lines << remarks << "" << QStringLiteral("Для подробностей смотрите log.txt.");
    return lines.join('\n');
}

}  // namespace

// QtTest runs each private slot as a test in declaration order, calling init before and cleanup
// after every test and every data row. Each test therefore starts with empty settings and a new
// folder.
class WindowTest : public QObject {
    Q_OBJECT

  private:
    // A new scratch folder for each test, made in init and removed in cleanup. Bills, lists, logs
    // and journals never carry over between tests.
    std::unique_ptr<ScratchFolder> folder_;
    // One file layer over the real files for the whole test object. Its slow-rename settings, once
    // set, stay for later tests, but only a window given it through SetRunOptions goes through it.
    test_support::SlowFileSystem slowDisk_{RealFileSystem()};

    QString BillPath() const { return QString::fromStdString(folder_->File("bill.html")); }
    QString ListPath() const { return QString::fromStdString(folder_->File("list.csv")); }

    // A bill of `count` subscribers (every third without calls) and a list
    // that knows the numbers below `known`, and one number the bill lacks so
    // that the list is never without entries.
    void WriteBillAndList(int count, int known) {
        std::vector<Section> sections;
        // The list always starts with a number the bill lacks, so even with `known` at 0 or 1 the
        // list has an entry and no number of the bill is found.
        std::string list = "79990000000;nobody@firm.ru\r\n";
        for (int i = 1; i <= count; ++i) {
            sections.push_back({Number(i), i % 3 != 0, {SampleRow(i), SampleRow(i + 40)}});
            // Numbers strictly below `known` go in the list. With count 3 and known 2 only
            // subscriber 1 is listed. With known = count + 1, every subscriber is listed with
            // address s<i>@firm.ru.
            if (i < known) list += Number(i) + ";s" + std::to_string(i) + "@firm.ru\r\n";
        }
        WriteBytes(BillPath().toStdString(), BillHtml(sections));
        WriteBytes(ListPath().toStdString(), list);
        // The paths go into settings, which a window reads when it is made. This must therefore be
        // called before OpenWindow for the boxes to show them.
        WriteSetting(setting_key::kBillPath, BillPath());
        WriteSetting(setting_key::kListPath, ListPath());
    }

    // Returned as a unique_ptr so that a test can destroy the window in an inner block and open a
    // second one, to see what the first left in the settings.
    static std::unique_ptr<Form1> OpenWindow() {
        auto window = std::make_unique<Form1>();
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) qFatal("window not shown");
        return window;
    }

    static void FillMailFields(Form1& window, const QString& from, const QString& server, const QString& login,
                               const QString& password, const QString& subject) {
        // Typed in window order, each box cleared first. An empty string leaves its box empty
        // rather than keeping old text.
        Type(Box(window, "txtFrom"), from);
        Type(Box(window, "txtServer"), server);
        Type(Box(window, "txtLog"), login);
        Type(Box(window, "txtPW"), password);
        Type(Box(window, "txtSubject"), subject);
    }

    // Runs of `window` put each subscriber file in place 0.2 s after it is
    // written, so that a run takes its time and the test can act in the
    // middle of it, between a subscriber shown and that subscriber's mail.
    void SlowFilesFor(Form1& window) {
        slowDisk_.slowRenamesTo = ".xls";
        // Each rename to a name ending in ".xls" waits 200 ms, so a 30-subscriber run lasts at
        // least six seconds. That leaves time to act on a status line before the run ends.
        slowDisk_.renameDelay = std::chrono::milliseconds(200);
        RunOptions options;
        options.files = &slowDisk_;
        // SetRunOptions takes a whole RunOptions, so other options stay at their defaults. A later
        // SetRunOptions call replaces these again.
        window.SetRunOptions(options);
    }

    // Mail fields that name a closed port on this machine, with short waits,
    // so mail fails fast: the first known number by a failure, the rest by
    // the stop after a server failure. Runs go through `files`.
    static void MailToClosedPort(Form1& window, FileSystem* files = nullptr) {
        RunOptions options;
        options.files = files;
        // Port 1 on the loopback address has nothing listening. With 2 s connect and response
        // limits, a single 50 ms retry wait and a 50 ms interval, a mail failure comes in seconds.
        options.mail.connectTimeout = std::chrono::milliseconds(2000);
        options.mail.responseTimeout = std::chrono::milliseconds(2000);
        options.mail.retryWaits = {std::chrono::milliseconds(50)};
        options.mail.slowedIntervalLeast = options.mail.slowedIntervalMost = std::chrono::milliseconds(50);
        window.SetRunOptions(options);
        // Fills the fields with values that pass the window's checks, so the run gets as far as
        // connecting.
        FillMailFields(window, "boss@firm.ru", "127.0.0.1:1", "boss", "secret", QStringLiteral("Счета"));
    }

  private slots:
    void init() {
        // Empties the store that WriteSetting and ReadSetting use; the password test reads this
        // same file. Every test therefore opens a window as on first start.
        QSettings("Kervalon", "Kervalon").clear();
        folder_ = std::make_unique<ScratchFolder>();
    }
    void cleanup() { folder_.reset(); }

    void firstStartShowsEmptyBoxesAndIdleWindow() {
        auto window = OpenWindow();
        for (const char* name : {"txtHTML", "txtMail", "txtFrom", "txtServer", "txtLog", "txtPW", "txtSubject"}) {
            // Each box checked on its own, with its name in the failure message.
            QVERIFY2(Box(*window, name)->text().isEmpty(), name);
        }
        QCOMPARE(Child<QCheckBox>(*window, "chkMail")->checkState(), Qt::Checked);
        QCOMPARE(Child<QLabel>(*window, "lblNum")->text(), QStringLiteral("Строка состояния:"));
        QVERIFY(!Child<QLabel>(*window, "lblProgress")->isVisible());
        // A window that has never run shows a fill of 0 twips. After a run it is reset to 1, as
        // the complete-run test checks.
        QCOMPARE(window->ProgressFillTwips(), 0);
        // Start has the focus on opening. The tab order test relies on this: its first Tab leaves
        // Start for txtHTML.
        QCOMPARE(window->focusWidget(), Button(*window, "cmdStart"));
        QCOMPARE(Button(*window, "cmdStart")->text(), QStringLiteral("Старт"));
        QVERIFY(Button(*window, "cmdStart")->font().bold());
        QCOMPARE(window->windowTitle(), QStringLiteral("Ларвеста " LARVESTA_PROJECT_VERSION));
        QCOMPARE(window->size(), QSize(432, 306));
        // Equal minimum and maximum sizes make the 432 by 306 window fixed in size. The flags
        // below leave only the close button.
        QCOMPARE(window->minimumSize(), window->maximumSize());
        QVERIFY(window->windowFlags() & Qt::WindowCloseButtonHint);
        QVERIFY(!(window->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        // The icon is the one installed for the desktop.
        const QImage icon(QStringLiteral(LARVESTA_ICON_PNG));
        QCOMPARE(icon.size(), QSize(48, 48));
        // Both images are converted to ARGB32 first, so a difference in pixel format alone does
        // not fail the compare; only the pixels must match.
        QCOMPARE(window->windowIcon().pixmap(icon.size()).toImage().convertToFormat(QImage::Format_ARGB32),
                 icon.convertToFormat(QImage::Format_ARGB32));
        QCOMPARE(Box(*window, "txtPW")->echoMode(), QLineEdit::Password);
        QVERIFY(Box(*window, "txtHTML")->isReadOnly());
        QVERIFY(Box(*window, "txtMail")->isReadOnly());
    }

    void controlsSitWhereTheLayoutPutsThem_data() {
        // One row per entry of kControlPlaces, holding the control's name, its expected text and
        // its rectangle in twips.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRect>("twips");
        // The texts the idle window shows; a control not named here shows none.
        const std::map<std::string_view, QString> texts = {
            {"Label1", QStringLiteral("Путь к файлу HTML c детализациями:")},
            {"cmdSource", "..."},
            // The "c" of "cо" is Latin.
            {"Label2", QStringLiteral("Путь к файлу csv c\u043e строками  [номер; Email]:")},
            {"cmdMail", "..."},
            {"Label5", QStringLiteral("Отсылать письма с вложенными файлами")},
            {"Label3", QStringLiteral("Тема письма:")},
            {"Label8", QStringLiteral("Адрес отправителя:")},
            {"Label10", QStringLiteral("SMTP сервер:")},
            {"Label11", QStringLiteral("Логин:")},
            {"Label12", QStringLiteral("Пароль:")},
            {"Label4", QStringLiteral("Файлы xls и файл лога будут созданы в папке с HTML файлом.")},
            {"cmdStart", QStringLiteral("Старт")},
            {"cmdCancel", QStringLiteral("Отмена")},
            {"lblNum", QStringLiteral("Строка состояния:")},
        };
        for (const ControlPlace& place : kControlPlaces) {
            // place.name is a string_view and need not end in a null byte, so it is copied using
            // its data and size.
            const QString name = QString::fromLatin1(place.name.data(), static_cast<qsizetype>(place.name.size()));
            const auto text = texts.find(place.name);
            // A control with no entry in `texts` is expected to show an empty text.
            QTest::newRow(qPrintable(name)) << name << (text == texts.end() ? QString() : text->second)
                                            << QRect(place.left, place.top, place.width, place.height);
        }
    }
    // "Параметры рассылки" shows the four settings and stores them on OK only;
    // a test address that is no address blinks and keeps the dialog open.
    void theOptionsDialogKeepsItsSettings() {
        // Stored values differ from the dialog's defaults, so the first opening shows whether it
        // reads them.
        WriteSetting(setting_key::kMailsPerMinute, "30");
        WriteSetting(setting_key::kTestTo, "");
        WriteSetting(setting_key::kFileFormat, "xlsx");
        WriteSetting(setting_key::kMailText, QStringLiteral("Счёт {номер}\nво вложении."));
        auto window = OpenWindow();
        struct Seen {
            QString title;
            int rate = -1;
            QString testTo;
            QString format;
            QString mailText;
            bool openAfterBadAddress = false;
            QList<QColor> testToColours;
        } seen;
        // Counts dialog openings. The same driver handles both clicks on cmdOptions, telling the
        // first from the second by this.
        int step = 0;
        std::unique_ptr<ColourRecorder> colours;
        // Runs inside the dialog's modal loop, started by the Click on cmdOptions below. That
        // Click returns only after the driver has closed the dialog.
        DuringRun driver([&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            // Waits for the dialog: ticks before it is up, and between the two openings, do
            // nothing.
            if (dialog == nullptr || !dialog->isVisible()) return false;
            auto* rate = dialog->findChild<QSpinBox*>("spnRate");
            auto* testTo = dialog->findChild<QLineEdit*>("txtTestTo");
            auto* format = dialog->findChild<QComboBox*>("cboFormat");
            auto* mailText = dialog->findChild<QPlainTextEdit*>("txtMailText");
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            if (step == 0) {  // the first opening: change everything, then cancel
                seen.title = dialog->windowTitle();
                seen.rate = rate->value();
                seen.testTo = testTo->text();
                seen.format = format->currentText();
                seen.mailText = mailText->toPlainText();
                mailText->setPlainText(QStringLiteral("другой текст"));
                rate->setValue(5);
                Type(testTo, "x@y.z");
                format->setCurrentIndex(0);
                // Cancel after changing every field. The checks after the first Click then show
                // that nothing reached the settings.
                buttons->button(QDialogButtonBox::Cancel)->click();
            } else if (step == 1) {  // the second: a bad address, then OK
                rate->setValue(120);
                format->setCurrentIndex(0);
                mailText->setPlainText(QStringLiteral("Здравствуйте!\n\nФайл {файл} - детализация по {номер}.\n"));
                // Has no full stop after the at-sign, which the window refuses as an address. The
                // spaces around it test trimming on the later valid address.
                Type(testTo, QStringLiteral(" tester@firm "));
                // Made only now, because the test-address box exists only while the dialog is
                // open. Its first sample is the box's colour before the refused OK.
                colours = std::make_unique<ColourRecorder>(QList<QLineEdit*>{testTo});
                buttons->button(QDialogButtonBox::Ok)->click();
                // Read straight after the click: the dialog is still open, and the recorder
                // already holds the whole blink. The click therefore returns only once the blink
                // is over, with the event loop turning meanwhile.
                seen.openAfterBadAddress = dialog->isVisible();
                seen.testToColours = colours->Colours(testTo);
                Type(testTo, QStringLiteral(" tester@firm.ru "));
                buttons->button(QDialogButtonBox::Ok)->click();
            }
            ++step;
            // Returning true after the second opening stops the timer, so no later modal widget is
            // touched.
            return step == 2;
        });
        Click(Button(*window, "cmdOptions"));
        QCOMPARE(seen.title, QStringLiteral("Параметры рассылки"));
        QCOMPARE(seen.rate, 30);
        QCOMPARE(seen.testTo, QString());
        // The combo shows a description, not the stored value "xlsx". Index 0 is stored as "xls",
        // as the second opening shows.
        QCOMPARE(seen.format, QStringLiteral(".xlsx (книга Excel)"));
        QCOMPARE(seen.mailText, QStringLiteral("Счёт {номер}\nво вложении."));
        // Cancelled: nothing stored.
        QCOMPARE(ReadSetting(setting_key::kMailsPerMinute), QStringLiteral("30"));
        QCOMPARE(ReadSetting(setting_key::kTestTo), QString());
        QCOMPARE(ReadSetting(setting_key::kFileFormat), QStringLiteral("xlsx"));
        QCOMPARE(ReadSetting(setting_key::kMailText), QStringLiteral("Счёт {номер}\nво вложении."));

        Click(Button(*window, "cmdOptions"));
        QVERIFY(seen.openAfterBadAddress);
        QCOMPARE(seen.testToColours.size(), 9);  // blinked: eight changes back to its own colour
        QCOMPARE(ReadSetting(setting_key::kMailsPerMinute), QStringLiteral("120"));
        QCOMPARE(ReadSetting(setting_key::kTestTo), QStringLiteral("tester@firm.ru"));
        QCOMPARE(ReadSetting(setting_key::kFileFormat), QStringLiteral("xls"));
        QCOMPARE(ReadSetting(setting_key::kMailText),
                 QStringLiteral("Здравствуйте!\n\nФайл {файл} - детализация по {номер}.\n"));
    }

    // A sender with a name is accepted in the window's field, and the text of
    // "Параметры рассылки" opens every mail, with its number filled in.
    void aSenderNameAndTheMailTextReachTheMail() {
        ScratchFolder received;
        // A local SMTP server that accepts this login and keeps each mail as a JSON record and a
        // raw file in `received`.
        test_support::MailTestServer server(received.Path(), {.login = "boss", .password = "secret"});
        QVERIFY2(server.Started(), server.Failure().c_str());
        // One subscriber, listed, so exactly one mail goes out.
        WriteBillAndList(1, 2);
        WriteSetting(setting_key::kMailText, QStringLiteral("Детализация по номеру {номер}."));
        auto window = OpenWindow();
        FillMailFields(*window, QStringLiteral(" Бухгалтерия <boss@firm.ru> "), QString::fromStdString(server.Smtp()),
                       "boss", "secret", QStringLiteral("Счёт {номер}"));
        BoxCloser closer(*window);
        StartAndWait(*window);

        // The setting keeps the field as typed, name and spaces included. The mail's envelope
        // sender below is only the address inside the angle brackets.
        QCOMPARE(ReadSetting(setting_key::kSender), QStringLiteral(" Бухгалтерия <boss@firm.ru> "));
        QCOMPARE(server.Mails().size(), size_t{1});
        const QJsonObject mail = server.Mails()[0];
        QCOMPARE(mail["mail_from"].toString(), QStringLiteral("boss@firm.ru"));
        QCOMPARE(mail["from"].toArray(), QJsonArray({"boss@firm.ru"}));
        // "{номер}" in the subject is replaced by the subscriber's number.
        QCOMPARE(mail["subject"].toString(), QStringLiteral("Счёт ") + QString::fromStdString(Number(1)));
        QCOMPARE(mail["text_parts"].toInt(), 1);
        const QJsonObject text = mail["parts"].toArray()[0].toObject();
        QCOMPARE(text["content_type"].toString(), QStringLiteral("text/plain"));
        // The single text part is base64 in the record. Decoded as UTF-8 it is the text from the
        // options with the number filled in.
        QCOMPARE(QString::fromUtf8(QByteArray::fromBase64(text["data_base64"].toString().toLatin1())),
                 QStringLiteral("Детализация по номеру ") + QString::fromStdString(Number(1)) + ".");
        const std::string raw = test_support::ReadBytes(received.File("001.eml"));
        // The raw mail begins with a From header whose name part is an encoded word in
        // windows-1251, base64 encoded, because the name is Cyrillic.
        QVERIFY2(raw.rfind("From: =?windows-1251?B?", 0) == 0, raw.c_str());
    }

    // With a test address set, the status line and the summary say it is a
    // test run and name the address; the mail goes to the tester. Spaces
    // stored around the address reach neither the mail nor the log.
    void aTestRunSaysSo() {
        ScratchFolder received;
        test_support::MailTestServer server(received.Path(), {.login = "boss", .password = "secret"});
        QVERIFY2(server.Started(), server.Failure().c_str());
        WriteBillAndList(1, 2);
        // Spaces stored around the address. The idle status and the mail must show it trimmed.
        WriteSetting(setting_key::kTestTo, "  tester@firm.ru ");
        auto window = OpenWindow();
        FillMailFields(*window, "boss@firm.ru", QString::fromStdString(server.Smtp()), "boss", "secret",
                       QStringLiteral("Счета"));
        QLabel* status = Child<QLabel>(*window, "lblNum");
        // The idle window tells what Start will do, before the run and after it.
        const QString idle = QStringLiteral("Проверочный режим: все письма на tester@firm.ru");
        // Shown as soon as the window opens, before any Start.
        QCOMPARE(status->text(), idle);
        // Every text the status line is given, however briefly.
        QStringList statuses;
        // statusShown carries every text given to the status line, including those replaced within
        // the same event loop pass, which a later look at the label would miss.
        connect(window.get(), &Form1::statusShown, this, [&](const QString& text) { statuses << text; });
        BoxCloser closer(*window);
        StartAndWait(*window);
        QCOMPARE(status->text(), idle);
        statuses.removeAll(idle);
        // Before the run: the keychain takes the password.
        statuses.removeAll(QStringLiteral("Ожидание связки ключей…"));

        const QString sending = QStringLiteral("Проверка: %1 - отправка на tester@firm.ru вместо s1@firm.ru ...")
                                    .arg(QString::fromStdString(Number(1)));
        QVERIFY2(statuses.contains(sending), qPrintable(statuses.join(" | ")));
        // Every status of the run, before the idle window's first and after its last.
        for (const QString& shown : statuses) {
            // Skips the empty text and the first-start text the window may show around a run.
            if (shown.isEmpty() || shown == QStringLiteral("Строка состояния:")) continue;
            QVERIFY2(shown.startsWith(QStringLiteral("Проверка: ")), qPrintable(shown));
        }
        QCOMPARE(closer.boxes.size(), size_t{1});
        QVERIFY2(closer.boxes[0].text.contains(QStringLiteral(
                     "\nПроверочный запуск: все письма отправлены на адрес tester@firm.ru, а не абонентам.\n")),
                 qPrintable(closer.boxes[0].text));
        QCOMPARE(server.Mails().size(), size_t{1});
        // The envelope has only the tester as recipient, so the subscriber gets nothing.
        QCOMPARE(server.Mails()[0]["rcpt_tos"].toArray(), QJsonArray({"tester@firm.ru"}));
        const std::string raw = test_support::ReadBytes(received.File("001.eml"));
        QVERIFY2(raw.find("\r\nTo: tester@firm.ru\r\n") != std::string::npos, raw.c_str());
        const std::string sent = "s1@firm.ru (проверка: tester@firm.ru)";
        // The log record keeps the subscriber's address and adds the tester's in brackets, so it
        // tells who the mail was for and where it went.
        const std::vector<std::string> records = test_support::LogRecords(folder_->File("log.txt"));
        QVERIFY2(std::any_of(records.begin(), records.end(),
                             [&](const std::string& record) { return record.find(sent) != std::string::npos; }),
                 records.empty() ? "no records" : records.back().c_str());
        WriteSetting(setting_key::kTestTo, "");
    }

    // The options button was added where it covers no other control.
    void theOptionsButtonCoversNoOtherControl() {
        auto window = OpenWindow();
        QWidget* options = Button(*window, "cmdOptions");
        // Direct children only: their geometry is in the window's coordinates, as cmdOptions' is.
        // A nested control's rectangle would be relative to its own parent and not comparable.
        for (QWidget* control : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (control == options) continue;
            QVERIFY2(!control->geometry().intersects(options->geometry()), qPrintable(control->objectName()));
        }
    }

    void controlsSitWhereTheLayoutPutsThem() {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(QRect, twips);
        // Not shown: geometry is set when the window is made, and each row builds a window of its
        // own.
        Form1 window;
        auto* control = window.findChild<QWidget*>(name);
        QVERIFY(control != nullptr);
        const QRect pixels = control->geometry();
        // 15 twips per pixel, as at 96 dpi (1440 twips per inch). A control at x = 8 pixels must
        // sit at 120 twips.
        QCOMPARE(QRect(pixels.x() * 15, pixels.y() * 15, pixels.width() * 15, pixels.height() * 15), twips);
        // Controls with no "text" property give an invalid QVariant, and their text is not
        // checked.
        const QVariant shown = control->property("text");
        if (shown.isValid()) QCOMPARE(shown.toString(), text);
    }

    void labelsFitTheirTexts() {
        Form1 window;
        for (QLabel* label : window.findChildren<QLabel*>()) {
            if (label->text().isEmpty()) continue;
            // Measures the text in a box of the label's width and a height of 10 000 pixels. With
            // wrapping on, long text grows in height; without it, it grows in width. Either
            // overflow fails.
            const QRect needed = label->fontMetrics().boundingRect(
                QRect(0, 0, label->width(), 10'000), label->wordWrap() ? Qt::TextWordWrap : 0, label->text());
            QVERIFY2(needed.width() <= label->width() && needed.height() <= label->height(),
                     qPrintable(label->objectName()));
        }
    }

    // The note names the subscriber files' format, and the status line a test
    // address while mail is on: what Start will do.
    void theIdleWindowTellsWhatStartWillDo() {
        struct Case {
            const char* name;
            QString format;
            QString testTo;
            bool mailOn;
            QString note;
            QString status;
        };
        const QString xls = QStringLiteral("Файлы xls и файл лога будут созданы в папке с HTML файлом.");
        const QString xlsx = QStringLiteral("Файлы xlsx и файл лога будут созданы в папке с HTML файлом.");
        const QString first = QStringLiteral("Строка состояния:");
        // An empty format gives the xls note. A test address changes the status only while mail is
        // on. The address is shown trimmed.
        const Case cases[] = {
            {"nothing set", "", "", true, xls, first},
            {"workbooks", "xlsx", "", true, xlsx, first},
            {"a test address", "xls", " tester@firm.ru ", true, xls,
             QStringLiteral("Проверочный режим: все письма на tester@firm.ru")},
            {"a test address with mail off", "xlsx", "tester@firm.ru", false, xlsx, first},
        };
        for (const Case& c : cases) {
            // Written before each window opens, because the window reads the format and the test
            // address only when it is made.
            WriteSetting(setting_key::kFileFormat, c.format);
            WriteSetting(setting_key::kTestTo, c.testTo);
            auto window = OpenWindow();
            // Clicking the caption toggles the mail checkbox, from ticked (the first-start state)
            // to unticked.
            if (!c.mailOn) Click(Child<QLabel>(*window, "Label5"));
            QVERIFY2(Child<QLabel>(*window, "Label4")->text() == c.note, c.name);
            QVERIFY2(Child<QLabel>(*window, "lblNum")->text() == c.status, c.name);
        }
        // Switching mail on again brings the test address back.
        auto window = OpenWindow();
        Click(Child<QLabel>(*window, "Label5"));
        QCOMPARE(Child<QLabel>(*window, "lblNum")->text(), first);
        Click(Child<QLabel>(*window, "Label5"));
        QCOMPARE(Child<QLabel>(*window, "lblNum")->text(),
                 QStringLiteral("Проверочный режим: все письма на tester@firm.ru"));
    }

    // A status too long for the line ends in "…" after a whole word; the
    // tooltip holds the whole text.
    void aLongStatusIsCutAfterAWholeWord() {
        auto window = OpenWindow();
        QLabel* status = Child<QLabel>(*window, "lblNum");
        const QString longest = QStringLiteral(
            "79160000001 - отправка на очень.длинный.адрес.получателя@firm.ru, повтор через 30 секунд после "
            "временной ошибки сервера, попытка 2 из 3");
        const std::string shortOne = "79160000001 - отправка на a@firm.ru ...";
        // SetStatus takes a std::string. A text that fits is shown unchanged and sets no tooltip.
        window->SetStatus(shortOne);
        QCOMPARE(status->text(), QString::fromStdString(shortOne));
        QCOMPARE(status->toolTip(), QString());
        window->SetStatus(longest.toStdString());
        const QString shown = status->text();
        QVERIFY2(shown.endsWith(QStringLiteral("…")), qPrintable(shown));
        // The text minus the final ellipsis must be a leading part of the long text, cut at a
        // word's end.
        const QString kept = shown.chopped(1);
        QVERIFY2(longest.startsWith(kept), qPrintable(shown));
        // Cut where a word ends: the next character is a space or a word's punctuation.
        QVERIFY2(QStringLiteral(" ,").contains(longest.at(kept.size())), qPrintable(shown));
        // Guards against a cut at the first word end, which would pass the other checks while
        // showing almost nothing.
        QVERIFY(kept.size() > 20);
        QVERIFY(status->fontMetrics().horizontalAdvance(shown) <= status->contentsRect().width());
        QCOMPARE(status->toolTip(), longest);
        // One word longer than the line can only be cut inside.
        window->SetStatus(std::string(300, 'x'));
        QVERIFY(status->text().endsWith(QStringLiteral("…")));
        QVERIFY(status->fontMetrics().horizontalAdvance(status->text()) <= status->contentsRect().width());
    }

    void tooltipsAndPasswordStars() {
        Form1 window;
        QCOMPARE(Button(window, "cmdSource")->toolTip(), QStringLiteral("Выбрать файл"));
        QCOMPARE(Button(window, "cmdMail")->toolTip(), QStringLiteral("Выбрать файл"));
        QCOMPARE(Button(window, "cmdExplorer1")->toolTip(),
                 QStringLiteral("Открыть папку c файлом HTML в файловом менеджере"));
        QVERIFY(!Button(window, "cmdExplorer1")->icon().isNull());
        QCOMPARE(Box(window, "txtFrom")->toolTip(),
                 QStringLiteral("Почтовый адрес, можно с именем: Бухгалтерия <billing@firm.ru>"));
        QVERIFY(Box(window, "txtServer")
                    ->toolTip()
                    .startsWith(QStringLiteral("Имя почтового сервера отправителя, например, ")));
        QCOMPARE(Box(window, "txtLog")->toolTip(), QStringLiteral("Имя для входа на почтовый сервер"));
        QCOMPARE(Box(window, "txtPW")->toolTip(), QStringLiteral("Пароль для входа на почтовый сервер"));
        QLineEdit* password = Box(window, "txtPW");
        // Asks the password box's own style for its mask character, so a style set on that box
        // alone counts too.
        QCOMPARE(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password), int('*'));
    }

    void tabVisitsTheControlsInOrder() {
        auto window = OpenWindow();
        const QStringList expected = {"txtHTML",    "txtMail",      "cmdCancel", "cmdSource", "cmdMail",
                                      "cmdOptions", "txtSubject",   "txtPW",     "txtLog",    "txtServer",
                                      "txtFrom",    "cmdExplorer1", "chkMail",   "cmdStart"};
        QStringList visited;
        // One Tab per expected name. Starting from Start, which holds the focus on opening,
        // fourteen Tabs end back on Start, closing the cycle.
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
            visited << window->focusWidget()->objectName();
        }
        QCOMPARE(visited, expected);
    }

    void storedSettingsComeBackExactly() {
        const QStringList keys = {setting_key::kBillPath, setting_key::kListPath, setting_key::kSender,
                                  setting_key::kServer,   setting_key::kLogin,    setting_key::kSubject};
        const QStringList boxes = {"txtHTML", "txtMail", "txtFrom", "txtServer", "txtLog", "txtSubject"};
        // Cyrillic, spaces at either end, a semicolon, an equals sign and a percent sign:
        // characters a settings file may quote or escape. Each must come back unchanged.
        const QStringList values = {QStringLiteral("/home/бухгалтерия/Счета за ноябрь/счёт 11.html"),
                                    QStringLiteral("/srv/адреса .csv"),
                                    QStringLiteral("  boss@firm.ru "),
                                    QStringLiteral("smtp.firm.ru"),
                                    QStringLiteral("Главбух Иванова"),
                                    QStringLiteral(" Детализация; за ноябрь = 100% ")};
        for (qsizetype i = 0; i < keys.size(); ++i) QVERIFY(WriteSetting(keys[i], values[i]));
        auto window = OpenWindow();
        for (qsizetype i = 0; i < keys.size(); ++i) {
            QCOMPARE(ReadSetting(keys[i]), values[i]);
            QCOMPARE(Box(*window, qPrintable(boxes[i]))->text(), values[i]);
        }
        // A long path shows its end: the caret after the last character.
        QLineEdit* bill = Box(*window, "txtHTML");
        // The caret at the end makes a narrow box show the file name at the end of a long path
        // rather than its start.
        QCOMPARE(bill->cursorPosition(), bill->text().size());
        QVERIFY(!bill->hasSelectedText());
    }

    void aRunStoresTheFieldsAsTypedButNeverThePassword() {
        WriteBillAndList(2, 0);  // mail on, but the list knows no number of the bill: nothing is sent
        {
            auto window = OpenWindow();
            // Spaces and Cyrillic at either end of the fields. The settings must keep them as
            // typed.
            FillMailFields(*window, QStringLiteral("  boss@firm.ru "), QStringLiteral("smtp.firm.ru:587"),
                           QStringLiteral(" Иванова"), QStringLiteral("Пароль-с-пробелом "),
                           QStringLiteral("Счёт за ноябрь  "));
            BoxCloser closer(*window);
            // The keychain call count before the run. Comparing after it shows that the run
            // offered the password even though nothing was mailed.
            const int keychainCalls = KeychainCallCount();
            StartAndWait(*window);
            QCOMPARE(closer.boxes.size(), size_t{1});
            QVERIFY(KeychainCallCount() > keychainCalls);  // the password was offered to the keychain
        }
        QCOMPARE(ReadSetting(setting_key::kSender), QStringLiteral("  boss@firm.ru "));
        QCOMPARE(ReadSetting(setting_key::kServer), QStringLiteral("smtp.firm.ru:587"));
        QCOMPARE(ReadSetting(setting_key::kLogin), QStringLiteral(" Иванова"));
        QCOMPARE(ReadSetting(setting_key::kSubject), QStringLiteral("Счёт за ноябрь  "));
        // Opens the same store that ReadSetting reads, to look at the raw file behind it.
        QSettings settings("Kervalon", "Kervalon");
        QVERIFY(!settings.contains(setting_key::kKeychainPassword));
        QFile file(settings.fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        // The server is found in the raw file, so the search really covers the stored settings.
        QVERIFY(content.contains("smtp.firm.ru:587"));
        QVERIFY(!content.contains(QStringLiteral("Пароль").toUtf8()));
        QVERIFY(!content.contains("%U041F"));  // nor in QSettings' escaped form

        // Without a keychain the password is just not remembered; the rest is.
        auto reopened = OpenWindow();
        QCOMPARE(Box(*reopened, "txtLog")->text(), QStringLiteral(" Иванова"));
        QCOMPARE(Box(*reopened, "txtPW")->text(), QString());
    }

    void fieldsChangedWithoutARunAreNotStored() {
        WriteSetting(setting_key::kSender, "old@firm.ru");
        {
            auto window = OpenWindow();
            Type(Box(*window, "txtFrom"), "new@firm.ru");
            // Cancel closes the window. Only a run stores the fields, so the typed sender is lost.
            Click(Button(*window, "cmdCancel"));
            QVERIFY(!window->isVisible());
        }
        QCOMPARE(ReadSetting(setting_key::kSender), QStringLiteral("old@firm.ru"));
    }

    void aFailedCheckBlinksItsFieldAndDoesNothingElse_data() {
        QTest::addColumn<bool>("billThere");
        QTest::addColumn<bool>("listThere");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("blinked");
        // Each row breaks one check: a missing file or a bad field. Only the field named in the
        // last column may blink.
        QTest::newRow("a bill deleted since it was chosen blinks the bill path") << false << true << "boss@firm.ru"
                                                                                 << "smtp.firm.ru"
                                                                                 << "secret"
                                                                                 << "txtHTML";
        QTest::newRow("a missing address list blinks the list path") << true << false << "boss@firm.ru"
                                                                     << "smtp.firm.ru"
                                                                     << "secret"
                                                                     << "txtMail";
        // Both the server and the password are blank here, yet only the server blinks. As the
        // blank-fields test shows, a blink goes to the first blank field only.
        QTest::newRow("of a blank server and a password of spaces only the server blinks")
            << true << true << "boss@firm.ru"
            << ""
            << "   "
            << "txtServer";
        QTest::newRow("a sender without a full stop after the at-sign blinks the sender") << true << true << "boss@firm"
                                                                                          << "smtp.firm.ru"
                                                                                          << "secret"
                                                                                          << "txtFrom";
    }
    void aFailedCheckBlinksItsFieldAndDoesNothingElse() {
        QFETCH(bool, billThere);
        QFETCH(bool, listThere);
        QFETCH(QString, from);
        QFETCH(QString, server);
        QFETCH(QString, password);
        QFETCH(QString, blinked);
        // Both subscribers listed. Without the failed check this run would mail and write files.
        WriteBillAndList(2, 3);
        // The files are removed after their paths were stored, so the window shows paths that
        // point at nothing.
        if (!billThere) QFile::remove(BillPath());
        if (!listThere) QFile::remove(ListPath());
        const std::string oldLog = "the previous run's log";
        WriteBytes(folder_->File("log.txt"), oldLog);
        // "old" in the stored mail fields shows whether a failed start stored the newly typed
        // values.
        for (const char* key : kMailFieldKeys) WriteSetting(key, "old");

        auto window = OpenWindow();
        FillMailFields(*window, from, server, "boss", password, QStringLiteral("Счета"));
        const QList<QLineEdit*> boxes = {Box(*window, "txtHTML"),   Box(*window, "txtMail"), Box(*window, "txtFrom"),
                                         Box(*window, "txtServer"), Box(*window, "txtLog"),  Box(*window, "txtPW"),
                                         Box(*window, "txtSubject")};
        QLineEdit* target = Box(*window, qPrintable(blinked));
        // The box's colour before the blink, which it must return to at the end.
        const QColor own = target->palette().color(QPalette::Base);
        ColourRecorder colours(boxes);
        BoxCloser closer(*window);
        QElapsedTimer clock;
        clock.start();
        StartAndWait(*window);

        // The start ends only once the blink is over, and four red phases take at least 800 ms.
        QVERIFY(clock.elapsed() >= 800);
        const QColor red(255, 0, 0);
        // Four red phases, each followed by the box's own colour, give nine entries.
        QCOMPARE(colours.Colours(target), (QList<QColor>{own, red, own, red, own, red, own, red, own}));
        for (QLineEdit* box : boxes) {
            // Every other box stays one colour throughout: not blinked, and not even disabled,
            // since no run began.
            if (box != target) QCOMPARE(colours.Colours(box).size(), 1);
        }
        // The focus goes to the blinked box so the user can type into it at once.
        QCOMPARE(window->focusWidget(), target);
        QVERIFY(closer.boxes.empty());
        for (const char* key : kMailFieldKeys) QCOMPARE(ReadSetting(key), QStringLiteral("old"));
        QCOMPARE(ReadBytes(folder_->File("log.txt")), oldLog);
        const auto files = ListFolder(folder_->Path());
        QVERIFY(std::none_of(files.begin(), files.end(), [](const std::string& n) { return n.ends_with(".xls"); }));
        QCOMPARE(Button(*window, "cmdStart")->text(), QStringLiteral("Старт"));
    }

    void theServerFieldIsCheckedBeforeTheRun_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("a host") << "smtp.firm.ru" << true;
        QTest::newRow("a host and a port, spaces around") << " smtp.firm.ru:587 " << true;
        QTest::newRow("an IPv6 address in brackets and a port") << "[::1]:2525" << true;
        // A space in place of the colon, a port that is not a number, a port above 65535 with no
        // host, and a URL scheme are refused. A bracketed IPv6 address with a port is accepted.
        QTest::newRow("a space in place of the colon") << "127.0.0.1 8025" << false;
        QTest::newRow("a port that is no number") << "127.0.0.1:abc" << false;
        QTest::newRow("no host and a port out of range") << ":99999" << false;
        QTest::newRow("a web address") << "http://smtp.firm.ru" << false;
    }
    void theServerFieldIsCheckedBeforeTheRun() {
        QFETCH(QString, server);
        QFETCH(bool, accepted);
        // Every subscriber is unknown to the list, so an accepted server leads to a run that sends
        // nothing but still ends in a summary.
        WriteBillAndList(2, 0);  // mail on, but the list knows no number of the bill: nothing is sent
        WriteBytes(folder_->File("log.txt"), "old log");
        WriteSetting(setting_key::kServer, "old");
        auto window = OpenWindow();
        FillMailFields(*window, "boss@firm.ru", server, "boss", "secret", QStringLiteral("Счета"));
        QLineEdit* field = Box(*window, "txtServer");
        ColourRecorder colours({field});
        BoxCloser closer(*window);
        StartAndWait(*window);

        // An accepted server runs and shows one summary. A refused one blinks and shows no box.
        QCOMPARE(closer.boxes.size(), size_t{accepted ? 1u : 0u});
        // The boxes change colour while a run disables them; only a blink turns them red.
        QCOMPARE(colours.Colours(field).count(QColor(255, 0, 0)), accepted ? 0 : 4);
        // Stored exactly as typed: " smtp.firm.ru:587 " keeps its spaces.
        QCOMPARE(ReadSetting(setting_key::kServer), accepted ? server : QStringLiteral("old"));
        // The run replaces log.txt; a refused start leaves it alone.
        QCOMPARE(ReadBytes(folder_->File("log.txt")) == "old log", !accepted);
        if (!accepted) QCOMPARE(window->focusWidget(), field);
    }

    void withMailOffTheMailFieldsAreNeitherNeededNorStored() {
        WriteBillAndList(2, 3);
        for (const char* key : kMailFieldKeys) WriteSetting(key, "old");
        auto window = OpenWindow();
        // Every mail field empty, which would fail the checks were mail on.
        FillMailFields(*window, "", "", "", "", "");
        // The checkbox itself is clicked here, not its caption, so mail is switched off through
        // the control directly.
        Click(Child<QCheckBox>(*window, "chkMail"));
        const QList<QLineEdit*> mailBoxes = {Box(*window, "txtFrom"), Box(*window, "txtServer"), Box(*window, "txtLog"),
                                             Box(*window, "txtPW"), Box(*window, "txtSubject")};
        ColourRecorder colours(mailBoxes);
        BoxCloser closer(*window);
        const int keychainCalls = KeychainCallCount();
        StartAndWait(*window);

        // Not even a blank password reaches the keychain, which could ask the
        // user to create a keyring.
        QCOMPARE(KeychainCallCount(), keychainCalls);
        QCOMPARE(closer.boxes.size(), size_t{1});
        QCOMPARE(closer.boxes[0].icon, QMessageBox::Information);
        // Both numbers are listed and mail is off, so the summary has no remarks and an
        // information icon.
        QCOMPARE(closer.boxes[0].text, Summary("bill.html", 2, 0));
        // With mail off, no mail field is checked, so none blinks.
        for (QLineEdit* box : mailBoxes) QVERIFY(!colours.Colours(box).contains(QColor(255, 0, 0)));
        for (const char* key : kMailFieldKeys) QCOMPARE(ReadSetting(key), QStringLiteral("old"));
    }

    void theSummaryIconTellsWhetherAnythingWentWrong_data() {
        QTest::addColumn<QString>("bill");  // empty: a bill of `count` subscribers
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("known");
        QTest::addColumn<bool>("mailOn");
        QTest::addColumn<QMessageBox::Icon>("icon");
        QTest::addColumn<int>("created");
        QTest::addColumn<QStringList>("remarks");
        // Three subscribers, all listed, mail off: three files, no remarks.
        QTest::newRow("every number known, mail off")
            << QString() << 3 << 4 << false << QMessageBox::Information << 3 << QStringList();
        // Both subscribers are listed and mail goes to the closed port: both mails fail and the
        // run stops mailing after the server error.
        QTest::newRow("a mail to a port where nothing listens")
            << QString() << 2 << 3 << true << QMessageBox::Warning << 2
            << QStringList{QStringLiteral("Не отправлены из-за ошибок: 2"),
                           QStringLiteral("Рассылка остановлена после ошибки сервера: не удалось подключиться к "
                                          "серверу 127.0.0.1:1")};
        // The bill is replaced by a page with no subscriber section: no file is made, and the
        // summary warns.
        QTest::newRow("a file without any subscriber section")
            << QStringLiteral("<html><body><p>Счёт оператора</p></body></html>") << 0 << 1 << false
            << QMessageBox::Warning << 0
            << QStringList{QStringLiteral("В файле не найдено ни одного раздела абонента. Это счёт оператора?")};
    }
    void theSummaryIconTellsWhetherAnythingWentWrong() {
        QFETCH(QString, bill);
        QFETCH(int, count);
        QFETCH(int, known);
        QFETCH(bool, mailOn);
        QFETCH(QMessageBox::Icon, icon);
        QFETCH(int, created);
        QFETCH(QStringList, remarks);
        WriteBillAndList(count, known);
        // The bill is overwritten after WriteBillAndList, so the stored paths still point at it.
        if (!bill.isEmpty()) WriteBytes(BillPath().toStdString(), bill.toStdString());
        auto window = OpenWindow();
        // The mail fields are filled in every row, so the rows with mail on pass the window's
        // checks. Mail goes to the closed port, so the mailed count is 0 in every row.
        MailToClosedPort(*window);
        if (!mailOn) Click(Child<QCheckBox>(*window, "chkMail"));
        BoxCloser closer(*window);
        StartAndWait(*window);

        QCOMPARE(closer.boxes.size(), size_t{1});
        QCOMPARE(closer.boxes[0].icon, icon);
        QCOMPARE(closer.boxes[0].text, Summary("bill.html", created, 0, remarks));
    }

    void qtsOwnDialogsSpeakRussian() {
        // The translations are loaded as the program loads them (see main),
        // whatever the desktop's language.
        QMessageBox box(QMessageBox::Question, QStringLiteral("Ларвеста"), QStringLiteral("?"),
                        QMessageBox::Ok | QMessageBox::Cancel);
        // The Cancel text comes from the translations main installs before any test runs.
        QCOMPARE(box.button(QMessageBox::Cancel)->text(), QStringLiteral("Отмена"));
        QFileDialog dialog(nullptr, QStringLiteral("Укажите источник HTML"), QString::fromStdString(folder_->Path()));
        // Qt's own dialog rather than the desktop's, so its labels exist as named children and can
        // be read.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        // "Look in:", "File name:" and "Cancel" in Qt's own words.
        QCOMPARE(Child<QLabel>(dialog, "lookInLabel")->text(), QStringLiteral("Перейти к:"));
        // The ampersand marks the label's keyboard shortcut letter and is part of the text.
        QCOMPARE(Child<QLabel>(dialog, "fileNameLabel")->text(), QStringLiteral("&Имя файла:"));
        QCOMPARE(Child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Cancel)->text(),
                 QStringLiteral("Отмена"));
    }

    void aReadOnlyPathBlinksBetweenRedAndButtonFace() {
        Form1 window;
        QLineEdit* bill = Box(window, "txtHTML");
        // A read-only path box is painted in the button face colour, not the usual base colour,
        // and must return to that colour after a blink.
        const QColor face = bill->palette().color(QPalette::Button);
        QCOMPARE(bill->palette().color(QPalette::Base), face);
        ColourRecorder colours({bill});
        // BlinkBox returns only once the blink is done: the recorder already holds all nine
        // colours when it returns.
        QVERIFY(BlinkBox(bill, false));
        QCOMPARE(colours.Colours(bill).size(), 9);
        QCOMPARE(colours.Colours(bill).last(), face);
    }

    void blinkingOnlyBlankFields_data() {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<int>("blinked");  // index, or -1 for none
        // Only empty text or spaces count as blank. A tab or letters, even after spaces, do not.
        QTest::newRow("letters are not blank") << QStringList{"abc"} << -1;
        QTest::newRow("spaces before letters are not blank") << QStringList{"   abc"} << -1;
        QTest::newRow("a tab alone is not blank") << QStringList{"\t"} << -1;
        QTest::newRow("spaces only are blank") << QStringList{"    "} << 0;
        // The first blank field in list order blinks; later blank fields do not.
        QTest::newRow("of the second and third blank fields only the second blinks")
            << QStringList{"a", "", " ", "b"} << 1;
        QTest::newRow("an empty list blinks nothing") << QStringList{} << -1;
    }
    void blinkingOnlyBlankFields() {
        QFETCH(QStringList, texts);
        QFETCH(int, blinked);
        // `elsewhere` takes the focus first, to show whether the blink moves it.
        QWidget form;
        QLineEdit elsewhere(&form);
        QList<QLineEdit*> boxes;
        // The boxes are owned here but parented to `form`. Declared after `form`, they are
        // destroyed before it, which also takes them off its list of children.
        std::vector<std::unique_ptr<QLineEdit>> owned;
        for (const QString& text : texts) {
            owned.push_back(std::make_unique<QLineEdit>(text, &form));
            boxes << owned.back().get();
        }
        form.show();
        elsewhere.setFocus();
        ColourRecorder colours(boxes);
        // Returns true exactly when a field blinked.
        QCOMPARE(BlinkBoxes(boxes), blinked >= 0);
        for (qsizetype i = 0; i < boxes.size(); ++i) {
            QCOMPARE(colours.Colours(boxes[i]).size(), i == blinked ? 9 : 1);
            // The blink only changes colour; the text, spaces included, stays as it was.
            QCOMPARE(boxes[i]->text(), texts[i]);
        }
        // The focus moves to the blinked field. If nothing blinked, it stays where it was.
        QCOMPARE(form.focusWidget(), blinked >= 0 ? boxes[blinked] : &elsewhere);
    }

    void aCompleteRunWritesFilesLogAndSummary() {
        // Subscriber 1 is listed. 2 and 3 are not listed, and 3 has no calls but still gets a
        // file.
        WriteBillAndList(3, 2);  // subscriber 3 has no calls; 2 and 3 are not in the list
        // A stale file from an earlier run, which this run must overwrite.
        WriteBytes(folder_->File(Number(2) + ".xls"), "left from last month");
        auto window = OpenWindow();
        FillMailFields(*window, "boss@firm.ru", "smtp.firm.ru", "boss", "secret", QStringLiteral("Счета"));
        Click(Child<QCheckBox>(*window, "chkMail"));  // mail off
        BoxCloser closer(*window);
        StartAndWait(*window);

        QCOMPARE(closer.boxes.size(), size_t{1});
        const SeenBox& summary = closer.boxes[0];
        QCOMPARE(summary.title, QStringLiteral("Ларвеста"));
        QCOMPARE(summary.icon, QMessageBox::Warning);  // two numbers are not in the list
        QCOMPARE(summary.buttons, 1);
        QCOMPARE(summary.text, Summary("bill.html", 3, 0, {QStringLiteral("Не найдены в списке адресов: 2")}));
        // While the summary is up the window is still running.
        QCOMPARE(summary.startCaption, QStringLiteral("Стоп"));
        // While the summary is up, the controls in kTagged, and only those, are disabled.
        QCOMPARE(summary.disabled, kTagged);

        for (int i = 1; i <= 3; ++i) QVERIFY(Exists(folder_->File(Number(i) + ".xls")));
        QVERIFY(ReadBytes(folder_->File(Number(2) + ".xls")) != "left from last month");
        const std::string log = ReadBytes(folder_->File("log.txt"));
        // The log opens with the bill's file name and two spaces.
        QVERIFY(log.starts_with("bill.html  "));
        QVERIFY(log.find(records::NotFound(Number(2), "list.csv")) != std::string::npos);
        QVERIFY(log.find(records::NotFound(Number(3), "list.csv")) != std::string::npos);
        // A listed number with mail off needs no record, so number 1 does not appear in the log.
        QVERIFY(log.find(Number(1)) == std::string::npos);  // known, and mail is off

        // Back to idle.
        QCOMPARE(Button(*window, "cmdStart")->text(), QStringLiteral("Старт"));
        // After a run the status line is empty, not its first-start text.
        QCOMPARE(Child<QLabel>(*window, "lblNum")->text(), QString());
        QVERIFY(!Child<QLabel>(*window, "lblProgress")->isVisible());
        // A reset fill is 1 twip, not the 0 of a window that has never run.
        QCOMPARE(window->ProgressFillTwips(), 1);
        for (const QString& name : kTagged) QVERIFY(window->findChild<QWidget*>(name)->isEnabled());

        // A second run counts afresh and replaces the log.
        WriteBytes(folder_->File("log.txt"), "garbage");
        StartAndWait(*window);
        QCOMPARE(closer.boxes.size(), size_t{2});
        // The same counts as the first run, so no count carries over between runs.
        QCOMPARE(closer.boxes[1].text, Summary("bill.html", 3, 0, {QStringLiteral("Не найдены в списке адресов: 2")}));
        QVERIFY(ReadBytes(folder_->File("log.txt")).starts_with("bill.html  "));
    }

    void aBadAddressInTheListIsNamedAndNothingRuns() {
        WriteBillAndList(2, 3);
        // The list is replaced by a single line whose address is not an address.
        WriteBytes(ListPath().toStdString(), Number(1) + ";not-an-address\r\n");
        WriteBytes(folder_->File("log.txt"), "old log");
        auto window = OpenWindow();
        FillMailFields(*window, "boss@firm.ru", "smtp.firm.ru", "boss", "secret", QStringLiteral("Счета"));
        BoxCloser closer(*window);
        StartAndWait(*window);
        QCOMPARE(closer.boxes.size(), size_t{1});
        QCOMPARE(closer.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(closer.boxes[0].title, QStringLiteral("Ларвеста"));
        QCOMPARE(closer.boxes[0].buttons, 1);
        QVERIFY(closer.boxes[0].text.contains(QStringLiteral("not-an-address")));
        // The caption is still "Старт" while the error box is up, so no run began.
        QCOMPARE(closer.boxes[0].startCaption, QStringLiteral("Старт"));
        QCOMPARE(ReadBytes(folder_->File("log.txt")), std::string("old log"));
        QCOMPARE(ReadSetting(setting_key::kSender), QStringLiteral("boss@firm.ru"));  // stored before the list was read
    }

    void controlCharactersShowAsEscapesInTheStatusLineAndTheBoxes() {
        WriteBillAndList(1, 0);
        // A number that would clear a terminal and start a line of its own.
        WriteBytes(BillPath().toStdString(), BillHtml({{"111\x1b[2J\r\n999", false, {}}, {Number(1), false, {}}}));
        auto window = OpenWindow();
        FillMailFields(*window, "boss@firm.ru", "smtp.firm.ru", "boss", "secret", QStringLiteral("Счета"));
        Click(Child<QCheckBox>(*window, "chkMail"));  // mail off
        QLabel* status = Child<QLabel>(*window, "lblNum");
        QString shown;
        connect(window.get(), &Form1::statusShown, this, [&](const QString& text) {
            // Keeps the label's text, not the signal's, at the first status naming that number, so
            // the check sees what the window actually shows.
            if (shown.isEmpty() && text.startsWith(QStringLiteral("111"))) shown = status->text();
        });
        BoxCloser closer(*window);
        StartAndWait(*window);
        // Each control character is shown as backslash, x and two uppercase hex digits: ESC
        // becomes \x1B, CR \x0D, LF \x0A.
        QCOMPARE(shown, QStringLiteral("111\\x1B[2J\\x0D\\x0A999 - создание xls"));

        // An address that would add a line to the message box.
        WriteBytes(ListPath().toStdString(), Number(1) + ";a\rb@firm.ru\x1b\r\n");
        StartAndWait(*window);
        // The first run's summary and this run's error box.
        QCOMPARE(closer.boxes.size(), size_t{2});
        QCOMPARE(closer.boxes[1].text,
                 QStringLiteral("В файле \"list.csv\" указан некорректный почтовый адрес: \na\\x0Db@firm.ru\\x1B"));
    }

    void aSecondPressStopsTheRun() {
        constexpr int kCount = 30;
        // Thirty subscribers, none listed. Slow renames stretch the run so a press lands well
        // before its end.
        WriteBillAndList(kCount, 0);
        auto window = OpenWindow();
        SlowFilesFor(*window);
        FillMailFields(*window, "boss@firm.ru", "smtp.firm.ru", "boss", "secret", QStringLiteral("Счета"));
        QPushButton* start = Button(*window, "cmdStart");
        QLabel* status = Child<QLabel>(*window, "lblNum");
        QString captionAfterPress;
        DuringRun stopper([&] {
            // Waits until the status names subscriber 3, and presses once.
            if (!status->text().startsWith(QString::fromStdString(Number(3)))) return false;
            Click(start);
            // The caption changes the moment the press is handled, before the run has stopped.
            captionAfterPress = start->text();
            return true;
        });
        BoxCloser closer(*window);
        StartAndWait(*window);

        QCOMPARE(captionAfterPress, QStringLiteral("Ждите..."));
        QCOMPARE(closer.boxes.size(), size_t{1});
        // The summary comes up while the caption still shows the stop is pending.
        QCOMPARE(closer.boxes[0].startCaption, QStringLiteral("Ждите..."));
        const auto files = ListFolder(folder_->Path());
        const auto created =
            std::count_if(files.begin(), files.end(), [](const std::string& n) { return n.ends_with(".xls"); });
        // The press came once subscriber 3 was named, so the run stopped before all 30 files.
        QVERIFY(created >= 2 && created < kCount);
        // Each number delivered before the stop was not in the list.
        const QString log = QString::fromStdString(Cp1251ToUtf8(ReadBytes(folder_->File("log.txt"))));
        const auto notFound = log.count(QStringLiteral(" номер не найден."));
        QVERIFY(notFound >= 1);
        QCOMPARE(closer.boxes[0].icon, QMessageBox::Warning);
        // The summary's not-found count equals the log's record count, followed by the stop's own
        // remark.
        QCOMPARE(closer.boxes[0].text, Summary("bill.html", static_cast<int>(created), 0,
                                               {QStringLiteral("Не найдены в списке адресов: %1").arg(notFound),
                                                QStringLiteral("Обработка остановлена пользователем.")}));
        QCOMPARE(start->text(), QStringLiteral("Старт"));
        QVERIFY(Box(*window, "txtFrom")->isEnabled());
    }

    // The mail goes out on a thread of its own while the window waits for the
    // server: a press of "Стоп" while the server holds its reply for two
    // seconds is handled within 200 ms; the mail in flight still completes.
    void stopIsHandledAtOnceWhileTheServerHoldsItsReply() {
        ScratchFolder received;
        // The server holds its reply to the message data for two seconds, keeping the first mail
        // in flight.
        test_support::MailTestServer server(received.Path(),
                                            {.login = "boss", .password = "secret", .holdDataSeconds = 2});
        QVERIFY2(server.Started(), server.Failure().c_str());
        WriteBillAndList(3, 4);
        auto window = OpenWindow();
        FillMailFields(*window, "boss@firm.ru", QString::fromStdString(server.Smtp()), "boss", "secret",
                       QStringLiteral("Счета"));
        QPushButton* start = Button(*window, "cmdStart");
        QLabel* status = Child<QLabel>(*window, "lblNum");
        // Started right after the timer is set. The gap between the timer's due time and its
        // firing is how long the window's thread was busy.
        QElapsedTimer sinceDue;
        qint64 late = -1;
        QString captionAfterPress;
        DuringRun stopper([&] {
            if (!status->text().startsWith(QString::fromStdString(Number(1) + " - отправка на "))) return false;
            // Half a second into the server's wait, press "Стоп".
            QTimer::singleShot(500, window.get(), [&] {
                late = sinceDue.elapsed() - 500;
                Click(start);
                captionAfterPress = start->text();
            });
            sinceDue.start();
            return true;
        });
        BoxCloser closer(*window);
        StartAndWait(*window);

        // `late` starts at -1, so this also shows that the timer fired at all.
        QVERIFY(late >= 0);
        QVERIFY2(late < 200, QByteArray::number(late).constData());
        QCOMPARE(captionAfterPress, QStringLiteral("Ждите..."));
        // Only the mail in flight at the press arrives. The other two are not sent after the stop.
        QCOMPARE(server.Mails().size(), size_t{1});
        QCOMPARE(closer.boxes.size(), size_t{1});
        QVERIFY(closer.boxes[0].text.contains(QStringLiteral("Из них отправлены по почте: 1")));
    }

    // A bill folder whose journal records mails already sent: the window asks
    // first. Yes skips what was sent, No empties the journal and mails
    // everyone, Cancel starts nothing and writes nothing.
    void aJournalOfSentMailsIsAskedAboutFirst_data() {
        QTest::addColumn<QMessageBox::StandardButton>("answer");
        QTest::addColumn<int>("mailsSent");
        QTest::addColumn<bool>("ran");
        // Yes sends only subscriber 2, whose bill changed. No resends all three. Cancel sends
        // nothing.
        QTest::newRow("yes: resume") << QMessageBox::Yes << 1 << true;
        QTest::newRow("no: everyone again") << QMessageBox::No << 3 << true;
        QTest::newRow("cancel: nothing") << QMessageBox::Cancel << 0 << false;
    }
    void aJournalOfSentMailsIsAskedAboutFirst() {
        QFETCH(QMessageBox::StandardButton, answer);
        QFETCH(int, mailsSent);
        QFETCH(bool, ran);
        ScratchFolder received;
        test_support::MailTestServer server(received.Path(), {.login = "boss", .password = "secret"});
        QVERIFY2(server.Started(), server.Failure().c_str());
        WriteBillAndList(3, 4);
        auto window = OpenWindow();
        FillMailFields(*window, "boss@firm.ru", QString::fromStdString(server.Smtp()), "boss", "secret",
                       QStringLiteral("Счета"));
        BoxCloser closer(*window);
        // The first run finds no journal. This answer is only in case a question comes.
        closer.answer = QMessageBox::Yes;
        StartAndWait(*window);  // the first run mails the three and keeps them in the journal
        QCOMPARE(server.Mails().size(), size_t{3});
        // The second subscriber's calls are corrected: only that file is new.
        std::vector<Section> sections;
        for (int i = 1; i <= 3; ++i) {
            // Subscriber 2's second row changes from SampleRow(42) to SampleRow(99). Only that
            // subscriber's file differs from what the journal records.
            sections.push_back({Number(i), i % 3 != 0, {SampleRow(i), SampleRow(i == 2 ? 99 : i + 40)}});
        }
        WriteBytes(BillPath().toStdString(), BillHtml(sections));
        // Marker values showing whether the second run wrote its log and stored the sender key.
        WriteBytes(folder_->File("log.txt"), "last run");
        // Removes the stored "Options/From" key, so a cancelled run's not storing it can be seen.
        QSettings("Kervalon", "Kervalon").remove(QStringLiteral("Options/From"));
        const std::string journal = ReadBytes(folder_->File("mail-journal.txt"));

        closer.answer = answer;
        StartAndWait(*window);
        // The first run's summary, the question, and the second run's summary if it ran.
        QCOMPARE(closer.boxes.size(), size_t{ran ? 3u : 2u});
        // boxes[0] is the first run's summary and boxes[1] the question, whatever the answer.
        const SeenBox& question = closer.boxes[1];
        QCOMPARE(question.title, QStringLiteral("Ларвеста"));
        QCOMPARE(question.icon, QMessageBox::Question);
        QCOMPARE(question.buttons, 3);
        // However narrow the box, no line of the question ends with a word alone below it.
        for (int width = 200; width <= 600; width += 10) {
            QVERIFY2(LoneLastWords(question.text, QApplication::font(), width).isEmpty(),
                     qPrintable(LoneLastWords(question.text, QApplication::font(), width).join(" | ")));
        }
        // The no-break space keeps the count on the same line as the words before it.
        QVERIFY2(question.text.contains(QStringLiteral("записано писем:\u00A03.")), qPrintable(question.text));
        // Counts only the second run's mails, after the three from the first.
        QCOMPARE(static_cast<int>(server.Mails().size()) - 3, mailsSent);
        if (!ran) {
            QCOMPARE(ReadBytes(folder_->File("log.txt")), std::string("last run"));
            QCOMPARE(ReadBytes(folder_->File("mail-journal.txt")), journal);
            QVERIFY(!QSettings("Kervalon", "Kervalon").contains(QStringLiteral("Options/From")));
        }
    }

    // A test run neither reads nor writes the journal, so it asks nothing
    // about it: the one box is the summary, and the journal stays as it was.
    void aTestRunAsksNothingAboutTheJournal() {
        ScratchFolder received;
        test_support::MailTestServer server(received.Path(), {.login = "boss", .password = "secret"});
        QVERIFY2(server.Started(), server.Failure().c_str());
        WriteBillAndList(2, 3);
        auto window = OpenWindow();
        FillMailFields(*window, "boss@firm.ru", QString::fromStdString(server.Smtp()), "boss", "secret",
                       QStringLiteral("Счета"));
        BoxCloser closer(*window);
        // Both subscribers are listed, so the journal gets two entries.
        StartAndWait(*window);  // a real run fills the journal
        QCOMPARE(server.Mails().size(), size_t{2});
        const std::string journal = ReadBytes(folder_->File("mail-journal.txt"));

        WriteSetting(setting_key::kTestTo, "tester@firm.ru");
        closer.answer = QMessageBox::No;  // were it asked, "No" would empty the journal
        StartAndWait(*window);
        // The first run's summary and the test run's summary, with no question in between.
        QCOMPARE(closer.boxes.size(), size_t{2});
        QCOMPARE(closer.boxes[1].icon, QMessageBox::Information);
        // The test run sends both subscribers again to the tester, not skipping those the journal
        // holds.
        QCOMPARE(server.Mails().size(), size_t{4});
        QCOMPARE(ReadBytes(folder_->File("mail-journal.txt")), journal);
        WriteSetting(setting_key::kTestTo, "");
    }

    // A run refused before it starts (another run works in the bill's folder,
    // here one holding the lock in this process) shows the reason in an error
    // box, like any failure, and writes nothing.
    void aRunRefusedBeforeItStartsShowsAnErrorBox() {
        WriteBillAndList(2, 3);
        // Takes the folder's lock from this process. `held` lives to the end of the test, so the
        // lock is held throughout the window's run.
        const Result<std::unique_ptr<FileLock>> held = RealFileSystem().Lock(folder_->File("larvesta.lock"));
        QVERIFY(held.Ok() && held.Value() != nullptr);
        auto window = OpenWindow();
        // Mail off, set on the checkbox directly, so no mail field has to pass a check.
        Child<QCheckBox>(*window, "chkMail")->setCheckState(Qt::Unchecked);
        BoxCloser closer(*window);
        StartAndWait(*window);
        QCOMPARE(closer.boxes.size(), size_t{1});
        QCOMPARE(closer.boxes[0].title, QStringLiteral("Ларвеста"));
        QCOMPARE(closer.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(closer.boxes[0].text,
                 QStringLiteral("Счёт \"bill.html\" уже обрабатывается другим запуском программы."));
        // The refusal comes before the run writes anything, log.txt included.
        QVERIFY(!test_support::Exists(folder_->File("log.txt")));
        QVERIFY(test_support::Exists(folder_->File("larvesta.lock")));  // the other run's lock stays
    }

    // A server whose certificate does not verify: the first failure of a run
    // asks whether to trust its key. Yes keeps the key for that server and
    // mails; no mails nothing, keeps nothing and asks again next time.
    void anUnverifiedServerIsTrustedOnlyWhenTheUserSaysSo_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("answered yes") << true;
        QTest::newRow("answered no") << false;
    }
    void anUnverifiedServerIsTrustedOnlyWhenTheUserSaysSo() {
        QFETCH(bool, yes);
        ScratchFolder received, certificateFolder;
        // Certificates made in a scratch folder for this test. The server gets one issued for
        // 127.0.0.1.
        test_support::TestCertificates certificates(certificateFolder.Path());
        const auto issued = certificates.Issue("server", "Firm", "IP:127.0.0.1", false);
        QVERIFY2(certificates.Made(), certificates.Failure().c_str());
        test_support::MailTestServer::Setup setup{.login = "boss", .password = "secret"};
        setup.tlsCertificate = issued.certificate;
        setup.tlsKey = issued.key;
        test_support::MailTestServer server(received.Path(), setup);
        QVERIFY2(server.Started(), server.Failure().c_str());
        WriteBillAndList(2, 3);  // two subscribers, both in the list
        auto window = OpenWindow();
        RunOptions options;
        // 5 s connect and response limits, so a hang fails the run rather than the test.
        options.mail.connectTimeout = options.mail.responseTimeout = std::chrono::milliseconds(5000);
        options.mail.caFile = certificates.Trusted();
        window->SetRunOptions(options);
        const QString address = QString::fromStdString(server.Smtp());
        FillMailFields(*window, "boss@firm.ru", address, "boss", "secret", QStringLiteral("Счета"));
        BoxCloser closer(*window, yes ? QMessageBox::Yes : QMessageBox::No);
        StartAndWait(*window);

        QCOMPARE(closer.boxes.size(), size_t{2});
        // A reference into `boxes` could dangle once the next run's push_back reallocates the
        // vector.
        const SeenBox question = closer.boxes[0];  // a copy: the next run adds boxes
        QCOMPARE(question.title, QStringLiteral("Ларвеста"));
        QCOMPARE(question.text, QStringLiteral("Сертификат сервера %1 не подтверждён. Отпечаток: %2 Доверять этому "
                                               "серверу?")
                                    .arg(address, QString::fromStdString(issued.keyFingerprint)));
        QCOMPARE(question.buttons, 2);
        // The question comes during the run, with the caption still showing "Стоп".
        QCOMPARE(question.startCaption, QStringLiteral("Стоп"));
        // Stored as the server's address and the key fingerprint, separated by a space.
        const QString trust = address + " " + QString::fromStdString(issued.keyFingerprint);
        QCOMPARE(ReadSetting(setting_key::kTrustedServerKey), yes ? trust : QString());
        if (yes) {
            QCOMPARE(closer.boxes[1].text, Summary("bill.html", 2, 2));
            QCOMPARE(server.Mails().size(), size_t{2});
        } else {
            QCOMPARE(closer.boxes[1].icon, QMessageBox::Warning);
            // Refused: the run stops mailing at the server error, and both listed subscribers
            // count as not sent.
            QVERIFY2(closer.boxes[1].text.contains(
                         QStringLiteral("\nНе отправлены из-за ошибок: 2\nРассылка остановлена после ошибки сервера: "
                                        "не удалось проверить сертификат сервера \"CN=mail.test,O=Firm\", отпечаток "
                                        "ключа %1 (")
                             .arg(QString::fromStdString(issued.keyFingerprint))),
                     qPrintable(closer.boxes[1].text));
            QCOMPARE(server.Mails().size(), size_t{0});
        }

        // The next run: a kept key is trusted without a word, a refused one is
        // asked about again. It mails afresh, not resuming from the journal.
        (void)std::remove(folder_->File("mail-journal.txt").c_str());
        StartAndWait(*window);
        // Trusted: one more summary and no question. Refused: the question comes again, then a
        // summary.
        QCOMPARE(closer.boxes.size(), size_t(yes ? 3 : 4));
        QCOMPARE(closer.boxes[2].text == question.text, !yes);
        QCOMPARE(server.Mails().size(), size_t(yes ? 4 : 0));
    }

    void closingDuringARunStopsItAndClosesAfterwards() {
        WriteBillAndList(30, 0);
        auto window = OpenWindow();
        SlowFilesFor(*window);
        FillMailFields(*window, "boss@firm.ru", "smtp.firm.ru", "boss", "secret", QStringLiteral("Счета"));
        // Starts true, so a close that went through at once would show.
        bool closedAtOnce = true;
        DuringRun closer([&] {
            // Acts as soon as the run is under way.
            if (Button(*window, "cmdStart")->text() != QStringLiteral("Стоп")) return false;
            // close() returns false when the window ignores the close event. The run then stops,
            // and the window closes once it ends.
            closedAtOnce = window->close();
            return true;
        });
        BoxCloser boxes(*window);
        StartAndWait(*window);
        QVERIFY(!closedAtOnce);
        QCOMPARE(boxes.boxes.size(), size_t{1});
        // The summary comes while the stop is still pending.
        QCOMPARE(boxes.boxes[0].startCaption, QStringLiteral("Ждите..."));
        // Hidden after the run, with no second close from the test.
        QVERIFY(!window->isVisible());
    }

    void label5TogglesTheDisabledCheckBoxDuringARun() {
        // Mail goes to a closed port on this machine: the first known number gets
        // a failure record, the next ones a record that mailing has stopped.
        WriteBillAndList(6, 7);
        auto window = OpenWindow();
        // Subscriber 3's file is put in place well after the status line names
        // it, and only then is its mail looked at.
        slowDisk_.slowRenamesTo = ".xls";
        slowDisk_.renameDelay = std::chrono::milliseconds(300);
        // Passing `slowDisk_` keeps the slow renames, since SetRunOptions replaces every option.
        MailToClosedPort(*window, &slowDisk_);
        QCheckBox* mail = Child<QCheckBox>(*window, "chkMail");
        QLabel* status = Child<QLabel>(*window, "lblNum");
        bool disabledWhenClicked = false;
        DuringRun toggler([&] {
            if (!status->text().startsWith(QString::fromStdString(Number(3) + " - "))) return false;
            // The checkbox is disabled while a run is up. The caption's click must still toggle
            // it.
            disabledWhenClicked = !mail->isEnabled();
            Click(Child<QLabel>(*window, "Label5"));
            return true;
        });
        BoxCloser closer(*window);
        StartAndWait(*window);

        QVERIFY(disabledWhenClicked);
        // Mail is switched off in the middle of the run and stays off afterwards.
        QCOMPARE(mail->checkState(), Qt::Unchecked);
        QCOMPARE(closer.boxes.size(), size_t{1});
        const std::string log = ReadBytes(folder_->File("log.txt"));
        for (int i = 1; i <= 6; ++i) {
            // Every subscriber is listed, so a number appears in the log only through a mail
            // record. Numbers 1 and 2 have one, 3 to 6 do not.
            const bool mailed = log.find(Number(i)) != std::string::npos;
            QVERIFY2(mailed == (i < 3), Number(i).c_str());
        }
    }

    void label5Toggles_data() {
        QTest::addColumn<Qt::CheckState>("before");
        QTest::addColumn<Qt::CheckState>("after");
        QTest::newRow("unticked becomes ticked") << Qt::Unchecked << Qt::Checked;
        QTest::newRow("ticked becomes unticked") << Qt::Checked << Qt::Unchecked;
        // A greyed checkbox counts as not ticked, so a click on the caption ticks it.
        QTest::newRow("greyed becomes ticked") << Qt::PartiallyChecked << Qt::Checked;
    }
    void label5Toggles() {
        QFETCH(Qt::CheckState, before);
        QFETCH(Qt::CheckState, after);
        auto window = OpenWindow();
        QCheckBox* mail = Child<QCheckBox>(*window, "chkMail");
        mail->setCheckState(before);
        Click(Child<QLabel>(*window, "Label5"));
        QCOMPARE(mail->checkState(), after);
        // MailSwitchedOn is true only when the box is fully ticked.
        QCOMPARE(window->MailSwitchedOn(), after == Qt::Checked);
    }

    // A double click on the caption is one click, as the label's own click
    // event has it; two clicks in a row are two.
    void label5CountsADoubleClickOnce() {
        auto window = OpenWindow();
        QCheckBox* mail = Child<QCheckBox>(*window, "chkMail");
        QLabel* caption = Child<QLabel>(*window, "Label5");
        QCOMPARE(mail->checkState(), Qt::Checked);
        // Through the window system, as a mouse gives it: press, release, press,
        // double click, release.
        QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, caption->geometry().center());
        QCOMPARE(mail->checkState(), Qt::Unchecked);
        // Waits past the double-click interval so the next click is not paired with the previous
        // one.
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        Click(caption);
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        Click(caption);
        // Two single clicks toggle twice: ticked, then unticked again.
        QCOMPARE(mail->checkState(), Qt::Unchecked);
    }

    void progressArithmetic_data() {
        QTest::addColumn<int>("track");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("position");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("expected");  // -1: the fill stays as it is
        // By the row names, the share track × position / total is rounded half to even and one
        // twip less is kept. 6285 × 1000 / 1000 = 6285 gives 6284.
        QTest::newRow("the whole work fills the track less one twip")
            << 6285 << qint64{1000} << qint64{1000} << 0 << 6284;
        QTest::newRow("a position past the total is capped at the track")
            << 6285 << qint64{10} << qint64{25} << 0 << 6284;
        // 10 × 1 / 4 = 2.5 rounds to 2, giving 1. 10 × 3 / 4 = 7.5 rounds to 8, giving 7.
        QTest::newRow("a half rounds down to even") << 10 << qint64{4} << qint64{1} << 0 << 1;
        QTest::newRow("a half rounds up to even") << 10 << qint64{4} << qint64{3} << 0 << 7;
        // Exactly 6285 × 27 / 90 = 1885.5, which would give 1885. The expected 1884 means the
        // division is done first and lands just below the half.
        QTest::newRow("dividing first lands just below the half") << 6285 << qint64{90} << qint64{27} << 0 << 1884;
        QTest::newRow("dividing first lands just above the half") << 6285 << qint64{182} << qint64{91} << 0 << 3142;
        // 6285 × 10 / 100 = 628 is below the current 1000, so no width is given.
        QTest::newRow("a smaller position leaves the fill") << 6285 << qint64{100} << qint64{10} << 1000 << -1;
        // A target equal to the current fill still gives a width: 3141, not no change.
        QTest::newRow("the same target sets the same width again") << 6285 << qint64{100} << qint64{50} << 3141 << 3141;
        QTest::newRow("position 0 leaves a fresh fill") << 6285 << qint64{100} << qint64{0} << 0 << -1;
        // Totals and positions past the 32-bit range. 3e9 over 1.5e9 still gives half the track.
        QTest::newRow("a bill larger than 2 GiB")
            << 6285 << qint64{3'000'000'000} << qint64{1'500'000'000} << 0 << 3141;
    }
    void progressArithmetic() {
        QFETCH(int, track);
        QFETCH(qint64, total);
        QFETCH(qint64, position);
        QFETCH(int, current);
        QFETCH(int, expected);
        const std::optional<int> width = NextFillWidth(track, total, position, current);
        // value_or(-1) turns "no change" into the rows' -1.
        QCOMPARE(width.value_or(-1), expected);
    }

    // The progress comes from the run's thread through the event loop, so
    // showing it never runs the loop itself.
    void progressBarWidensAndResetsWithoutRunningTheEventLoop() {
        Form1 window;
        QCOMPARE(window.ProgressTrackTwips(), 6285);
        // Sets a zero-delay timer before ShowProgress. If the timer has fired by the time
        // ShowProgress returns, the window ran the event loop inside it.
        auto yields = [&](std::int64_t total, std::int64_t position) {
            bool handled = false;
            QTimer::singleShot(0, &window, [&] { handled = true; });
            window.ShowProgress(total, position);
            const bool yielded = handled;
            // Lets the timer run now, so it cannot count toward the next call.
            QCoreApplication::processEvents();  // the timer's turn
            return yielded;
        };
        QVERIFY(!yields(100, 50));
        QCOMPARE(window.ProgressFillTwips(), 3141);
        QVERIFY(!yields(100, 50));  // same target: same width
        QCOMPARE(window.ProgressFillTwips(), 3141);
        // A smaller position leaves the wider fill in place.
        QVERIFY(!yields(100, 20));
        QCOMPARE(window.ProgressFillTwips(), 3141);
        QVERIFY(!yields(100, 100));
        QCOMPARE(window.ProgressFillTwips(), 6284);
        // 6284 twips is about 418.9 pixels, and the bar's label is 419 wide.
        QCOMPARE(Child<QLabel>(window, "lblProgress")->width(), 419);
        // A total of 0 and a position of -1 reset the bar: the fill goes back to 1 twip and the
        // label is hidden.
        QVERIFY(!yields(0, -1));
        QCOMPARE(window.ProgressFillTwips(), 1);
        QVERIFY(!Child<QLabel>(window, "lblProgress")->isVisible());
    }

    void fileChoosers_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("file");
        // For each chooser: its button, its box, its setting, and the title, filter and file name
        // its dialog must show.
        QTest::newRow("bill") << "cmdSource"
                              << "txtHTML" << setting_key::kBillPath << QStringLiteral("Укажите источник HTML")
                              << QStringLiteral("HTML файлы (*.html)") << QStringLiteral("счёт за ноябрь.html");
        QTest::newRow("address list") << "cmdMail"
                                      << "txtMail" << setting_key::kListPath
                                      << QStringLiteral("Укажите файл csv c почтовыми адресами")
                                      << QStringLiteral("CSV файлы (*.csv)") << QStringLiteral("адреса.csv");
    }
    void fileChoosers() {
        QFETCH(QString, button);
        QFETCH(QString, box);
        QFETCH(QString, key);
        QFETCH(QString, title);
        QFETCH(QString, filter);
        QFETCH(QString, file);
        const QString folder = QString::fromStdString(folder_->Path());
        QDir(folder).mkdir("old");
        // The stored path is in a folder "old" that exists, but the file itself is never made.
        // right(5) keeps ".html" for the bill and "а.csv" for the list.
        const QString previous = folder + "/old/previous" + file.right(5);
        const QString chosen = folder + "/" + file;
        // The file to choose exists, so the dialog can select it.
        WriteBytes(chosen.toStdString(), "x");
        WriteSetting(key, previous);
        auto window = OpenWindow();
        QLineEdit* path = Box(*window, qPrintable(box));

        struct Seen {
            QString title;
            QStringList filters;
            QString directory;
        };
        std::vector<Seen> dialogs;
        QString unexpected;          // the text of any other box that came up
        // Cleared when the dialog is deleted, so a later dialog at the same address is still
        // counted as new.
        QPointer<QFileDialog> seen;  // the dialog already counted; cleared when it is gone
        bool choose = false;
        int attempts = 0;  // ticks spent getting the dialog to take the chosen file
        QTimer answer;
        // Runs inside the dialog's modal loop, since the Click on the button below does not return
        // until the dialog closes.
        connect(&answer, &QTimer::timeout, this, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            // Any message box is unexpected; its text is kept for the check and the box is
            // rejected so the test goes on.
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                unexpected = box->text();
                box->reject();
                return;
            }
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            if (dialog == nullptr || !dialog->isVisible()) return;
            if (dialog != seen) {
                seen = dialog;
                dialogs.push_back({dialog->windowTitle(), dialog->nameFilters(), dialog->directory().absolutePath()});
            }
            // The first opening is only looked at, then cancelled.
            if (!choose) {
                dialog->reject();
                return;
            }
            // Ten seconds without the dialog taking the file in fail the test
            // instead of hanging it.
            if (++attempts > 500) {
                unexpected = "the dialog never took " + chosen + " in; it had " + dialog->selectedFiles().join(", ");
                dialog->reject();
                return;
            }
            // As a user would: go to the file's folder, type its name, press
            // Open. Typing (rather than selectFile) does not depend on where the
            // focus is or on whether the folder's listing has arrived yet.
            if (dialog->directory().absolutePath() != folder) {
                // Changes folder and waits for the next tick, so the name is typed only once the
                // dialog shows the file's folder.
                dialog->setDirectory(folder);
                return;
            }
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            if (name == nullptr) return;
            if (name->text() != file) name->setText(file);
            // Accepts only once the dialog itself resolves the typed name to the chosen file;
            // until then the next tick tries again.
            if (dialog->selectedFiles() != QStringList{chosen}) return;
            static_cast<QDialog*>(dialog)->accept();  // public there
        });
        // 500 ticks of 20 ms make the ten-second limit.
        answer.start(20);

        Click(Button(*window, qPrintable(button)));  // cancelled
        QCOMPARE(dialogs.size(), size_t{1});
        QCOMPARE(dialogs[0].title, title);
        QCOMPARE(dialogs[0].filters, QStringList{filter});
        // The dialog opens in the folder of the stored path, even though that file does not exist.
        QCOMPARE(dialogs[0].directory, folder + "/old");
        // A cancelled choice leaves both the box and the setting as they were.
        QCOMPARE(path->text(), previous);
        QCOMPARE(ReadSetting(key), previous);

        choose = true;
        Click(Button(*window, qPrintable(button)));
        QCOMPARE(unexpected, QString());
        QCOMPARE(dialogs.size(), size_t{2});
        QCOMPARE(ReadSetting(key), chosen);
        QCOMPARE(path->text(), chosen);
        // The caret at the end shows the file name, as for a stored path.
        QCOMPARE(path->cursorPosition(), chosen.size());
        QVERIFY(!path->hasSelectedText());
    }

    void aBillOpenedWithTheProgramIsShownAndRemembered() {
        WriteSetting(setting_key::kBillPath, QStringLiteral("/srv/old.html"));
        const QString bill = QStringLiteral("/srv/счета/ноябрь/счёт за ноябрь.html");
        {
            auto window = OpenWindow();
            // A bill passed from outside the window, for example when the program is opened with a
            // file.
            window->OpenBill(bill);
            QLineEdit* path = Box(*window, "txtHTML");
            QCOMPARE(path->text(), bill);
            QCOMPARE(path->cursorPosition(), bill.size());
        }
        // Stored by the time the window is gone, with no run. Typed fields are not stored this
        // way.
        QCOMPARE(ReadSetting(setting_key::kBillPath), bill);
        auto window = OpenWindow();
        QCOMPARE(Box(*window, "txtHTML")->text(), bill);
    }

    void folderButtonOpensTheBillsFolder() {
        WriteSetting(setting_key::kBillPath, QStringLiteral("/srv/счета/ноябрь/bill.html"));
        {
            // The offscreen platform starts no file manager: the status line says so.
            auto window = OpenWindow();
            Click(Button(*window, "cmdExplorer1"));
            // With no handler registered, opening the folder fails on the offscreen platform, and
            // the status line says so.
            QCOMPARE(Child<QLabel>(*window, "lblNum")->text(),
                     QStringLiteral("Не удалось открыть папку в файловом менеджере."));
        }
        FolderOpener opener;
        // From here, file URLs go to `opener` rather than to the platform.
        QDesktopServices::setUrlHandler("file", &opener, "Open");
        {
            auto window = OpenWindow();
            Click(Button(*window, "cmdExplorer1"));
            // The open succeeds through the handler, and the status line keeps its first-start
            // text.
            QCOMPARE(Child<QLabel>(*window, "lblNum")->text(), QStringLiteral("Строка состояния:"));
        }
        WriteSetting(setting_key::kBillPath, QString());
        {
            auto window = OpenWindow();
            Click(Button(*window, "cmdExplorer1"));  // no folder: nothing to open, nothing breaks
            QVERIFY(window->isVisible());
        }
        QDesktopServices::unsetUrlHandler("file");
        // Exactly one URL: the bill's folder, not the file. The empty path opened nothing.
        QCOMPARE(opener.opened, QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/srv/счета/ноябрь"))});
    }
};

}  // namespace larvesta

int main(int argc, char** argv) {
    // Settings, keyrings and caches go to a scratch home, never a real user's,
    // and no session bus is reachable, so no keychain answers.
    QTemporaryDir home;
    // Without a scratch home the tests would reach the real user's settings, so the program exits
    // before any test.
    if (!home.isValid()) return 1;
    larvesta::test_support::UseScratchHome(home.path().toStdString(), true);
    // The offscreen platform unless another is set. It must be chosen before QApplication is made,
    // which reads it then.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Installed before any test, so Qt's own buttons and dialogs show the translations the
    // Russian-language test checks.
    larvesta::InstallQtTranslations(application);
    larvesta::WindowTest test;
    // Runs every private slot of WindowTest as a test, with init and cleanup around each. The
    // result is the number of failed tests.
    return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
