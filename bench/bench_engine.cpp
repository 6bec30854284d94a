// Speed and memory of a whole run (mail off) on bills this program generates,
// beside two baselines measured in the same run on the same machine:
//   (a) one plain pass over the bill: chunks read into one reused buffer,
//       period markers counted with memmem;
//   (b) that pass plus writing as many files, of the same total size, as the
//       run wrote.
// The whole run and (b) are measured in turns, --pairs (5) times, each after
// the last one's files are gone and the disk has settled; the ratio run / (b)
// is the median of the pairs', so a change of the machine's load falls on
// both alike. Beside them, (x): the same whole run once with workbooks (.xlsx)
// in place of the text files.
// Each measurement runs in a child process so that its peak memory is its own.
// The bills: a realistic one of --realistic-mb (1000) MB in
// --realistic-sections (20,000) subscribers with call tables, and an
// adversarial one of --adversarial-mb (200) MB in 20,000 sections without calls.
//
// Then, each beside a realistic bill of the same size where it says so: a bill
// that is one section of --section-mb (300) MB, and a number without its end
// followed by --unclosed-mb (50) MB.
//
//   larvesta-bench [--dir DIR] [--realistic-mb N] [--realistic-sections N] [--adversarial-mb N] [--pairs N]
//                  [--section-mb N] [--unclosed-mb N] [--huge] [--keep] [--no-xlsx]
//
// --keep leaves the realistic bill in DIR; --run-only BILL runs one bill once,
// for profiling, with a list that knows as many subscribers as the realistic
// bill has.
// --huge also generates a bill over 2 GiB, runs it, and checks its counts and
// progress (positions past 2^31).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_front_end.h"
#include "core/file_system.h"
#include "export/subscriber_file.h"
#include "export/workbook.h"
#include "run/run.h"
#include "test_support.h"

namespace {

using larvesta::test_support::Section;
using larvesta::test_support::SectionHtml;
using Clock = std::chrono::steady_clock;

const std::string kPeriodMarker = "Расходы расчетного периода";

struct Bill {
    std::string path;
    std::int64_t bytes = 0;
    int sections = 0;
};

struct Measure {
    double seconds = 0;
    long peakKb = 0;
    double userSeconds = 0;
    double systemSeconds = 0;
    bool ok = false;
};

// Runs `work` in a child process; gives its wall time and peak resident memory.
Measure InChild(const std::function<bool()>& work) {
    Measure measure;
    std::fflush(stdout);  // or the child repeats what is still buffered
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) _exit(work() ? 0 : 1);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    measure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    measure.peakKb = usage.ru_maxrss;
    measure.userSeconds = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
    measure.systemSeconds = static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
    measure.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return measure;
}

void RemoveOutputs(const std::string& folder) {
    for (const auto& name : larvesta::test_support::ListFolder(folder)) {
        if (name.ends_with(".xls") || name.ends_with(".xlsx") || name == "log.txt") {
            ::unlink((folder + "/" + name).c_str());
        }
    }
}

// Writes a bill of about `targetBytes` of subscriber sections built by `makeSection`.
Bill Generate(const std::string& path, std::int64_t targetBytes, int sections,
              const std::function<std::string(int)>& makeSection) {
    Bill bill{path, 0, 0};
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string head =
        "<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"></head><body>\r\n<h1>Детализация счёта</h1>\r\n";
    out << head;
    bill.bytes += static_cast<std::int64_t>(head.size());
    for (int i = 0; i < sections; ++i) {
        const std::string section = makeSection(i);
        out << section;
        bill.bytes += static_cast<std::int64_t>(section.size());
        ++bill.sections;
    }
    const std::string tail = "<h2>" + kPeriodMarker + "</h2>\r\n<p>Итого по счёту</p></body></html>\r\n";
    out << tail;
    bill.bytes += static_cast<std::int64_t>(tail.size());
    (void)targetBytes;
    return bill;
}

std::string Number(int i) { return std::to_string(79000000000LL + i); }

// Subscribers with call tables of Cyrillic cells, sized to reach the target.
Bill RealisticBill(const std::string& path, std::int64_t targetBytes, int sections) {
    const std::int64_t perSection = targetBytes / sections;
    const std::int64_t rowBytes =
        static_cast<std::int64_t>(SectionHtml({"79000000000", true, {larvesta::test_support::SampleRow(1)}}).size() -
                                  SectionHtml({"79000000000", true, {}}).size());
    const int rows = static_cast<int>(std::max<std::int64_t>(1, perSection / rowBytes));
    return Generate(path, targetBytes, sections, [rows](int i) {
        Section section{Number(i), true, {}};
        for (int r = 0; r < rows; ++r) section.rows.push_back(larvesta::test_support::SampleRow(i * 31 + r));
        return SectionHtml(section);
    });
}

