// A file layer held in memory, for tests and fuzz targets that run the whole
// engine many times and must not touch the disk.
//
// It behaves like a plain POSIX folder tree without folders: a path names a
// file or nothing, Create empties or makes a file, Rename replaces its target.
// Faults are switched on per path so a test can fill the disk for one file,
// break a read of the bill part way through or refuse to create the log; or
// by count, as SQLite's test file layer does it, so a test can make each call
// of a whole run fail in turn.
// Like a real folder it may be used from two threads at once (the run writes
// subscriber files on a thread of its own); tests look at `files` and
// `renamedTo` only once the run is over.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/file_system.h"

namespace larvesta::test_support {

class MemoryFileSystem : public FileSystem {
  public:
    std::map<std::string, std::string> files;

    // Faults. A path matches when it holds the given text; empty means never.
    std::string fullDiskFor;     // writes to a matching file stop half-way: "No space left on device"
    std::string refuseCreateOf;  // creating a matching file fails
    std::string refuseOpenOf;    // opening a matching file for reading fails: "Permission denied"
    std::string readOnlyFolder;  // no file can be made in a matching folder: "Read-only file system"
    std::string brokenReadOf;    // reading a matching file fails at byte offset `brokenReadAt`
    std::int64_t brokenReadAt = 0;
    bool brokenReadIsShort = false;  // the broken read ends early instead of failing outright

    // The count-down fault. Every call counts, of the layer and of the files
    // it opened alike (but Size and ModifiedTime, which give what the open
    // found, and the letting go of a lock): the call numbered `failAt`
    // (counted from 1) fails, and with `failSticky` every call after it too,
    // as a disk that has gone bad does. A failing call fails as the system's
    // would: nothing is made, renamed or removed, a write puts down half its
    // bytes, a read gets none, and a look at a path finds nothing there.
    std::int64_t failAt = 0;  // 0: no call fails
    bool failSticky = false;
    // The calls made so far, as "Write /bills/log.txt", in the order they
    // were counted, and those that were made to fail.
    std::vector<std::string> calls;
    std::vector<std::string> failedCalls;

    // The number of the first call `call` ("Remove /bills/log.txt") made so
    // far, for `failAt`; 0 when there was none.
    [[nodiscard]] std::int64_t CallNumber(const std::string& call) const {
        const auto found = std::find(calls.begin(), calls.end(), call);
        return found == calls.end() ? 0 : found - calls.begin() + 1;
    }

