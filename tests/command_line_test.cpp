// larvesta-cli run in-process: its checks, messages and exit statuses.
#include "cli/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/file_system.h"
#include "core/setting_keys.h"
#include "test_support.h"

namespace larvesta {
namespace {

using namespace test_support;

// Fixture for running the command line in process: each test gets its own scratch folder holding a
// two-section bill and a one-line list, and each run writes into string streams, so a check reads
// exactly what would have gone to stdout and stderr.
class CommandLineTest : public ::testing::Test {
  protected:
    CommandLineTest() {
        // The bill has number ...001 with one call row and ...002 with none, and the list knows
        // only ...001. A run without mail therefore makes two files and finds one number missing
        // from the list, which is the remark the first test expects.
        WriteBytes(folder.File("bill.html"),
                   BillHtml({{"79160000001", true, {SampleRow(1)}}, {"79160000002", false, {}}}));
        WriteBytes(folder.File("list.csv"), "79160000001;a@firm.ru\r\n");
    }

    // Runs the command line once. Both streams are emptied first, so a test that calls Run several
    // times sees only the latest run's output. Settings and environment are read through the
    // fixture's maps when the run asks for them, so a test changes them between runs by assigning
    // the maps.
    int Run(std::vector<std::string> arguments) {
        out.str("");
        err.str("");
        CommandLineEnvironment env(out, err);
        // std::map::operator[] inserts and returns an empty value for an unknown key, so a setting
        // that is not in `settings` reads as an empty string.
        env.readSetting = [this](const std::string& key) { return settings[key]; };
        // A name missing from `environment` gives nullopt rather than an empty string, so an unset
        // variable stays distinct from one set to "".
        env.readEnvironment = [this](const std::string& name) -> std::optional<std::string> {
            const auto found = environment.find(name);
            if (found == environment.end()) return std::nullopt;
            return found->second;
        };
        // The run gets the address of `stop`, so a test that sets it before calling Run has the
        // run treat it as a stop request (see StopRequestEndsWithTheSummaryAndExit130).
        env.stopFlag = &stop;
        return RunCommandLine(arguments, env);
    }

    std::string Bill() const { return folder.File("bill.html"); }
    std::string List() const { return folder.File("list.csv"); }

    ScratchFolder folder;
    std::ostringstream out, err;
    std::map<std::string, std::string> settings;
    std::map<std::string, std::string> environment;
    // sig_atomic_t is the type a signal handler may write; here the test writes it directly
    // instead.
    volatile std::sig_atomic_t stop = 0;
};

TEST_F(CommandLineTest, RunWithoutMailPrintsTheSummaryWithLineFeeds) {
    // The second number is not in the list: the run completes with a remark.
    EXPECT_EQ(Run({"--bill", Bill(), "--list", List(), "--no-mail"}), kExitRemarks);
    // The summary uses bare '\n' line ends. Its counts follow from the bill and list in the
    // constructor: 2 files created, 0 mailed, 1 not found.
    EXPECT_EQ(out.str(),
              "Файл \"bill.html\" обработан с замечаниями.\n\nCоздано файлов: 2\nИз них отправлены по почте: 0\n"
              "Не найдены в списке адресов: 1\n\nДля подробностей смотрите log.txt.\n");
    EXPECT_EQ(err.str(), "");  // not a terminal: no progress bar
    // Only the listed number's file is checked, under its .xls name next to the bill.
    EXPECT_TRUE(test_support::Exists(folder.File("79160000001.xls")));
}

// Each case fails one check before the run. It must exit with kExitFailed, write exactly one line
// to stderr naming the field or value at fault, and write nothing to stdout.
TEST_F(CommandLineTest, ChecksNameTheFieldAndExitWithOne) {
    // A complete mail setup from settings, so each case below fails only because of its own
    // argument.
    settings = {{setting_key::kSender, "boss@firm.ru"},
                {setting_key::kServer, "smtp.firm.ru"},
                {setting_key::kLogin, "boss"},
                {setting_key::kSubject, "Счёт"}};
    environment = {{"LARVESTA_SMTP_PASSWORD", "secret"}};
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* mentions;
    };
    const Case cases[] = {
        {"missing bill", {"--bill", folder.File("none.html"), "--list", List()}, "--bill"},
        {"missing list", {"--bill", Bill(), "--list", folder.File("none.csv"), "--no-mail"}, "--list"},
        {"blank server", {"--bill", Bill(), "--list", List(), "--server", " "}, "SMTP"},
        {"invalid sender", {"--bill", Bill(), "--list", List(), "--from", "boss@firm"}, "boss@firm"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.arguments), kExitFailed) << c.name;
        EXPECT_NE(err.str().find(c.mentions), std::string::npos) << c.name << ": " << err.str();
        const std::string message = err.str();
        // Exactly one '\n' in stderr: the whole error fits on a single line.
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << c.name;
        EXPECT_EQ(out.str(), "") << c.name;
    }
    // With the variable gone, a mail run whose settings are otherwise valid fails on the missing
    // password, and the message names the variable to set.
    environment.clear();
    EXPECT_EQ(Run({"--bill", Bill(), "--list", List()}), kExitFailed);
    EXPECT_NE(err.str().find("LARVESTA_SMTP_PASSWORD"), std::string::npos) << err.str();
}