// Sections without call details, each padded with text: the shape that costs
// quadratic time when every search runs to the end of the buffer.
Bill AdversarialBill(const std::string& path, std::int64_t targetBytes, int sections) {
    const std::string filler = "<p>Абонентская плата и услуги без детализации разговоров.</p>\r\n";
    const auto repeats = static_cast<std::size_t>(
        std::max<std::int64_t>(1, targetBytes / sections / static_cast<std::int64_t>(filler.size())));
    std::string padding;
    for (std::size_t i = 0; i < repeats; ++i) padding += filler;
    return Generate(path, targetBytes, sections, [&padding](int i) {
        return SectionHtml({Number(i), false, {}}) + padding;
    });
}

// One subscriber whose call table fills the whole bill: a single section many
// chunks long.
Bill OneSectionBill(const std::string& path, std::int64_t targetBytes) {
    const std::string empty = SectionHtml({Number(0), true, {}});
    const std::size_t totalRow = empty.rfind("<tr>");
    std::vector<std::string> rows;
    for (int r = 0; r < 1000; ++r) {
        const std::string one = SectionHtml({Number(0), true, {larvesta::test_support::SampleRow(r)}});
        rows.push_back(one.substr(totalRow, one.size() - empty.size()));
    }
    return Generate(path, targetBytes, 1, [&](int) {
        std::string section = empty.substr(0, totalRow);
        section.reserve(static_cast<std::size_t>(targetBytes) + empty.size());
        for (std::size_t r = 0; static_cast<std::int64_t>(section.size()) < targetBytes; ++r) {
            section += rows[r % rows.size()];
        }
        return section + empty.substr(totalRow);
    });
}

// A section whose number lacks its closing tag, then `fillerBytes` of text
// before the next subscriber's section: its number has no end to be found.
Bill UnclosedNumberBill(const std::string& path, std::int64_t fillerBytes) {
    const std::string filler = "<p>Абонентская плата и услуги без детализации разговоров.</p>\r\n";
    return Generate(path, fillerBytes, 2, [&](int i) {
        if (i == 1) return SectionHtml({Number(1), true, {larvesta::test_support::SampleRow(1)}});
        Section unclosed{Number(0), false, {}};
        unclosed.fault = larvesta::test_support::SectionFault::NumberUnclosed;
        std::string section = SectionHtml(unclosed);
        while (static_cast<std::int64_t>(section.size()) < fillerBytes) section += filler;
        return section;
    });
}

bool PlainPass(const std::string& path, std::int64_t* markers) {
    const auto opened = larvesta::RealFileSystem().OpenRead(path);
    if (!opened) return false;
    larvesta::InputFile* file = opened.Value().get();
    std::vector<char> buffer(static_cast<std::size_t>(larvesta::kBillChunkSize));
    std::int64_t count = 0;
    for (std::int64_t offset = 0; offset < file->Size(); offset += larvesta::kBillChunkSize) {
        const larvesta::Result<std::int64_t> read = file->ReadAt(offset, buffer.data(), larvesta::kBillChunkSize);
        if (!read) return false;
        const std::int64_t got = read.Value();
        const char* at = buffer.data();
        const char* end = buffer.data() + got;
        while (const void* hit =
                   ::memmem(at, static_cast<std::size_t>(end - at), kPeriodMarker.data(), kPeriodMarker.size())) {
            ++count;
            at = static_cast<const char*>(hit) + 1;
        }
    }
    if (markers) *markers = count;
    return true;
}

bool PassAndWrite(const std::string& path, const std::string& folder, int files, std::int64_t totalBytes) {
    if (!PlainPass(path, nullptr)) return false;
    const std::string content(static_cast<std::size_t>(totalBytes / std::max(files, 1)), 'x');
    for (int i = 0; i < files; ++i) {
        const auto write = larvesta::WriteFileAtomically(
            larvesta::RealFileSystem(),
            folder + "/" + larvesta::SubscriberFileName(std::to_string(i), larvesta::FileFormat::Text), content);
        if (!write.Ok()) return false;
    }
    return true;
}

struct RunFigures {
    int created = 0;
    std::int64_t lastPosition = 0;
    std::int64_t progressCalls = 0;
};

