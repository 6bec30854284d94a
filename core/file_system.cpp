/*
 * Implements the file interfaces on POSIX, reporting each outcome as a Result or Status carrying
 * the system's text. Reads go from OpenRead to PosixInputFile::ReadAt, which also reads a pipe in
 * order, and then to ReadFileStart. Writes go from CreateTemporary, through Write and Close, to
 * Rename in WriteFileAtomically. Open, CreateTemporary and Lock refuse links and special files, so
 * writing never reaches a file other than the named one. A lock lives as long as its
 * PosixFileLock: Lock hands one out only after checking that the locked file is still the one at
 * the path.
 */
#include "core/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "core/paths.h"
#include "core/text.h"

namespace larvesta {

namespace {

std::string SystemReason(int error) { return SystemErrorText(error); }

// Why something at a path that must be a file is refused.
constexpr const char* kNotAFile = "не обычный файл (ссылка, канал или папка)";

// Device and inode identify the file; size and modification time show whether it changed. The time
// is in nanoseconds, so tv_sec 2 and tv_nsec 5 give 2000000005.
FileIdentity IdentityOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

class PosixInputFile final : public InputFile {
  public:
    PosixInputFile(int fd, std::int64_t size, std::time_t modified) : fd_(fd), size_(size), modified_(modified) {}
    ~PosixInputFile() override { ::close(fd_); }
    PosixInputFile(const PosixInputFile&) = delete;
    PosixInputFile& operator=(const PosixInputFile&) = delete;

    std::int64_t Size() const override { return size_; }
    std::time_t ModifiedTime() const override { return modified_; }

    // pread is used first. If it fails with ESPIPE at offset 0, the descriptor is a pipe: the file
    // switches to streamed mode and retries with read(). After that, read() is used only when the
    // next unread byte is asked for. For example, after one 65536-byte chunk streamedTo_ is 65536,
    // so a request at offset 65536 reads in order. Any other offset goes to pread, and its ESPIPE
    // becomes a failure.
    Result<std::int64_t> ReadAt(std::int64_t offset, char* into, std::int64_t count) override {
        std::int64_t done = 0;
        while (done < count) {
            const auto left = static_cast<size_t>(count - done);
            // A pipe has no offsets: it is read in order, each byte once.
            const bool inOrder = streamed_ && offset + done == streamedTo_;
            const ssize_t got = inOrder ? ::read(fd_, into + done, left)
                                        : ::pread(fd_, into + done, left, static_cast<off_t>(offset + done));
            if (got < 0) {
                if (errno == EINTR) continue;
                // The switch happens only at the very start, so no byte of a pipe is skipped
                // before streaming begins.
                if (errno == ESPIPE && !streamed_ && offset + done == 0) {
                    streamed_ = true;
                    continue;
                }
                return Failure{SystemReason(errno)};
            }
            if (got == 0) break;
            done += got;
            if (inOrder) streamedTo_ += got;
        }
        return done;
    }

    // fstat on the open descriptor describes the file that was opened, even if the path now names
    // another one.
    Result<FileIdentity> Identity() override {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) return Failure{SystemReason(errno)};
        return IdentityOf(info);
    }

  private:
    int fd_;
    std::int64_t size_;
    std::time_t modified_;
    bool streamed_ = false;        // a pipe, read with read() from its start
    std::int64_t streamedTo_ = 0;  // the bytes of the pipe read so far
};

class PosixOutputFile final : public OutputFile {
  public:
    explicit PosixOutputFile(int fd) : fd_(fd) {}
    ~PosixOutputFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    PosixOutputFile(const PosixOutputFile&) = delete;
    PosixOutputFile& operator=(const PosixOutputFile&) = delete;

    Status Write(std::string_view bytes) override {
        if (fd_ < 0) return Failure{SystemReason(EBADF)};
        while (!bytes.empty()) {
            const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
            if (put < 0) {
                if (errno == EINTR) continue;
                return Failure{SystemReason(errno)};
            }
            bytes.remove_prefix(static_cast<std::size_t>(put));
        }
        return {};
    }

    Status Sync() override {
        if (fd_ >= 0 && ::fdatasync(fd_) == 0) return {};
        return Failure{SystemReason(fd_ < 0 ? EBADF : errno)};
    }

    Status Close() override {
        if (fd_ < 0) return {};
        const int result = ::close(fd_);
        fd_ = -1;
        if (result != 0) return Failure{SystemReason(errno)};
        return {};
    }

  private:
    int fd_;
};

// The lock file goes with the lock: removed while still locked, so a run
// that opened it meanwhile sees that its file is gone and makes a new one.
class PosixFileLock final : public FileLock {
  public:
    PosixFileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~PosixFileLock() override {
        ::unlink(path_.c_str());
        ::close(fd_);  // the last descriptor closed releases the lock
    }
    PosixFileLock(const PosixFileLock&) = delete;
    PosixFileLock& operator=(const PosixFileLock&) = delete;

