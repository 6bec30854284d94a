// The SMTP password and the keychain, tested for real: with a Secret Service
// on a session bus (run by window_keychain_session.sh) the password goes there
// and comes back; without a bus it is not remembered and nothing else fails.
// Neither way does it reach the settings file.
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "core/setting_keys.h"
#include "settings/settings_store.h"
#include "test_support.h"

namespace larvesta {

class KeychainTest : public QObject {
    Q_OBJECT

  private:
    const bool keychain_ = qEnvironmentVariable("LARVESTA_EXPECT_KEYCHAIN") == QLatin1String("1");
    const QString password_ = QStringLiteral(" пароль с пробелами; и = знаками ");

    static QByteArray SettingsFile() {
        QFile file(QSettings("Kervalon", "Kervalon").fileName());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // larvesta-cli with no password in the environment and no terminal to ask
    // on: it can only find the password in the keychain.
    static int RunCommandLine(const test_support::ScratchFolder& folder, QByteArray& output) {
        test_support::WriteBytes(folder.File("bill.html"), test_support::BillHtml({{"79160000001", false, {}}}));
        test_support::WriteBytes(folder.File("list.csv"), "79160000002;a@firm.ru\r\n");
        QProcess cli;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("LARVESTA_SMTP_PASSWORD");
        cli.setProcessEnvironment(environment);
        cli.setProcessChannelMode(QProcess::MergedChannels);
        cli.setStandardInputFile(QProcess::nullDevice());
        cli.start(LARVESTA_CLI, {"--bill", QString::fromStdString(folder.File("bill.html")), "--list",
                                 QString::fromStdString(folder.File("list.csv")), "--from", "boss@firm.ru", "--server",
                                 "127.0.0.1:1", "--login", "boss", "--subject", "x"});
        if (!cli.waitForFinished(60'000)) return -1;
        output = cli.readAll();
        return cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
    }

  private slots:
    void init() { QSettings("Kervalon", "Kervalon").clear(); }

    void passwordGoesToTheKeychainOnly() {
        QVERIFY(WriteSetting(setting_key::kServer, "smtp.firm.ru"));
        QCOMPARE(WritePassword(password_), keychain_);
        QCOMPARE(ReadPassword().has_value(), keychain_);
        QCOMPARE(ReadPassword().value_or(QString()), keychain_ ? password_ : QString());
        // Nothing else is affected by a missing keychain.
        QCOMPARE(ReadSetting(setting_key::kServer), QStringLiteral("smtp.firm.ru"));
        const QByteArray stored = SettingsFile();
        QVERIFY(stored.contains("smtp.firm.ru"));
        QVERIFY(!stored.contains("PW"));
        QVERIFY(!stored.contains(QStringLiteral("пароль").toUtf8()));
    }

    void aNewPasswordReplacesTheOld() {
        if (!keychain_) QSKIP("needs a keychain");
        QVERIFY(WritePassword("first"));
        QVERIFY(WritePassword("second"));
        QCOMPARE(ReadPassword().value_or(QString()), QStringLiteral("second"));
        QVERIFY(WritePassword(QString()));
        QVERIFY(!ReadPassword().has_value());
    }

    // Earlier copies of the program stored the settings and the password
    // under these names; a user's settings survive an update only while the
    // names stay.
    void theStoredNamesAreThoseOfEarlierCopies() {
        const std::pair<const char*, QString> keys[] = {{setting_key::kBillPath, "HTMLSouc"},
                                                        {setting_key::kListPath, "Mail"},
                                                        {setting_key::kSender, "From"},
                                                        {setting_key::kServer, "Server"},
                                                        {setting_key::kLogin, "Login"},
                                                        {setting_key::kSubject, "Subject"},
                                                        {setting_key::kMailsPerMinute, "MailsPerMinute"},
                                                        {setting_key::kTestTo, "TestTo"},
                                                        {setting_key::kFileFormat, "FileFormat"},
                                                        {setting_key::kTrustedServerKey, "TrustedServerKey"}};
        for (const auto& [key, name] : keys) QVERIFY(WriteSetting(key, "value of " + name));
        QSettings settings("Kervalon", "Kervalon");
        for (const auto& [key, name] : keys) QCOMPARE(settings.value("Options/" + name).toString(), "value of " + name);
        QCOMPARE(settings.allKeys().size(), qsizetype(std::size(keys)));

        if (!keychain_) return;
        // The entry by the attributes QtKeychain gives it in the Secret
        // Service, looked at with secret-tool (libsecret-tools): a password
        // written now is where an earlier copy looks for it, and one an
        // earlier copy left is found.
        const QStringList entry = {"server", "Kervalon", "user", "Options/PW", "type", "plaintext"};
        const auto secretTool = [](const QStringList& arguments, const QByteArray& input = {}) {
            QProcess tool;
            tool.start("secret-tool", arguments);
            tool.write(input);
            tool.closeWriteChannel();
            const bool ok = tool.waitForFinished() && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
            return ok ? std::optional(tool.readAllStandardOutput()) : std::nullopt;
        };
        QVERIFY(WritePassword("новый"));
        QCOMPARE(secretTool(QStringList{"lookup"} + entry), std::optional(QStringLiteral("новый").toUtf8()));
        QVERIFY(WritePassword(QString()));
        QVERIFY(secretTool(QStringList{"store", "--label=Kervalon"} + entry, password_.toUtf8()));
        QCOMPARE(ReadPassword().value_or(QString()), password_);
        QVERIFY(secretTool(QStringList{"clear"} + entry));
    }

    void theCommandLineFindsThePasswordInTheKeychain() {
        if (keychain_) QVERIFY(WritePassword(password_));
        test_support::ScratchFolder folder;
        QByteArray output;
        const int status = RunCommandLine(folder, output);
        if (keychain_) {
            QCOMPARE(status, 3);  // completed; its one number is not in the list, a remark
            QVERIFY2(output.contains("Не найдены в списке адресов: 1"), output.constData());
            QVERIFY2(output.contains("Cоздано файлов: 1"), output.constData());
        } else {
            QCOMPARE(status, 1);
            QVERIFY2(output.contains("не указан пароль"), output.constData());
        }
    }
};

}  // namespace larvesta

int main(int argc, char** argv) {
    // Without the session wrapper: a scratch home and a bus that does not exist.
    QTemporaryDir home;
    if (qEnvironmentVariable("LARVESTA_EXPECT_KEYCHAIN") != QLatin1String("1")) {
        if (!home.isValid()) return 1;
        larvesta::test_support::UseScratchHome(home.path().toStdString(), true);
    }
    QCoreApplication application(argc, argv);
    larvesta::KeychainTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_keychain_test.moc"
