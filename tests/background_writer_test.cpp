// The thread that writes subscriber files: jobs run in the order queued, each
// result comes back with its own job, and a flood of jobs is held back rather
// than kept in memory.
#include "run/background_writer.h"

#include <gtest/gtest.h>

#include "memory_file_system.h"

namespace larvesta {
namespace {

using testing::MemoryFileSystem;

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
        EXPECT_TRUE(first->ok);
        const auto deletion = writer.TakeOldest(true);
        ASSERT_TRUE(deletion);
        EXPECT_FALSE(deletion->ok);
        EXPECT_EQ(deletion->error, "");
        const auto full = writer.TakeOldest(true);
        ASSERT_TRUE(full);
        EXPECT_FALSE(full->ok);
        EXPECT_EQ(full->error, "No space left on device");
        const auto second = writer.TakeOldest(true);
        ASSERT_TRUE(second);
        EXPECT_TRUE(second->ok);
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
            if (result) EXPECT_TRUE(result->ok) << i;
            else ASSERT_TRUE(writer.TakeOldest(true)->ok) << i;
        }
        EXPECT_TRUE(writer.Empty());
    }
    ASSERT_EQ(files.files.size(), static_cast<std::size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(files.files["/b/" + std::to_string(i) + ".xls"], std::string(1 << 20, static_cast<char>('a' + i % 26)));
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

}  // namespace
}  // namespace larvesta
