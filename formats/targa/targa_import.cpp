/*
 * Opens a Targa file and prepares its stream so that later reads give converted rows. Setup checks
 * the header, steps over the identifier, reads the colour map, and then installs a TLTargaRider
 * for the pixels and, for coded files, a TLTargaRLEChannel beneath it.
 */
#include "formats/targa/targa_import.h"

#include <vector>

#include "formats/targa/targa_rider.h"
#include "platform/com_object.h"

namespace zel {

void CTargaImport::Setup(const char* fileName) {
  stream_ = OpenFileStream(fileName, modeRead, true);

  if (stream_->Read(header_.bytes, targa::kHeaderSize) != targa::kHeaderSize) throw errRead;
  int kind = targa::ClassifyKind(header_);
  if (kind == 0) throw errBadFormat;
  if (!targa::IsReadableKind(kind)) throw errNotImplemented;
  // The identifier lies between the header and the map: with 10 bytes of it, reading goes on at
  // 28.
  if (header_.IdLength() > 0) stream_->Seek(targa::kHeaderSize + header_.IdLength(), seekBegin);

  // A colour map is read whole, also one that the pixels do not use.
  std::vector<std::uint8_t> colorMap;
  if (header_.ColorMapType() == 1) {
    const std::int64_t bytes = header_.MapBytes();
    try {
      colorMap.resize(std::size_t(bytes > 0 ? bytes : 1));  // never null, even when empty
    } catch (const std::bad_alloc&) {
      throw errOutOfMemory;
    }
    // The cast cannot overflow: at most 65535 entries of 32 bytes make 2097120.
    if (bytes > 0 && stream_->Read(colorMap.data(), std::int32_t(bytes)) != bytes)
      throw errBadFormat;
  } else if (header_.ColorMapType() != 0) {
    throw errBadFormat;
  }

  auto rider = MakeOrThrow<TLTargaRider>(errOutOfMemory);
  // The rider converts the map during this call, as colorMap is gone when Setup returns.
  rider->Setup(header_, colorMap.data());
  (void)stream_->SetRider(std::move(rider));  // the pass-through rider goes

  if (header_.RunLength()) {
    auto rle = MakeOrThrow<TLTargaRLEChannel>(errOutOfMemory);
    rle->SetPixelSize(header_.PixelDepth() / 8);
    stream_->SetChannel(std::move(rle));
  }
}

HRESULT CreateTargaImport(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CTargaImport>(outer, iid, out);
}

}  // namespace zel
