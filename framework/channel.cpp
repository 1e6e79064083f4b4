/*
 * Passes calls down a chain of channels until the file channel at the bottom turns them into
 * buffered file operations. The base class forwards to the channel it owns, which Attach puts in
 * place. The file channel must be opened before it is read, written, moved or closed, and it
 * reports failures by throwing Errors values.
 */
#include "framework/channel.h"

#include <climits>

#include "platform/buffered_file.h"

namespace zel {

// Without a lower channel mode_ keeps its old value, initially 0, and with 0 Read and Write throw.
void TLChannel::Open(std::uint32_t mode) {
  if (!lower_) return;
  mode_ = mode;
  lower_->Open(mode);
}

std::int32_t TLChannel::Close() { return lower_ ? lower_->Close() : 0; }

std::int32_t TLChannel::Read(void* buffer, std::int32_t count) {
  if (!buffer || count < 0 || !(mode_ & modeRead) || !(mode_ & modeReadWrite)) throw errChannelRead;
  return lower_ ? lower_->Read(buffer, count) : 0;
}

std::int32_t TLChannel::Write(const void* buffer, std::int32_t count) {
  if (!buffer || count < 0 || !(mode_ & modeWrite) || !(mode_ & modeReadWrite))
    throw errChannelWrite;
  return lower_ ? lower_->Write(buffer, count) : 0;
}

// The call is not passed down even if the lower channel could seek; a channel that supports
// seeking overrides this.
std::int32_t TLChannel::Seek(std::int32_t, std::int32_t) { throw errNotSupported; }

std::unique_ptr<TLChannel> TLChannel::Attach(std::unique_ptr<TLChannel> lower) {
  if (!lower) throw errNoInnerChannel;
  // Set before the move, after which `lower` is null.
  lower->upper_ = this;
  return std::exchange(lower_, std::move(lower));
}

TLFileChannel::TLFileChannel() = default;

TLFileChannel::~TLFileChannel() {
  // The result is dropped because a destructor must not throw, as Close() does on failure.
  if (file_) file_->Close();
}

void TLFileChannel::SetFileName(const char* name) { name_ = name ? name : ""; }

void TLFileChannel::Open(std::uint32_t mode) {
  if (file_) Close();
  mode_ = mode;
  // Later tests win: modeWrite | modeReadWrite (6) gives kReadWrite, and modeRead alone keeps
  // kRead.
  BufferedFile::Access access = BufferedFile::kRead;
  if (mode & modeWrite) access = BufferedFile::kWrite;
  if (mode & modeReadWrite) access = BufferedFile::kReadWrite;
  // PATH_MAX counts the terminating null, so a name of exactly that length is already too long.
  if (name_.size() >= PATH_MAX) throw errOpen;
  file_ = BufferedFile::Open(name_.c_str(), access, (mode & modeCreate) != 0);
  if (!file_) throw errOpen;
}

std::int32_t TLFileChannel::Close() {
  if (!file_) throw errNotOpen;
  int result = file_->Close();
  // Dropped before the result is tested, so after a failed close the channel counts as closed and
  // the destructor does not close it again.
  file_.reset();
  if (result != 0) throw errClose;
  return 0;
}

std::int32_t TLFileChannel::Read(void* buffer, std::int32_t count) {
  if (!file_) throw errNotOpen;
  std::int32_t n = file_->Read(buffer, count);
  // Only a negative result is an error; a short count goes back to the caller.
  if (n < 0) throw errRead;
  return n;
}

std::int32_t TLFileChannel::Write(const void* buffer, std::int32_t count) {
  if (!file_) throw errNotOpen;
  std::int32_t n = file_->Write(buffer, count);
  if (n < 0) throw errWrite;
  return n;
}

std::int32_t TLFileChannel::Seek(std::int32_t offset, std::int32_t origin) {
  if (!file_) throw errNotOpen;
  BufferedFile::Origin from;
  switch (origin) {
    case seekCurrent: from = BufferedFile::kFromCurrent; break;
    case seekEnd: from = BufferedFile::kFromEnd; break;
    case seekBegin: from = BufferedFile::kFromStart; break;
    default: throw errBadParameter;
  }
  std::int64_t position = file_->Seek(offset, from);
  if (position < 0 || position > INT32_MAX) throw errSeek;
  return static_cast<std::int32_t>(position);
}

}  // namespace zel
