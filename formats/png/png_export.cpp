#include "formats/png/png_export.h"

#include <algorithm>
#include <cstring>

#include "formats/png/png_channel.h"

namespace zel {

CPngExport::CPngExport() {
  settings_.colorType = png::kColorRgba;
  settings_.bitDepth = 8;
  settings_.level = png::kDefaultLevel;
}

HRESULT CPngExport::get_Compression(LONG* compression) {
  if (!compression) return E_POINTER;
  return GetSetting([&] {
    *compression = settings_.level;
    return S_OK;
  });
}

HRESULT CPngExport::put_Compression(LONG compression) {
  return PutSetting([&] { settings_.level = std::clamp<LONG>(compression, 0, 9); });
}

HRESULT CPngExport::get_Interlaced(LONG* interlaced) {
  if (!interlaced) return E_POINTER;
  return GetSetting([&] {
    *interlaced = settings_.interlace != 0 ? 1 : 0;
    return S_OK;
  });
}

HRESULT CPngExport::put_Interlaced(LONG interlaced) {
  return PutSetting([&] { settings_.interlace = interlaced != 0 ? 1 : 0; });
}

// Both values are kept as read; each is taken once read whole, and a short
// record keeps the rest.
std::span<const RecordField<CPngExport>> CPngExport::RecordFields() {
  static constexpr RecordField<CPngExport> kFields[] = {
      {4, true, [](CPngExport& e) { return e.settings_.level; },
       [](CPngExport& e, std::int32_t v) {
         e.settings_.level = v;
         return S_OK;
       }},
      {4, true, [](CPngExport& e) { return e.settings_.interlace; },
       [](CPngExport& e, std::int32_t v) {
         e.settings_.interlace = v;
         return S_OK;
       }},
  };
  return kFields;
}

void CPngExport::SetupExport(const char* fileName) {
  stream_ = MakeOrThrow<TLRAStream>(errOutOfMemory);
  (void)stream_->SetRider(MakeOrThrow<TLRider>(errStreamArgument));
  auto owned = MakeOrThrow<TLPngChannel>(errStreamArgument);
  channel_ = owned.get();
  stream_->SetChannel(std::move(owned));
  channel_->OpenWrite(fileName);
  stream_->Open(modeWrite);
}

// Only sizes the importer reads back are written: refused at once when too
// large. Zero and negative sizes go to the library, which refuses them in
// the worker.
HRESULT CPngExport::CheckDimensions(std::int32_t width, std::int32_t height) {
  if (width > std::int64_t(png::kMaxSide) || height > std::int64_t(png::kMaxSide))
    return E_INVALIDARG;
  if (width > 0 && height > 0 && std::int64_t(width) * height > png::kMaxPixels)
    return E_INVALIDARG;
  return S_OK;
}

void CPngExport::WriteImage() {
  png::SettingsRecord settings = SettingsForWriting(settings_);
  channel_->BeginWrite(&settings);
  CheckCancel();
  // The whole buffer at once: the encoder filters and deflates bands of rows
  // on several threads, with progress per row and cancel between pieces.
  channel_->WriteImage(
      buffer_, png::EncodeThreads(),
      {[this] { CheckCancel(); }, [this](std::int32_t pixels) { AddFilled(pixels); }});
}

HRESULT CreatePngExport(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CPngExport>(outer, iid, out);
}

}  // namespace zel
