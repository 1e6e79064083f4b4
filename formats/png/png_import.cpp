/*
 * Runs a PNG read through a stream whose channel decodes the file. Setup opens the channel, takes
 * from it the header facts, the metadata found so far and a second descriptor, and then opens the
 * stream; ReadRows pulls rows through that stream into the image buffer. Metadata after the image
 * is read separately, on first demand, and joins what Setup stored.
 */
#include "formats/png/png_import.h"

#include "formats/png/png_decoder.h"
#include "formats/png/png_meta.h"
#include "platform/com_object.h"

namespace zel {

void CPngImport::Setup(const char* fileName) {
  stream_ = MakeOrThrow<TLRAStream>(errOutOfMemory);
  (void)stream_->SetRider(MakeOrThrow<TLRider>(errStreamArgument));
  auto owned = MakeOrThrow<TLPngReadChannel>(errStreamArgument);
  // The stream takes ownership below, so this plain pointer is kept for the remaining calls and
  // for ReadRows.
  TLPngReadChannel* channel = owned.get();
  stream_->SetChannel(std::move(owned));
  channel->StopWith(&CancelCount());
  channel->OpenRead(fileName, &header_);
  alphaDepth_ = channel->AlphaDepth();
  sampleChannels_ = channel->SampleChannels();
  channel_ = channel;
  metadata_ = std::move(channel->Metadata());
  idat_ = channel->ImageData();
  trailer_.Reset(channel->DuplicateFile());
  stream_->Open(modeRead);
}

// Each pass visits every image row, top row first; the channel fills in only
// the pixels of the pass, so the buffer itself collects the passes.
void CPngImport::ReadRows() {
  const std::int32_t width = header_.width;
  const std::int32_t height = header_.height;
  const std::int32_t rowBytes = width * 4;
  // Progress is split over the passes: at width 700 with 7 passes, each row adds 100 in each pass.
  const std::int32_t step = width / header_.passes;
  {
    std::lock_guard guard(Lock());
    if (samples_ && channel_) channel_->SetSamples(samples_);
  }
  for (std::int32_t pass = 0; pass < header_.passes; ++pass) {
    for (std::int32_t i = 0; i < height; ++i) {
      CheckCancel();
      try {
        // Rows arrive top first and fill the highest index first: with height 3 they land at 2, 1,
        // 0.
        if (stream_->Read(RowPointer(height - 1 - i), rowBytes) != rowBytes) throw errRead;
      } catch (Errors) {
        CheckCancel();  // a read the cancel cut short ends cancelled
        throw;
      }
      AddFilled(step);
      CheckCancel();
    }
  }
}

HRESULT CPngImport::GetSampleFormat(std::int32_t* bits, std::int32_t* channels) {
  if (!bits || !channels) return E_POINTER;
  std::lock_guard guard(Lock());
  if (State() == stateEmpty) return E_FAIL;
  *bits = sampleChannels_ ? 16 : header_.bitDepth;
  *channels = sampleChannels_;
  return sampleChannels_ ? S_OK : S_FALSE;
}

HRESULT CPngImport::SetSampleBuffer(std::uint16_t* samples, std::size_t bytes) {
  std::lock_guard guard(Lock());
  if (State() != stateReady) return E_FAIL;
  if (!sampleChannels_) return S_FALSE;
  // Widened before multiplying, as the product can pass 32 bits; 100 by 50 with 4 channels needs
  // 40000 bytes. A null buffer skips the size test and withdraws an earlier one.
  const std::uint64_t needed = std::uint64_t(header_.width) * std::uint64_t(header_.height) *
                               std::uint64_t(sampleChannels_) * 2;
  if (samples && bytes < needed) return E_INVALIDARG;
  samples_ = samples;
  return S_OK;
}

const meta::Metadata* CPngImport::MetadataRead() {
  std::lock_guard guard(Lock());
  if (State() == stateEmpty) return nullptr;
  // An open trailer_ also marks the late chunks as unread, so they are decoded into metadata_ only
  // once.
  if (trailer_) {
    png::ReadTrailer(trailer_.get(), idat_, &metadata_);
    trailer_.Reset();
  }
  return &metadata_;
}

HRESULT CPngImport::GetWarnings(std::uint32_t* warnings) {
  if (!warnings) return E_POINTER;
  // Asking for warnings triggers the late read too, so chunks dropped after the image are counted.
  const meta::Metadata* m = MetadataRead();
  *warnings = m && m->dropped ? std::uint32_t(warnMetadataDropped) : 0u;
  return S_OK;
}

HRESULT CreatePngImport(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CPngImport>(outer, iid, out);
}

}  // namespace zel
