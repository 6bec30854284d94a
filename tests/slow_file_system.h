// A file layer that takes its time, wrapped around another one: a bill on a
// slow network share, or a disk that is slow to put files in place.
//
// Reads of a file whose path holds `slowReadsOf` take `readDelay` each, and
// are counted as they start; a rename onto a path that holds `slowRenamesTo`
// takes `renameDelay`. Everything else goes to the inner layer as it is. It
// may be used from several threads at once, as the run uses its file layer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/file_system.h"

namespace larvesta::test_support {

class SlowFileSystem : public FileSystem {
  public:
    explicit SlowFileSystem(FileSystem& inner) : inner_(inner) {}

    std::string slowReadsOf;  // empty: no read is slow
    std::chrono::milliseconds readDelay{0};
    std::string slowRenamesTo;  // empty: no rename is slow
    std::chrono::milliseconds renameDelay{0};
    // Slow reads started so far.
    std::atomic<int> readsStarted{0};
    // Called as each slow read starts, with its count from 1, on the reading
    // thread. Set before the run.
    std::function<void(int)> onRead;

    bool IsFile(const std::string& path) override { return inner_.IsFile(path); }
    Result<bool> HasFile(const std::string& path) override { return inner_.HasFile(path); }
    bool IsOtherThanFile(const std::string& path) override { return inner_.IsOtherThanFile(path); }
    Result<FileIdentity> Identify(const std::string& path) override { return inner_.Identify(path); }
    Result<std::int64_t> LinkCount(const std::string& path) override { return inner_.LinkCount(path); }
    Status Remove(const std::string& path) override { return inner_.Remove(path); }
    Status RemoveIfThere(const std::string& path) override { return inner_.RemoveIfThere(path); }
    Status Rename(const std::string& from, const std::string& to) override {
        if (Holds(to, slowRenamesTo)) std::this_thread::sleep_for(renameDelay);
        return inner_.Rename(from, to);
    }
    Result<std::unique_ptr<InputFile>> OpenRead(const std::string& path) override {
        Result<std::unique_ptr<InputFile>> opened = inner_.OpenRead(path);
        if (!opened || !Holds(path, slowReadsOf)) return opened;
        return std::unique_ptr<InputFile>(std::make_unique<SlowInput>(*this, std::move(opened).Value()));
    }
    Result<std::unique_ptr<OutputFile>> Create(const std::string& path) override { return inner_.Create(path); }
    Result<std::unique_ptr<OutputFile>> OpenAppend(const std::string& path) override { return inner_.OpenAppend(path); }
    Status SyncFolder(const std::string& folder) override { return inner_.SyncFolder(folder); }
    Status CanWriteIn(const std::string& folder) override { return inner_.CanWriteIn(folder); }
    Result<std::unique_ptr<FileLock>> Lock(const std::string& path) override { return inner_.Lock(path); }
    Result<TemporaryFile> CreateTemporary(const std::string& path) override { return inner_.CreateTemporary(path); }

  private:
    class SlowInput : public InputFile {
      public:
        SlowInput(SlowFileSystem& owner, std::unique_ptr<InputFile> inner) : owner_(owner), inner_(std::move(inner)) {}
        std::int64_t Size() const override { return inner_->Size(); }
        std::time_t ModifiedTime() const override { return inner_->ModifiedTime(); }
        Result<FileIdentity> Identity() override { return inner_->Identity(); }
        Result<std::int64_t> ReadAt(std::int64_t offset, char* into, std::int64_t count) override {
            const int started = ++owner_.readsStarted;
            if (owner_.onRead) owner_.onRead(started);
            std::this_thread::sleep_for(owner_.readDelay);
            return inner_->ReadAt(offset, into, count);
        }

      private:
        SlowFileSystem& owner_;
        std::unique_ptr<InputFile> inner_;
    };

    static bool Holds(const std::string& path, const std::string& part) {
        return !part.empty() && path.find(part) != std::string::npos;
    }

    FileSystem& inner_;
};

}  // namespace larvesta::test_support