    // When each file was last changed, in nanoseconds; a file not named here
    // was changed at kModifiedNs. Tests set it to touch a file.
    std::map<std::string, std::int64_t> modifiedNs;
    static constexpr std::int64_t kModifiedNs = std::int64_t{1'765'000'000} * 1'000'000'000;
    // How many names a file has, for a file given more than one (a backup
    // made with hard links); a rename over it makes it a file of one name.
    std::map<std::string, std::int64_t> links;

    // Every completed rename, in order: what became a file under its final name.
    std::vector<std::string> renamedTo;
    // Each file's content as it stood at its last Sync: what would survive a power cut.
    std::map<std::string, std::string> synced;
    // Each folder whose names were synced, in order.
    std::vector<std::string> syncedFolders;
    // Called before each write, with the file's path and the bytes.
    std::function<void(const std::string& path, std::string_view bytes)> onWrite;

    // Changes when `path` was last changed, as `touch` does.
    void Touch(const std::string& path, std::int64_t modified) {
        const std::lock_guard lock(mutex_);
        modifiedNs[path] = modified;
    }

    bool IsFile(const std::string& path) override {
        if (Fails("IsFile", path)) return false;
        const std::lock_guard lock(mutex_);
        return files.count(path) != 0;
    }

    Result<bool> HasFile(const std::string& path) override {
        if (Fails("HasFile", path)) return Failure{kIoError};
        const std::lock_guard lock(mutex_);
        return files.count(path) != 0;
    }

    Result<FileIdentity> Identify(const std::string& path) override {
        if (Fails("Identify", path)) return Failure{kIoError};
        const std::lock_guard lock(mutex_);
        if (files.count(path) == 0) return Failure{"No such file or directory"};
        return IdentityLocked(path);
    }

    Result<std::int64_t> LinkCount(const std::string& path) override {
        if (Fails("LinkCount", path)) return Failure{kIoError};
        const std::lock_guard lock(mutex_);
        if (files.count(path) == 0) return Failure{"No such file or directory"};
        const auto found = links.find(path);
        return found == links.end() ? std::int64_t{1} : found->second;
    }

    Status Remove(const std::string& path) override {
        if (Fails("Remove", path)) return Failure{kIoError};
        const std::lock_guard lock(mutex_);
        inodes_.erase(path);
        if (files.erase(path) != 0) return {};
        return Failure{"No such file or directory"};
    }

    Status RemoveIfThere(const std::string& path) override {
        if (Fails("Remove", path)) return Failure{kIoError};
        const std::lock_guard lock(mutex_);
        files.erase(path);
        return {};
    }

    Status Rename(const std::string& from, const std::string& to) override {
        if (Fails("Rename", from + " " + to)) return Failure{kIoError};
        const std::lock_guard lock(mutex_);
        const auto found = files.find(from);
        if (found == files.end()) return Failure{"No such file or directory"};
        std::string bytes = std::move(found->second);
        files.erase(found);
        files[to] = std::move(bytes);
        // The file keeps what it is under its new name; one that had none yet gets one when looked at.
        const auto inode = inodes_.find(from);
        inodes_.erase(to);
        if (inode != inodes_.end()) {
            inodes_[to] = inode->second;
            inodes_.erase(inode);
        }
        const auto modified = modifiedNs.find(from);
        modifiedNs.erase(to);
        if (modified != modifiedNs.end()) {
            modifiedNs[to] = modified->second;
            modifiedNs.erase(modified);
        }
        links.erase(to);
        renamedTo.push_back(to);
        return {};
    }

    Result<std::unique_ptr<InputFile>> OpenRead(const std::string& path) override {
        if (Fails("OpenRead", path)) return Failure{kIoError};
        if (Matches(path, refuseOpenOf)) return Failure{"Permission denied"};
        const std::lock_guard lock(mutex_);
        const auto found = files.find(path);
        if (found == files.end()) return Failure{"No such file or directory"};
        const bool broken = Matches(path, brokenReadOf);
        return std::unique_ptr<InputFile>(std::make_unique<Reader>(*this, path, found->second, IdentityLocked(path),
                                                                   broken ? brokenReadAt : -1, brokenReadIsShort));
    }

    Result<std::unique_ptr<OutputFile>> Create(const std::string& path) override {
        if (Fails("Create", path)) return Failure{kIoError};
        if (Matches(path, refuseCreateOf)) return Failure{"Read-only file system"};
        const std::lock_guard lock(mutex_);
        files[path].clear();
        return std::unique_ptr<OutputFile>(std::make_unique<Writer>(*this, path));
    }

    Result<std::unique_ptr<OutputFile>> OpenAppend(const std::string& path) override {
        if (Fails("OpenAppend", path)) return Failure{kIoError};
        if (Matches(path, refuseCreateOf)) return Failure{"Read-only file system"};
        const std::lock_guard lock(mutex_);
        (void)files[path];
        return std::unique_ptr<OutputFile>(std::make_unique<Writer>(*this, path));
    }

    Status CanWriteIn(const std::string& folder) override {
        if (Fails("CanWriteIn", folder)) return Failure{kIoError};
        if (!Matches(folder, readOnlyFolder)) return {};
        return Failure{"Read-only file system"};
    }

    // Locks held by this file layer's users: one process's worth.
    Result<std::unique_ptr<FileLock>> Lock(const std::string& path) override {
        if (Fails("Lock", path)) return Failure{kIoError};
        const std::lock_guard lock(mutex_);
        if (!locked_.insert(path).second) return std::unique_ptr<FileLock>();
        return std::unique_ptr<FileLock>(std::make_unique<HeldLock>(*this, path));
    }

    // No links, folders or pipes here.
    bool IsOtherThanFile(const std::string& path) override {
        (void)Fails("IsOtherThanFile", path);  // a look that fails finds nothing either way
        return false;
    }

    // The temporary file of `path` is `path` with ".part", so faults set for
    // `path` hit it too.
    Result<TemporaryFile> CreateTemporary(const std::string& path) override {
        if (Fails("CreateTemporary", path)) return Failure{kIoError};
        if (Matches(path, refuseCreateOf)) return Failure{"Read-only file system"};
        std::string temporaryPath = path + ".part";
        const std::lock_guard lock(mutex_);
        files[temporaryPath].clear();
        return TemporaryFile{std::make_unique<Writer>(*this, temporaryPath), std::move(temporaryPath)};
    }

    Status SyncFolder(const std::string& folder) override {
        if (Fails("SyncFolder", folder)) return Failure{kIoError};
        const std::lock_guard lock(mutex_);
        syncedFolders.push_back(folder);
        return {};
    }

  private:
    static constexpr const char* kIoError = "Input/output error";

    std::mutex mutex_;
    std::mutex onWriteMutex_;
    std::mutex countMutex_;
    std::set<std::string> locked_;
    // Which file each path names: a number given when it is first looked at, kept by a rename.
    std::map<std::string, std::uint64_t> inodes_;
    std::uint64_t lastInode_ = 0;

    // What `path`, which names a file, is now; with mutex_ held.
    FileIdentity IdentityLocked(const std::string& path) {
        auto [inode, added] = inodes_.try_emplace(path, lastInode_ + 1);
        if (added) ++lastInode_;
        const auto modified = modifiedNs.find(path);
        return {1, inode->second, static_cast<std::int64_t>(files[path].size()),
                modified == modifiedNs.end() ? kModifiedNs : modified->second};
    }

    // Counts the call `what` on `path` and tells whether the count-down makes it fail.
    bool Fails(const char* what, const std::string& path) {
        const std::lock_guard lock(countMutex_);
        calls.push_back(std::string(what) + " " + path);
        const auto number = static_cast<std::int64_t>(calls.size());
        const bool fails = failAt > 0 && (number == failAt || (failSticky && number > failAt));
        if (fails) failedCalls.push_back(calls.back());
        return fails;
    }

    class HeldLock : public FileLock {
      public:
        HeldLock(MemoryFileSystem& owner, std::string path) : owner_(owner), path_(std::move(path)) {}
        ~HeldLock() override {
            const std::lock_guard lock(owner_.mutex_);
            owner_.locked_.erase(path_);
        }

      private:
        MemoryFileSystem& owner_;
        std::string path_;
    };

    static bool Matches(const std::string& path, const std::string& part) {
        return !part.empty() && path.find(part) != std::string::npos;
    }

    // Reads a snapshot of the file, so a test may change the folder meanwhile.
    class Reader : public InputFile {
      public:
        Reader(MemoryFileSystem& owner, std::string path, std::string bytes, FileIdentity opened, std::int64_t breakAt,
               bool shortRead)
            : owner_(owner),
              path_(std::move(path)),
              bytes_(std::move(bytes)),
              opened_(opened),
              breakAt_(breakAt),
              shortRead_(shortRead) {}
        std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }
        // Every file here was last changed at the same moment.
        std::time_t ModifiedTime() const override { return 1'765'000'000; }
        Result<std::int64_t> ReadAt(std::int64_t offset, char* into, std::int64_t count) override {
            if (owner_.Fails("ReadAt", path_)) return Failure{kIoError};
            const auto size = static_cast<std::int64_t>(bytes_.size());
            std::int64_t end = std::min(offset + count, size);
            const bool breaks = breakAt_ >= 0 && offset <= breakAt_ && breakAt_ < end;
            if (breaks) end = breakAt_;
            const std::int64_t got = std::max<std::int64_t>(end - offset, 0);
            if (got > 0) std::memcpy(into, bytes_.data() + offset, static_cast<std::size_t>(got));
            if (breaks && !shortRead_) return Failure{"Input/output error"};
            return got;
        }
        // The file as it stands while its path still names it; once another
        // took its name, as it was then.
        Result<FileIdentity> Identity() override {
            if (owner_.Fails("Identity", path_)) return Failure{kIoError};
            const std::lock_guard lock(owner_.mutex_);
            const auto inode = owner_.inodes_.find(path_);
            if (inode == owner_.inodes_.end() || inode->second != opened_.inode) return opened_;
            return owner_.IdentityLocked(path_);
        }

      private:
        MemoryFileSystem& owner_;
        std::string path_;
        std::string bytes_;
        FileIdentity opened_;
        std::int64_t breakAt_;
        bool shortRead_;
    };

    class Writer : public OutputFile {
      public:
        Writer(MemoryFileSystem& owner, std::string path) : owner_(owner), path_(std::move(path)) {}
        Status Write(std::string_view bytes) override {
            if (closed_) return Failure{"Bad file descriptor"};
            if (owner_.Fails("Write", path_)) {
                const std::lock_guard lock(owner_.mutex_);
                owner_.files[path_].append(bytes.substr(0, bytes.size() / 2));
                return Failure{kIoError};
            }
            if (owner_.onWrite) {
                // Files are written from two threads; the test's callback sees one write at a time.
                const std::lock_guard calling(owner_.onWriteMutex_);
                owner_.onWrite(path_, bytes);
            }
            const std::lock_guard lock(owner_.mutex_);
            std::string& content = owner_.files[path_];
            // The disk may fill while the file is open.
            if (Matches(path_, owner_.fullDiskFor)) {
                content.append(bytes.substr(0, bytes.size() / 2));
                return Failure{"No space left on device"};
            }
            content.append(bytes);
            return {};
        }
        Status Sync() override {
            if (closed_) return Failure{"Bad file descriptor"};
            if (owner_.Fails("Sync", path_)) return Failure{kIoError};
            const std::lock_guard lock(owner_.mutex_);
            owner_.synced[path_] = owner_.files[path_];
            return {};
        }
        // A failed close leaves what was written; the caller cannot count on it.
        Status Close() override {
            const bool fails = !closed_ && owner_.Fails("Close", path_);
            closed_ = true;
            if (fails) return Failure{kIoError};
            return {};
        }

      private:
        MemoryFileSystem& owner_;
        std::string path_;
        bool closed_ = false;
    };
};

}  // namespace larvesta::test_support
