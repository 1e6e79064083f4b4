/*
 * Passes stream calls to a rider, and from there to the top of a channel chain. The stream owns
 * both, while the rider just borrows a pointer to the top channel, which is set again whenever the
 * rider or that channel changes. Rider and channel may be set in either order, but both must be in
 * place before Open. Each layer throws its own Errors value when the part beneath it is missing.
 */
#include "framework/stream.h"

#include <cstring>

namespace zel {

void TLRider::SetChannel(TLChannel* channel) {
  if (!channel) throw errRiderChannel;
  channel_ = channel;
}

void TLRider::Open(std::uint32_t mode) {
  if (!channel_) throw errRiderOpen;
  channel_->Open(mode);
}

std::int32_t TLRider::Close() {
  if (!channel_) throw errRiderClose;
  return channel_->Close();
}

std::int32_t TLRider::Seek(std::int32_t, std::int32_t) { throw errNotSupported; }

std::int32_t TLRider::Read(void* buffer, std::int32_t count) {
  if (!channel_ || !buffer || count < 0) throw errRiderRead;
  return channel_->Read(buffer, count);
}

std::int32_t TLRider::Write(const void* buffer, std::int32_t count) {
  if (!channel_ || !buffer || count < 0) throw errRiderWrite;
  return channel_->Write(buffer, count);
}

// The bytes arrive in stored order, without swapping. A short read is not an error here: it shows
// as a result below 4.
std::int32_t TLRider::ReadLong(void* target) {
  if (!channel_) throw errRiderRead;
  return channel_->Read(target, 4);
}

std::int32_t TLRider::ReadByte(void* target) {
  if (!channel_) throw errRiderRead;
  return channel_->Read(target, 1);
}

std::int32_t TLRider::WriteLong(std::uint32_t value) {
  if (!channel_) throw errRiderWrite;
  // Low byte first on every machine: 0x12345678 goes out as 78 56 34 12.
  unsigned char bytes[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return channel_->Write(bytes, 4);
}

std::int32_t TLRider::WriteByte(std::uint32_t value) {
  if (!channel_) throw errRiderWrite;
  // Only the low eight bits are kept, so 0x1FF writes FF.
  unsigned char byte = static_cast<unsigned char>(value);
  return channel_->Write(&byte, 1);
}

std::int32_t TLRARider::Seek(std::int32_t offset, std::int32_t origin) {
  if (!channel_) throw errRiderSeek;
  return channel_->Seek(offset, origin);
}

// The rider goes first: it only borrows the channel.
TLBaseStream::~TLBaseStream() {
  rider_.reset();
  channel_.reset();
}

void TLBaseStream::Open(std::uint32_t mode) {
  if (!rider_) throw errStreamOpen;
  rider_->Open(mode);
}

std::int32_t TLBaseStream::Close() {
  if (!rider_) throw errStreamClose;
  return rider_->Close();
}

std::int32_t TLBaseStream::Seek(std::int32_t, std::int32_t) { throw errNotSupported; }

std::int32_t TLBaseStream::Read(void* buffer, std::int32_t count) {
  if (!rider_) throw errStreamRead;
  return rider_->Read(buffer, count);
}

std::int32_t TLBaseStream::Write(const void* buffer, std::int32_t count) {
  if (!rider_) throw errStreamWrite;
  return rider_->Write(buffer, count);
}

std::unique_ptr<TLRider> TLBaseStream::SetRider(std::unique_ptr<TLRider> rider) {
  if (!rider) throw errStreamArgument;
  // With no channel yet, the rider gets its pointer later, from SetChannel. The rider handed back
  // still points into this stream's chain and must not use it after the stream is gone.
  if (channel_) rider->SetChannel(channel_.get());
  return std::exchange(rider_, std::move(rider));
}

// The first channel given becomes the bottom and each later one goes on top. After a file channel
// and then a run-length channel, written data passes the run-length channel first.
void TLBaseStream::SetChannel(std::unique_ptr<TLChannel> channel) {
  if (!channel) throw errStreamArgument;
  if (channel_) {
    // The new channel owns the old top from here on; it held no lower channel.
    auto previous = channel->Attach(std::move(channel_));
    (void)previous;
  }
  channel_ = std::move(channel);
  // The rider still points at the old top; without this its calls would bypass the new channel.
  if (rider_) rider_->SetChannel(channel_.get());
}

std::int32_t TLRAStream::Seek(std::int32_t offset, std::int32_t origin) {
  if (!rider_) throw errStreamSeek;
  return rider_->Seek(offset, origin);
}

// Whatever throws on the way, the local owners release what was built, so the caller gets an open
// stream or an exception. Failing to allocate the rider or file channel raises errStreamArgument,
// which maps to the open-failed result, not to out of memory.
std::unique_ptr<TLRAStream> OpenFileStream(const char* fileName, std::uint32_t mode,
                                           bool seekable) {
  auto stream = MakeOrThrow<TLRAStream>(errOutOfMemory);
  // The stream type is the same either way; with the plain rider its Seek throws errNotSupported.
  if (seekable)
    (void)stream->SetRider(MakeOrThrow<TLRARider>(errStreamArgument));
  else
    (void)stream->SetRider(MakeOrThrow<TLRider>(errStreamArgument));
  auto file = MakeOrThrow<TLFileChannel>(errStreamArgument);
  file->SetFileName(fileName);
  stream->SetChannel(std::move(file));
  // Comes last, since it travels through rider and channel and opens the file by the name stored
  // above.
  stream->Open(mode);
  return stream;
}

}  // namespace zel
