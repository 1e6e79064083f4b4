#include "formats/png/png_export.h"

#include <algorithm>
#include <cstring>

#include "formats/png/png_channel.h"
#include "formats/png/png_choice.h"
#include "formats/png/read/chunks.h"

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

HRESULT CPngExport::get_ColourType(LONG* colourType) {
  if (!colourType) return E_POINTER;
  return GetSetting([&] {
    *colourType = colourType_;
    return S_OK;
  });
}

HRESULT CPngExport::put_ColourType(LONG colourType) {
  if (colourType != pngColourRgba && colourType != pngColourFromPicture) return E_INVALIDARG;
  return PutSetting([&] {
    colourType_ = colourType;
    colourTypeSet_ = true;
  });
}

HRESULT CPngExport::SetSamples(const std::uint16_t* samples, std::int32_t bits,
                               std::int32_t channels) {
  if (samples && (bits != 16 || channels < 1 || channels > 4)) return E_INVALIDARG;
  // Before StartWriting, also after InitExport (an export query's object).
  std::lock_guard guard(Lock());
  if (State() != stateEmpty && State() != stateReady) return E_FAIL;
  samples_ = samples;
  sampleChannels_ = samples ? channels : 0;
  return S_OK;
}

namespace {
// The colour type's field holds the value under this mark in its high half,
// so that the fields a JPEG record (which shares the tag) has there are not
// taken for one.
constexpr std::uint32_t kColourMark = 0x43540000;  // "CT"
}  // namespace

// Level and interlace are kept as read; each is taken once read whole, and a
// short record keeps the rest. The colour type is saved once set, and taken
// only under its mark and with a known value.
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
      {4, false,
       [](CPngExport& e) { return std::int32_t(kColourMark | std::uint32_t(e.colourType_)); },
       [](CPngExport& e, std::int32_t v) {
         const auto value = std::uint32_t(v);
         const LONG type = LONG(value & 0xFFFF);
         if ((value & 0xFFFF0000u) == kColourMark &&
             (type == pngColourRgba || type == pngColourFromPicture)) {
           e.colourType_ = type;
           e.colourTypeSet_ = true;
         }
         return S_OK;
       },
       [](CPngExport& e) { return e.colourTypeSet_; }},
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
  LONG colourType = pngColourRgba;
  const std::uint16_t* samples = nullptr;
  std::int32_t sampleChannels = 0;
  (void)GetSetting([&] {
    colourType = colourType_;
    samples = samples_;
    sampleChannels = sampleChannels_;
    return S_OK;
  });
  const png::ColourChoice* colours = nullptr;
  if (samples && settings.width > 0 && settings.height > 0) {
    colours_ = MakeOrThrow<png::ColourChoice>(errOutOfMemory);
    *colours_ = png::ChooseSampleColours(samples,
                                         std::size_t(settings.width) * std::size_t(settings.height),
                                         sampleChannels, colourType == pngColourFromPicture);
    settings.colorType = colours_->colorType;
    settings.bitDepth = 16;
    colours = colours_.get();
  } else if (colourType == pngColourFromPicture && settings.width > 0 && settings.height > 0) {
    colours_ = MakeOrThrow<png::ColourChoice>(errOutOfMemory);
    *colours_ =
        png::ChooseColours(buffer_, std::size_t(settings.width) * std::size_t(settings.height),
                           settings.width, settings.height);
    settings.colorType = colours_->colorType;
    settings.bitDepth = colours_->bitDepth;
    colours = colours_.get();
  }
  const meta::Metadata metadata = MetadataForWriting();
  channel_->BeginWrite(&settings, colours, samples, sampleChannels, &metadata);
  CheckCancel();
  // The whole buffer at once: the encoder filters and deflates bands of rows
  // on several threads, with progress per row and cancel between pieces.
  channel_->WriteImage(
      buffer_, png::EncodeThreads(),
      {[this] { CheckCancel(); }, [this](std::int32_t pixels) { AddFilled(pixels); }});
}

// Extended XMP is JPEG's way around its segment size: PNG has no such limit
// and no place for it.
const MetadataLimits& CPngExport::Limits() const {
  static constexpr MetadataLimits kLimits{
      metaIccProfile | metaExif | metaXmp | metaResolution | metaTexts | metaPngColour,
      meta::kMaxProfile, png::kMaxChunkLength, png::kMaxChunkLength};
  return kLimits;
}

HRESULT CreatePngExport(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CPngExport>(outer, iid, out);
}

}  // namespace zel