  private:
    int fd_;
    std::string path_;
};

class PosixFileSystem final : public FileSystem {
  public:
    bool IsFile(const std::string& path) override {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }

    // True for a regular file. False when something else is at the path, or when nothing is there,
    // as for "a/b" where "a" is a file (ENOTDIR). Other errors, such as a denied search, are
    // failures.
    Result<bool> HasFile(const std::string& path) override {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) return S_ISREG(info.st_mode);
        // Nothing there, or nothing a file could be: a name too long, a loop of links.
        if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP) return false;
        return Failure{SystemReason(errno)};
    }

    Result<FileIdentity> Identify(const std::string& path) override {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return Failure{SystemReason(errno)};
        return IdentityOf(info);
    }

    // lstat is used, so for a symlink this is the link count of the link itself, not of its
    // target.
    Result<std::int64_t> LinkCount(const std::string& path) override {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return Failure{SystemReason(errno)};
        return static_cast<std::int64_t>(info.st_nlink);
    }

    Status Remove(const std::string& path) override {
        if (::unlink(path.c_str()) == 0) return {};
        return Failure{SystemReason(errno)};
    }

    // Succeeds both when the file was removed and when nothing was there to remove.
    Status RemoveIfThere(const std::string& path) override {
        // As HasFile: a name too long or a loop of links names no file either.
        if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG ||
            errno == ELOOP) {
            return {};
        }
        return Failure{SystemReason(errno)};
    }

    Status Rename(const std::string& from, const std::string& to) override {
        if (std::rename(from.c_str(), to.c_str()) == 0) return {};
        return Failure{SystemReason(errno)};
    }

    Result<std::unique_ptr<InputFile>> OpenRead(const std::string& path) override {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Failure{SystemReason(errno)};
        struct stat info {};
        // An fstat error takes precedence; a folder becomes EISDIR; 0 means a file that can be
        // read.
        const int statError = ::fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
        if (statError != 0) {
            ::close(fd);
            return Failure{SystemReason(statError)};
        }
        return std::unique_ptr<InputFile>(
            std::make_unique<PosixInputFile>(fd, static_cast<std::int64_t>(info.st_size), info.st_mtime));
    }

    Result<std::unique_ptr<OutputFile>> Create(const std::string& path) override { return Open(path, O_TRUNC); }

    Result<std::unique_ptr<OutputFile>> OpenAppend(const std::string& path) override { return Open(path, O_APPEND); }

    Status SyncFolder(const std::string& folder) override {
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            Status failed = Failure{SystemReason(errno)};
            if (fd >= 0) ::close(fd);
            return failed;
        }
        ::close(fd);
        return {};
    }

    // lstat is used, so a symlink counts as something other than a file even when it points at
    // one. Nothing at the path gives false.
    bool IsOtherThanFile(const std::string& path) override {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
    }

    // O_EXCL with O_NOFOLLOW means a success is always a new file made by this call, and a link at
    // the name makes the open fail instead of being followed. After EEXIST there is one removal
    // and one more try; if that also fails, its reason is returned.
    Result<TemporaryFile> CreateTemporary(const std::string& path) override {
        std::string temporaryPath = TemporaryName(path);
        constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::open(temporaryPath.c_str(), kFlags, 0666);
        if (fd < 0 && errno == EEXIST) {
            // Left by a run that was killed, or planted: whatever it is, a link
            // included, it goes (never what it points at), and a new file is made.
            ::unlink(temporaryPath.c_str());
            fd = ::open(temporaryPath.c_str(), kFlags, 0666);
        }
        if (fd < 0) return Failure{SystemReason(errno)};
        return TemporaryFile{std::make_unique<PosixOutputFile>(fd), std::move(temporaryPath)};
    }

    // Creating and renaming entries needs both write and search permission on the folder.
    // AT_EACCESS checks them with the effective ids.
    Status CanWriteIn(const std::string& folder) override {
        if (::faccessat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
        return Failure{SystemReason(errno)};
    }

    // An empty pointer with no failure means another process holds the lock. O_NONBLOCK keeps the
    // open from hanging on a FIFO at the path. ELOOP (a link refused by O_NOFOLLOW) and ENXIO (a
    // special file) are both reported as kNotAFile.
    Result<std::unique_ptr<FileLock>> Lock(const std::string& path) override {
        // A lock taken on a file that its holder removed meanwhile is no lock:
        // the file at `path` is opened again.
        for (int attempt = 0; attempt < 10; ++attempt) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
            if (fd < 0) return Failure{errno == ELOOP || errno == ENXIO ? kNotAFile : SystemReason(errno)};
            const Result<Locked> locked = LockOpened(fd, path);
            if (!locked) {
                ::close(fd);
                return Failure{locked.Reason()};
            }
            // On Held, the lock object takes ownership of fd. On Replaced, the stale file is
            // dropped and the path is opened again. On Busy, fd is closed and an empty lock is
            // returned.
            switch (locked.Value()) {
                case Locked::Held:
                    return std::unique_ptr<FileLock>(std::make_unique<PosixFileLock>(fd, path));
                case Locked::Replaced:
                    ::close(fd);
                    continue;
                case Locked::Busy:
                    ::close(fd);
                    return std::unique_ptr<FileLock>();
            }
        }
        return std::unique_ptr<FileLock>();  // taken by another process each time it was made anew
    }

  private:
    enum class Locked { Held, Replaced, Busy };

    // Locks the open lock file `fd` at `path`; fails with the reason it cannot be.
    static Result<Locked> LockOpened(int fd, const std::string& path) {
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return Failure{kNotAFile};
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return Locked::Busy;
            return Failure{SystemReason(errno)};
        }
        struct stat now {};
        const bool same =
            ::lstat(path.c_str(), &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino;
        return same ? Locked::Held : Locked::Replaced;
    }

    // A regular file only: a link is not followed, and a pipe or device
    // neither blocks the open nor takes the bytes.
    static Result<std::unique_ptr<OutputFile>> Open(const std::string& path, int mode) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | mode, 0666);
        if (fd < 0) return Failure{errno == ELOOP || errno == ENXIO ? kNotAFile : SystemReason(errno)};
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return Failure{kNotAFile};
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return std::unique_ptr<OutputFile>(std::make_unique<PosixOutputFile>(fd));
    }

    // Beside `path`, short whatever the length of its name, and the same for
    // the same name, so a file left by a killed run is reused, not piled up.
    static std::string TemporaryName(const std::string& path) {
        // These are the 64-bit FNV-1a offset basis and prime. The multiplication wraps modulo 2^64
        // as unsigned arithmetic.
        std::uint64_t hash = 14'695'981'039'346'656'037u;  // FNV-1a
        for (const char c : GetFileName(path)) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 1'099'511'628'211u;
        }
        char name[40];
        std::snprintf(name, sizeof name, ".larvesta-%016llx.part", static_cast<unsigned long long>(hash));
        return GetFilePath(path, true) + name;
    }
};

}  // namespace