bool FullRun(const Bill& bill, const std::string& list, RunFigures* figures,
             larvesta::FileFormat format = larvesta::FileFormat::Text) {
    BenchFrontEnd frontEnd;
    larvesta::RunRequest request(bill.path, list);
    request.fileFormat = format;
    const auto outcome = larvesta::ExecuteRun(request, frontEnd, frontEnd.Controls());
    if (figures) *figures = {outcome.counts.created, frontEnd.lastPosition, frontEnd.sections};
    return outcome.ending == larvesta::RunOutcome::Ending::Finished;
}

std::int64_t FolderBytes(const std::string& folder, int* files, const char* extension = ".xls") {
    std::int64_t total = 0;
    int count = 0;
    for (const auto& name : larvesta::test_support::ListFolder(folder)) {
        if (!name.ends_with(extension)) continue;
        struct stat info {};
        if (::stat((folder + "/" + name).c_str(), &info) == 0) total += info.st_size;
        ++count;
    }
    if (files) *files = count;
    return total;
}

void Report(const char* name, const Bill& bill, const Measure& m) {
    const double mb = static_cast<double>(bill.bytes) / 1e6;
    std::printf("  %-24s %6.2f s (user %5.2f, system %5.2f) %7.1f MB/s %8.0f sections/s  peak RSS %5.1f MB%s\n", name,
                m.seconds, m.userSeconds, m.systemSeconds, mb / m.seconds, bill.sections / m.seconds,
                static_cast<double>(m.peakKb) / 1024.0, m.ok ? "" : "  FAILED");
}

// The median of `values` (not empty).
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median of each figure of `measures`, with the highest peak, and ok when all were.
Measure MedianOf(const std::vector<Measure>& measures) {
    std::vector<double> seconds, user, system;
    Measure median;
    median.ok = true;
    for (const Measure& m : measures) {
        seconds.push_back(m.seconds);
        user.push_back(m.userSeconds);
        system.push_back(m.systemSeconds);
        median.peakKb = std::max(median.peakKb, m.peakKb);
        median.ok &= m.ok;
    }
    median.seconds = Median(seconds);
    median.userSeconds = Median(user);
    median.systemSeconds = Median(system);
    return median;
}

// Before each measurement the files of the last one go and the disk takes
// what is still to be written, so no measurement pays for another's files.
template <typename Work>
Measure Settled(const std::string& folder, const Work& work) {
    RemoveOutputs(folder);
    ::sync();
    return InChild(work);
}

// The whole run and (b), measured in turns, `pairs` times: a change of the
// machine's load falls on both alike, and each pair gives one ratio.
struct Pairs {
    std::vector<Measure> runs;
    std::vector<Measure> writes;  // (b)
    std::vector<double> ratios;   // run / (b), pair by pair
    int files = 0;                // that the run wrote
    std::int64_t written = 0;     // their bytes
};

Pairs MeasurePairs(const Bill& bill, const std::string& folder, const std::string& list, int pairs) {
    Pairs measured;
    const std::string writeFolder = folder + "/baseline";
    ::mkdir(writeFolder.c_str(), 0755);
    for (int pair = 0; pair < pairs; ++pair) {
        measured.runs.push_back(Settled(folder, [&] { return FullRun(bill, list, nullptr); }));
        if (pair == 0) measured.written = FolderBytes(folder, &measured.files);
        RemoveOutputs(folder);
        measured.writes.push_back(Settled(
            writeFolder, [&] { return PassAndWrite(bill.path, writeFolder, measured.files, measured.written); }));
        measured.ratios.push_back(measured.runs.back().seconds / measured.writes.back().seconds);
    }
    RemoveOutputs(writeFolder);
    ::rmdir(writeFolder.c_str());
    return measured;
}

void ReportPairs(const Bill& bill, const Pairs& pairs) {
    Report("(b) pass + write files", bill, MedianOf(pairs.writes));
    Report("full run, mail off", bill, MedianOf(pairs.runs));
    std::printf("  files written: %d (%.1f MB)\n", pairs.files, static_cast<double>(pairs.written) / 1e6);
    std::printf("  run / (b), %zu pairs:", pairs.ratios.size());
    for (const double ratio : pairs.ratios) std::printf(" %.2f", ratio);
    std::printf("; median %.2f\n", Median(pairs.ratios));
}

