// What a picture carries besides its pixels: colour profile, EXIF, XMP,
// resolution, texts and the PNG colour chunks.
//
// An importer that reads them answers IZelImageMetadata beside its import
// interfaces; an exporter that writes them answers IZelImageMetadataSink.
// A host asks for either with QueryInterface. Everything is given as the
// file holds it: nothing is converted, and what a file does not hold is
// absent (S_FALSE), not made up.
//
// Reading. The calls answer E_FAIL before InitImport has succeeded, and the
// same answer at any time after it (the read does not change them). Blocks
// and strings are copies allocated with CoTaskMemAlloc: the caller frees
// each with CoTaskMemFree (ZelFreeMetaText frees a text's strings). Damaged
// metadata (an EXIF block that is not a TIFF structure, a profile whose
// header lies about its size, a chunk of the wrong length or checksum) is
// left out: the picture still reads, GetPresent names what was dropped, and
// IZelImageWarnings (warnings.h) raises warnMetadataDropped.
//
// Writing. The setters are taken until StartWriting (in stateEmpty and
// stateReady), E_FAIL afterwards; the exporter copies what it is given. An
// exporter writes what its format can hold and leaves out the rest: a setter
// answers S_FALSE for what the format cannot hold at all (a Targa file holds
// no profile), and ZEL_E_METADATA_TOO_LARGE for a block beyond the format's
// limit (a JPEG holds at most 255 profile segments), which is not kept:
// nothing is ever truncated. CopyFrom carries everything from an importer in
// one call.
//
// What each format holds:
//   JPEG    profile (APP2 segments), EXIF (APP1 "Exif"), XMP (APP1, and
//           extended XMP in further APP1 segments), resolution (JFIF
//           density), comments (COM segments, textComment)
//   PNG     profile (iCCP, with its name), EXIF (eXIf), XMP (iTXt
//           "XML:com.adobe.xmp"), resolution (pHYs), texts (tEXt, zTXt,
//           iTXt), gAMA, cHRM, sRGB, cICP; no extended XMP
//   bitmap  resolution (pixels per metre); reading also a version 5
//           header's embedded profile
//   Targa   nothing of it
#pragma once

#include <zelimgio/com.h>

#include <cstdint>

// The blocks of GetBlock and SetBlock, and the bits of GetPresent.
enum : std::uint32_t {
  metaIccProfile = 1,   // an ICC profile, whole
  metaExif = 2,         // EXIF: a TIFF structure ("II*\0" or "MM\0*"), no "Exif\0\0"
  metaXmp = 4,          // the XMP packet (UTF-8)
  metaXmpExtended = 8,  // a JPEG's extended XMP, reassembled (UTF-8)
  metaResolution = 16,
  metaTexts = 32,
  metaPngColour = 64,
};

// Units of a resolution.
enum : std::int32_t {
  resolutionAspect = 0,         // only the ratio of x to y is known
  resolutionPerInch = 1,        // dots per inch (JFIF unit 1)
  resolutionPerCentimetre = 2,  // dots per centimetre (JFIF unit 2)
  resolutionPerMetre = 3,       // pixels per metre (PNG pHYs unit 1, bitmap headers)
};

// Kinds of text.
enum : std::int32_t {
  textPlain = 0,                    // PNG tEXt: key and value in Latin-1
  textCompressed = 1,               // PNG zTXt: the same, compressed in the file
  textInternational = 2,            // PNG iTXt: UTF-8 with a language and a translated key
  textInternationalCompressed = 3,  // iTXt with its text compressed
  textComment = 4,                  // a JPEG COM segment: its bytes as they are, key "Comment"
};

struct ZelMetaText {
  char* key;    // NUL-terminated
  char* value;  // `valueLength` bytes, NUL-terminated besides
  std::uint32_t valueLength;
  char* language;       // iTXt's language tag; empty for the other kinds
  char* translatedKey;  // iTXt's translated key (UTF-8); empty for the others
  std::int32_t kind;    // text*
};

// Frees the strings of a text given by GetText (not the structure itself).
inline void ZelFreeMetaText(ZelMetaText* text) {
  if (!text) return;
  CoTaskMemFree(text->key);
  CoTaskMemFree(text->value);
  CoTaskMemFree(text->language);
  CoTaskMemFree(text->translatedKey);
  *text = ZelMetaText{};
}