// The server field is checked with the others, before anything is written.
TEST_F(CommandLineTest, ServerFieldIsCheckedBeforeTheRun) {
    // No server setting is given, so the --server argument is the only server value that gets
    // checked.
    settings = {{setting_key::kSender, "boss@firm.ru"}, {setting_key::kLogin, "boss"}, {setting_key::kSubject, "Счёт"}};
    environment = {{"LARVESTA_SMTP_PASSWORD", "secret"}};
    WriteBytes(List(), "79169999999;z@firm.ru\r\n");  // knows no number of the bill: nothing is mailed
    // One reason covers a port that is not a number, is outside 1..65535, or is empty after the
    // colon.
    const char* const badPort = "порт должен быть числом от 1 до 65535";
    struct Case {
        const char* server;
        const char* reason;  // null: accepted
    };
    const Case cases[] = {
        {"smtp.firm.ru", nullptr},
        {"smtp.firm.ru:587", nullptr},
        {" 127.0.0.1:2525 ", nullptr},
        {"[::1]:25", nullptr},
        {"smtp.firm.ru:65535", nullptr},
        {"127.0.0.1 8025", "в имени сервера пробел, управляющий символ или знак из /?#@\\%[]"},
        {"127.0.0.1:abc", badPort},
        {":99999", "не указано имя сервера"},
        {"smtp.firm.ru:0", badPort},
        {"smtp.firm.ru:65536", badPort},
        {"smtp.firm.ru:", badPort},
        {"http://smtp.firm.ru", "имя сервера пишется без smtp:// и пути"},
        {"::1", "адрес IPv6 пишется в квадратных скобках: [::1]:25"},
        {"[::1]587", "после адреса IPv6 в скобках может стоять только :порт"},
    };
    for (const auto& c : cases) {
        // The "old" marker shows the order of events. An accepted server lets the run replace the
        // log, while a refused one leaves the log untouched, which proves the check comes before
        // anything is written.
        test_support::WriteBytes(folder.File("log.txt"), "old");
        const int status = Run({"--bill", Bill(), "--list", List(), "--server", c.server});
        if (c.reason == nullptr) {
            EXPECT_EQ(status, kExitRemarks) << c.server << ": " << err.str();
            EXPECT_EQ(err.str(), "") << c.server;
            EXPECT_NE(test_support::ReadBytes(folder.File("log.txt")), "old") << c.server;
        } else {
            EXPECT_EQ(status, kExitFailed) << c.server;
            // The full message is a fixed prefix, the value exactly as given, " - ", the reason,
            // and the list of accepted forms.
            EXPECT_EQ(err.str(),
                      std::string("larvesta-cli: некорректный SMTP сервер (--server или настройка \"Server\"): ") +
                          c.server + " - " + c.reason + " (ожидается host, host:port или [IPv6]:port)\n");
            EXPECT_EQ(out.str(), "") << c.server;
            EXPECT_EQ(test_support::ReadBytes(folder.File("log.txt")), "old") << c.server;
        }
    }
}

