// What every exporter shares, written once: IZelImageExport on the worker
// machine of CWorker, the settings rule, the dirty flag, the property page and
// the settings record. `Format` derives from CExport<Format> and supplies:
//
//   static constexpr const FormatDescriptor* kFormat;  // its descriptor: class id, page
//   static constexpr const GUID* kRecordTag;    // the record's first 16 bytes
//   static std::span<const RecordField<Format>> RecordFields();
//   static constexpr bool kFailedPagesCountZero;  // optional: GetPages clears cElems
//   void SetupExport(const char* fileName);     // build stream_, create the file
//   void WriteImage();                          // worker: header, then every row
//   HRESULT CheckDimensions(std::int32_t w, std::int32_t h);  // optional
//
// the last three throwing Errors. Format code reaches the worker's helpers below.
#pragma once

#include <zelimgio/zelimgio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>

#include "framework/errors.h"
#include "objects/worker.h"
#include "platform/io.h"
#include "platform/scope_exit.h"

namespace zel {

// One field of a settings record after its 16-byte tag: `size` bytes,
// little-endian. A required field that is short fails Load; an optional one
// keeps its value when the record ends first. Save leaves out the optional
// fields at the end whose `saved` answers false, so a record keeps the size
// it had before they were added until they are set.
template <class Format>
struct RecordField {
  ULONG size;  // 1 or 4
  bool required;
  std::int32_t (*get)(Format&);
  HRESULT (*put)(Format&, std::int32_t);
  bool (*saved)(Format&) = nullptr;  // null: always saved
};

// A GUID as the record holds it: Data1, Data2, Data3 little-endian, then Data4.
inline void GuidBytes(const GUID& g, std::uint8_t out[16]) {
  for (int i = 0; i < 4; ++i) out[i] = std::uint8_t(g.Data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) out[4 + i] = std::uint8_t(g.Data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) out[6 + i] = std::uint8_t(g.Data3 >> (8 * i));
  for (int i = 0; i < 8; ++i) out[8 + i] = g.Data4[i];
}

template <class Format>
class CExport : public IZelImageExport,
                public ISpecifyPropertyPages,
                public IPersistStream,
                public CWorker {
 public:
  // IZelImageExport
  HRESULT InitExport(const char* fileName) override { return Init(fileName); }
  HRESULT StartWriting(BYTE* buffer, std::int32_t width, std::int32_t height) override {
    return Start(buffer, width, height, [&] {
      if constexpr (requires(Format & f) { f.CheckDimensions(width, height); }) {
        HRESULT hr = self().CheckDimensions(width, height);
        if (FAILED(hr)) return hr;
      }
      buffer_ = buffer;
      width_ = width;
      height_ = height;
      return S_OK;
    });
  }
  HRESULT CancelWriting() override { return Cancel(); }
  HRESULT WaitWriting(ULONG timeout, ULONG* waitRes) override { return Wait(timeout, waitRes); }
  HRESULT GetExportState(std::int32_t* state, std::int32_t* filled, double* percent) override {
    return Progress(state, filled, percent);
  }

  // ISpecifyPropertyPages
  HRESULT GetPages(CAUUID* pages) override {
    if (!pages) return E_POINTER;
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pages->pElems) {
      // Hosts of the JPEG exporter have always found the count cleared too.
      if constexpr (requires { Format::kFailedPagesCountZero; }) pages->cElems = 0;
      return E_OUTOFMEMORY;
    }
    pages->pElems[0] = *Format::kFormat->page.info.clsid;
    pages->cElems = 1;
    return S_OK;
  }