// (x): the same whole run with workbooks in place of the text files, once.
bool BenchWorkbooks(const Bill& bill, const std::string& folder, const std::string& list, const Measure& write) {
    const Measure run = Settled(folder, [&] { return FullRun(bill, list, nullptr, larvesta::FileFormat::Workbook); });
    int files = 0;
    const std::int64_t bytes = FolderBytes(folder, &files, ".xlsx");
    RemoveOutputs(folder);
    Report("(x) full run, .xlsx", bill, run);
    std::printf("  workbooks written: %d (%.1f MB), %.2f ms each; (x) / (b) = %.2f\n", files,
                static_cast<double>(bytes) / 1e6, 1000 * run.seconds / std::max(files, 1), run.seconds / write.seconds);
    return run.ok && files == bill.sections;
}

bool BenchBill(const char* title, const Bill& bill, const std::string& folder, const std::string& list, bool workbooks,
               int pairs) {
    std::printf("%s: %.1f MB, %d sections\n", title, static_cast<double>(bill.bytes) / 1e6, bill.sections);
    PlainPass(bill.path, nullptr);  // warm the page cache for every phase alike
    const Measure plain = InChild([&] { return PlainPass(bill.path, nullptr); });
    const Pairs measured = MeasurePairs(bill, folder, list, pairs);
    Report("(a) plain pass", bill, plain);
    ReportPairs(bill, measured);
    const Measure write = MedianOf(measured.writes);
    bool ok = MedianOf(measured.runs).ok && write.ok && measured.files == bill.sections;
    if (workbooks) ok &= BenchWorkbooks(bill, folder, list, write);
    RemoveOutputs(folder);
    std::printf("\n");
    return ok;
}

// A whole run over a bill of one odd shape, which must leave `files` files.
Measure RunShape(const char* title, const Bill& bill, int files, const std::string& folder, const std::string& list) {
    std::printf("%s: %.1f MB, %d sections\n", title, static_cast<double>(bill.bytes) / 1e6, bill.sections);
    PlainPass(bill.path, nullptr);  // warm the page cache, as for every other bill
    RemoveOutputs(folder);
    Measure run = InChild([&] {
        RunFigures figures;
        return FullRun(bill, list, &figures) && figures.created == files;
    });
    Report("full run, mail off", bill, run);
    int written = 0;
    const std::int64_t bytes = FolderBytes(folder, &written);
    std::printf("  files written: %d (%.1f MB)\n", written, static_cast<double>(bytes) / 1e6);
    RemoveOutputs(folder);
    ::unlink(bill.path.c_str());
    return run;
}

