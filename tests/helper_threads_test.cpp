// The helper threads of a run. The worker under both: jobs run in the order
// posted, each future gives its own job's result, a full backlog holds the
// poster back. The writer: jobs run in the order queued,
// files written in parts among them, each result comes back with its own job,
// and a flood of jobs is held back rather than kept in memory. The reader:
// every chunk arrives whole and in order, a failed read says so, and a stop
// lets the read under way end but starts no other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "bill/bill_scanner.h"
#include "bill/read_ahead.h"
#include "core/worker.h"
#include "export/background_writer.h"
#include "memory_file_system.h"
#include "slow_file_system.h"

namespace larvesta {
namespace {

using test_support::MemoryFileSystem;

// A backlog of two jobs holds the third poster back until the first is done; a
// job larger than the whole limit still goes once nothing else is held; jobs
// still queued run before the worker ends.
TEST(Worker, RunsJobsInOrderWithinItsBacklog) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::vector<int> order;  // written on the worker's thread only
    std::atomic<bool> thirdPosted = false;
    std::future<int> first;
    std::future<int> second;
    {
        Worker worker({100, 2});
        ASSERT_TRUE(worker.Start().Ok());
        first = worker.Post(
            [&] {
                std::unique_lock lock(mutex);
                released.wait(lock, [&] { return release; });
                order.push_back(1);
                return 1;
            },
            {10, 1});
        second = worker.Post([&] { return order.push_back(2), 2; }, {10, 1});
        std::thread poster([&] {
            (void)worker.Post([&] { order.push_back(3); }, {10, 1});
            thirdPosted = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(thirdPosted) << "posted while the backlog was full";
        {
            const std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
        poster.join();
        EXPECT_EQ(first.get(), 1);
        EXPECT_EQ(second.get(), 2);
        (void)worker.Post([&] { order.push_back(4); }, {1000, 0});
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// Without a thread, a job is done at once on the poster's thread.
TEST(Worker, WithoutAThreadJobsRunInPlace) {
    Worker worker;
    std::future<std::thread::id> ran = worker.Post([] { return std::this_thread::get_id(); });
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(ran.get(), std::this_thread::get_id());
}

TEST(BackgroundWriter, RunsJobsInOrderAndGivesEachItsOwnResult) {
    MemoryFileSystem files;
    files.files["/b/2.xls"] = "old";
    files.files["/b/3.xls"] = "old";
    files.fullDiskFor = "3.xls";
    {
        BackgroundWriter writer(files);
        writer.Queue("/b/1.xls", "first");
        writer.Queue("/b/2.xls", std::nullopt);  // deletion only
        writer.Queue("/b/3.xls", "does not fit");
        writer.Queue("/b/1.xls", "second");

        const auto first = writer.TakeOldest(true);
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->Ok());
        const auto deletion = writer.TakeOldest(true);
        ASSERT_TRUE(deletion);
        EXPECT_FALSE(deletion->Ok());
        EXPECT_EQ(deletion->Reason(), "");
        const auto full = writer.TakeOldest(true);
        ASSERT_TRUE(full);
        EXPECT_FALSE(full->Ok());
        EXPECT_EQ(full->Reason(), "No space left on device");
        const auto second = writer.TakeOldest(true);
        ASSERT_TRUE(second);
        EXPECT_TRUE(second->Ok());
        EXPECT_TRUE(writer.Empty());
    }
    // The old file of a failed write is gone too, and nothing half-written is left.
    EXPECT_EQ(files.files, (std::map<std::string, std::string>{{"/b/1.xls", "second"}}));
}

TEST(BackgroundWriter, ManyLargeFilesAllArriveWhileResultsAreNotTaken) {
    MemoryFileSystem files;
    constexpr int kFiles = 40;  // 40 MiB queued in all: more than the writer holds at once
    {
        BackgroundWriter writer(files);
        for (int i = 0; i < kFiles; ++i) {
            writer.Queue("/b/" + std::to_string(i) + ".xls", std::string(1 << 20, static_cast<char>('a' + i % 26)));
        }
        for (int i = 0; i < kFiles; ++i) {
            const auto result = writer.TakeOldest(i % 2 == 0);
            if (result)
                EXPECT_TRUE(result->Ok()) << i;
            else
                ASSERT_TRUE(writer.TakeOldest(true)->Ok()) << i;
        }
        EXPECT_TRUE(writer.Empty());
    }
    ASSERT_EQ(files.files.size(), static_cast<std::size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(files.files["/b/" + std::to_string(i) + ".xls"],
                  std::string(1 << 20, static_cast<char>('a' + i % 26)));
    }
}

TEST(BackgroundWriter, JobsLeftQueuedAreDoneBeforeItIsDestroyed) {
    MemoryFileSystem files;
    {
        BackgroundWriter writer(files);
        writer.Queue("/b/1.xls", "one");
        writer.Queue("/b/2.xls", "two");
    }
    EXPECT_EQ(files.files, (std::map<std::string, std::string>{{"/b/1.xls", "one"}, {"/b/2.xls", "two"}}));
}

// Files whose content comes in parts take their place in the order of jobs:
// kept, one replaces the old file with all its parts and gives a result;
// dropped, it leaves the old file and gives none; a part that cannot be
// written fails the file as a whole job's write would.
TEST(BackgroundWriter, FilesInPartsKeepTheOrderOfJobs) {
    MemoryFileSystem files;
    files.files["/b/2.xls"] = "old";
    files.files["/b/3.xls"] = "old";
    files.files["/b/3.xlsx"] = "other format";
    files.fullDiskFor = "4.xls";
    {
        BackgroundWriter writer(files);
        writer.Queue("/b/1.xls", "whole");
        writer.Open("/b/2.xls");
        writer.Append("dropped ");
        writer.Append("parts");
        writer.Close(false);
        writer.Open("/b/3.xls", "/b/3.xlsx");
        for (const char* part : {"kept ", "", "in ", "parts"}) writer.Append(part);
        writer.Close(true);
        writer.Open("/b/4.xls");
        writer.Append("does not fit");
        writer.Append("nor does this");
        writer.Close(true);
        writer.Queue("/b/1.xls", "after");

        std::vector<Status> results;
        for (int i = 0; i < 4; ++i) results.push_back(*writer.TakeOldest(true));
        EXPECT_TRUE(writer.Empty());
        EXPECT_TRUE(results[0].Ok());
        EXPECT_TRUE(results[1].Ok());
        EXPECT_FALSE(results[2].Ok());
        EXPECT_EQ(results[2].Reason(), "No space left on device");
        EXPECT_TRUE(results[3].Ok());
    }
    EXPECT_EQ(files.files, (std::map<std::string, std::string>{
                               {"/b/1.xls", "after"}, {"/b/2.xls", "old"}, {"/b/3.xls", "kept in parts"}}));
}

// Jobs of every kind over many batches: whole files, deletions, files in
// parts whose part alone fills a batch, dropped files, writes that fail. Each
// result comes back with its own job, polled or waited for, and every file
// ends as its last job left it.
TEST(BackgroundWriter, ResultsKeepTheirJobsAcrossBatches) {
    constexpr int kJobs = 3 * static_cast<int>(BackgroundWriter::kBatchJobs);
    const std::string bigPart(BackgroundWriter::kBatchBytes, 'p');
    const auto pathOf = [](int i) { return "/b/" + std::to_string(i) + (i % 11 == 0 ? "full" : "") + ".xls"; };
    MemoryFileSystem files;
    files.fullDiskFor = "full";
    for (int i = 0; i < kJobs; ++i) files.files[pathOf(i)] = "old";
    std::deque<std::string> expected;  // the reason of each result not taken yet, "ok" when it is written
    std::map<std::string, std::string> left;
    {
        BackgroundWriter writer(files);
        const auto take = [&](bool wait) {
            const std::optional<Status> result = writer.TakeOldest(wait);
            if (!result) return false;
            EXPECT_EQ(result->Ok() ? "ok" : result->Reason(), expected.front()) << expected.size() << " left";
            expected.pop_front();
            return true;
        };
        for (int i = 0; i < kJobs; ++i) {
            const std::string path = pathOf(i);
            const bool fails = i % 11 == 0;
            const std::string written = fails ? "No space left on device" : "ok";
            switch (i % 4) {
                case 0:
                    writer.Queue(path, "whole " + std::to_string(i));
                    expected.push_back(written);
                    if (!fails) left[path] = "whole " + std::to_string(i);
                    break;
                case 1:
                    writer.Queue(path, std::nullopt);
                    expected.push_back("");
                    break;
                case 2:
                    writer.Open(path);
                    writer.Append("a");
                    writer.Append(bigPart);
                    writer.Close(true);
                    expected.push_back(written);
                    if (!fails) left[path] = "a" + bigPart;
                    break;
                default:
                    writer.Open(path);
                    writer.Append(bigPart);
                    writer.Close(false);
                    left[path] = "old";
                    break;
            }
            if (i % 7 == 0 && !expected.empty()) {
                ASSERT_TRUE(take(true));
            }
            while (i % 3 == 0 && !expected.empty() && take(false)) {
            }
        }
        while (!expected.empty()) ASSERT_TRUE(take(true));
        EXPECT_TRUE(writer.Empty());
    }
    for (const auto& [path, content] : left) {
        const auto found = files.files.find(path);
        EXPECT_TRUE(found != files.files.end() && found->second == content) << path;
    }
    EXPECT_EQ(files.files.size(), left.size());
}

// A converter gets the content of a file in parts whole.
TEST(BackgroundWriter, ConverterGetsAllPartsOfAFileAtOnce) {
    MemoryFileSystem files;
    {
        BackgroundWriter writer(files, [](std::string& content) {
            content = "[" + content + "]";
            return Status();
        });
        writer.Open("/b/1.xlsx");
        writer.Append("one ");
        writer.Append("two");
        writer.Close(true);
        ASSERT_TRUE(writer.TakeOldest(true)->Ok());
    }
    EXPECT_EQ(files.files, (std::map<std::string, std::string>{{"/b/1.xlsx", "[one two]"}}));
}

// Converting is slow (a workbook per file): a converting writer lets only a
// few jobs wait, so whoever queues them, and the progress it shows, waits for
// the files actually made.
TEST(BackgroundWriter, AConvertingWriterLetsOnlyAFewJobsWait) {
    MemoryFileSystem files;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    const ContentConverter convert = [&](std::string& content) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        content += " made";
        return Status();
    };
    std::atomic<bool> lastQueued = false;
    {
        BackgroundWriter writer(files, convert);
        for (std::size_t i = 0; i < BackgroundWriter::kConvertingJobs; ++i) {
            writer.Queue("/b/" + std::to_string(i) + ".xlsx", "table");
        }
        std::thread queueing([&] {
            writer.Queue("/b/last.xlsx", "table");
            lastQueued = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(lastQueued) << "queued while every job before it was still converting";
        {
            const std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
        queueing.join();
        EXPECT_TRUE(lastQueued);
        for (std::size_t i = 0; i <= BackgroundWriter::kConvertingJobs; ++i) EXPECT_TRUE(writer.TakeOldest(true)->Ok());
    }
    EXPECT_EQ(files.files.size(), BackgroundWriter::kConvertingJobs + 1);
    EXPECT_EQ(files.files["/b/last.xlsx"], "table made");
}

// The read-ahead threshold of a reader that always, or never, reads on its thread.
constexpr std::int64_t kAlwaysOnThread = 1;
constexpr std::int64_t kNeverOnThread = std::numeric_limits<std::int64_t>::max();

// The bytes a chunk's read gave, -1 when it failed.
std::int64_t Got(const ReadAhead::Chunk& chunk) { return chunk.got ? chunk.got.Value() : -1; }

// Chunks from one byte to the bill's real chunk size, each read in place and
// on the thread, arrive whole and in order; bytes read again are the bill's.
TEST(ReadAhead, EachChunkArrivesWholeInOrder) {
    std::string big;
    for (int i = 0; i < 3'000'000; ++i) big += static_cast<char>('A' + i % 53);
    MemoryFileSystem files;
    for (const std::int64_t chunkSize :
         {std::int64_t{7}, std::int64_t{4096}, std::int64_t{65536}, std::int64_t{700'000}, kBillChunkSize}) {
        for (const std::int64_t readAheadFrom : {kAlwaysOnThread, kNeverOnThread}) {
            SCOPED_TRACE(std::to_string(chunkSize) +
                         (readAheadFrom == kAlwaysOnThread ? " on the thread" : " in place"));
            const std::string bill = chunkSize < 65536 ? big.substr(0, 30'000) : big;
            const auto billLength = static_cast<std::int64_t>(bill.size());
            files.files["/b/bill.html"] = bill;
            auto opened = files.OpenRead("/b/bill.html");
            ASSERT_TRUE(opened.Ok());
            InputFile& file = *opened.Value();
            ReadAhead reader(file, file.Size(), chunkSize, readAheadFrom);
            ReadAhead::Chunk chunk;
            std::string seen;
            std::int64_t expectedStart = 0;
            while (reader.Next(chunk)) {
                ASSERT_EQ(chunk.start, expectedStart);
                ASSERT_EQ(Got(chunk), chunk.length);
                ASSERT_EQ(chunk.length, std::min<std::int64_t>(chunkSize, billLength - chunk.start));
                seen.append(chunk.bytes, static_cast<std::size_t>(chunk.length));
                expectedStart += chunk.length;
                // Reading again, meanwhile the next chunk is read ahead.
                char again[5] = {};
                const std::int64_t offset = chunk.start / 2;
                const Result<std::int64_t> read = reader.ReadAgain(offset, again, 5);
                ASSERT_TRUE(read.Ok()) << read.Reason();
                ASSERT_EQ(read.Value(), 5);
                ASSERT_EQ(std::string_view(again, 5),
                          std::string_view(bill).substr(static_cast<std::size_t>(offset), 5));
            }
            EXPECT_EQ(seen, bill);
        }
    }
}

TEST(ReadAhead, AFailedReadGivesWhatWasReadAndTheReason) {
    for (const bool shortRead : {false, true}) {
        for (const std::int64_t readAheadFrom : {kAlwaysOnThread, kNeverOnThread}) {
            SCOPED_TRACE(std::string(shortRead ? "short read" : "failed read") +
                         (readAheadFrom == kAlwaysOnThread ? " on the thread" : " in place"));
            MemoryFileSystem files;
            files.files["/b/bill.html"] = std::string(200'000, 'x');
            files.brokenReadOf = "bill";
            files.brokenReadAt = 70'000;  // in the second chunk
            files.brokenReadIsShort = shortRead;
            auto opened = files.OpenRead("/b/bill.html");
            ASSERT_TRUE(opened.Ok());
            ReadAhead reader(*opened.Value(), 200'000, 65'536, readAheadFrom);
            ReadAhead::Chunk chunk;
            ASSERT_TRUE(reader.Next(chunk));
            EXPECT_EQ(Got(chunk), 65'536);
            ASSERT_TRUE(reader.Next(chunk));
            EXPECT_EQ(chunk.start, 65'536);
            EXPECT_EQ(Got(chunk), shortRead ? 70'000 - 65'536 : -1);
            EXPECT_EQ(chunk.got.Reason(), shortRead ? "" : "Input/output error");
            ASSERT_TRUE(reader.Next(chunk));
            EXPECT_EQ(Got(chunk), 65'536);
            EXPECT_EQ(chunk.got.Reason(), "");
            ASSERT_TRUE(reader.Next(chunk));
            EXPECT_EQ(Got(chunk), 200'000 - 3 * 65'536);
            EXPECT_FALSE(reader.Next(chunk));
        }
    }
}

// A stop asked for while a read is under way: that read is awaited and its
// chunk comes whole, but no other read is started, and the bill ends there.
TEST(ReadAhead, AStopAwaitsTheReadUnderWayAndStartsNoOther) {
    for (const std::int64_t readAheadFrom : {kAlwaysOnThread, kNeverOnThread}) {
        SCOPED_TRACE(readAheadFrom == kAlwaysOnThread ? "on the thread" : "in place");
        MemoryFileSystem memory;
        memory.files["/b/bill.html"] = std::string(4 * 1000, 'x');
        test_support::SlowFileSystem files(memory);
        files.slowReadsOf = "bill";
        files.readDelay = std::chrono::milliseconds(100);
        std::stop_source stop;
        // Asked for as the second chunk's read starts: on the thread, while
        // the scanner still works on the first chunk.
        files.onRead = [&](int read) {
            if (read == 2) stop.request_stop();
        };
        auto opened = files.OpenRead("/b/bill.html");
        ASSERT_TRUE(opened.Ok());
        ReadAhead reader(*opened.Value(), 4000, 1000, readAheadFrom, stop.get_token());
        ReadAhead::Chunk chunk;
        ASSERT_TRUE(reader.Next(chunk));
        EXPECT_EQ(Got(chunk), 1000);
        ASSERT_TRUE(reader.Next(chunk));
        EXPECT_EQ(chunk.start, 1000);
        EXPECT_EQ(Got(chunk), 1000);
        EXPECT_FALSE(reader.Next(chunk));
        EXPECT_EQ(files.readsStarted, 2);
    }
}

}  // namespace
}  // namespace larvesta
