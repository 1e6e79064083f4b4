// The metadata interfaces (zelimgio/metadata.h) written once for every
// importer and exporter: an importer answers IZelImageMetadata over what its
// set-up read, an exporter IZelImageMetadataSink over what it will write.
#pragma once

#include <zelimgio/metadata.h>

#include <cstring>
#include <mutex>

#include "formats/meta/meta_probe.h"

namespace zel {

namespace metadetail {

// Copies exactly size() bytes and adds the terminator, so NULs inside the text survive. An empty
// string still yields a one-byte block, which lets callers read null as a failed allocation and
// nothing else. The result comes from CoTaskMemAlloc, so its receiver releases it with
// CoTaskMemFree.
inline char* CopyString(const std::string& s) {
  auto* p = static_cast<char*>(CoTaskMemAlloc(s.size() + 1));
  if (p) {
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
  }
  return p;
}

}  // namespace metadetail

// An importer derives from it and supplies MetadataRead: null before its
// set-up has read the file, else what it read, complete and unchanging.
class CMetadataSource : public IZelImageMetadata {
 public:
  // Either pointer may be null when the caller wants only one of the two masks.
  HRESULT GetPresent(std::uint32_t* present, std::uint32_t* dropped) override {
    const meta::Metadata* m = MetadataRead();
    if (!m) return E_FAIL;
    if (present) *present = m->Present();
    if (dropped) *dropped = m->dropped;
    return S_OK;
  }
  HRESULT GetBlock(std::uint32_t block, BYTE** data, std::uint32_t* size) override {
    if (!data || !size) return E_POINTER;
    *data = nullptr;
    *size = 0;
    const meta::Metadata* m = MetadataRead();
    if (!m) return E_FAIL;
    // Compared for equality, not tested as a mask: exactly one block per call, and a combination
    // of bits ends in E_INVALIDARG.
    const meta::Bytes* b = block == metaIccProfile    ? &m->icc
                           : block == metaExif        ? &m->exif
                           : block == metaXmp         ? &m->xmp
                           : block == metaXmpExtended ? &m->xmpExtended
                                                      : nullptr;
    if (!b) return E_INVALIDARG;
    // An absent block is S_FALSE with null and 0, a success code, so callers must compare with
    // S_OK before they use the data.
    if (b->empty()) return S_FALSE;
    *data = static_cast<BYTE*>(CoTaskMemAlloc(b->size()));
    if (!*data) return E_OUTOFMEMORY;
    std::memcpy(*data, b->data(), b->size());
    *size = static_cast<std::uint32_t>(b->size());
    return S_OK;
  }
  HRESULT GetProfileName(char** name) override {
    if (!name) return E_POINTER;
    *name = nullptr;
    const meta::Metadata* m = MetadataRead();
    if (!m) return E_FAIL;
    // A name counts only together with its profile; without one it is reported as absent.
    if (m->iccName.empty() || m->icc.empty()) return S_FALSE;
    *name = metadetail::CopyString(m->iccName);
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetResolution(double* x, double* y, std::int32_t* unit) override {
    if (!x || !y || !unit) return E_POINTER;
    *x = *y = 0;
    *unit = resolutionAspect;
    const meta::Metadata* m = MetadataRead();
    if (!m) return E_FAIL;
    if (!m->resolution.Present()) return S_FALSE;
    *x = m->resolution.x;
    *y = m->resolution.y;
    *unit = m->resolution.unit;
    return S_OK;
  }
  HRESULT GetTextCount(std::uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    const meta::Metadata* m = MetadataRead();
    if (!m) return E_FAIL;
    *count = static_cast<std::uint32_t>(m->texts.size());
    return S_OK;
  }
  HRESULT GetText(std::uint32_t index, ZelMetaText* text) override {
    if (!text) return E_POINTER;
    *text = ZelMetaText{};
    const meta::Metadata* m = MetadataRead();
    if (!m) return E_FAIL;
    if (index >= m->texts.size()) return E_INVALIDARG;
    const meta::Text& t = m->texts[index];
    // All four strings are allocated, empty ones too, so a null among them can only mean that
    // memory ran out.
    text->key = metadetail::CopyString(t.key);
    text->value = metadetail::CopyString(t.value);
    text->language = metadetail::CopyString(t.language);
    text->translatedKey = metadetail::CopyString(t.translatedKey);
    // The length leaves out the added terminator but counts NULs within the value: for "a", NUL,
    // "b" it is 3, where strlen would say 1.
    text->valueLength = static_cast<std::uint32_t>(t.value.size());
    text->kind = t.kind;
    if (!text->key || !text->value || !text->language || !text->translatedKey) {
      ZelFreeMetaText(text);
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  HRESULT GetPngColour(ZelPngColour* colour) override {
    if (!colour) return E_POINTER;
    *colour = ZelPngColour{};
    const meta::Metadata* m = MetadataRead();
    if (!m) return E_FAIL;
    *colour = m->colour;
    // The structure is filled in both cases; S_FALSE only says that no bit of `present` is set.
    return m->colour.present ? S_OK : S_FALSE;
  }

 protected:
  // Protected and not virtual: an importer cannot be deleted through this base, its lifetime is
  // the derived object's affair.
  ~CMetadataSource() = default;
  // Each getter calls this once and then reads through the pointer without taking a lock, so the
  // object must stay in place for the whole call.
  virtual const meta::Metadata* MetadataRead() = 0;
};

// What a format can hold, for CMetadataSink.
struct MetadataLimits {
  std::uint32_t holds = 0;     // meta* bits the format writes
  // As with the other two limits, 0 sets no bound, because SetBlock skips the comparison then.
  std::size_t maxProfile = 0;  // bytes
  std::size_t maxExif = 0;     // bytes; 0: no bound beyond 4 GiB
  std::size_t maxXmp = 0;      // the standard packet; 0: no bound
};

// An exporter derives from it and supplies SinkLock (its object lock),
// SinkOpen (whether StartWriting is still to come) and its limits; the
// worker takes MetadataForWriting once.
class CMetadataSink : public IZelImageMetadataSink {
 public:
  HRESULT SetBlock(std::uint32_t block, const BYTE* data, std::uint32_t size) override {
    std::lock_guard guard(SinkLock());
    if (!SinkOpen()) return E_FAIL;
    meta::Bytes* b = block == metaIccProfile    ? &meta_.icc
                     : block == metaExif        ? &meta_.exif
                     : block == metaXmp         ? &meta_.xmp
                     : block == metaXmpExtended ? &meta_.xmpExtended
                                                : nullptr;
    if (!b) return E_INVALIDARG;
    // Null or empty data removes the block. This comes before the checks and the limits, so
    // removal works for every known block, even one the format cannot hold.
    if (!data || size == 0) {
      b->clear();
      return S_OK;
    }
    // Validity is judged before the format's abilities: a damaged profile or EXIF block is
    // E_INVALIDARG even where a sound one would get S_FALSE. XMP is taken unchecked.
    if (block == metaIccProfile && !meta::IccValid(data, size)) return E_INVALIDARG;
    if (block == metaExif && !meta::ExifValid(data, size)) return E_INVALIDARG;
    const MetadataLimits& limits = Limits();
    if ((limits.holds & block) == 0) return S_FALSE;
    const std::size_t max = block == metaIccProfile ? limits.maxProfile
                            : block == metaExif     ? limits.maxExif
                            : block == metaXmp      ? limits.maxXmp
                                                    : 0;
    // With a limit of 100, a block of 100 bytes is stored and one of 101 is refused. The refusal
    // also drops the block set earlier, whereas E_INVALIDARG and S_FALSE leave that one standing.
    if (max && size > max) {
      b->clear();
      return ZEL_E_METADATA_TOO_LARGE;
    }
    b->assign(data, data + size);
    return S_OK;
  }
  HRESULT SetProfileName(const char* name) override {
    std::lock_guard guard(SinkLock());
    if (!SinkOpen()) return E_FAIL;
    const std::size_t n = name ? std::strlen(name) : 0;
    // Counted in bytes without the terminator: 79 pass, 80 do not. A null name counts as 0 and
    // clears the stored one.
    if (n > 79) return E_INVALIDARG;
    meta_.iccName = name ? name : "";
    return S_OK;
  }
  HRESULT SetResolution(double x, double y, std::int32_t unit) override {
    std::lock_guard guard(SinkLock());
    if (!SinkOpen()) return E_FAIL;
    // Zero for both removes the resolution; zero for just one, such as 0 by 72, falls through to
    // the range check and is refused.
    if (x == 0 && y == 0) {
      meta_.resolution = {};
      return S_OK;
    }
    // Written as a negated conjunction so that NaN, for which every comparison is false, is
    // refused along with infinities and negative values.
    if (!(x > 0 && y > 0 && x < 1e9 && y < 1e9) || unit < resolutionAspect ||
        unit > resolutionPerMetre)
      return E_INVALIDARG;
    if ((Limits().holds & metaResolution) == 0) return S_FALSE;
    meta_.resolution = {x, y, unit};
    return S_OK;
  }
  HRESULT AddText(const ZelMetaText* text) override {
    if (!text) return E_POINTER;
    // A null value is accepted if its length is 0 and then stored as empty text; the key is
    // required.
    if (!text->key || (!text->value && text->valueLength)) return E_INVALIDARG;
    std::lock_guard guard(SinkLock());
    if (!SinkOpen()) return E_FAIL;
    if (text->kind < textPlain || text->kind > textComment) return E_INVALIDARG;
    if ((Limits().holds & metaTexts) == 0) return S_FALSE;
    meta::Text t;
    t.key = text->key;
    // Taken by length, so NULs within the value are kept; the key, language and translated key end
    // at their first NUL.
    if (text->value) t.value.assign(text->value, text->valueLength);
    if (text->language) t.language = text->language;
    if (text->translatedKey) t.translatedKey = text->translatedKey;
    t.kind = text->kind;
    // Texts are appended in call order and a repeated key replaces nothing; only Clear removes
    // them.
    meta_.texts.push_back(std::move(t));
    return S_OK;
  }
  HRESULT SetPngColour(const ZelPngColour* colour) override {
    if (!colour) return E_POINTER;
    std::lock_guard guard(SinkLock());
    if (!SinkOpen()) return E_FAIL;
    if ((Limits().holds & metaPngColour) == 0) return S_FALSE;
    meta_.colour = *colour;
    // Only the four known bits stay set, so readers of the stored colour never meet an unknown
    // one.
    meta_.colour.present &=
        pngColourGamma | pngColourChromaticities | pngColourSrgb | pngColourCicp;
    return S_OK;
  }
  // Replaces everything held with what `source` offers. Whatever the format cannot hold or a
  // setter refuses is left out without failing the call; only oversized blocks are reported, as
  // bits in `tooLarge`. The setters and Clear lock again while this method holds the lock, which
  // is why SinkLock must be recursive.
  HRESULT CopyFrom(IZelImageMetadata* source, std::uint32_t* tooLarge) override {
    if (tooLarge) *tooLarge = 0;
    if (!source) return E_POINTER;
    std::lock_guard guard(SinkLock());
    if (!SinkOpen()) return E_FAIL;
    HRESULT hr = Clear();
    for (std::uint32_t block : {metaIccProfile, metaExif, metaXmp, metaXmpExtended}) {
      BYTE* data = nullptr;
      std::uint32_t size = 0;
      hr = source->GetBlock(block, &data, &size);
      // A failing source ends the copy here, after Clear: the old contents are gone and the blocks
      // before this one are already stored.
      if (FAILED(hr)) return hr;
      if (hr == S_OK) hr = SetBlock(block, data, size);
      // SetBlock has made its own copy, so the source's buffer is released whatever the outcome;
      // for S_FALSE it is null, which CoTaskMemFree accepts.
      CoTaskMemFree(data);
      if (hr == ZEL_E_METADATA_TOO_LARGE && tooLarge) *tooLarge |= block;
    }
    char* name = nullptr;
    if (source->GetProfileName(&name) == S_OK) (void)SetProfileName(name);
    CoTaskMemFree(name);
    double x = 0, y = 0;
    std::int32_t unit = 0;
    if (source->GetResolution(&x, &y, &unit) == S_OK) (void)SetResolution(x, y, unit);
    std::uint32_t count = 0;
    if (SUCCEEDED(source->GetTextCount(&count)))
      for (std::uint32_t i = 0; i < count; ++i) {
        // Fresh for each round and freed in each, since AddText copies the strings. A text that
        // cannot be read or added is skipped and the rest still follow.
        ZelMetaText text{};
        if (SUCCEEDED(source->GetText(i, &text))) (void)AddText(&text);
        ZelFreeMetaText(&text);
      }
    ZelPngColour colour{};
    if (source->GetPngColour(&colour) == S_OK) (void)SetPngColour(&colour);
    return S_OK;
  }
  HRESULT Clear() override {
    std::lock_guard guard(SinkLock());
    if (!SinkOpen()) return E_FAIL;
    meta_ = {};
    return S_OK;
  }

 protected:
  ~CMetadataSink() = default;
  virtual std::recursive_mutex& SinkLock() = 0;
  // Called with SinkLock held, so the answer stays true until the change is made, provided the
  // exporter switches state under the same lock.
  virtual bool SinkOpen() = 0;
  virtual const MetadataLimits& Limits() const = 0;

  // A copy for the worker, taken once writing has started.
  meta::Metadata MetadataForWriting() {
    std::lock_guard guard(SinkLock());
    // The copy is complete before the guard lets go, so the worker's data shares nothing with
    // later setter calls.
    return meta_;
  }

 private:
  // Touched only while SinkLock is held.
  meta::Metadata meta_;
};

}  // namespace zel