FileSystem& RealFileSystem() {
    static PosixFileSystem files;
    return files;
}

Result<std::string> ReadWholeFile(FileSystem& files, const std::string& path) {
    return ReadFileStart(files, path, std::numeric_limits<std::size_t>::max());
}

// Reads at most `most` bytes in steps of up to 64 KiB and stops at the first short read. With most
// = 100000, the steps are 65536 and then 34464, and the loop ends at the limit without a third
// read. With most = 0, the file is still opened, so a missing file still fails, but nothing is
// read.
Result<std::string> ReadFileStart(FileSystem& files, const std::string& path, std::size_t most) {
    auto opened = files.OpenRead(path);
    if (!opened) return Failure{opened.Reason()};
    InputFile& file = *opened.Value();
    std::string bytes;
    constexpr std::size_t kStep = 1 << 16;
    while (bytes.size() < most) {
        const auto old = bytes.size();
        const std::size_t step = std::min(kStep, most - old);
        bytes.resize(old + step);
        const Result<std::int64_t> got =
            file.ReadAt(static_cast<std::int64_t>(old), bytes.data() + old, static_cast<std::int64_t>(step));
        if (!got) return Failure{got.Reason()};
        bytes.resize(old + static_cast<std::size_t>(got.Value()));
        if (static_cast<std::size_t>(got.Value()) < step) break;
    }
    return bytes;
}

// The file is closed before the rename, so a failure that close reports stops the target from
// being replaced. On any failure the temporary is removed, and the first reason is returned.
Status WriteFileAtomically(FileSystem& files, const std::string& path, std::string_view bytes) {
    Result<TemporaryFile> made = files.CreateTemporary(path);
    if (!made) return made.AsStatus();
    OutputFile* file = made->file.get();
    const std::string& temporary = made->path;
    Status written = file->Write(bytes);
    if (!written) {
        (void)file->Close();
        (void)files.Remove(temporary);
        return written;
    }
    Status kept = file->Close();
    // kept is reused so that a rename failure becomes the returned reason and also triggers
    // removal of the temporary.
    if (kept) kept = files.Rename(temporary, path);
    if (!kept) (void)files.Remove(temporary);
    return kept;
}

}  // namespace larvesta