// A bill that is one section of `megabytes`, beside a realistic bill of the
// same size, and a number without its end followed by `unclosedMegabytes`.
bool BenchSectionShapes(std::int64_t megabytes, std::int64_t unclosedMegabytes, const std::string& dir,
                        const std::string& list) {
    bool ok = true;
    if (megabytes > 0) {
        const Bill realistic = RealisticBill(dir + "/same-size.html", megabytes * 1'000'000, 20'000);
        const Measure reference = RunShape("Realistic bill of the same size", realistic, realistic.sections, dir, list);
        const Bill one = OneSectionBill(dir + "/one-section.html", megabytes * 1'000'000);
        const Measure run = RunShape("One section (one subscriber's call table)", one, 1, dir, list);
        std::printf("  time / the realistic bill's = %.2f; peak RSS %.1f MB\n\n", run.seconds / reference.seconds,
                    static_cast<double>(run.peakKb) / 1024.0);
        ok &= reference.ok && run.ok;
    }
    if (unclosedMegabytes > 0) {
        const Bill unclosed = UnclosedNumberBill(dir + "/unclosed-number.html", unclosedMegabytes * 1'000'000);
        const Measure run = RunShape("A number without its end, then filler", unclosed, 1, dir, list);
        std::printf("\n");
        ok &= run.ok;
    }
    return ok;
}

// A bill over 2 GiB: its counts and the progress's positions past 2^31.
bool BenchHuge(const std::string& dir, const std::string& list) {
    const Bill bill = RealisticBill(dir + "/huge.html", 2'300'000'000LL, 40'000);
    std::printf("Bill over 2 GiB: %.2f GB, %d sections\n", static_cast<double>(bill.bytes) / 1e9, bill.sections);
    const Measure run = InChild([&] {
        RunFigures inChild;
        const bool done = FullRun(bill, list, &inChild);
        // The child reports its figures through its exit status and stdout.
        std::printf("  created %d files; %lld sections reported; last progress position %lld of %lld\n",
                    inChild.created, static_cast<long long>(inChild.progressCalls),
                    static_cast<long long>(inChild.lastPosition), static_cast<long long>(bill.bytes));
        std::fflush(stdout);
        return done && inChild.created == bill.sections && inChild.progressCalls == bill.sections &&
               inChild.lastPosition > (1LL << 31) && inChild.lastPosition < bill.bytes;
    });
    Report("full run, mail off", bill, run);
    std::printf("  counts and positions past 2 GiB: %s\n\n", run.ok ? "right" : "WRONG");
    RemoveOutputs(dir);
    ::unlink(bill.path.c_str());
    return run.ok;
}

// An address list that knows the first `subscribers` numbers of the bench's
// bills, as a kept-up list does: with mail off, a known number costs a lookup
// and no log record.
void WriteList(const std::string& path, int subscribers) {
    std::string entries;
    for (int i = 0; i < subscribers; ++i) entries += Number(i) + ";subscriber" + std::to_string(i) + "@example.com\r\n";
    larvesta::test_support::WriteBytes(path, entries);
}

// Runs an existing bill once, for profiling, with a list that knows its `subscribers`.
int RunOnly(const std::string& path, int subscribers) {
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    WriteList(folder + "list.csv", subscribers);
    RunFigures figures;
    const bool done = FullRun({path, 0, 0}, folder + "list.csv", &figures);
    std::printf("created %d files\n", figures.created);
    return done ? 0 : 1;
}

struct Options {
    std::string dir = "/tmp/larvesta-bench";
    std::int64_t realisticMb = 1000;
    int realisticSections = 20'000;
    std::int64_t adversarialMb = 200;
    int pairs = 5;
    std::int64_t sectionMb = 300;
    std::int64_t unclosedMb = 50;
    bool huge = false;
    bool keep = false;
    bool workbooks = true;
    std::string runOnly;  // the bill to run once, when given
};

// The options of the command line, or nothing when one is not known.
std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool valued = i + 1 < argc;
        if (arg == "--dir" && valued)
            options.dir = argv[++i];
        else if (arg == "--realistic-mb" && valued)
            options.realisticMb = std::stoll(argv[++i]);
        else if (arg == "--realistic-sections" && valued)
            options.realisticSections = std::max(1, std::stoi(argv[++i]));
        else if (arg == "--adversarial-mb" && valued)
            options.adversarialMb = std::stoll(argv[++i]);
        else if (arg == "--pairs" && valued)
            options.pairs = std::max(1, std::stoi(argv[++i]));
        else if (arg == "--section-mb" && valued)
            options.sectionMb = std::stoll(argv[++i]);
        else if (arg == "--unclosed-mb" && valued)
            options.unclosedMb = std::stoll(argv[++i]);
        else if (arg == "--huge")
            options.huge = true;
        else if (arg == "--keep")
            options.keep = true;
        else if (arg == "--no-xlsx")
            options.workbooks = false;
        else if (arg == "--run-only" && valued)
            options.runOnly = argv[++i];
        else
            return std::nullopt;
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> parsed = ParseOptions(argc, argv);
    if (!parsed) {
        std::fprintf(stderr,
                     "usage: larvesta-bench [--dir DIR] [--realistic-mb N] [--realistic-sections N] "
                     "[--adversarial-mb N] [--pairs N] [--section-mb N] [--unclosed-mb N] [--huge] [--keep] "
                     "[--no-xlsx] [--run-only BILL]\n");
        return 2;
    }
    const Options& options = *parsed;
    const int subscribers = std::max(40'000, options.realisticSections);
    if (!options.runOnly.empty()) return RunOnly(options.runOnly, subscribers);
    const std::string& dir = options.dir;
    ::mkdir(dir.c_str(), 0755);
    const std::string list = dir + "/list.csv";
    WriteList(list, subscribers);
    bool ok = true;
    if (options.realisticMb > 0) {
        const Bill bill =
            RealisticBill(dir + "/realistic.html", options.realisticMb * 1'000'000, options.realisticSections);
        ok &= BenchBill("Realistic bill (call tables, Cyrillic cells)", bill, dir, list, options.workbooks,
                        options.pairs);
        if (!options.keep) ::unlink(bill.path.c_str());
    }
    if (options.adversarialMb > 0) {
        const Bill bill = AdversarialBill(dir + "/adversarial.html", options.adversarialMb * 1'000'000, 20'000);
        ok &= BenchBill("Adversarial bill (no call details, 10 KB sections)", bill, dir, list, options.workbooks,
                        options.pairs);
        ::unlink(bill.path.c_str());
    }
    ok &= BenchSectionShapes(options.sectionMb, options.unclosedMb, dir, list);
    if (options.huge) ok &= BenchHuge(dir, list);
    RemoveOutputs(dir);
    ::unlink(list.c_str());
    return ok ? 0 : 1;
}