  // IPersistStream
  HRESULT GetClassID(CLSID* classId) override {
    if (!classId) return E_POINTER;
    *classId = *Format::kFormat->exporter.clsid;
    return S_OK;
  }
  HRESULT IsDirty() override { return dirty_.load() ? S_OK : S_FALSE; }
  HRESULT GetSizeMax(std::uint64_t* size) override {
    if (!size) return E_POINTER;
    *size = RecordSize();
    return S_OK;
  }
  HRESULT Load(IStream* stream) override {
    if (!stream) return E_POINTER;
    std::lock_guard guard(Lock());
    std::uint8_t tag[16], expected[16];
    HRESULT hr = ReadExactly(stream, tag, sizeof tag);
    if (FAILED(hr)) return hr;
    GuidBytes(*Format::kRecordTag, expected);
    if (!std::equal(tag, tag + 16, expected)) return E_FAIL;
    for (const RecordField<Format>& field : Format::RecordFields()) {
      std::uint8_t bytes[4] = {};
      if (field.required) {
        if (FAILED(hr = ReadExactly(stream, bytes, field.size))) return hr;
      } else {
        ULONG got = 0;
        if (stream->Read(bytes, field.size, &got) != S_OK || got != field.size) continue;
      }
      std::uint32_t value = 0;
      for (ULONG i = field.size; i-- > 0;) value = value << 8 | bytes[i];
      if (FAILED(hr = field.put(self(), static_cast<std::int32_t>(value)))) return hr;
    }
    dirty_.store(0);
    return S_OK;
  }
  HRESULT Save(IStream* stream, BOOL clearDirty) override {
    if (!stream) return E_POINTER;
    std::lock_guard guard(Lock());
    std::uint8_t tag[16];
    GuidBytes(*Format::kRecordTag, tag);
    HRESULT hr = WriteExactly(stream, tag, sizeof tag);
    if (FAILED(hr)) return hr;
    // One write per field, as readers of older records expect them.
    auto fields = Format::RecordFields();
    while (!fields.empty() && fields.back().saved && !fields.back().saved(self()))
      fields = fields.first(fields.size() - 1);
    for (const RecordField<Format>& field : fields) {
      const auto value = static_cast<std::uint32_t>(field.get(self()));
      std::uint8_t bytes[4];
      for (ULONG i = 0; i < field.size; ++i) bytes[i] = std::uint8_t(value >> (8 * i));
      if (FAILED(hr = WriteExactly(stream, bytes, field.size))) return hr;
    }
    if (clearDirty) dirty_.store(0);
    return S_OK;
  }

  static std::uint64_t RecordSize() {
    std::uint64_t size = 16;
    for (const RecordField<Format>& field : Format::RecordFields()) size += field.size;
    return size;
  }

 protected:
  CExport() = default;
  ~CExport() override = default;

  // The settings rule: setters only in stateEmpty (tested before the lock is
  // taken), the value stored under the lock, then the object is dirty.
  template <class Store>
  HRESULT PutSetting(Store&& store) {
    if (State() != stateEmpty) return E_FAIL;
    std::lock_guard guard(Lock());
    store();
    dirty_.store(1);
    return S_OK;
  }
  template <class Read>
  HRESULT GetSetting(Read&& read) {
    std::lock_guard guard(Lock());
    return read();
  }

  // A copy of `settings` for the worker, read under the lock, with the sizes
  // given to StartWriting written in first.
  template <class Settings>
  Settings SettingsForWriting(Settings& settings) {
    std::lock_guard guard(Lock());
    settings.width = width_;
    settings.height = height_;
    return settings;
  }

  const BYTE* RowPointer(std::int32_t row) const {
    return buffer_ + std::size_t(row) * std::size_t(width_) * 4;
  }
  // Writes the buffer's rows through stream_: bottom to top in bands of about
  // kBandBytes, which a rider converts and hands on in one write, or top to
  // bottom one row at a time. A rider that tells of each row it takes
  // (TLRowObserver) moves progress and cancel per row inside a band; for
  // one that does not, they follow the bands.
  void WriteRows(bool topFirst) {
    const std::int32_t rowBytes = width_ * 4;
    const std::int32_t band =
        topFirst || rowBytes == 0 ? 1 : std::max<std::int32_t>(1, kBandBytes / rowBytes);
    TLRider* rider = stream_->Rider();
    if (rider) rider->SetRowObserver(&rowsTold_);
    ScopeExit forget([rider] {
      if (rider) rider->SetRowObserver(nullptr);
    });
    for (std::int32_t i = 0; i < height_;) {
      CheckCancel();
      const std::int32_t rows = std::min(band, height_ - i);
      const std::int32_t row = topFirst ? height_ - 1 - i : i;
      const std::int32_t bytes = rowBytes * rows;
      rowsTold_.count = 0;
      if (stream_->Write(RowPointer(row), bytes) != bytes) throw errWrite;
      AddFilled(width_ * (rows - std::min(rows, rowsTold_.count)));
      i += rows;
      CheckCancel();
    }
  }
  static constexpr std::int32_t kBandBytes = 128 * 1024;

  // Counts each row a rider tells of as filled, and stops at a cancel.
  struct RowsTold final : TLRowObserver {
    explicit RowsTold(CExport* owner) : owner(owner) {}
    void RowDone() override {
      ++count;
      owner->AddFilled(owner->width_);
      owner->CheckCancel();
    }
    CExport* owner;
    std::int32_t count = 0;
  };
  RowsTold rowsTold_{this};

  const BYTE* buffer_ = nullptr;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::atomic<std::int32_t> dirty_{0};

 private:
  Format& self() { return static_cast<Format&>(*this); }

  void Setup(const char* fileName) final { self().SetupExport(fileName); }
  void Run() final { self().WriteImage(); }
  std::int32_t Width() const final { return width_; }
  std::int32_t Height() const final { return height_; }
};

}  // namespace zel