// The list's only line separates number and address with a space, so the list has no usable entry.
// With mail this refuses the start before the log is made. Without mail the run still makes files,
// and the summary explains why both numbers were not found.
TEST_F(CommandLineTest, AListWithoutEntriesRefusesTheStartOnlyWithMail) {
    settings = {{setting_key::kSender, "boss@firm.ru"},
                {setting_key::kServer, "smtp.firm.ru"},
                {setting_key::kLogin, "boss"},
                {setting_key::kSubject, "Счёт"}};
    environment = {{"LARVESTA_SMTP_PASSWORD", "secret"}};
    WriteBytes(List(), "79160000001 a@firm.ru\r\n");
    EXPECT_EQ(Run({"--bill", Bill(), "--list", List()}), kExitFailed);
    EXPECT_EQ(err.str(), "larvesta-cli: В файле \"list.csv\" нет ни одной строки вида номер;адрес.\n");
    EXPECT_FALSE(test_support::Exists(folder.File("log.txt")));
    // Without mail the run goes on, and its summary says why nobody was found.
    EXPECT_EQ(Run({"--bill", Bill(), "--list", List(), "--no-mail"}), kExitRemarks);
    EXPECT_NE(out.str().find("\nВ файле \"list.csv\" нет ни одной строки вида номер;адрес.\n"
                             "Не найдены в списке адресов: 2\n"),
              std::string::npos)
        << out.str();
}

// An invalid test address stored in settings refuses the run with the --test-to message, even
// though it came from the settings and not from the command line.
TEST_F(CommandLineTest, AnEmptyTestAddressCancelsTheStoredOne) {
    settings = {{setting_key::kSender, "boss@firm.ru"},
                {setting_key::kServer, "127.0.0.1:1"},
                {setting_key::kLogin, "boss"},
                {setting_key::kSubject, "Счёт"},
                {setting_key::kTestTo, "not an address"}};
    environment = {{"LARVESTA_SMTP_PASSWORD", "secret"}};
    EXPECT_EQ(Run({"--bill", Bill(), "--list", List()}), kExitFailed);
    EXPECT_EQ(err.str(), "larvesta-cli: некорректный проверочный адрес (--test-to): not an address\n");
    // Without it the run mails the subscribers (here to a closed port): no test run.
    EXPECT_EQ(Run({"--bill", Bill(), "--list", List(), "--test-to", "", "--retry-waits", "0"}), kExitRemarks);
    EXPECT_EQ(err.str().find("проверочный"), std::string::npos) << err.str();
    EXPECT_EQ(out.str().find("Проверочный запуск"), std::string::npos) << out.str();
}

TEST_F(CommandLineTest, BadListIsOneErrorLineWithTheListsLineNumber) {
    WriteBytes(List(), "79160000001;a@firm.ru\r\n\r\n2;Email\r\n");
    EXPECT_EQ(Run({"--bill", Bill(), "--list", List(), "--no-mail"}), kExitFailed);
    EXPECT_EQ(err.str(), "larvesta-cli: list.csv, строка 3: некорректный почтовый адрес: Email\n");
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(test_support::Exists(folder.File("log.txt")));
}

// A bill in a folder that takes no files (a read-only mount: root passes
// every permission check) is refused by name before anything is written, as
// is a list saved as UTF-16.
TEST_F(CommandLineTest, AFolderThatTakesNoFilesOrAUtf16ListIsRefusedBeforeAnythingIsWritten) {
    // The folder name is not ASCII, and the expected message quotes the whole path byte for byte.
    const std::string readOnly = folder.File("только чтение");
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0755), 0);
    WriteBytes(readOnly + "/bill.html", BillHtml({{"79160000001", true, {SampleRow(1)}}}));
    // The folder is bind-mounted onto itself so it can then be remounted read-only. This needs
    // privileges, and without them the test is skipped rather than failed.
    if (::mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "a bind mount is not permitted here: " << std::strerror(errno);
    }
    const bool madeReadOnly =
        ::mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    // errno is saved at once, so the failure message shows the remount's error and not one from a
    // later call.
    const int remountError = errno;
    EXPECT_TRUE(madeReadOnly) << std::strerror(remountError);
    if (madeReadOnly) {
        EXPECT_EQ(Run({"--bill", readOnly + "/bill.html", "--list", List(), "--no-mail"}), kExitFailed);
        EXPECT_EQ(err.str(), "Нет доступа на запись в папку \"" + readOnly + "\": диск только для чтения\n");
        // The folder still holds only the bill: the refused run created nothing in it.
        EXPECT_EQ(test_support::ListFolder(readOnly), std::vector<std::string>{"bill.html"});
    }
    ::umount2(readOnly.c_str(), MNT_DETACH);

    // The explicit length of 14 keeps the embedded zero bytes. A constructor taking a plain C
    // string would stop at the first one.
    WriteBytes(List(), std::string("7\x00"
                                   "9\x00;\x00"
                                   "a\x00@\x00"
                                   "b\x00.\x00"
                                   "c\x00",
                                   14));
    EXPECT_EQ(Run({"--bill", Bill(), "--list", List(), "--no-mail"}), kExitFailed);
    EXPECT_EQ(err.str(),
              "larvesta-cli: Файл \"list.csv\" сохранён в кодировке UTF-16. Сохраните его в кодировке windows-1251 или "
              "UTF-8.\n");
    EXPECT_FALSE(test_support::Exists(folder.File("log.txt")));
}

