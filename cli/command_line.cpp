#include "cli/command_line.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <string_view>
#include <variant>

#include "core/setting_keys.h"
#include "core/text.h"
#include "core/version.h"
#include "export/subscriber_file.h"
#include "mail/delivery_journal.h"
#include "run/run_request.h"
#include "run/run_thread.h"

namespace larvesta {

namespace {

// Messages of the engine separate lines with CR; a terminal wants LF. What
// came from the bill, the list or a server never reaches the terminal as a
// control character: each shows as "\xNN".
std::string WithLineFeeds(const std::string& text) { return DisplayLines(text); }

// The first `count` characters of the UTF-8 text `text`, with "…" in place
// of the rest when it is longer.
std::string FirstCharacters(const std::string& text, int count) {
    int seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen++ == count - 1) {
            std::size_t rest = i + 1;
            while (rest < text.size() && (static_cast<unsigned char>(text[rest]) & 0xC0) == 0x80) ++rest;
            return rest < text.size() ? text.substr(0, i) + "…" : text;
        }
    }
    return text;
}

// What the run tells the terminal. Called from the run's thread only, while
// the main thread just waits: the streams are the run's meanwhile.
class TerminalFrontEnd final : public FrontEnd {
  public:
    explicit TerminalFrontEnd(CommandLineEnvironment& environment) : env_(environment) {}

    void ShowProgress(std::int64_t total, std::int64_t position) override {
        if (position < 0 || total <= 0) {
            ClearBar();
            return;
        }
        percent_ = static_cast<int>(std::min<std::int64_t>(100, position * 100 / total));
        DrawBar();
    }
    void SetStatus(const std::string& text) override {
        // What is under way beside the bar, cut to the terminal's width so the
        // line never wraps (the bar itself takes 38 columns).
        status_ = FirstCharacters(DisplayText(text), std::max(10, env_.terminalColumns - 39));
        DrawBar();
    }
    // Nothing is asked on a terminal: a key is trusted with --trust-server-key.
    std::future<bool> TrustServerKey(const std::string&, const std::string&) override {
        std::promise<bool> no;
        no.set_value(false);
        return no.get_future();
    }
    void EnterRunningState() override {}
    // The summary goes to standard output, a failure to standard error: a
    // refused list as one line naming the list and its line.
    void EndRun(const RunEnd& end) override {
        ClearBar();
        if (end.summary) {
            env_.out << WithLineFeeds(end.message) << '\n';
        } else if (!end.oneLine.empty()) {
            env_.err << "larvesta-cli: " << end.oneLine << '\n';
        } else {
            env_.err << WithLineFeeds(end.message) << '\n';
        }
    }

  private:
    void DrawBar() {
        if (!env_.errIsTerminal) return;
        if (percent_ == drawnPercent_ && status_ == drawnStatus_) return;
        constexpr int kWidth = 30;
        const int filled = percent_ * kWidth / 100;
        env_.err << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
                 << std::string(static_cast<std::size_t>(kWidth - filled), ' ') << "] " << percent_ << "%  " << status_
                 << "\x1b[K" << std::flush;
        drawnPercent_ = percent_;
        drawnStatus_ = status_;
        barShown_ = true;
    }
    void ClearBar() {
        if (!barShown_) return;
        env_.err << "\r\x1b[K" << std::flush;
        barShown_ = false;
        drawnPercent_ = -1;
    }

    CommandLineEnvironment& env_;
    int percent_ = 0;
    int drawnPercent_ = -1;
    std::string status_;
    std::string drawnStatus_;
    bool barShown_ = false;
};

// A whole number from 0 to `largest`, or nothing.
std::optional<int> WholeNumber(std::string_view text, int largest) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const int value = std::stoi(std::string(text));
    if (value > largest) return std::nullopt;
    return value;
}

// "30,120": seconds, a decimal point allowed, each from 0 to a day.
std::optional<std::vector<std::chrono::milliseconds>> Waits(std::string_view text) {
    std::vector<std::chrono::milliseconds> waits;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        const auto point = piece.find('.');
        const std::optional<int> seconds = WholeNumber(piece.substr(0, point), 86'400);
        if (!seconds) return std::nullopt;
        std::int64_t milliseconds = std::int64_t{*seconds} * 1000;
        if (point != std::string_view::npos) {
            const std::string_view fraction = piece.substr(point + 1);
            if (fraction.empty() || fraction.size() > 3 || !WholeNumber(fraction, 999)) return std::nullopt;
            milliseconds += *WholeNumber(std::string(fraction) + std::string(3 - fraction.size(), '0'), 999);
        }
        waits.emplace_back(milliseconds);
        if (comma == std::string_view::npos) return waits;
        text.remove_prefix(comma + 1);
    }
}

