/*
 * Implements the file interfaces on POSIX descriptors. Each failure is reported as false or -1
 * together with the system's error text in the caller's string. RealFileSystem hands out one
 * shared PosixFileSystem. ReadWholeFile pulls a file through OpenRead and ReadAt in 64 KiB chunks.
 * WriteFileAtomically writes into a path + ".part" file, closes it, then renames it over the
 * target, and removes the temporary on any failure.
 */
#include "common/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.h"

namespace larvesta {

namespace {

std::string SystemReason(int error) { return SystemErrorText(error); }

// Owns the descriptor and closes it in the destructor; copying is deleted so it is closed once.
// The size and modification time come from the fstat at open and are not refreshed.
class PosixInputFile final : public InputFile {
  public:
    PosixInputFile(int fd, std::int64_t size, std::time_t modified) : fd_(fd), size_(size), modified_(modified) {}
    ~PosixInputFile() override { ::close(fd_); }
    PosixInputFile(const PosixInputFile&) = delete;
    PosixInputFile& operator=(const PosixInputFile&) = delete;

    std::int64_t Size() const override { return size_; }
    std::time_t ModifiedTime() const override { return modified_; }

    // Calls pread until count bytes arrive or end of file, retrying on EINTR. For example, a
    // 100-byte file read at offset 90 with count 20 returns 10, because the second pread returns
    // 0. pread leaves the descriptor's offset alone, so each call depends only on its own offset.
    // The result is -1 with the error filled on failure.
    std::int64_t ReadAt(std::int64_t offset, char* into, std::int64_t count, std::string& error) override {
        std::int64_t done = 0;
        while (done < count) {
            const ssize_t got =
                ::pread(fd_, into + done, static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
            if (got < 0) {
                if (errno == EINTR) continue;
                error = SystemReason(errno);
                return -1;
            }
            if (got == 0) break;
            done += got;
        }
        return done;
    }

  private:
    int fd_;
    std::int64_t size_;
    std::time_t modified_;
};

// A descriptor of -1 marks a closed file. The destructor closes only what Close has not.
class PosixOutputFile final : public OutputFile {
  public:
    explicit PosixOutputFile(int fd) : fd_(fd) {}
    ~PosixOutputFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    PosixOutputFile(const PosixOutputFile&) = delete;
    PosixOutputFile& operator=(const PosixOutputFile&) = delete;

    // write may accept fewer bytes than offered, so the written prefix is dropped and the loop
    // continues until nothing is left.
    bool Write(std::string_view bytes, std::string& error) override {
        if (fd_ < 0) {
            error = SystemReason(EBADF);
            return false;
        }
        while (!bytes.empty()) {
            const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
            if (put < 0) {
                if (errno == EINTR) continue;
                error = SystemReason(errno);
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(put));
        }
        return true;
    }

    bool Sync(std::string& error) override {
        if (fd_ >= 0 && ::fdatasync(fd_) == 0) return true;
        error = SystemReason(fd_ < 0 ? EBADF : errno);
        return false;
    }

    // The descriptor is set to -1 even when close fails, so the destructor never closes it a
    // second time. Calling Close again returns true.
    bool Close(std::string& error) override {
        if (fd_ < 0) return true;
        const int result = ::close(fd_);
        fd_ = -1;
        if (result != 0) {
            error = SystemReason(errno);
            return false;
        }
        return true;
    }

  private:
    int fd_;
};

class PosixFileSystem final : public FileSystem {
  public:
    bool IsFile(const std::string& path) override {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }

    bool Remove(const std::string& path, std::string& error) override {
        if (::unlink(path.c_str()) == 0) return true;
        error = SystemReason(errno);
        return false;
    }

    bool Rename(const std::string& from, const std::string& to, std::string& error) override {
        if (std::rename(from.c_str(), to.c_str()) == 0) return true;
        error = SystemReason(errno);
        return false;
    }

    // Opening a folder read-only succeeds, so the fstat check is what refuses it, with EISDIR.
    // O_CLOEXEC keeps the descriptor out of child processes.
    std::unique_ptr<InputFile> OpenRead(const std::string& path, std::string& error) override {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = SystemReason(errno);
            return nullptr;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            error = SystemReason(errno);
            ::close(fd);
            return nullptr;
        }
        if (S_ISDIR(info.st_mode)) {
            error = SystemReason(EISDIR);
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<PosixInputFile>(fd, static_cast<std::int64_t>(info.st_size), info.st_mtime);
    }

    std::unique_ptr<OutputFile> Create(const std::string& path, std::string& error) override {
        return Open(path, O_TRUNC, error);
    }

    std::unique_ptr<OutputFile> OpenAppend(const std::string& path, std::string& error) override {
        return Open(path, O_APPEND, error);
    }

    // An empty folder means the current one. Calling fsync on the folder flushes its entries, such
    // as a finished rename.
    bool SyncFolder(const std::string& folder, std::string& error) override {
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            error = SystemReason(errno);
            if (fd >= 0) ::close(fd);
            return false;
        }
        ::close(fd);
        return true;
    }

  private:
    // mode is O_TRUNC for Create or O_APPEND for OpenAppend. The 0666 permissions are narrowed by
    // the process umask.
    static std::unique_ptr<OutputFile> Open(const std::string& path, int mode, std::string& error) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0666);
        if (fd < 0) {
            error = SystemReason(errno);
            return nullptr;
        }
        return std::make_unique<PosixOutputFile>(fd);
    }
};

}  // namespace

// A function-local static, built once on first use and shared by every caller.
FileSystem& RealFileSystem() {
    static PosixFileSystem files;
    return files;
}

ReadAllResult ReadWholeFile(FileSystem& files, const std::string& path) {
    ReadAllResult result;
    auto file = files.OpenRead(path, result.error);
    if (!file) return result;
    std::string bytes;
    // The loop ends on the first read shorter than kStep. A file of exactly 65536 bytes therefore
    // needs a second read, which returns 0.
    constexpr std::int64_t kStep = 1 << 16;
    for (;;) {
        const auto old = bytes.size();
        bytes.resize(old + kStep);
        const std::int64_t got = file->ReadAt(static_cast<std::int64_t>(old), bytes.data() + old, kStep, result.error);
        // On a read failure, ok stays false, error holds the reason, and the bytes read so far are
        // dropped.
        if (got < 0) return result;
        bytes.resize(old + static_cast<std::size_t>(got));
        if (got < kStep) break;
    }
    result.ok = true;
    result.bytes = std::move(bytes);
    return result;
}

// For "bill.txt" the temporary is "bill.txt.part". The cleanup steps write into `ignored`, so
// result.error keeps the first reason. The rename happens only after Close succeeds, so the target
// is never replaced by a file whose close failed.
WriteResult WriteFileAtomically(FileSystem& files, const std::string& path, std::string_view bytes) {
    WriteResult result;
    const std::string temporary = path + ".part";
    auto file = files.Create(temporary, result.error);
    if (!file) return result;
    std::string ignored;
    if (!file->Write(bytes, result.error)) {
        (void)file->Close(ignored);
        files.Remove(temporary, ignored);
        return result;
    }
    if (!file->Close(result.error) || !files.Rename(temporary, path, result.error)) {
        files.Remove(temporary, ignored);
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace larvesta
