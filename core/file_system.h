// The file layer: every file the program touches goes through a FileSystem.
//
// The real one works on the machine's files; tests derive from it to make a
// write fail half-way, a read fail mid-bill or a log refuse to open, without
// touching the engine's own logic. Failures come back as results carrying the
// system's reason text, never as exceptions.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace larvesta {

// Which file is there and how it stands: a file rewritten, grown, shrunk or
// put in another's place differs in one of these.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;  // when it was last changed, in nanoseconds
    bool operator==(const FileIdentity&) const = default;
};

// A file open for reading.
class InputFile {
  public:
    virtual ~InputFile() = default;
    // Length of the file in bytes, as it was when it was opened.
    [[nodiscard]] virtual std::int64_t Size() const = 0;
    // When the file was last changed, as it was when it was opened.
    [[nodiscard]] virtual std::time_t ModifiedTime() const = 0;
    // Reads up to `count` bytes from `offset` on into `into` (sized by the caller).
    // Gives the number of bytes read (fewer only at the end of the file), or
    // the reason of a failure. Reading at an offset keeps a failed read from
    // shifting the rest of the file.
    [[nodiscard]] virtual Result<std::int64_t> ReadAt(std::int64_t offset, char* into, std::int64_t count) = 0;
    // The open file as it stands now, whatever its path names meanwhile; fails with the reason.
    [[nodiscard]] virtual Result<FileIdentity> Identity() = 0;
};

// A file open for writing; bytes are appended in order.
class OutputFile {
  public:
    virtual ~OutputFile() = default;
    // Appends `bytes`; fails with the reason when not all were written.
    [[nodiscard]] virtual Status Write(std::string_view bytes) = 0;
    // Waits until what was written is on the disk itself, so that it survives
    // a crash or a power cut; fails with the reason when it may not be.
    [[nodiscard]] virtual Status Sync() = 0;
    // Flushes and closes; fails with the reason when the data may not have reached the disk.
    [[nodiscard]] virtual Status Close() = 0;
};

// A lock held on a file until this object goes, or until the process ends in
// any way: a lock left by a killed process never stands in the way. The lock
// file is removed when the lock is let go (a killed process leaves it, to be
// locked again by the next).
class FileLock {
  public:
    virtual ~FileLock() = default;
};

// A new file made to be renamed over another once written.
struct TemporaryFile {
    std::unique_ptr<OutputFile> file;
    std::string path;
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;
    // True when `path` names an existing regular file (or a link to one).
    [[nodiscard]] virtual bool IsFile(const std::string& path) = 0;
    // The same, telling a look that failed from nothing there: fails with the
    // system's reason when it could not be told (no access to the folder, a
    // failing disk).
    [[nodiscard]] virtual Result<bool> HasFile(const std::string& path) = 0;
    // True when something other than a regular file is at `path` itself: a
    // link (to anything), a folder, a pipe, a device.
    [[nodiscard]] virtual bool IsOtherThanFile(const std::string& path) = 0;
    // The file that `path` names now (a link followed); fails with the reason,
    // also when nothing is there.
    [[nodiscard]] virtual Result<FileIdentity> Identify(const std::string& path) = 0;
    // How many names (hard links) the file at `path` itself has; fails with the reason.
    [[nodiscard]] virtual Result<std::int64_t> LinkCount(const std::string& path) = 0;
    // Deletes the file at `path`; fails with the reason when it could not.
    virtual Status Remove(const std::string& path) = 0;
    // Deletes the file at `path` when there is one, in one call: nothing
    // there is success. Fails with the reason when a file may still be there.
    [[nodiscard]] virtual Status RemoveIfThere(const std::string& path) = 0;
    // Moves `from` over `to`, replacing `to` in one step.
    [[nodiscard]] virtual Status Rename(const std::string& from, const std::string& to) = 0;
    // Opens an existing file for reading; fails with the reason.
    [[nodiscard]] virtual Result<std::unique_ptr<InputFile>> OpenRead(const std::string& path) = 0;
    // Creates the file, or empties an existing one, for writing; fails with
    // the reason. Only a regular file is opened: a link is never followed, and
    // a pipe or a folder is refused at once.
    [[nodiscard]] virtual Result<std::unique_ptr<OutputFile>> Create(const std::string& path) = 0;
    // Opens the file for writing at its end, creating it when it is missing;
    // fails with the reason. Only a regular file, as for Create.
    [[nodiscard]] virtual Result<std::unique_ptr<OutputFile>> OpenAppend(const std::string& path) = 0;
    // Waits until the names in `folder` (files created or removed there) are on
    // the disk itself; fails with the reason when they may not be.
    [[nodiscard]] virtual Status SyncFolder(const std::string& folder) = 0;
    // Succeeds when files can be made in `folder` (empty: the current folder);
    // fails with the system's reason when they cannot.
    [[nodiscard]] virtual Status CanWriteIn(const std::string& folder) = 0;
    // Takes the exclusive advisory lock of the file at `path`, made when
    // missing, without waiting for it. Gives the lock held, or null when
    // another process holds it; fails with the system's reason otherwise.
    [[nodiscard]] virtual Result<std::unique_ptr<FileLock>> Lock(const std::string& path) = 0;
    // Creates a new, empty file for writing in the folder of `path`, to be
    // renamed over `path` once written, and gives it with its path. Its name
    // is short, whatever the length of `path`'s, and the file is new: nothing
    // already there, a link least of all, is opened. Fails with the reason.
    [[nodiscard]] virtual Result<TemporaryFile> CreateTemporary(const std::string& path) = 0;
};

// The machine's own files. One object serves the whole program.
FileSystem& RealFileSystem();

// Reads a whole file: its bytes, or the system's reason.
[[nodiscard]] Result<std::string> ReadWholeFile(FileSystem& files, const std::string& path);
// The first `most` bytes of the file at `path`, or all of it when it is
// shorter; read in order, so that a pipe may be read too.
[[nodiscard]] Result<std::string> ReadFileStart(FileSystem& files, const std::string& path, std::size_t most);

// Writes `bytes` as the whole content of `path`: first into a temporary file
// beside it, then renamed over `path`. On failure the temporary file is removed
// and `path` is not created, so no half-written file is ever left under its name.
[[nodiscard]] Status WriteFileAtomically(FileSystem& files, const std::string& path, std::string_view bytes);

}  // namespace larvesta