struct Arguments {
    std::optional<std::string> bill, list, from, server, login, subject, rate, retryWaits, testTo, trustServerKey,
        format, textFile;
    bool noMail = false;
    bool resendAll = false;
    bool help = false;
    bool version = false;
};

// One option of the command line: what the parser takes and what --help says.
struct OptionSpec {
    std::string_view name;
    std::string_view alias;        // a short form, such as "-h"
    std::string_view synopsis;     // the value's name in the usage lines; empty for a switch
    std::string_view listed;       // the value's name in the option list, when it differs
    bool required = false;         // stands without brackets in the usage lines
    bool standalone = false;       // used alone ("--help | --version")
    std::string_view description;  // lines separated by "\n"
    std::variant<bool Arguments::*, std::optional<std::string> Arguments::*> slot;
    bool (*accepts)(std::string_view) = nullptr;  // checks the value
    std::string_view refusal;                     // the error for a value it does not accept
};

bool IsRate(std::string_view text) { return WholeNumber(text, 100'000).has_value(); }
bool IsWaits(std::string_view text) { return Waits(text).has_value(); }
bool IsKey(std::string_view text) { return IsKeyFingerprint(std::string(text)); }
bool IsFormat(std::string_view text) { return ParseFormatName(std::string(text)).has_value(); }

// Every option, in the order of the usage lines and of the option list.
// clang-format off
constexpr OptionSpec kOptions[] = {
    {"--bill", "", "BILL", "", true, false, "счёт оператора, файл HTML", &Arguments::bill, nullptr, {}},
    {"--list", "", "LIST", "", true, false, "список адресов, файл csv", &Arguments::list, nullptr, {}},
    {"--no-mail", "", "", "", false, false, "только создать файлы, ничего не отправлять",
     &Arguments::noMail, nullptr, {}},
    {"--format", "", "xls|xlsx", "", false, false,
     "файлы абонентов: текст с табуляцией (.xls)\n"
     "или книга Excel (.xlsx)",
     &Arguments::format, IsFormat, "--format: нужно xls или xlsx"},
    {"--from", "", "ADDR", "", false, false, "адрес отправителя", &Arguments::from, nullptr, {}},
    {"--server", "", "HOST[:PORT]", "", false, false,
     "SMTP сервер; без порта - порт 25 с STARTTLS, если\n"
     "сервер его предлагает; на порту 465 - сразу TLS",
     &Arguments::server, nullptr, {}},
    {"--login", "", "NAME", "", false, false, "логин на SMTP сервере", &Arguments::login, nullptr, {}},
    {"--subject", "", "TEXT", "", false, false, "тема письма", &Arguments::subject, nullptr, {}},
    {"--text-file", "", "FILE", "", false, false,
     "текст письма из файла FILE (UTF-8), '' - без текста;\n"
     "{номер} и {файл} в теме и тексте заменяются номером\n"
     "и именем файла",
     &Arguments::textFile, nullptr, {}},
    {"--rate", "", "N", "", false, false, "не более N писем в минуту (0 - без ограничения)",
     &Arguments::rate, IsRate, "--rate: нужно целое число писем в минуту"},
    {"--retry-waits", "", "SECONDS,SECONDS", "30,120", false, false,
     "паузы в секундах перед повторными попытками письма",
     &Arguments::retryWaits, IsWaits, "--retry-waits: нужны секунды через запятую, например 30,120"},
    {"--resend-all", "", "", "", false, false,
     "отправить всем заново, очистив журнал отправленных\n"
     "писем; без него рассылка продолжается по журналу:\n"
     "уже доставленные файлы повторно не отправляются",
     &Arguments::resendAll, nullptr, {}},
    {"--test-to", "", "ADDR", "", false, false,
     "проверка: все письма на адрес ADDR, журнал\n"
     "не ведётся; --test-to '' отменяет проверочный\n"
     "адрес из настроек",
     &Arguments::testTo, nullptr, {}},
    {"--trust-server-key", "", "KEY", "", false, false,
     "доверять ключу SMTP сервера с отпечатком KEY\n"
     "(sha256//...)",
     &Arguments::trustServerKey, IsKey, "--trust-server-key: нужен отпечаток ключа вида sha256//... из log.txt"},
    {"--help", "-h", "", "", false, true, "эта справка", &Arguments::help, nullptr, {}},
    {"--version", "", "", "", false, true, "название и версия программы", &Arguments::version, nullptr, {}},
};
// clang-format on

const OptionSpec* FindOption(std::string_view name) {
    for (const OptionSpec& option : kOptions) {
        if (option.name == name || (!option.alias.empty() && option.alias == name)) return &option;
    }
    return nullptr;
}

// Parses the arguments; an empty error means success.
std::string ParseArguments(const std::vector<std::string>& arguments, Arguments& parsed) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (name == "--password") return "пароль не передаётся в аргументах: задайте LARVESTA_SMTP_PASSWORD";
        const OptionSpec* option = FindOption(name);
        if (option == nullptr) return "неизвестный аргумент: " + name;
        if (const auto* flag = std::get_if<bool Arguments::*>(&option->slot)) {
            parsed.*(*flag) = true;
            continue;
        }
        if (i + 1 >= arguments.size()) return "после " + name + " нужно значение";
        parsed.*std::get<std::optional<std::string> Arguments::*>(option->slot) = arguments[++i];
    }
    for (const OptionSpec& option : kOptions) {
        if (option.accepts == nullptr) continue;
        const auto& value = parsed.*std::get<std::optional<std::string> Arguments::*>(option.slot);
        if (value && !option.accepts(*value)) return std::string(option.refusal);
    }
    if (parsed.help || parsed.version) return {};
    if (!parsed.bill) return "не указан файл HTML с детализациями (--bill)";
    if (!parsed.list) return "не указан файл csv с адресами (--list)";
    return {};
}

