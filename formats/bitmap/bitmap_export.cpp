#include "formats/bitmap/bitmap_export.h"

#include <climits>
#include <cstring>

#include "formats/bitmap/bitmap_rider.h"
#include "platform/com_object.h"

namespace zel {

namespace {

// The record's tag is the Targa exporter's class identifier: records saved
// so far carry it, and the Targa exporter's records load here too.
void TagBytes(std::uint8_t out[16]) {
  const GUID& g = CLSID_TargaExport;
  bitmap::Put32(out, g.Data1);
  bitmap::Put16(out + 4, g.Data2);
  bitmap::Put16(out + 6, g.Data3);
  std::memcpy(out + 8, g.Data4, 8);
}

}  // namespace

HRESULT CBitmapExport::get_Type(BYTE* type) {
  if (!type) return E_POINTER;
  return GetSetting([&] {
    *type = type_;
    return S_OK;
  });
}

HRESULT CBitmapExport::put_Type(BYTE type) {
  return PutSetting([&] {
    if (type == 16 || type == 24 || type == 32) type_ = type;
  });
}

HRESULT CBitmapExport::GetClassID(CLSID* classId) {
  if (!classId) return E_POINTER;
  *classId = CLSID_BitmapExport;
  return S_OK;
}

HRESULT CBitmapExport::IsDirty() {
  return dirty_.load() ? S_OK : S_FALSE;
}

HRESULT CBitmapExport::Load(IStream* stream) {
  if (!stream) return E_POINTER;
  std::lock_guard guard(Lock());
  std::uint8_t tag[16], expected[16];
  HRESULT hr = ReadRecord(stream, tag, sizeof tag);
  if (FAILED(hr)) return hr;
  TagBytes(expected);
  if (std::memcmp(tag, expected, sizeof tag) != 0) return E_FAIL;
  std::uint8_t type = 0;
  hr = ReadRecord(stream, &type, 1);
  if (FAILED(hr)) return hr;
  hr = put_Type(type);
  if (FAILED(hr)) return hr;
  dirty_.store(0);
  return S_OK;
}

HRESULT CBitmapExport::Save(IStream* stream, BOOL clearDirty) {
  if (!stream) return E_POINTER;
  std::lock_guard guard(Lock());
  std::uint8_t tag[16];
  TagBytes(tag);
  HRESULT hr = WriteRecord(stream, tag, sizeof tag);
  if (FAILED(hr)) return hr;
  BYTE type = 0;
  get_Type(&type);
  hr = WriteRecord(stream, &type, 1);
  if (FAILED(hr)) return hr;
  if (clearDirty) dirty_.store(0);
  return S_OK;
}

HRESULT CBitmapExport::GetSizeMax(std::uint64_t* size) {
  if (!size) return E_POINTER;
  *size = kRecordSize;
  return S_OK;
}

HRESULT CBitmapExport::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->pElems = nullptr;
  auto* block = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (!block) return E_OUTOFMEMORY;
  *block = CLSID_BitmapProp;
  pages->pElems = block;
  pages->cElems = 1;
  return S_OK;
}

// Runs under the object lock, before the worker starts: a size the file's
// 32-bit size fields cannot hold, or rows of 4 × width bytes beyond 32 bits,
// are refused here rather than written wrong.
HRESULT CBitmapExport::CheckDimensions(std::int32_t width, std::int32_t height) {
  if (width < 0 || height < 0) return E_INVALIDARG;
  const std::int64_t rowBytes = bitmap::RowBytes(type_, width);
  if (std::int64_t(width) * 4 > INT32_MAX ||
      bitmap::kHeadersSize + rowBytes * height > std::int64_t(UINT32_MAX))
    return E_INVALIDARG;
  return S_OK;
}

void CBitmapExport::SetupExport(const char* fileName) {
  stream_ = OpenFileStream(fileName, modeWrite | modeCreate, false);
}

void CBitmapExport::WriteImage() {
  // CheckDimensions holds the sizes within 32 bits.
  const std::uint32_t imageBytes =
      std::uint32_t(bitmap::RowBytes(type_, width_) * std::int64_t(height_));
  info_ = {};
  std::uint8_t* h = info_.bytes;
  bitmap::Put32(h + bitmap::kSize, bitmap::kInfoHeaderSize);
  bitmap::Put32(h + bitmap::kWidth, std::uint32_t(width_));
  bitmap::Put32(h + bitmap::kHeight, std::uint32_t(height_));
  bitmap::Put16(h + bitmap::kPlanes, 1);
  bitmap::Put16(h + bitmap::kBitCount, type_);
  bitmap::Put32(h + bitmap::kSizeImage, imageBytes);
  std::uint8_t file[bitmap::kFileHeaderSize] = {};
  bitmap::Put16(file + bitmap::kType, bitmap::kMagic);
  bitmap::Put32(file + bitmap::kFileSize, bitmap::kHeadersSize + imageBytes);
  bitmap::Put32(file + bitmap::kOffBits, bitmap::kHeadersSize);

  if (stream_->Write(file, bitmap::kFileHeaderSize) != bitmap::kFileHeaderSize) throw errWrite;
  CheckCancel();
  if (stream_->Write(info_.bytes, bitmap::kInfoHeaderSize) != bitmap::kInfoHeaderSize)
    throw errWrite;
  CheckCancel();
  auto rider = MakeOrThrow<TLBitmapRider>(errStreamArgument);
  rider->Setup(info_, nullptr);
  (void)stream_->SetRider(std::move(rider));  // the plain rider goes
  CheckCancel();
  WriteRows(false);
}

HRESULT CreateBitmapExport(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CBitmapExport>(outer, iid, out);
}

}  // namespace zel