// A lock file that is not a plain file is named as such, and the run is
// refused before anything is written; what the link points at is left alone.
TEST_F(CommandLineTest, ALockFileThatIsALinkAPipeOrAFolderIsRefusedByName) {
    const std::string lock = folder.File("larvesta.lock");
    const std::string target = folder.File("target.txt");
    // Each case puts a different kind of non-regular file at the lock's path, and the lock is
    // removed again at the end of each round.
    struct Case {
        const char* name;
        std::function<int()> make;
    };
    const Case cases[] = {
        {"a link to a file", [&] { return ::symlink(target.c_str(), lock.c_str()); }},
        {"a dangling link", [&] { return ::symlink(folder.File("nowhere").c_str(), lock.c_str()); }},
        {"a pipe", [&] { return ::mkfifo(lock.c_str(), 0644); }},
        {"a folder", [&] { return ::mkdir(lock.c_str(), 0755); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The target is rewritten every round, so the check below shows that following the link
        // neither truncated nor wrote the target.
        WriteBytes(target, "keep me");
        ASSERT_EQ(c.make(), 0) << std::strerror(errno);
        EXPECT_EQ(Run({"--bill", Bill(), "--list", List(), "--no-mail"}), kExitFailed);
        EXPECT_EQ(err.str(),
                  "Файл блокировки \"larvesta.lock\" - не обычный файл (ссылка, канал или папка). Удалите его.\n");
        EXPECT_EQ(ReadBytes(target), "keep me");
        EXPECT_FALSE(test_support::Exists(folder.File("log.txt")));
        (void)std::remove(lock.c_str());
    }
}

// A pipe at `path` whose writer, on a thread of its own, puts `bytes` in and
// closes it, or gives up once the reader has gone.
class PipeWriter {
  public:
    // Writing to a FIFO opened with O_NONBLOCK fails until a reader has it open, so the thread
    // retries every 10 ms, 1000 times (10 s), and then gives up. After opening, O_NONBLOCK is
    // cleared so writes block until the reader drains them. A write after the reader closes
    // returns an error (EPIPE) because the test ignores SIGPIPE. The bytes and path are captured
    // by value, so the thread does not depend on the constructor's arguments.
    PipeWriter(const std::string& path, std::string bytes) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        writer_ = std::thread([path, bytes = std::move(bytes)] {
            // Without a reader within 10 s (the test failed before it read), the writer gives up.
            int fd = -1;
            for (int tries = 0; fd < 0 && tries < 1000; ++tries) {
                fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
                if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (fd < 0) return;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            for (std::size_t done = 0; done < bytes.size();) {
                const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (put <= 0) break;  // EPIPE: the reader took what it wanted
                done += static_cast<std::size_t>(put);
            }
            ::close(fd);
        });
    }
    // Joining waits until the writer has finished or given up, so destruction can take up to 10 s
    // if nothing ever reads the pipe.
    ~PipeWriter() { writer_.join(); }
    // Not copyable, since it owns a running thread.
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

  private:
    std::thread writer_;
};

// The mail text comes from a file or a pipe alike, in full; one over 1 MiB
// is refused before the run, and only its first MiB and a byte are read.
TEST_F(CommandLineTest, TheMailTextIsReadFromAPipeAndRefusedOverOneMegabyte) {
    // SIGPIPE is ignored for the test's duration, so a write to a pipe whose reader has left
    // returns an error instead of killing the test process. `before` keeps the previous action,
    // which is restored at the end.
    const struct sigaction ignored = {};
    struct sigaction pipeAction = ignored;
    pipeAction.sa_handler = SIG_IGN;
    struct sigaction before = ignored;
    ASSERT_EQ(::sigaction(SIGPIPE, &pipeAction, &before), 0);
    // 1 << 20 = 1,048,576 bytes. Exactly this much is accepted and one byte more is refused, from
    // a file or a pipe alike.
    const std::string megabyte(std::size_t{1} << 20, 'a');
    struct Case {
        const char* name;
        std::string bytes;
        bool pipe;
        bool refused;
    };
    const Case cases[] = {
        {"a short text from a pipe", "Здравствуйте, {номер}!\n", true, false},
        {"1 MiB from a pipe", megabyte, true, false},
        {"1 MiB from a file", megabyte, false, false},
        {"a byte over 1 MiB from a file", megabyte + "b", false, true},
        {"4 MiB from a pipe", megabyte + megabyte + megabyte + megabyte, true, true},
    };
    environment = {{"LARVESTA_SMTP_PASSWORD", "secret"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File("text");
        (void)std::remove(path.c_str());
        if (c.pipe) {
            // The same bytes come out of the pipe as went in.
            const PipeWriter writer(path, c.bytes);
            // It asks for one byte more than was written, so equality shows the pipe gave every
            // byte and nothing extra.
            const Result<std::string> read = ReadFileStart(RealFileSystem(), path, c.bytes.size() + 1);
            ASSERT_TRUE(read.Ok()) << read.Reason();
            EXPECT_TRUE(read.Value() == c.bytes);
        }
        (void)std::remove(path.c_str());
        // The optional creates a writer only for pipe cases, and its destructor joins the thread
        // at the end of the iteration, after the run has read or abandoned the pipe.
        std::optional<PipeWriter> writer;
        if (c.pipe) {
            writer.emplace(path, c.bytes);
        } else {
            WriteBytes(path, c.bytes);
        }
        // Mailing to a closed port: the run fails at each mail, after the text was read.
        const int status = Run({"--bill", Bill(), "--list", List(), "--from", "boss@firm.ru", "--server", "127.0.0.1:1",
                                "--login", "boss", "--subject", "Счёт", "--text-file", path, "--retry-waits", "0"});
        // A refused text stops the run before the log exists. An accepted one lets the run reach
        // the closed port, where each mail fails and the run ends with remarks.
        if (c.refused) {
            EXPECT_EQ(status, kExitFailed);
            EXPECT_EQ(err.str(), "larvesta-cli: Текст письма \"" + path + "\" больше 1 МБ.\n");
            EXPECT_FALSE(test_support::Exists(folder.File("log.txt")));
        } else {
            EXPECT_EQ(status, kExitRemarks) << err.str();
            EXPECT_EQ(err.str().find("--text-file"), std::string::npos) << err.str();
            EXPECT_EQ(err.str().find("Текст письма"), std::string::npos) << err.str();
        }
        (void)std::remove(folder.File("log.txt").c_str());
    }
    // Restores the SIGPIPE action saved at the start.
    ASSERT_EQ(::sigaction(SIGPIPE, &before, nullptr), 0);
}

// Usage errors exit with kExitUsage, distinct from the failed checks' kExitFailed. A password
// given as an argument is one of these errors, and the message names the variable to use instead.
TEST_F(CommandLineTest, UsageErrorsExitWithTwoAndPointToTheHelp) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--list", List()}, "не указан файл HTML с детализациями (--bill)"},
        {{"--bill", Bill(), "--list", List(), "--bogus"}, "неизвестный аргумент: --bogus"},
        {{"--bill", Bill(), "--list", List(), "--password", "secret"},
         "пароль не передаётся в аргументах: задайте LARVESTA_SMTP_PASSWORD"},
        {{"--bill"}, "после --bill нужно значение"},
    };
    for (const auto& [arguments, error] : cases) {
        EXPECT_EQ(Run(arguments), kExitUsage) << error;
        // The error and where to read more, not the whole help above them.
        EXPECT_EQ(err.str(), "larvesta-cli: " + error + "\nПодробнее: larvesta-cli --help\n");
        EXPECT_EQ(out.str(), "");
    }
}

// Counts characters, not bytes: bytes of the form 10xxxxxx continue a UTF-8 character and take no
// column. For example, "Счёт" is 8 bytes, of which 4 are lead bytes, so it counts as 4 columns.
TEST_F(CommandLineTest, HelpFitsEightyColumnsAndTellsTheDefaults) {
    const std::string usage = UsageText();
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
        // Columns are characters: UTF-8 continuation bytes take none.
        const auto columns = std::count_if(line.begin(), line.end(),
                                           [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
        EXPECT_LE(columns, 80) << line;
    }
    for (const char* told : {"рассылка продолжается по журналу", "без порта - порт 25 с STARTTLS",
                             "на порту 465 - сразу TLS", "--test-to '' отменяет проверочный"}) {
        EXPECT_NE(usage.find(told), std::string::npos) << told;
    }
}

TEST_F(CommandLineTest, HelpGivesEveryOptionALineOfItsOwnAndVersionNamesTheProgram) {
    // Help goes to stdout with exit kExitCompleted and must equal UsageText() exactly.
    EXPECT_EQ(Run({"--help"}), kExitCompleted);
    EXPECT_EQ(err.str(), "");
    const std::string usage = out.str();
    ASSERT_EQ(usage, UsageText());

    // The option list: lines that open with an option ("  -h, --help  ...").
    std::set<std::string> listed;
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
        // Only lines starting with two spaces and a dash are option lines.
        if (line.rfind("  -", 0) != 0) continue;
        // The option part ends at the first run of three spaces, and a line without one is taken
        // whole. For example, "  -h, --help   ..." gives "-h," and "--help", and the trailing
        // comma is dropped below.
        std::istringstream words(line.substr(0, line.find("   ")));
        for (std::string word; words >> word;) {
            if (word.back() == ',') word.pop_back();
            if (word.front() == '-') listed.insert(word);
        }
    }
    // 17 spellings: 16 options, with -h as the short form of --help.
    const std::set<std::string> options = {
        "--bill", "--list",        "--no-mail",    "--from",    "--server",           "--login",  "--subject",
        "--rate", "--retry-waits", "--resend-all", "--test-to", "--trust-server-key", "--format", "--help",
        "-h",     "--version",     "--text-file"};
    EXPECT_EQ(listed, options);
    // Every listed option is one the command line takes.
    for (const auto& option : listed) {
        // Each option is given "x" as a value. Only the absence of the unknown-argument message is
        // checked, and the exit status is ignored.
        Run({option, "x"});
        EXPECT_EQ(err.str().find("неизвестный аргумент: " + option), std::string::npos) << err.str();
    }

    // The version comes before any check of the other arguments.
    for (const auto& arguments : {std::vector<std::string>{"--version"}, {"--bill", Bill(), "--version"}}) {
        EXPECT_EQ(Run(arguments), kExitCompleted);
        // The version macro is a string literal joined to the text at compile time.
        EXPECT_EQ(out.str(), "larvesta-cli " LARVESTA_PROJECT_VERSION "\n");
        EXPECT_EQ(err.str(), "");
    }
}

// The long options named in `text`: "--word" not glued to a word before it.
std::set<std::string> LongOptionsIn(const std::string& text) {
    // The option must start the text or follow a character that is not a letter, digit or hyphen.
    // So "see --bill" yields --bill, while "x--bill" yields nothing. The regex is static, so it is
    // built once.
    static const std::regex option("(^|[^A-Za-z0-9-])(--[a-z][a-z-]*)");
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) found.insert((*it)[2]);
    return found;
}