// The usage lines: the options of a run, wrapped before column 77, then
// those used alone.
std::string UsageLines() {
    constexpr std::string_view kProgram = "  larvesta-cli";
    constexpr std::size_t kWidth = 76;
    std::string out(kProgram);
    std::size_t lineStart = 0;
    std::string alone;
    for (const OptionSpec& option : kOptions) {
        if (option.standalone) {
            alone += (alone.empty() ? " " : " | ") + std::string(option.name);
            continue;
        }
        std::string word(option.name);
        if (!option.synopsis.empty()) word += " " + std::string(option.synopsis);
        if (!option.required) word = "[" + word + "]";
        if (out.size() - lineStart + 1 + word.size() > kWidth) {
            out += "\n";
            lineStart = out.size();
            out += std::string(kProgram.size() + 1, ' ') + word;
        } else {
            out += " " + word;
        }
    }
    return out + "\n" + std::string(kProgram) + alone + "\n";
}

// The option list: each option with its value's name, its description beside
// it from column 26, the description's further lines under its first.
std::string OptionList() {
    constexpr std::size_t kColumn = 25;
    std::string out;
    for (const OptionSpec& option : kOptions) {
        std::string head = "  ";
        if (!option.alias.empty()) head += std::string(option.alias) + ", ";
        head += option.name;
        const std::string_view value = option.listed.empty() ? option.synopsis : option.listed;
        if (!value.empty()) head += " " + std::string(value);
        head.resize(std::max(kColumn, head.size() + 1), ' ');
        std::string_view description = option.description;
        for (std::string indent = head;; indent = std::string(kColumn, ' ')) {
            const std::size_t end = description.find('\n');
            out += indent + std::string(description.substr(0, end)) + "\n";
            if (end == std::string_view::npos) break;
            description.remove_prefix(end + 1);
        }
    }
    return out;
}

std::string ProblemText(InputProblem problem, const RunRequest& request) {
    switch (problem) {
        case InputProblem::BillMissing:
            return "файл HTML с детализациями не найден (--bill): " + request.billPath;
        case InputProblem::ListMissing:
            return "файл csv с адресами не найден (--list): " + request.listPath;
        case InputProblem::SenderBlank:
            return "не указан адрес отправителя (--from или настройка \"From\")";
        case InputProblem::ServerBlank:
            return "не указан SMTP сервер (--server или настройка \"Server\")";
        case InputProblem::LoginBlank:
            return "не указан логин (--login или настройка \"Login\")";
        case InputProblem::PasswordBlank:
            return "не указан пароль (LARVESTA_SMTP_PASSWORD, связка ключей или ввод с терминала)";
        case InputProblem::SubjectBlank:
            return "не указана тема письма (--subject или настройка \"Subject\")";
        case InputProblem::SenderInvalid:
            return "некорректный адрес отправителя (--from): " + request.mail.sender;
        case InputProblem::ServerInvalid:
            return "некорректный SMTP сервер (--server или настройка \"Server\"): " + request.mail.server + " - " +
                   request.server.Reason() + " (ожидается host, host:port или [IPv6]:port)";
        case InputProblem::TestToInvalid:
            return "некорректный проверочный адрес (--test-to): " + request.mailPolicy.testTo;
        case InputProblem::None:
            break;
    }
    return {};
}

