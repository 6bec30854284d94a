// The window and a keychain that never answers (silent_secret_service on a
// session bus of the test's own, started by dbus-run-session): a start waits
// for it with the window handling clicks, then gives it up and mails with the
// typed password, and later starts do not wait again.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "core/setting_keys.h"
#include "mail_test_server.h"
#include "settings/settings_store.h"
#include "test_support.h"
#include "window/form1.h"

namespace larvesta {
namespace {

template <class T>
T* Child(QWidget& window, const char* name) {
    auto* control = window.findChild<T*>(QLatin1String(name));
    if (control == nullptr) qFatal("no control %s", name);
    return control;
}

void Click(QWidget* control) { QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center()); }

// Presses "Старт" and waits until the start, and the run it began, is over.
void StartAndWait(Form1& window) {
    Click(window.findChild<QPushButton*>(QStringLiteral("cmdStart")));
    if (!QTest::qWaitFor([&] { return !window.Busy(); }, 60'000)) QFAIL("the start did not end");
}

}  // namespace

class KeychainWaitTest : public QObject {
    Q_OBJECT

  private slots:
    void aStartWaitsForASilentKeychainThenMailsWithTheTypedPassword() {
        QProcess keychain;
        keychain.start(QStringLiteral(LARVESTA_SILENT_SECRET_SERVICE), QStringList());
        QVERIFY(keychain.waitForReadyRead(10'000));
        QCOMPARE(keychain.readLine().trimmed(), QByteArray("ready"));

        test_support::ScratchFolder folder, inbox;
        test_support::MailTestServer server(inbox.Path(),
                                            {.login = test_support::kLogin, .password = test_support::kPassword});
        QVERIFY2(server.Started(), server.Failure().c_str());
        test_support::WriteBytes(folder.File("bill.html"), test_support::BillHtml({{"79160000001", false, {}}}));
        test_support::WriteBytes(folder.File("list.csv"), "79160000001;a@firm.ru\r\n");
        QVERIFY(WriteSetting(setting_key::kBillPath, QString::fromStdString(folder.File("bill.html"))));
        QVERIFY(WriteSetting(setting_key::kListPath, QString::fromStdString(folder.File("list.csv"))));

        Form1 window;
        constexpr int kLimitMs = 2'000;
        window.SetKeychainTimeLimit(std::chrono::milliseconds(kLimitMs));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const auto fill = [&](const char* name, const QString& text) { Child<QLineEdit>(window, name)->setText(text); };
        fill("txtFrom", "boss@firm.ru");
        fill("txtServer", QString::fromStdString(server.Smtp()));
        fill("txtLog", test_support::kLogin);
        fill("txtPW", test_support::kPassword);
        fill("txtSubject", "Счёт");

        auto* status = Child<QLabel>(window, "lblNum");
        auto* mail = Child<QCheckBox>(window, "chkMail");
        QStringList statuses;
        qint64 runStartedAt = -1;
        bool clickHandled = false;
        QString statusWhileWaiting;
        QElapsedTimer clock;
        // Every status, and the run's start: its first status of a subscriber.
        connect(&window, &Form1::statusShown, &window, [&](const QString& text) {
            statuses << text;
            if (runStartedAt < 0 && text.startsWith(QStringLiteral("79160000001"))) runStartedAt = clock.elapsed();
        });
        // Closes the summary.
        QTimer watcher;
        connect(&watcher, &QTimer::timeout, &window, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
        });
        watcher.start(5);
        // In the middle of the wait a click on the mail caption is handled at
        // once: mail off, then on again before the run looks.
        QTimer::singleShot(kLimitMs / 4, &window, [&] {
            statusWhileWaiting = status->text();
            Click(Child<QLabel>(window, "Label5"));
            // Handled at once, and the status line still tells what the start waits for.
            clickHandled = mail->checkState() == Qt::Unchecked && status->text() == statusWhileWaiting;
            Click(Child<QLabel>(window, "Label5"));
        });

        clock.start();
        StartAndWait(window);
        const qint64 firstStart = clock.elapsed();
        QCOMPARE(statusWhileWaiting, QStringLiteral("Ожидание связки ключей…"));
        QVERIFY(clickHandled);
        // The run began only once the keychain had been given up, and said so once.
        QVERIFY2(runStartedAt >= kLimitMs, qPrintable(QString::number(runStartedAt)));
        QCOMPARE(statuses.count(QStringLiteral("Связка ключей не ответила: используется введённый пароль.")), 1);
        // The typed password logged in: the mail went out.
        QCOMPARE(server.Mails().size(), size_t{1});
        QVERIFY(firstStart < 10 * kLimitMs);

        // The keychain is not asked again: the next start runs at once.
        QFile::remove(QString::fromStdString(folder.File("mail-journal.txt")));
        statuses.clear();
        clock.restart();
        StartAndWait(window);
        QVERIFY2(clock.elapsed() < kLimitMs, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!statuses.contains(QStringLiteral("Ожидание связки ключей…")));
        QCOMPARE(server.Mails().size(), size_t{2});

        // The service was asked, and never answered.
        keychain.kill();
        keychain.waitForFinished();
        const QByteArray calls = keychain.readAllStandardOutput();
        QVERIFY2(calls.contains("org.freedesktop."), calls.constData());
    }
};

}  // namespace larvesta

int main(int argc, char** argv) {
    // Settings go to a scratch home; the session bus is the one dbus-run-session made.
    QTemporaryDir home;
    if (!home.isValid()) return 1;
    larvesta::test_support::UseScratchHome(home.path().toStdString(), false);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    larvesta::KeychainWaitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_keychain_wait_test.moc"
