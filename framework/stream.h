// Riders translate between the caller's pixel rows and the bytes of the top
// channel; a stream owns its rider and its chain of channels.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/channel.h"

namespace zel {

// Told of each row that a rider has taken within one Write of several rows,
// so that an exporter's progress and cancel move per row inside a band. It
// may throw (a cancel), which ends that Write.
class TLRowObserver {
 public:
  virtual void RowDone() = 0;

 protected:
  ~TLRowObserver() = default;
};

class TLRider {
 public:
  TLRider() = default;
  virtual ~TLRider() = default;
  TLRider(const TLRider&) = delete;
  TLRider& operator=(const TLRider&) = delete;

  virtual void SetChannel(TLChannel* channel);  // borrowed
  virtual void Open(std::uint32_t mode);
  virtual std::int32_t Close();
  virtual std::int32_t Seek(std::int32_t offset, std::int32_t origin);
  virtual std::int32_t Read(void* buffer, std::int32_t count);
  virtual std::int32_t Write(const void* buffer, std::int32_t count);
  virtual std::int32_t ReadLong(void* target);
  virtual std::int32_t WriteLong(std::uint32_t value);
  virtual std::int32_t ReadByte(void* target);
  virtual std::int32_t WriteByte(std::uint32_t value);

  TLChannel* Channel() const { return channel_; }
  // Borrowed; null: nobody is told. Riders that take bands call RowDone.
  void SetRowObserver(TLRowObserver* observer) { rowObserver_ = observer; }

 protected:
  void RowDone() const {
    if (rowObserver_) rowObserver_->RowDone();
  }

  TLChannel* channel_ = nullptr;

 private:
  TLRowObserver* rowObserver_ = nullptr;
};

// A rider that can seek: used while the file header is moved.
class TLRARider : public TLRider {
 public:
  std::int32_t Seek(std::int32_t offset, std::int32_t origin) override;
};

class TLBaseStream {
 public:
  TLBaseStream() = default;
  virtual ~TLBaseStream();
  TLBaseStream(const TLBaseStream&) = delete;
  TLBaseStream& operator=(const TLBaseStream&) = delete;

  virtual void Open(std::uint32_t mode);
  virtual std::int32_t Close();
  virtual std::int32_t Seek(std::int32_t offset, std::int32_t origin);

  std::int32_t Read(void* buffer, std::int32_t count);
  std::int32_t Write(const void* buffer, std::int32_t count);
  // Installs `rider` on the current top channel; the rider held before is
  // handed back to the caller, who disposes of it.
  [[nodiscard]] std::unique_ptr<TLRider> SetRider(std::unique_ptr<TLRider> rider);
  // Puts `channel` on top of the chain.
  void SetChannel(std::unique_ptr<TLChannel> channel);

  TLRider* Rider() const { return rider_.get(); }
  TLChannel* Channel() const { return channel_.get(); }

 protected:
  std::unique_ptr<TLRider> rider_;
  std::unique_ptr<TLChannel> channel_;
};

class TLRAStream : public TLBaseStream {
 public:
  std::int32_t Seek(std::int32_t offset, std::int32_t origin) override;
};

// The stream over a file as the importers and exporters build it: a
// pass-through rider (seekable when asked) on a file channel named
// `fileName`, opened with `mode`. Throws Errors.
std::unique_ptr<TLRAStream> OpenFileStream(const char* fileName, std::uint32_t mode, bool seekable);

}  // namespace zel
