#include "formats/targa/targa_export.h"

#include <cstring>

#include "formats/targa/targa_rider.h"
#include "platform/com_object.h"

namespace zel {

HRESULT CTargaExport::get_Type(BYTE* type) {
  if (!type) return E_POINTER;
  return GetSetting([&] {
    *type = type_.load();
    return S_OK;
  });
}

HRESULT CTargaExport::put_Type(std::int32_t type) {
  return PutSetting([&] {
    const auto depth = static_cast<std::uint8_t>(type);
    if (depth == 16 || depth == 24 || depth == 32) type_.store(depth);  // others are ignored
  });
}

HRESULT CTargaExport::get_RLE(LONG* rle) {
  if (!rle) return E_POINTER;
  return GetSetting([&] {
    *rle = rle_.load();
    return S_OK;
  });
}

HRESULT CTargaExport::put_RLE(LONG rle) {
  return PutSetting([&] { rle_.store(rle); });
}

HRESULT CTargaExport::GetClassID(CLSID* classId) {
  if (!classId) return E_POINTER;
  *classId = CLSID_TargaExport;
  return S_OK;
}

HRESULT CTargaExport::IsDirty() { return dirty_.load() ? S_OK : S_FALSE; }

HRESULT CTargaExport::Load(IStream* stream) {
  if (!stream) return E_POINTER;
  std::lock_guard guard(Lock());
  CLSID tag;
  HRESULT hr = ReadRecord(stream, &tag, sizeof tag);
  if (FAILED(hr)) return hr;
  if (!(tag == CLSID_TargaExport)) return E_FAIL;
  BYTE type = 0;
  if (FAILED(hr = ReadRecord(stream, &type, 1))) return hr;
  if (FAILED(hr = put_Type(type))) return hr;
  std::uint8_t rle[4];
  if (FAILED(hr = ReadRecord(stream, rle, 4))) return hr;
  const auto value = static_cast<LONG>(std::uint32_t(rle[0]) | std::uint32_t(rle[1]) << 8 |
                                       std::uint32_t(rle[2]) << 16 | std::uint32_t(rle[3]) << 24);
  if (FAILED(hr = put_RLE(value))) return hr;
  dirty_.store(0);
  return S_OK;
}

HRESULT CTargaExport::Save(IStream* stream, BOOL clearDirty) {
  if (!stream) return E_POINTER;
  std::lock_guard guard(Lock());
  HRESULT hr = WriteRecord(stream, &CLSID_TargaExport, sizeof(CLSID));
  if (FAILED(hr)) return hr;
  BYTE type = 0;
  get_Type(&type);
  if (FAILED(hr = WriteRecord(stream, &type, 1))) return hr;
  LONG rle = 0;
  get_RLE(&rle);
  const auto v = static_cast<std::uint32_t>(rle);
  const std::uint8_t bytes[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                                 std::uint8_t(v >> 24)};
  if (FAILED(hr = WriteRecord(stream, bytes, 4))) return hr;
  if (clearDirty) dirty_.store(0);
  return S_OK;
}

HRESULT CTargaExport::GetSizeMax(std::uint64_t* size) {
  if (!size) return E_POINTER;
  *size = kRecordSize;
  return S_OK;
}

HRESULT CTargaExport::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->pElems = nullptr;
  auto* block = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (!block) return E_OUTOFMEMORY;
  *block = CLSID_TargaProp;
  pages->pElems = block;
  pages->cElems = 1;
  return S_OK;
}

HRESULT CTargaExport::CheckDimensions(std::int32_t width, std::int32_t height) const {
  constexpr std::int32_t kMax = 0xFFFF;
  if (width < 0 || height < 0 || width > kMax || height > kMax) return E_INVALIDARG;
  return S_OK;
}

void CTargaExport::SetupExport(const char* fileName) {
  stream_ = OpenFileStream(fileName, modeWrite | modeCreate, false);  // creates or cuts to 0
}

void CTargaExport::WriteImage() {
  const std::uint8_t depth = type_.load();
  const bool rle = rle_.load() != 0;
  header_ = {};
  header_.bytes[targa::kImageType] = rle ? 10 : 2;
  header_.SetWord(targa::kWidth, static_cast<std::uint16_t>(width_));
  header_.SetWord(targa::kHeight, static_cast<std::uint16_t>(height_));
  header_.bytes[targa::kPixelDepth] = depth;
  header_.bytes[targa::kDescriptor] = depth == 32 ? 8 : 0;  // alpha bits; bottom row first
  if (stream_->Write(header_.bytes, targa::kHeaderSize) != targa::kHeaderSize) throw errWrite;

  CheckCancel();
  auto rider = MakeOrThrow<TLTargaRider>(errOutOfMemory);
  rider->Setup(header_, nullptr);
  (void)stream_->SetRider(std::move(rider));  // the plain rider goes
  if (rle) {
    auto channel = MakeOrThrow<TLTargaRLEChannel>(errOutOfMemory);
    channel->SetPixelSize(depth / 8);
    stream_->SetChannel(std::move(channel));
  }
  CheckCancel();
  WriteRows(false);
}

HRESULT CreateTargaExport(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CTargaExport>(outer, iid, out);
}

}  // namespace zel