// The README's command-line section names the options --help lists: its usage
// block all of them, and its text none that the command line lacks.
TEST_F(CommandLineTest, ReadmeNamesTheOptionsTheHelpLists) {
    std::ifstream readme(LARVESTA_README);
    ASSERT_TRUE(readme) << LARVESTA_README;
    std::string section, usageBlock;
    bool inSection = false;
    for (std::string line; std::getline(readme, line);) {
        // Every "## " heading switches the section state, so the section runs from its exact
        // heading to the next second-level heading.
        if (line.rfind("## ", 0) == 0) inSection = line == "## The command line";
        if (!inSection) continue;
        section += line + "\n";
        // The usage block starts at a line indented four spaces beginning "larvesta-cli ", and
        // after that takes lines indented seven spaces.
        if (line.rfind("    larvesta-cli ", 0) == 0 || (!usageBlock.empty() && line.rfind("       ", 0) == 0)) {
            usageBlock += line + "\n";
        }
    }
    ASSERT_FALSE(usageBlock.empty()) << "no usage block in the README's command-line section";

    const std::string usage = UsageText();
    // The option list runs from the first line starting "  -" up to the first blank line.
    const std::string optionList = usage.substr(usage.find("\n  -"));
    const std::set<std::string> helped = LongOptionsIn(optionList.substr(0, optionList.find("\n\n")));
    // The usage block must name exactly the options in the help, while the rest of the section may
    // name fewer but none outside it.
    EXPECT_EQ(LongOptionsIn(usageBlock), helped);
    for (const std::string& named : LongOptionsIn(section)) {
        EXPECT_TRUE(helped.count(named) == 1) << named << " is in the README, not in --help";
    }
}