std::string FieldOrSetting(const std::optional<std::string>& given, CommandLineEnvironment& env,
                           const std::string& key) {
    if (given) return *given;
    return env.readSetting ? env.readSetting(key) : std::string();
}

// The longest mail text a file may give: 1 MiB.
constexpr std::size_t kLongestMailText = std::size_t{1} << 20;

// The mail's text from --text-file (a file or a pipe), or from the setting
// "MailText" when none is given; an empty file name means no text. Gives the
// reason when the file cannot be read, is over 1 MiB or is not UTF-8.
std::string ReadMailText(const std::optional<std::string>& textFile, CommandLineEnvironment& env, std::string& text) {
    if (!textFile || textFile->empty()) {
        text = textFile ? std::string() : FieldOrSetting(std::nullopt, env, setting_key::kMailText);
        return {};
    }
    // A byte past the limit tells a text that is too long without reading it all.
    Result<std::string> read = ReadFileStart(env.runOptions.Files(), *textFile, kLongestMailText + 1);
    if (!read) return "не удалось прочитать файл с текстом письма (--text-file): " + *textFile + ": " + read.Reason();
    if (read->size() > kLongestMailText) return "Текст письма \"" + *textFile + "\" больше 1 МБ.";
    // Decoding and encoding again changes only what is not UTF-8.
    std::string again;
    DecodeUtf8(read.Value(), [&](char32_t cp) {
        AppendUtf8(cp, again);
        return true;
    });
    if (again != read.Value()) return "файл с текстом письма не в кодировке UTF-8 (--text-file): " + *textFile;
    text = std::move(read).Value();
    return {};
}

std::string FindPassword(CommandLineEnvironment& env) {
    if (env.readEnvironment) {
        if (auto fromEnvironment = env.readEnvironment("LARVESTA_SMTP_PASSWORD")) return *fromEnvironment;
    }
    if (env.readKeychainPassword) {
        if (auto fromKeychain = env.readKeychainPassword()) return *fromKeychain;
    }
    if (env.promptPassword) {
        if (auto typed = env.promptPassword()) return *typed;
    }
    return {};
}

}  // namespace

std::string UsageText() {
    // Every line fits a terminal of 80 columns.
    return "Использование:\n" + UsageLines() +
           "\n"
           "Разрезает счёт BILL (HTML, UTF-8) на файлы <номер>.xls (или .xlsx) в папке\n"
           "счёта и рассылает каждый файл на адрес из списка LIST (строки \"номер;email\",\n"
           "windows-1251). Отчёт пишется в log.txt рядом со счётом.\n"
           "\n" +
           OptionList() +
           "\n"
           "Поля письма, --text-file, --format, --rate и --test-to, не указанные\n"
           "в аргументах, берутся из настроек окна программы (\"MailText\",\n"
           "\"FileFormat\", \"MailsPerMinute\", \"TestTo\" - из параметров рассылки).\n"
           "Пароль SMTP: переменная LARVESTA_SMTP_PASSWORD, иначе связка ключей,\n"
           "иначе запрос с терминала. Ctrl-C останавливает обработку.\n"
           "Коды выхода:\n"
           "  0    обработка завершена, замечаний нет\n"
           "  1    ошибка входных данных, файл адресов или счёт не приняты\n"
           "  2    неверные аргументы\n"
           "  3    обработка завершена с замечаниями (см. сводку и log.txt)\n"
           "  130  остановлено по Ctrl-C\n";
}

