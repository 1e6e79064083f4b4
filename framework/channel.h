// Channels move bytes. The bottom channel of a chain talks to a file; channels
// above it transform bytes on their way. Each channel owns the one beneath it.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "framework/errors.h"

namespace zel {

class BufferedFile;

enum : std::uint32_t {
  modeRead = 1,
  modeWrite = 2,
  modeReadWrite = 4,
  modeCreate = 8,
};

enum : std::int32_t {
  seekCurrent = 0,
  seekEnd = 1,
  seekBegin = 2,
};

// Allocates an object, turning allocation failure into `failure`.
template <class T, class... Args>
std::unique_ptr<T> MakeOrThrow(Errors failure, Args&&... args) {
  try {
    return std::make_unique<T>(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    throw failure;
  }
}

class TLChannel {
 public:
  TLChannel() = default;
  virtual ~TLChannel() = default;
  TLChannel(const TLChannel&) = delete;
  TLChannel& operator=(const TLChannel&) = delete;

  virtual void Open(std::uint32_t mode);
  virtual std::int32_t Close();
  virtual std::int32_t Read(void* buffer, std::int32_t count);
  virtual std::int32_t Write(const void* buffer, std::int32_t count);
  virtual std::int32_t Seek(std::int32_t offset, std::int32_t origin);

  // Puts this channel on top of `lower` and takes ownership of it. A lower
  // channel held before is handed back, not deleted.
  [[nodiscard]] std::unique_ptr<TLChannel> Attach(std::unique_ptr<TLChannel> lower);

  TLChannel* Lower() const { return lower_.get(); }
  TLChannel* Upper() const { return upper_; }
  std::uint32_t Mode() const { return mode_; }

 protected:
  std::unique_ptr<TLChannel> lower_;
  TLChannel* upper_ = nullptr;
  std::uint32_t mode_ = 0;
};

class TLFileChannel : public TLChannel {
 public:
  TLFileChannel();
  ~TLFileChannel() override;

  // Keeps the whole name: a name the system cannot open fails at Open with
  // errOpen rather than opening some other, shortened name.
  void SetFileName(const char* name);
  const std::string& FileName() const { return name_; }

  void Open(std::uint32_t mode) override;
  std::int32_t Close() override;
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int32_t Seek(std::int32_t offset, std::int32_t origin) override;

 private:
  std::unique_ptr<BufferedFile> file_;
  std::string name_;
};

}  // namespace zel
