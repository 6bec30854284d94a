// The window on a real X server (Xvfb, the xcb platform), clicked with
// xdotool, while a run reads its bill through a file layer whose every read
// takes two seconds: a bill on a slow network share. The window handles each
// click at once, from the first read on, and Stop ends the run within the
// read under way, starting no other.
//
// Run through xvfb_session.sh, which starts the display.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/setting_keys.h"
#include "settings/settings_store.h"
#include "slow_file_system.h"
#include "test_support.h"
#include "window/form1.h"

namespace larvesta {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each read of the bill.
constexpr auto kReadDelay = 2s;
// The longest a click may wait for the window. The window itself answers in
// a few milliseconds on a quiet machine; the margin is for this program's
// sanitizers and a machine whose two cores are busy with other builds, where
// the X server or the window's thread may not get a core for a few hundred
// milliseconds (clicks of 60-340 ms, median 120 ms, were seen so). A window
// that waited for a read would keep a click for up to the whole read (2 s),
// about a second on average, which both limits still catch.
constexpr auto kLongestAnswer = 1000ms;
// ...and the longest the median click may wait, which such stalls leave alone.
constexpr auto kMedianAnswer = 300ms;

std::int64_t Ms(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Notes when the window's thread handles a mouse press on one of `targets`;
// on the window's thread.
class PressWatch : public QObject {
  public:
    explicit PressWatch(QList<QWidget*> targets) : targets_(std::move(targets)) { qApp->installEventFilter(this); }
    ~PressWatch() override { qApp->removeEventFilter(this); }

    // Waits at most `limit` for the press after the first `seen` ones, and
    // gives when it was handled.
    std::optional<Clock::time_point> WaitForPress(std::size_t seen, Clock::duration limit) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, limit, [&] { return presses_.size() > seen; })) return std::nullopt;
        return presses_[seen];
    }
    std::size_t Count() {
        const std::lock_guard lock(mutex_);
        return presses_.size();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A press soon after another at the same place is a double click's.
        const bool press = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
        if (press && targets_.contains(watched)) {
            const std::lock_guard lock(mutex_);
            presses_.push_back(Clock::now());
            arrived_.notify_all();
        }
        return false;
    }

  private:
    QList<QWidget*> targets_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Clock::time_point> presses_;
};

// One click, made by xdotool through the X server.
struct Click {
    int read = 0;  // the read of the bill under way when it was made
    // From xdotool's start to the window's thread handling the press: what
    // the window took, and at most the few milliseconds xdotool itself takes.
    std::int64_t wholeMs = 0;
    // From xdotool's end: the window's own part, when xdotool's exit was
    // quicker than the window (0 when the window had the press first).
    std::int64_t answeredMs = 0;
};

// The centre of `widget` on the screen.
QPoint Centre(QWidget* widget) { return widget->mapToGlobal(widget->rect().center()); }

// Clicks at `at` with xdotool, from a thread other than the window's, and
// waits for the window to handle the press.
std::optional<Click> ClickAt(QPoint at, PressWatch& watch, const std::atomic<int>& reads) {
    const std::size_t seen = watch.Count();
    Click click;
    click.read = reads;
    const auto start = Clock::now();
    // The X server takes the move before the click: no need to wait for it
    // (--sync would wait for a move that is not needed, for good).
    const std::string command =
        "xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    const auto sent = Clock::now();
    const std::optional<Clock::time_point> handled = watch.WaitForPress(seen, 10s);
    if (!handled) return std::nullopt;
    click.answeredMs = std::max<std::int64_t>(0, Ms(*handled - sent));
    click.wholeMs = Ms(*handled - start);
    return click;
}

// Closes every message box, noting when the first came up and what it said.
class BoxWatch : public QObject {
  public:
    BoxWatch() {
        connect(&timer_, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible()) return;
            if (!shownAt) {
                shownAt = Clock::now();
                text = box->text();
            }
            box->accept();
        });
        timer_.start(5);
    }
    std::optional<Clock::time_point> shownAt;
    QString text;

  private:
    QTimer timer_;
};

}  // namespace

class WindowResponsiveTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<test_support::ScratchFolder> folder_;
    std::unique_ptr<test_support::SlowFileSystem> slow_;
    std::unique_ptr<Form1> window_;
    // When each read of the bill started, by its count from 1.
    std::mutex readsMutex_;
    std::vector<Clock::time_point> readStarts_;

    // Waits on the window's thread, its events handled, until `done`.
    static bool Spin(const std::function<bool()>& done, int limitMs = 60'000) { return QTest::qWaitFor(done, limitMs); }

  private slots:
    void init() {
        QSettings("Kervalon", "Kervalon").clear();
        folder_ = std::make_unique<test_support::ScratchFolder>();
        // Thirty subscribers, none in the list: nothing is mailed.
        std::vector<test_support::Section> sections;
        for (int i = 1; i <= 30; ++i) {
            sections.push_back({test_support::Number(i), true, {test_support::SampleRow(i)}});
        }
        const std::string bill = test_support::BillHtml(sections);
        test_support::WriteBytes(folder_->File("bill.html"), bill);
        test_support::WriteBytes(folder_->File("list.csv"), "79990000000;nobody@firm.ru\r\n");
        WriteSetting(setting_key::kBillPath, QString::fromStdString(folder_->File("bill.html")));
        WriteSetting(setting_key::kListPath, QString::fromStdString(folder_->File("list.csv")));

        slow_ = std::make_unique<test_support::SlowFileSystem>(RealFileSystem());
        slow_->slowReadsOf = "bill.html";
        slow_->readDelay = std::chrono::duration_cast<std::chrono::milliseconds>(kReadDelay);
        slow_->onRead = [this](int) {
            const std::lock_guard lock(readsMutex_);
            readStarts_.push_back(Clock::now());
        };
        // Three chunks, each read ahead on the reader's thread as a big bill's are.
        RunOptions options;
        options.files = slow_.get();
        options.scan.chunkSize = static_cast<std::int64_t>(bill.size()) / 3 + 1;
        options.scan.readAheadFrom = 1;

        window_ = std::make_unique<Form1>();
        window_->SetRunOptions(options);
        window_->findChild<QCheckBox*>("chkMail")->setCheckState(Qt::Unchecked);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        window_->activateWindow();
        // The window centres itself again once it knows its frame, if any.
        QTest::qWait(700);
    }
    void cleanup() {
        window_.reset();
        slow_.reset();
        folder_.reset();
        readStarts_.clear();
    }

    // From the click on Start to the summary, a click every 150 ms, on two
    // captions in turn (two clicks at one place would make double clicks).
    void theWindowAnswersEveryClickThroughoutTheRun() {
        auto* start = window_->findChild<QPushButton*>("cmdStart");
        auto* label = window_->findChild<QLabel*>("Label1");
        auto* other = window_->findChild<QLabel*>("Label3");
        PressWatch watch({start, label, other});
        BoxWatch boxes;
        const QPoint startAt = Centre(start);
        const QPoint labelAt = Centre(label);
        const QPoint otherAt = Centre(other);
        std::atomic<bool> over{false};
        std::atomic<bool> clickerDone{false};
        std::vector<Click> clicks;
        bool failed = false;
        std::thread clicker([&] {
            for (QPoint at = startAt; !over; at = at == labelAt ? otherAt : labelAt) {
                const std::optional<Click> click = ClickAt(at, watch, slow_->readsStarted);
                if (click) {
                    clicks.push_back(*click);
                } else if (!over) {
                    failed = true;  // a click the window never took while the run went on
                    break;
                }
                std::this_thread::sleep_for(150ms);
            }
            clickerDone = true;
        });
        const bool summaryShown = Spin([&] { return boxes.shownAt.has_value(); });
        over = true;
        // The last click may land on the summary box, which takes it.
        Spin([&] { return clickerDone.load(); });
        clicker.join();

        QVERIFY(summaryShown);
        QVERIFY(!failed);
        QVERIFY2(boxes.text.contains(QStringLiteral("Cоздано файлов: 30")), qPrintable(boxes.text));
        QCOMPARE(slow_->readsStarted.load(), 3);
        QStringList shown;
        std::vector<std::int64_t> answers;
        int duringFirstRead = 0;
        for (const Click& click : clicks) {
            shown << QStringLiteral("read %1: %2 ms (%3 ms after xdotool's end)")
                         .arg(click.read)
                         .arg(click.wholeMs)
                         .arg(click.answeredMs);
            answers.push_back(click.wholeMs);
            if (click.read == 1) ++duringFirstRead;
        }
        qInfo("%s", qPrintable(shown.join("; ")));
        QVERIFY2(duringFirstRead >= 3, qPrintable(shown.join("; ")));
        QVERIFY2(clicks.size() >= 15, qPrintable(shown.join("; ")));
        std::sort(answers.begin(), answers.end());
        QVERIFY2(answers.back() < Ms(kLongestAnswer), qPrintable(shown.join("; ")));
        QVERIFY2(answers[answers.size() / 2] < Ms(kMedianAnswer), qPrintable(shown.join("; ")));
    }

    // Stop in the middle of the second read: that read is awaited, no other
    // is started, and the run ends before a further read could have been made.
    void stopEndsTheRunWithinTheReadUnderWay() {
        auto* start = window_->findChild<QPushButton*>("cmdStart");
        PressWatch watch({start});
        BoxWatch boxes;
        const QPoint startAt = Centre(start);
        std::atomic<bool> clickerDone{false};
        std::optional<Click> startClick, stopClick;
        int readsAtStop = -1;
        Clock::time_point stoppedAt{};
        QString captionAtStop;
        // What the button said when the stop was pressed, the second press: "Стоп".
        int presses = 0;
        connect(start, &QPushButton::pressed, this, [&] {
            if (++presses == 2) captionAtStop = start->text();
        });
        std::thread clicker([&] {
            startClick = ClickAt(startAt, watch, slow_->readsStarted);
            // 0.8 s into the second read.
            for (;;) {
                {
                    const std::lock_guard lock(readsMutex_);
                    if (readStarts_.size() >= 2 && Clock::now() >= readStarts_[1] + 800ms) break;
                }
                std::this_thread::sleep_for(10ms);
            }
            readsAtStop = slow_->readsStarted;
            stoppedAt = Clock::now();
            stopClick = ClickAt(startAt, watch, slow_->readsStarted);
            clickerDone = true;
        });
        const bool summaryShown = Spin([&] { return boxes.shownAt.has_value(); });
        Spin([&] { return clickerDone.load(); });
        clicker.join();

        QVERIFY(summaryShown);
        QVERIFY(startClick && stopClick);
        QCOMPARE(captionAtStop, QStringLiteral("Стоп"));
        QCOMPARE(readsAtStop, 2);
        QCOMPARE(slow_->readsStarted.load(), readsAtStop);
        const std::int64_t endedAfter = Ms(*boxes.shownAt - stoppedAt);
        qInfo("stop pressed 0.8 s into read 2; the summary came %lld ms later; the click took %lld ms",
              static_cast<long long>(endedAfter), static_cast<long long>(stopClick->wholeMs));
        // The read under way had 1.2 s to go; one more would have taken 2 s more.
        QVERIFY2(endedAfter < Ms(kReadDelay), QByteArray::number(static_cast<qlonglong>(endedAfter)).constData());
        QVERIFY2(boxes.text.contains(QStringLiteral("Обработка остановлена пользователем.")), qPrintable(boxes.text));
    }
};

}  // namespace larvesta

int main(int argc, char** argv) {
    // Settings go to a scratch home, and no keychain answers. The display is
    // the one the wrapper started: real X input needs the xcb platform.
    QTemporaryDir home;
    if (!home.isValid()) return 1;
    larvesta::test_support::UseScratchHome(home.path().toStdString(), true);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "no DISPLAY: run this through xvfb_session.sh\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    larvesta::WindowResponsiveTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_responsive_test.moc"
