// A settings file through the compound-file reader and the exporters' Load:
// the storage opened from the bytes, every element walked, every stream read
// to its end, and each stream loaded into each of the four exporters, as
// zelimg does with the settings it finds.
#include <zelimgio/storage.h>
#include <zelimgio/zelimgio.h>

#include <cstdint>

#include "formats/bitmap/bitmap_export.h"
#include "formats/jpeg/jpeg_export.h"
#include "formats/png/png_export.h"
#include "formats/targa/targa_export.h"

namespace {

using Factory = HRESULT (*)(IUnknown*, REFIID, void**);
constexpr Factory kExporters[] = {zel::CreateTargaExport, zel::CreateBitmapExport,
                                  zel::CreateJpegExport, zel::CreatePngExport};

void ReadStream(IStream* stream) {
  BYTE chunk[4096];
  ULONG got = 0;
  // A stream is bounded by the file that holds it; the loop ends at its end.
  while (SUCCEEDED(stream->Read(chunk, sizeof chunk, &got)) && got == sizeof chunk) {
  }
  for (Factory create : kExporters) {
    if (FAILED(stream->Seek(0, STREAM_SEEK_SET, nullptr))) return;
    ComPtr<IPersistStream> persist;
    if (FAILED(create(nullptr, IidOf<IPersistStream>(), persist.put_void()))) continue;
    (void)persist->Load(stream);
  }
}

void Walk(IStorage* storage, int depth) {
  ComPtr<IEnumSTATSTG> elements;
  if (FAILED(storage->EnumElements(0, nullptr, 0, elements.put()))) return;
  STATSTG entry{};
  ULONG fetched = 0;
  while (elements->Next(1, &entry, &fetched) == S_OK && fetched == 1) {
    if (entry.type == STGTY_STREAM) {
      ComPtr<IStream> stream;
      if (SUCCEEDED(storage->OpenStream(entry.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                        0, stream.put())))
        ReadStream(stream.get());
    } else if (entry.type == STGTY_STORAGE && depth < kZelStorageDepthMax) {
      ComPtr<IStorage> child;
      if (SUCCEEDED(storage->OpenStorage(entry.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                         nullptr, 0, child.put())))
        Walk(child.get(), depth + 1);
    }
    CoTaskMemFree(entry.pwcsName);
    entry = STATSTG{};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ComPtr<IStorage> root;
  if (FAILED(ZelOpenMemoryStorage(data, size, STGM_READ | STGM_SHARE_DENY_WRITE | STGM_TRANSACTED,
                                  root.put())))
    return 0;
  Walk(root.get(), 0);
  return 0;
}
