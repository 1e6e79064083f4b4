/*
 * Builds the reading chain of stream, rider and JPEG channel, and keeps the header, metadata and
 * warnings that opening a file yields.
 */
#include "formats/jpeg/jpeg_import.h"

#include "formats/jpeg/jpeg_channel.h"
#include "platform/com_object.h"

namespace zel {

// The channel does the decoding: the rider passes each row to it unchanged,
// and the rows go straight into the caller's buffer.
void CJpegImport::Setup(const char* fileName) {
  stream_ = MakeOrThrow<TLRAStream>(errOutOfMemory);
  (void)stream_->SetRider(MakeOrThrow<TLRider>(errStreamArgument));
  auto channel = MakeOrThrow<TLJpegChannel>(errStreamArgument);
  // The move into SetChannel empties the owning pointer, so later calls need this one.
  TLJpegChannel* jpegChannel = channel.get();
  // The sink and the bound must be set before OpenRead, which already uses them.
  jpegChannel->ReportWarningsTo(&warnings_);
  jpegChannel->BoundMemory(bound_.load());
  stream_->SetChannel(std::move(channel));
  jpegChannel->OpenRead(fileName, &header_);
  metadata_ = std::move(jpegChannel->Metadata());
  if (metadata_.dropped) warnings_.fetch_or(warnMetadataDropped);
  stream_->Open(modeRead);
}

const meta::Metadata* CJpegImport::MetadataRead() {
  std::lock_guard guard(Lock());
  // The pointer refers to the importer's own member, not a copy.
  return State() == stateEmpty ? nullptr : &metadata_;
}

HRESULT CJpegImport::GetWarnings(std::uint32_t* warnings) {
  if (!warnings) return E_POINTER;
  *warnings = warnings_.load();
  return S_OK;
}

HRESULT CJpegImport::SetMemoryBound(std::uint64_t bytes) {
  // Setup loads this value, so a file already open keeps its earlier bound.
  bound_.store(bytes);
  return S_OK;
}

HRESULT CreateJpegImport(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CJpegImport>(outer, iid, out);
}

}  // namespace zel
