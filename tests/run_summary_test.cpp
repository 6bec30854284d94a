// What a finished run tells the user: the summary larvesta-cli prints and its
// exit status, for runs that went well and runs with something to remark,
// against real SMTP servers on 127.0.0.1: one with STARTTLS and a certificate
// of an authority the test makes and trusts, one without encryption.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "cli/command_line.h"
#include "core/text.h"
#include "mail_test_server.h"
#include "test_support.h"

namespace larvesta {
namespace {

using namespace test_support;

// The summary as printed: its lines, each ended by LF.
std::string Printed(const std::vector<std::string>& lines) {
    // Each line gets its own LF, so an empty entry in a summary prints a blank line.
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

TEST(RunSummary, TellsWhatWentWrongAndExitsAccordingly) {
    ScratchFolder inbox, plainInbox, certificateFolder;
    TestCertificates certificates(certificateFolder.Path());
    const TestCertificates::Issued issued = certificates.Issue("server", "Firm", "IP:127.0.0.1", true);
    // ASSERT ends the test here, so no server starts without its certificate.
    ASSERT_TRUE(certificates.Made()) << certificates.Failure();
    // The server answers c@firm.ru with 550, so its mail fails.
    MailTestServer::Setup setup{kLogin, kPassword, {"c@firm.ru"}};
    // Only this server gets the certificate and key, which makes it the STARTTLS one; plainServer
    // has none.
    setup.tlsCertificate = issued.certificate;
    setup.tlsKey = issued.key;
    MailTestServer server(inbox.Path(), setup);
    ASSERT_TRUE(server.Started()) << server.Failure();
    MailTestServer plainServer(plainInbox.Path(), {kLogin, kPassword});
    ASSERT_TRUE(plainServer.Started()) << plainServer.Failure();

    // A number, whether the section has calls, then its rows: the first has one call, the second
    // none.
    const Section first{"79160000001", true, {SampleRow(1)}};
    const Section second{"79160000002", false, {}};
    const std::string firstTwoKnown = "79160000001;a@firm.ru\r\n79160000002;b@firm.ru\r\n";
    struct Case {
        const char* name;
        std::string bill;
        std::string list;
        bool stopFirst;  // Ctrl-C before the run
        int status;
        std::vector<std::string> summary;
        bool inTheClear = false;   // to the server without encryption
        bool logIsFolder = false;  // a folder named log.txt stands where the log goes
    };
    // A bill saved in windows-1251, and one whose only number marker lies
    // across the seam of the pieces the check reads (1 MiB).
    const std::string cp1251Bill = Utf8ToCp1251(BillHtml({first, second}));
    const std::string oneSection = Utf8ToCp1251(BillHtml({first}));
    const std::size_t marker = oneSection.find(Utf8ToCp1251("Абонентский номер"));
    // In windows-1251 the 17-character marker takes 17 bytes. With a prefix of 2^20 − m − 5
    // spaces, where m is its place in oneSection, it starts at byte 2^20 − 5, so 5 bytes lie
    // before the 1 MiB boundary and 12 after.
    const std::string acrossSeam = std::string((std::size_t{1} << 20) - marker - 5, ' ') + oneSection;
    const std::vector<std::string> cp1251Summary = {
        "Файл \"bill.html\" обработан с замечаниями.",
        "",
        "Cоздано файлов: 0",
        "Из них отправлены по почте: 0",
        "В файле не найдено ни одного раздела абонента. Это счёт оператора?",
        "Счёт, похоже, сохранён в кодировке windows-1251; нужен UTF-8.",
        "",
        "Для подробностей смотрите log.txt."};
    // Remarks give kExitRemarks; sending in the clear adds a warning line yet stays
    // kExitCompleted, as does a log that is a folder, whose line replaces the pointer to log.txt.
    // In "every kind at once": the first file goes to a@, the second is refused at c@, the third
    // is not listed, and the slash keeps the fourth from naming a file. That gives 3 files, 1
    // mailed and one of each remark, printed in that order.
    const std::vector<Case> cases = {
        {"every file mailed",
         BillHtml({first, second}),
         firstTwoKnown,
         false,
         kExitCompleted,
         {"Файл \"bill.html\" успешно обработан.", "", "Cоздано файлов: 2", "Из них отправлены по почте: 2", "",
          "Для подробностей смотрите log.txt."}},
        {"one number not in the list",
         BillHtml({first, second}),
         "79160000001;a@firm.ru\r\n",
         false,
         kExitRemarks,
         {"Файл \"bill.html\" обработан с замечаниями.", "", "Cоздано файлов: 2", "Из них отправлены по почте: 1",
          "Не найдены в списке адресов: 1", "", "Для подробностей смотрите log.txt."}},
        {"one mail refused by the server",
         BillHtml({first, second}),
         "79160000001;a@firm.ru\r\n79160000002;c@firm.ru\r\n",
         false,
         kExitRemarks,
         {"Файл \"bill.html\" обработан с замечаниями.", "", "Cоздано файлов: 2", "Из них отправлены по почте: 1",
          "Не отправлены из-за ошибок: 1", "", "Для подробностей смотрите log.txt."}},
        {"a section whose number cannot name a file",
         BillHtml({first, {"7916/0000003", true, {SampleRow(3)}}}),
         firstTwoKnown,
         false,
         kExitRemarks,
         {"Файл \"bill.html\" обработан с замечаниями.", "", "Cоздано файлов: 1", "Из них отправлены по почте: 1",
          "Разделы без файла: 1", "", "Для подробностей смотрите log.txt."}},
        {"every kind at once, in a fixed order",
         BillHtml({first, second, {"79160000003", true, {SampleRow(3)}}, {"7916/0000004", false, {}}}),
         "79160000001;a@firm.ru\r\n79160000002;c@firm.ru\r\n",
         false,
         kExitRemarks,
         {"Файл \"bill.html\" обработан с замечаниями.", "", "Cоздано файлов: 3", "Из них отправлены по почте: 1",
          "Не найдены в списке адресов: 1", "Не отправлены из-за ошибок: 1", "Разделы без файла: 1", "",
          "Для подробностей смотрите log.txt."}},
        {"every file mailed, without encryption: a warning, not a remark",
         BillHtml({first, second}),
         firstTwoKnown,
         false,
         kExitCompleted,
         {"Файл \"bill.html\" успешно обработан.", "", "Cоздано файлов: 2", "Из них отправлены по почте: 2",
          test_support::InTheClearWarning(plainServer.Smtp()), "", "Для подробностей смотрите log.txt."},
         true},
        {"a file with no subscriber section",
         "<html><body><p>Счёт оператора за ноябрь</p></body></html>",
         firstTwoKnown,
         false,
         kExitRemarks,
         {"Файл \"bill.html\" обработан с замечаниями.", "", "Cоздано файлов: 0", "Из них отправлены по почте: 0",
          "В файле не найдено ни одного раздела абонента. Это счёт оператора?", "",
          "Для подробностей смотрите log.txt."}},
        {"a bill saved in windows-1251", cp1251Bill, firstTwoKnown, false, kExitRemarks, cp1251Summary},
        {"a bill saved in windows-1251, its marker across a seam", acrossSeam, firstTwoKnown, false, kExitRemarks,
         cp1251Summary},
        {"stopped by the user before the first section",
         BillHtml({first, second}),
         firstTwoKnown,
         true,
         kExitStopped,
         {"Файл \"bill.html\" обработан с замечаниями.", "", "Cоздано файлов: 0", "Из них отправлены по почте: 0",
          "Обработка остановлена пользователем.", "", "Для подробностей смотрите log.txt."}},
        {"every file mailed, but the log is a folder",
         BillHtml({first, second}),
         firstTwoKnown,
         false,
         kExitCompleted,
         {"Файл \"bill.html\" успешно обработан.", "", "Cоздано файлов: 2", "Из них отправлены по почте: 2", "",
          "Файл лога log.txt не записан: это папка."},
         false,
         true},
    };
    // Each case gets a fresh folder, so no log or file carries over; the two servers are shared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        WriteBytes(folder.File("bill.html"), c.bill);
        WriteBytes(folder.File("list.csv"), c.list);
        if (c.logIsFolder) {
            // The folder must exist before the run so that writing the log meets it.
            ASSERT_EQ(::mkdir(folder.File("log.txt").c_str(), 0755), 0);
        }
        std::ostringstream out, err;
        CommandLineEnvironment env(out, err);
        // No stored settings and only the password in the environment, so the command-line options
        // alone decide the run.
        env.readSetting = [](const std::string&) { return std::string(); };
        env.readEnvironment = OnlyPasswordSet(kPassword);
        // Set before the run, the flag stops it ahead of the first section: 0 files, 0 mailed.
        volatile std::sig_atomic_t stop = c.stopFirst ? 1 : 0;
        env.stopFlag = &stop;
        // Five-second limits keep a stalled server from holding up the test indefinitely.
        env.runOptions.mail.connectTimeout = std::chrono::seconds(5);
        env.runOptions.mail.responseTimeout = std::chrono::seconds(5);
        // Trusting the test's authority lets the STARTTLS server's certificate verify.
        env.runOptions.mail.caFile = certificates.Trusted();
        const int status = RunCommandLine(
            {"--bill", folder.File("bill.html"), "--list", folder.File("list.csv"), "--from", "boss@firm.ru",
             "--server", (c.inTheClear ? plainServer : server).Smtp(), "--login", kLogin, "--subject", "Счёт"},
            env);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out.str(), Printed(c.summary));
        // Even runs with remarks print only to out; err stays empty.
        EXPECT_EQ(err.str(), "");
        // A stopped run says so last in its log too.
        if (c.stopFirst) {
            // The log's only record after its header is the stop notice.
            EXPECT_EQ(LogRecords(folder.File("log.txt")),
                      std::vector<std::string>{"Обработка остановлена пользователем."});
        }
    }
}

}  // namespace
}  // namespace larvesta