// A text file that cannot be used refuses the run before anything is written;
// with mail off it is not read at all.
TEST_F(CommandLineTest, AMailTextFileThatCannotBeReadRefusesTheRun) {
    // The sender carries a display name, so checking the text file is not held up by the sender's
    // form.
    settings = {{setting_key::kSender, "Бухгалтерия <boss@firm.ru>"},
                {setting_key::kServer, "127.0.0.1:1"},
                {setting_key::kLogin, "boss"},
                {setting_key::kSubject, "Счёт"}};
    environment = {{"LARVESTA_SMTP_PASSWORD", "secret"}};
    WriteBytes(folder.File("latin1.txt"), "Stra\xDF");  // "Straß" in Latin-1: no UTF-8
    struct Case {
        std::string file;
        std::string message;
    };
    // The missing-file message continues after the colon with a reason, and the folder's message
    // continues too, so those two are checked only as prefixes. The Latin-1 case is checked as the
    // whole line.
    const std::vector<Case> cases = {
        {folder.File("missing.txt"), "larvesta-cli: не удалось прочитать файл с текстом письма (--text-file): " +
                                         folder.File("missing.txt") + ": "},
        {folder.Path(), "larvesta-cli: не удалось прочитать файл с текстом письма (--text-file): " + folder.Path()},
        {folder.File("latin1.txt"),
         "larvesta-cli: файл с текстом письма не в кодировке UTF-8 (--text-file): " + folder.File("latin1.txt") + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(Run({"--bill", Bill(), "--list", List(), "--text-file", c.file}), kExitFailed);
        // rfind(message, 0) == 0 holds only when stderr starts with `message`.
        EXPECT_EQ(err.str().rfind(c.message, 0), 0u) << err.str();
        EXPECT_EQ(out.str(), "");
        EXPECT_FALSE(test_support::Exists(folder.File("log.txt")));
    }
    // With mail off the text file is never opened, so a missing one leaves stderr empty and the
    // run ends with remarks.
    EXPECT_EQ(Run({"--bill", Bill(), "--list", List(), "--no-mail", "--text-file", folder.File("missing.txt")}),
              kExitRemarks);
    EXPECT_EQ(err.str(), "");
    // An empty name cancels the stored text; the run then goes on to the
    // (unreachable) server, without waiting to try it again.
    settings[setting_key::kMailText] = "Счёт во вложении.";
    EXPECT_EQ(Run({"--bill", Bill(), "--list", List(), "--text-file", "", "--retry-waits", "0"}), kExitRemarks);
    EXPECT_EQ(err.str(), "");
}

// With stop set before the run starts, no file is made, yet the summary is still printed, with its
// stop line, and the exit status is kExitStopped.
TEST_F(CommandLineTest, StopRequestEndsWithTheSummaryAndExit130) {
    stop = 1;
    EXPECT_EQ(Run({"--bill", Bill(), "--list", List(), "--no-mail"}), kExitStopped);
    EXPECT_NE(out.str().find("Cоздано файлов: 0"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\nОбработка остановлена пользователем.\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace larvesta