namespace {

// The run's request: the arguments over the settings of the window.
RunRequest RequestFromArguments(const Arguments& parsed, CommandLineEnvironment& env) {
    RunOverrides overrides;
    overrides.billPath = *parsed.bill;
    overrides.listPath = *parsed.list;
    overrides.mailOn = !parsed.noMail;
    overrides.sender = parsed.from;
    overrides.server = parsed.server;
    overrides.login = parsed.login;
    overrides.subject = parsed.subject;
    overrides.mailsPerMinute = parsed.rate;
    overrides.testTo = parsed.testTo;
    overrides.fileFormat = parsed.format;
    overrides.trustServerKey = parsed.trustServerKey;
    overrides.resendAll = parsed.resendAll;
    const StoredSettings settings = StoredSettingsFrom(
        [&env](const std::string& key) { return env.readSetting ? env.readSetting(key) : std::string(); });
    return RunRequestFrom(settings, overrides);
}

// Says on standard error what a run with mail on does that the user might
// not expect: every mail goes to a test address, or files mailed before are
// passed over.
void TellHowMailGoes(const RunRequest& request, FileSystem& files, std::ostream& err) {
    if (!request.mailPolicy.testTo.empty()) {
        err << "larvesta-cli: проверочный запуск: все письма уходят на " << DisplayText(request.mailPolicy.testTo)
            << ", а не абонентам\n";
        return;
    }
    if (request.mailPolicy.resendAll) return;
    const std::size_t journaled = JournaledMails(files, request.billPath);
    if (journaled > 0) {
        // "писем: N" reads right for every N, as the window's question says it.
        err << "larvesta-cli: в журнале " << kJournalFileName << " записано доставленных писем: " << journaled
            << "; эти файлы повторно не отправляются (--resend-all: отправить всем заново)\n";
    }
}

// How often the main thread looks whether Ctrl-C was pressed.
constexpr std::chrono::milliseconds kStopWatch{50};

// Runs the request on a thread of its own while this thread watches
// `stopFlag`, which a signal handler sets: it can do no more than that, so
// the run's stop is asked for here. A flag set before the start stops the run
// at its first stop point.
RunOutcome RunWatchingForStop(const RunRequest& request, FrontEnd& frontEnd, const RunOptions& options, bool mailOn,
                              const volatile std::sig_atomic_t* stopFlag) {
    RunThread run(request, frontEnd, options, mailOn);
    const auto stopAsked = [stopFlag] { return stopFlag != nullptr && *stopFlag != 0; };
    if (stopAsked()) run.RequestStop();
    run.Start();
    while (!run.Ended(kStopWatch)) {
        if (stopAsked()) run.RequestStop();
    }
    return run.Outcome();
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& arguments, CommandLineEnvironment& env) {
    Arguments parsed;
    const std::string usageError = ParseArguments(arguments, parsed);
    if (parsed.help) {
        env.out << UsageText();
        return kExitCompleted;
    }
    if (parsed.version) {
        env.out << "larvesta-cli " << kVersion << '\n';
        return kExitCompleted;
    }
    if (!usageError.empty()) {
        // The error stays on screen: the help is one command away.
        env.err << "larvesta-cli: " << DisplayText(usageError) << "\nПодробнее: larvesta-cli --help\n";
        return kExitUsage;
    }

    const bool mailOn = !parsed.noMail;
    RunRequest request = RequestFromArguments(parsed, env);

    FileSystem& files = env.runOptions.Files();
    InputProblem problem = CheckRunInputs(files, request, false);
    if (problem == InputProblem::None && mailOn) {
        // Asked for only once both files are there, then checked in the window's order.
        request.mail.password = FindPassword(env);
        problem = CheckRunInputs(files, request, true);
    }
    if (problem != InputProblem::None) {
        env.err << "larvesta-cli: " << DisplayText(ProblemText(problem, request)) << '\n';
        return kExitFailed;
    }
    if (mailOn) {
        const std::string textProblem = ReadMailText(parsed.textFile, env, request.mail.text);
        if (!textProblem.empty()) {
            env.err << "larvesta-cli: " << DisplayText(textProblem) << '\n';
            return kExitFailed;
        }
    }

    if (mailOn) TellHowMailGoes(request, files, env.err);

    RunOptions options = env.runOptions;
    if (parsed.retryWaits) options.mail.retryWaits = *Waits(*parsed.retryWaits);
    TerminalFrontEnd frontEnd(env);
    const RunOutcome outcome = RunWatchingForStop(request, frontEnd, options, mailOn, env.stopFlag);
    if (outcome.ending != RunOutcome::Ending::Finished) return kExitFailed;
    if (outcome.stopped) return kExitStopped;
    return outcome.summaryKind == SummaryKind::WithRemarks ? kExitRemarks : kExitCompleted;
}

}  // namespace larvesta