// The PNG colour chunks, with the numbers as the chunks store them.
enum : std::uint32_t {
  pngColourGamma = 1,           // gAMA
  pngColourChromaticities = 2,  // cHRM
  pngColourSrgb = 4,            // sRGB
  pngColourCicp = 8,            // cICP
};
struct ZelPngColour {
  std::uint32_t present;  // pngColour* bits: which of the fields below hold a chunk
  std::uint32_t gamma;    // the file gamma times 100000
  // White x, y, red x, y, green x, y, blue x, y, each times 100000.
  std::uint32_t chromaticities[8];
  std::uint8_t srgbIntent;  // 0 perceptual, 1 relative, 2 saturation, 3 absolute
  // Colour primaries, transfer function, matrix coefficients (0 for RGB),
  // full-range flag, as ITU-T H.273 numbers them.
  std::uint8_t cicp[4];
};

// A block beyond what the format can hold (HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)).
constexpr HRESULT ZEL_E_METADATA_TOO_LARGE = static_cast<HRESULT>(0x800700DFu);

struct IZelImageMetadata : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F310, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x40);
  // The meta* bits of what the file holds, and of what it held damaged and
  // was dropped (either may be null).
  virtual HRESULT GetPresent(std::uint32_t* present, std::uint32_t* dropped) = 0;
  // A copy of block metaIccProfile, metaExif, metaXmp or metaXmpExtended:
  // S_OK with *data and *size, or S_FALSE with null and 0 when the file holds
  // none. E_INVALIDARG for another block, E_POINTER for a null argument.
  virtual HRESULT GetBlock(std::uint32_t block, BYTE** data, std::uint32_t* size) = 0;
  // The name a PNG file gives its profile (Latin-1, NUL-terminated, freed
  // with CoTaskMemFree); S_FALSE and null when there is none.
  virtual HRESULT GetProfileName(char** name) = 0;
  // The resolution along x and y in `unit` (resolution*); S_FALSE, with 0s,
  // when the file states none. A JPEG's JFIF default of 1:1 without a unit
  // states none.
  virtual HRESULT GetResolution(double* x, double* y, std::int32_t* unit) = 0;
  // The texts, in file order: their count, then each by index (0-based);
  // E_INVALIDARG for an index past the count. XMP is not among them.
  virtual HRESULT GetTextCount(std::uint32_t* count) = 0;
  virtual HRESULT GetText(std::uint32_t index, ZelMetaText* text) = 0;
  // The PNG colour chunks; S_FALSE, with `present` 0, when the file holds none.
  virtual HRESULT GetPngColour(ZelPngColour* colour) = 0;

 protected:
  ~IZelImageMetadata() = default;
};

struct IZelImageMetadataSink : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F311, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x41);
  // Block metaIccProfile, metaExif, metaXmp or metaXmpExtended, copied; null
  // or 0 bytes removes it. A profile must be a whole profile and EXIF a TIFF
  // structure (E_INVALIDARG otherwise).
  virtual HRESULT SetBlock(std::uint32_t block, const BYTE* data, std::uint32_t size) = 0;
  // The profile's name for PNG (1 to 79 Latin-1 characters; null: "ICC Profile").
  virtual HRESULT SetProfileName(const char* name) = 0;
  // x and y above 0 in `unit`; 0 and 0 removes it. E_INVALIDARG otherwise.
  virtual HRESULT SetResolution(double x, double y, std::int32_t unit) = 0;
  // Adds a text after those given before (null language and translated key
  // are empty). A text of a kind or key the format cannot hold is not written.
  virtual HRESULT AddText(const ZelMetaText* text) = 0;
  virtual HRESULT SetPngColour(const ZelPngColour* colour) = 0;
  // Everything `source` gives, in place of what was set before. *tooLarge
  // (may be null) receives the meta* bits of blocks left out for
  // ZEL_E_METADATA_TOO_LARGE; S_OK even then.
  virtual HRESULT CopyFrom(IZelImageMetadata* source, std::uint32_t* tooLarge) = 0;
  // Forgets everything set: the file is written as without metadata.
  virtual HRESULT Clear() = 0;

 protected:
  ~IZelImageMetadataSink() = default;
};
