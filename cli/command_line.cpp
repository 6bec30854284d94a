#include "cli/command_line.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/subscriber_file.h"
#include "common/text.h"
#include "common/version.h"
#include "delivery/delivery_journal.h"
#include "settings/setting_keys.h"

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

class TerminalFrontEnd final : public FrontEnd {
  public:
    TerminalFrontEnd(CommandLineEnvironment& environment, bool mailOn) : env_(environment), mailOn_(mailOn) {}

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
    bool MailSwitchedOn() override { return mailOn_; }
    bool StopRequested() override { return env_.stopFlag != nullptr && *env_.stopFlag != 0; }
    void Yield() override {}
    void EnterRunningState() override {}
    void ShowFailure(const std::string& message) override {
        ClearBar();
        env_.err << WithLineFeeds(message) << '\n';
    }
    void ShowListRefusal(const std::string&, const std::string& oneLine) override {
        ClearBar();
        env_.err << "larvesta-cli: " << oneLine << '\n';
    }
    void ShowSummary(const std::string& message, SummaryKind) override {
        ClearBar();
        env_.out << WithLineFeeds(message) << '\n';
    }
    void LeaveRunningState() override { ClearBar(); }
    // Nothing is asked on a terminal: a key is trusted with --trust-server-key.
    bool TrustServerKey(const std::string&, const std::string&) override { return false; }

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
    bool mailOn_;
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

// Parses the arguments; an empty error means success.
std::string ParseArguments(const std::vector<std::string>& arguments, Arguments& parsed) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (name == "--no-mail") {
            parsed.noMail = true;
            continue;
        }
        if (name == "--help" || name == "-h") {
            parsed.help = true;
            continue;
        }
        if (name == "--version") {
            parsed.version = true;
            continue;
        }
        std::optional<std::string>* slot = nullptr;
        if (name == "--bill") slot = &parsed.bill;
        if (name == "--list") slot = &parsed.list;
        if (name == "--from") slot = &parsed.from;
        if (name == "--server") slot = &parsed.server;
        if (name == "--login") slot = &parsed.login;
        if (name == "--subject") slot = &parsed.subject;
        if (name == "--rate") slot = &parsed.rate;
        if (name == "--retry-waits") slot = &parsed.retryWaits;
        if (name == "--test-to") slot = &parsed.testTo;
        if (name == "--format") slot = &parsed.format;
        if (name == "--text-file") slot = &parsed.textFile;
        if (name == "--resend-all") {
            parsed.resendAll = true;
            continue;
        }
        if (name == "--trust-server-key") slot = &parsed.trustServerKey;
        if (name == "--password") return "пароль не передаётся в аргументах: задайте LARVESTA_SMTP_PASSWORD";
        if (slot == nullptr) return "неизвестный аргумент: " + name;
        if (i + 1 >= arguments.size()) return "после " + name + " нужно значение";
        *slot = arguments[++i];
    }
    if (parsed.rate && !WholeNumber(*parsed.rate, 100'000)) return "--rate: нужно целое число писем в минуту";
    if (parsed.retryWaits && !Waits(*parsed.retryWaits)) {
        return "--retry-waits: нужны секунды через запятую, например 30,120";
    }
    if (parsed.trustServerKey && !IsKeyFingerprint(*parsed.trustServerKey)) {
        return "--trust-server-key: нужен отпечаток ключа вида sha256//... из log.txt";
    }
    if (parsed.format && !ParseFormatName(*parsed.format)) return "--format: нужно xls или xlsx";
    if (parsed.help || parsed.version) return {};
    if (!parsed.bill) return "не указан файл HTML с детализациями (--bill)";
    if (!parsed.list) return "не указан файл csv с адресами (--list)";
    return {};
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
            return "некорректный SMTP сервер (--server или настройка \"Server\"): " + request.mail.server +
                   " (ожидается host, host:port или [IPv6]:port)";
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

// The mail's text from --text-file, or from the setting "MailText" when none
// is given; an empty file name means no text. Gives the reason when the file
// cannot be read or is not UTF-8.
std::string ReadMailText(const std::optional<std::string>& textFile, CommandLineEnvironment& env, std::string& text) {
    if (!textFile || textFile->empty()) {
        text = textFile ? std::string() : FieldOrSetting(std::nullopt, env, setting_key::kMailText);
        return {};
    }
    Result<std::string> read = ReadWholeFile(env.runOptions.Files(), *textFile);
    if (!read) return "не удалось прочитать файл с текстом письма (--text-file): " + *textFile + ": " + read.Reason();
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
    return "Использование:\n"
           "  larvesta-cli --bill BILL --list LIST [--no-mail] [--format xls|xlsx]\n"
           "               [--from ADDR] [--server HOST[:PORT]] [--login NAME]\n"
           "               [--subject TEXT] [--text-file FILE] [--rate N]\n"
           "               [--retry-waits SECONDS,SECONDS] [--resend-all]\n"
           "               [--test-to ADDR] [--trust-server-key KEY]\n"
           "  larvesta-cli --help | --version\n"
           "\n"
           "Разрезает счёт BILL (HTML, UTF-8) на файлы <номер>.xls (или .xlsx) в папке\n"
           "счёта и рассылает каждый файл на адрес из списка LIST (строки \"номер;email\",\n"
           "windows-1251). Отчёт пишется в log.txt рядом со счётом.\n"
           "\n"
           "  --bill BILL            счёт оператора, файл HTML\n"
           "  --list LIST            список адресов, файл csv\n"
           "  --no-mail              только создать файлы, ничего не отправлять\n"
           "  --format xls|xlsx      файлы абонентов: текст с табуляцией (.xls)\n"
           "                         или книга Excel (.xlsx)\n"
           "  --from ADDR            адрес отправителя\n"
           "  --server HOST[:PORT]   SMTP сервер; без порта - порт 25 с STARTTLS, если\n"
           "                         сервер его предлагает; на порту 465 - сразу TLS\n"
           "  --login NAME           логин на SMTP сервере\n"
           "  --subject TEXT         тема письма\n"
           "  --text-file FILE       текст письма из файла FILE (UTF-8), '' - без текста;\n"
           "                         {номер} и {файл} в теме и тексте заменяются номером\n"
           "                         и именем файла\n"
           "  --rate N               не более N писем в минуту (0 - без ограничения)\n"
           "  --retry-waits 30,120   паузы в секундах перед повторными попытками письма\n"
           "  --resend-all           отправить всем заново, очистив журнал отправленных\n"
           "                         писем; без него рассылка продолжается по журналу:\n"
           "                         уже доставленные файлы повторно не отправляются\n"
           "  --test-to ADDR         проверка: все письма на адрес ADDR, журнал\n"
           "                         не ведётся; --test-to '' отменяет проверочный\n"
           "                         адрес из настроек\n"
           "  --trust-server-key KEY доверять ключу SMTP сервера с отпечатком KEY\n"
           "                         (sha256//...)\n"
           "  -h, --help             эта справка\n"
           "  --version              название и версия программы\n"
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

    RunRequest request;
    request.billPath = *parsed.bill;
    request.listPath = *parsed.list;
    const bool mailOn = !parsed.noMail;
    // A stored format that is neither counts as the text format.
    request.fileFormat =
        ParseFormatName(FieldOrSetting(parsed.format, env, setting_key::kFileFormat)).value_or(FileFormat::Text);
    if (mailOn) {
        request.mail.sender = FieldOrSetting(parsed.from, env, setting_key::kSender);
        request.mail.server = FieldOrSetting(parsed.server, env, setting_key::kServer);
        request.mail.login = FieldOrSetting(parsed.login, env, setting_key::kLogin);
        request.mail.subject = FieldOrSetting(parsed.subject, env, setting_key::kSubject);
        // A stored limit that is not a number counts as none.
        request.mailPolicy.mailsPerMinute =
            WholeNumber(FieldOrSetting(parsed.rate, env, setting_key::kMailsPerMinute), 100'000).value_or(0);
        request.mailPolicy.testTo = std::string(TrimSpaces(FieldOrSetting(parsed.testTo, env, setting_key::kTestTo)));
        request.mailPolicy.resendAll = parsed.resendAll;
        // A key given here is trusted for this run's server; the stored one only for its own.
        request.mailPolicy.trustedServerKey =
            parsed.trustServerKey ? TrustedServerKeyText(ParseMailServer(request.mail.server), *parsed.trustServerKey)
                                  : FieldOrSetting(std::nullopt, env, setting_key::kTrustedServerKey);
    }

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

    if (mailOn && !request.mailPolicy.testTo.empty()) {
        env.err << "larvesta-cli: проверочный запуск: все письма уходят на " << DisplayText(request.mailPolicy.testTo)
                << ", а не абонентам\n";
    }
    if (mailOn && request.mailPolicy.testTo.empty() && !request.mailPolicy.resendAll) {
        const std::size_t journaled = JournaledMails(files, request.billPath);
        if (journaled > 0) {
            env.err << "larvesta-cli: в журнале " << kJournalFileName << " уже " << journaled
                    << " доставленных писем; эти файлы повторно не отправляются (--resend-all: отправить всем "
                       "заново)\n";
        }
    }

    RunOptions options = env.runOptions;
    if (parsed.retryWaits) options.mail.retryWaits = *Waits(*parsed.retryWaits);
    TerminalFrontEnd frontEnd(env, mailOn);
    const RunOutcome outcome = ExecuteRun(request, frontEnd, options);
    if (outcome.ending != RunOutcome::Ending::Finished) return kExitFailed;
    if (outcome.stopped) return kExitStopped;
    return outcome.summaryKind == SummaryKind::WithRemarks ? kExitRemarks : kExitCompleted;
}

}  // namespace larvesta
