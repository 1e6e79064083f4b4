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

HRESULT CPngExport::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->pElems = nullptr;
  auto* block = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (!block) return E_OUTOFMEMORY;
  *block = CLSID_PngProp;
  pages->pElems = block;
  pages->cElems = 1;
  return S_OK;
}

HRESULT CPngExport::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_PngExport;
  return S_OK;
}

HRESULT CPngExport::IsDirty() { return dirty_.load() ? S_OK : S_FALSE; }

// The record's tag is the JPEG exporter's class identifier: both exporters
// share one tag, so either accepts the other's record.
HRESULT CPngExport::Load(IStream* stream) {
  if (!stream) return E_POINTER;
  std::lock_guard guard(Lock());
  GUID tag{};
  HRESULT hr = ReadRecord(stream, &tag, sizeof tag);
  if (FAILED(hr)) return hr;
  if (!(tag == CLSID_JpegExport)) return E_FAIL;
  // Each value is taken once read whole; a short stream keeps the rest.
  std::int32_t value = 0;
  if (FAILED(hr = ReadRecord(stream, &value, sizeof value))) return hr;
  settings_.level = value;
  if (FAILED(hr = ReadRecord(stream, &value, sizeof value))) return hr;
  settings_.interlace = value;
  dirty_.store(0);
  return S_OK;
}

HRESULT CPngExport::Save(IStream* stream, BOOL clearDirty) {
  if (!stream) return E_POINTER;
  std::lock_guard guard(Lock());
  HRESULT hr = WriteRecord(stream, &CLSID_JpegExport, sizeof(GUID));
  if (FAILED(hr)) return hr;
  if (FAILED(hr = WriteRecord(stream, &settings_.level, sizeof settings_.level))) return hr;
  if (FAILED(hr = WriteRecord(stream, &settings_.interlace, sizeof settings_.interlace))) return hr;
  if (clearDirty) dirty_.store(0);
  return S_OK;
}

HRESULT CPngExport::GetSizeMax(std::uint64_t* size) {
  if (!size) return E_POINTER;
  *size = png::kRecordSize;
  return S_OK;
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
  if (width > std::int64_t(png::kMaxSide) || height > std::int64_t(png::kMaxSide)) return E_INVALIDARG;
  if (width > 0 && height > 0 && std::int64_t(width) * height > png::kMaxPixels) return E_INVALIDARG;
  return S_OK;
}

void CPngExport::WriteImage() {
  png::SettingsRecord settings;
  {
    std::lock_guard guard(Lock());
    settings_.width = width_;
    settings_.height = height_;
    settings = settings_;
  }
  channel_->BeginWrite(&settings);
  CheckCancel();
  const std::int32_t rowBytes = width_ * 4;
  const std::int32_t step = width_ / settings.passes;
  for (std::int32_t pass = 0; pass < settings.passes; ++pass) {
    for (std::int32_t i = 0; i < height_; ++i) {
      if (stream_->Write(RowPointer(height_ - 1 - i), rowBytes) != rowBytes) throw errWrite;
      AddFilled(step);
      CheckCancel();
    }
  }
}

HRESULT CreatePngExport(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CPngExport>(outer, iid, out);
}

}  // namespace zel
