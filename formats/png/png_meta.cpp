/*
 * Converts between PNG metadata chunks and meta::Metadata in both directions. When reading, a
 * chunk whose checksum matched goes to DecodeMetadataChunk, which validates it and either stores
 * it or sets a bit in `dropped`; ReadTrailer finds such chunks behind the image data and feeds
 * them in. When writing, MetadataChunks builds chunk bodies in two lists according to their place
 * in the file. Both directions share the keyword rule and the zlib helpers, and a chunk that fails
 * a test is left out without stopping the others.
 */
#include "formats/png/png_meta.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "formats/png/read/source.h"

namespace zel::png {

namespace {

constexpr std::uint32_t kICCP = ChunkName("iCCP"), kEXIF = ChunkName("eXIf"),
                        kTEXT = ChunkName("tEXt"), kZTXT = ChunkName("zTXt"),
                        kITXT = ChunkName("iTXt"), kPHYS = ChunkName("pHYs"),
                        kGAMA = ChunkName("gAMA"), kCHRM = ChunkName("cHRM"),
                        kSRGB = ChunkName("sRGB"), kCICP = ChunkName("cICP"),
                        kIEND = ChunkName("IEND");
constexpr char kXmpKey[] = "XML:com.adobe.xmp";
// The most a compressed text inflates to here.
constexpr std::size_t kMaxText = std::size_t(16) << 20;

// Inflates a zlib stream into `out`, at most `limit` bytes; false for damaged
// data, a stream that does not end, or one that inflates past the limit.
bool Inflate(const std::uint8_t* data, std::size_t size, std::size_t limit, meta::Bytes* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data);
  // zlib counts input in a uInt, so a larger size is clamped rather than wrapped.
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(size, 0xFFFFFFFFu));
  out->clear();
  int rc = Z_OK;
  std::uint8_t buffer[16384];
  while (rc == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = sizeof buffer - z.avail_out;
    // Tested before appending, so `out` never grows past the limit. The error code stored here is
    // what makes the final comparison return false.
    if (out->size() + got > limit) {
      rc = Z_MEM_ERROR;
      break;
    }
    out->insert(out->end(), buffer, buffer + got);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // the data ends before the stream
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// Returns an empty vector on failure. Callers can test for that because a valid zlib stream has at
// least a header and is never empty, even for empty input.
meta::Bytes Deflate(const std::uint8_t* data, std::size_t size) {
  uLongf bound = compressBound(static_cast<uLong>(size));
  meta::Bytes out(bound);
  if (compress2(out.data(), &bound, data, static_cast<uLong>(size), Z_BEST_COMPRESSION) != Z_OK)
    return {};
  // compress2 has replaced the worst-case bound with the size it really wrote.
  out.resize(bound);
  return out;
}

// A keyword: 1 to 79 printable Latin-1 characters, no space at either end
// nor two in a row.
bool ValidKeyword(const std::string& k) {
  if (k.empty() || k.size() > 79 || k.front() == ' ' || k.back() == ' ') return false;
  for (std::size_t i = 0; i < k.size(); ++i) {
    const auto c = static_cast<unsigned char>(k[i]);
    // Lets through 32 to 126 and 161 to 255; control characters and the no-break space at 160 are
    // refused.
    if ((c < 32 || c > 126) && c < 161) return false;
    if (c == ' ' && i > 0 && k[i - 1] == ' ') return false;
  }
  return true;
}

bool ValidUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned c = p[i];
    const std::size_t n = c < 0x80                 ? 1
                          : c >= 0xF0 && c <= 0xF4 ? 4
                          : c >= 0xE0              ? 3
                          : c >= 0xC2              ? 2
                                                   : 0;
    // Zero stands for a byte that cannot start a sequence, such as a stray continuation byte. The
    // second test refuses a sequence cut off by the end, before the loop below would read beyond
    // it.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The NUL-terminated field at `at`, up to `size`; false when there is no NUL.
bool Field(const std::uint8_t* data, std::size_t size, std::size_t* at, std::string* out) {
  // On success `at` moves past the NUL: for the bytes "ab", NUL, "c" it goes from 0 to 3. If the
  // NUL is the last byte, `at` equals `size`, so callers must check it before reading on. On
  // failure it stays where it was.
  const void* nul = *at < size ? std::memchr(data + *at, 0, size - *at) : nullptr;
  if (!nul) return false;
  const std::size_t end = std::size_t(static_cast<const std::uint8_t*>(nul) - data);
  out->assign(reinterpret_cast<const char*>(data + *at), end - *at);
  *at = end + 1;
  return true;
}

std::uint32_t Be(const std::uint8_t* p) { return Be32(p); }

void PutBe32(meta::Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

// Whether the text chunk kinds hold key and value; the reader keeps
// text chunks with a key it can name.
bool DecodeText(std::uint32_t name, const std::uint8_t* data, std::size_t size, meta::Metadata* m) {
  // The text is built in a local and appended only at the end, so a chunk that fails halfway
  // leaves no partial entry in `m`.
  std::size_t at = 0;
  meta::Text t;
  if (!Field(data, size, &at, &t.key) || !ValidKeyword(t.key)) return false;
  if (name == kTEXT) {
    t.kind = textPlain;
    t.value.assign(reinterpret_cast<const char*>(data + at), size - at);
  } else if (name == kZTXT) {
    meta::Bytes text;
    // The byte after the keyword is the compression method, where 0 is deflate. The bounds test
    // has to come first: it also keeps size - at - 1 from wrapping below zero.
    if (at >= size || data[at] != 0 || !Inflate(data + at + 1, size - at - 1, kMaxText, &text))
      return false;
    t.kind = textCompressed;
    t.value.assign(text.begin(), text.end());
  } else {
    // This branch takes any name other than the two above as iTXt. Two bytes follow the keyword: a
    // compressed flag of 0 or 1, and a method that must be 0 even for uncompressed text.
    if (at + 2 > size || data[at] > 1 || data[at + 1] != 0) return false;
    const bool compressed = data[at] == 1;
    at += 2;
    if (!Field(data, size, &at, &t.language) || !Field(data, size, &at, &t.translatedKey))
      return false;
    meta::Bytes text;
    if (compressed) {
      if (!Inflate(data + at, size - at, kMaxText, &text)) return false;
    } else {
      text.assign(data + at, data + size);
    }
    t.kind = compressed ? textInternationalCompressed : textInternational;
    // XMP is kept apart from the ordinary texts. A second XMP chunk is ignored but still returns
    // true, so it is not reported as dropped.
    if (t.key == kXmpKey) {
      if (m->xmp.empty()) m->xmp = std::move(text);
      return true;
    }
    t.value.assign(text.begin(), text.end());
  }
  m->texts.push_back(std::move(t));
  return true;
}

}  // namespace

bool IsMetadataChunk(std::uint32_t name) {
  for (std::uint32_t n : {kICCP, kEXIF, kTEXT, kZTXT, kITXT, kPHYS, kGAMA, kCHRM, kSRGB, kCICP})
    if (name == n) return true;
  return false;
}

// A name that matches no test falls through to the colour bit, so callers check IsMetadataChunk
// first.
std::uint32_t MetadataBit(std::uint32_t name) {
  if (name == kICCP) return metaIccProfile;
  if (name == kEXIF) return metaExif;
  if (name == kPHYS) return metaResolution;
  if (name == kTEXT || name == kZTXT || name == kITXT) return metaTexts;
  return metaPngColour;
}

void DecodeMetadataChunk(std::uint32_t name, const std::uint8_t* data, std::size_t size,
                         meta::Metadata* m) {
  ZelPngColour& c = m->colour;
  // Admits a colour chunk of the right size the first time its bit is seen. A wrong size is
  // reported even for a repeat, while a well-formed repeat is skipped silently. The bit is set
  // here, so the caller must store the value whenever this returns true.
  auto colour = [&](std::uint32_t bit, std::size_t want) {
    if (size != want) {
      m->dropped |= metaPngColour;
      return false;
    }
    if (c.present & bit) return false;
    c.present |= bit;
    return true;
  };
  if (name == kICCP) {
    // A profile already stored wins without the new one being examined. A damaged first profile
    // leaves `icc` empty, so a later good one can still be taken.
    if (!m->icc.empty()) return;
    std::size_t at = 0;
    std::string profileName;
    meta::Bytes profile;
    // The order of these tests matters: Field moves `at` past the name, then the bound is checked,
    // and only then is the method byte read and the rest inflated.
    if (!Field(data, size, &at, &profileName) || !ValidKeyword(profileName) || at >= size ||
        data[at] != 0 || !Inflate(data + at + 1, size - at - 1, meta::kMaxProfile, &profile) ||
        !meta::IccValid(profile.data(), profile.size())) {
      m->dropped |= metaIccProfile;
      return;
    }
    m->icc = std::move(profile);
    m->iccName = profileName;
  } else if (name == kEXIF) {
    if (!m->exif.empty()) return;
    std::size_t skip = 0;
    if (size >= meta::kExifSignatureSize &&
        std::memcmp(data, meta::kExifSignature, meta::kExifSignatureSize) == 0)
      skip = meta::kExifSignatureSize;  // some writers keep JPEG's signature
    if (!meta::ExifValid(data + skip, size - skip)) {
      m->dropped |= metaExif;
      return;
    }
    m->exif.assign(data + skip, data + size);
  } else if (name == kTEXT || name == kZTXT || name == kITXT) {
    if (!DecodeText(name, data, size, m)) m->dropped |= metaTexts;
  } else if (name == kPHYS) {
    // Four bytes for x, four for y and one for the unit, which is 0 for a bare aspect ratio or 1
    // for the metre.
    if (size != 9 || data[8] > 1) {
      m->dropped |= metaResolution;
      return;
    }
    const std::uint32_t x = Be(data), y = Be(data + 4);
    // A repeat or a zero density is ignored without being marked as dropped.
    if (m->resolution.Present() || x == 0 || y == 0) return;
    m->resolution = {double(x), double(y), data[8] == 1 ? resolutionPerMetre : resolutionAspect};
  } else if (name == kGAMA) {
    if (colour(pngColourGamma, 4)) c.gamma = Be(data);
  } else if (name == kCHRM) {
    if (colour(pngColourChromaticities, 32))
      for (int i = 0; i < 8; ++i) c.chromaticities[i] = Be(data + 4 * i);
  } else if (name == kSRGB) {
    if (colour(pngColourSrgb, 1)) c.srgbIntent = data[0];
  } else if (name == kCICP) {
    if (colour(pngColourCicp, 4)) std::memcpy(c.cicp, data, 4);
  }
}

void ReadTrailer(int fd, const IdatStart& idat, meta::Metadata* m) {
  // Reads through a window of the file, so that a chain of small IDAT
  // chunks costs one read per window, not one per chunk.
  std::vector<std::uint8_t> window(std::size_t(64) << 10);
  // A window size of 0 makes the first request miss and fill the window.
  std::int64_t windowAt = 0;
  std::size_t windowSize = 0;
  auto readAt = [&](void* to, std::size_t n, std::int64_t at) {
    auto* out = static_cast<std::uint8_t*>(to);
    while (n > 0) {
      // A request may cross the window's end. With 65536 bytes held from offset 1000, reading 8
      // bytes at 66532 copies 4, refills at 66536 and copies the other 4. A short pread only makes
      // the window smaller.
      if (at < windowAt || at >= windowAt + std::int64_t(windowSize)) {
        ::ssize_t got;
        do {
          got = ::pread(fd, window.data(), window.size(), at);
        } while (got < 0 && errno == EINTR);
        // Zero means the end of the file, so a request that cannot be met in full fails.
        if (got <= 0) return false;
        windowAt = at;
        windowSize = std::size_t(got);
      }
      const std::size_t from = std::size_t(at - windowAt);
      const std::size_t take = std::min(n, windowSize - from);
      std::memcpy(out, window.data() + from, take);
      out += take;
      at += std::int64_t(take);
      n -= take;
    }
    return true;
  };
  // Skips the first IDAT's data and its 4-byte checksum: data at 100 with length 50 puts the next
  // header at 154.
  std::int64_t at = idat.offset + std::int64_t(idat.length) + 4;
  bool afterImage = false;
  // The cap bounds the time spent on a file made of a huge number of tiny chunks.
  for (int chunks = 0; chunks < (1 << 24); ++chunks) {
    std::uint8_t head[8];
    if (!readAt(head, 8, at)) return;
    const std::uint32_t length = Be(head), name = Be(head + 4);
    if (length > kMaxChunkLength) return;
    if (name == kIEND) return;
    if (name == kIDAT) {
      if (afterImage) return;  // image data after other chunks: not a PNG stream
    } else {
      afterImage = true;
      if (IsMetadataChunk(name)) {
        if (length > kMaxMetadataChunk) {
          m->dropped |= MetadataBit(name);
        } else {
          meta::Bytes body;
          // The body grows by at most 1 MiB per read, so a large length declared in a short file
          // costs little memory before the read fails. The extra 4 bytes are the checksum.
          for (std::size_t done = 0; done < std::size_t(length) + 4;) {
            const std::size_t n = std::min<std::size_t>(length + 4 - done, 1u << 20);
            body.resize(done + n);
            if (!readAt(body.data() + done, n, at + 8 + std::int64_t(done))) return;
            done += n;
          }
          // The checksum covers the chunk's name and data but not its length, hence the two
          // chained calls.
          const std::uint32_t crc = Crc32(Crc32(0, head + 4, 4), body.data(), length);
          // Only texts and EXIF may follow the image data.
          const bool allowed = name == kTEXT || name == kZTXT || name == kITXT || name == kEXIF;
          // A bad checksum is reported for every metadata kind; an intact chunk of a kind not
          // allowed here is passed over without a mark.
          if (Be(body.data() + length) != crc)
            m->dropped |= MetadataBit(name);
          else if (allowed)
            DecodeMetadataChunk(name, body.data(), length, m);
        }
      }
    }
    // The 12 bytes are length, name and checksum, 4 each, so even an empty chunk moves the walk
    // forward.
    at += 12 + std::int64_t(length);
  }
}

// Appends to both lists without clearing them, in the order the chunks are to be written.
void MetadataChunks(const meta::Metadata& m, int components, std::vector<OutChunk>* early,
                    std::vector<OutChunk>* late) {
  auto add = [](std::vector<OutChunk>* to, const char* name, meta::Bytes data) {
    OutChunk c{};
    // Five bytes take the terminating NUL along with the four letters.
    std::memcpy(c.name, name, 5);
    c.data = std::move(data);
    to->push_back(std::move(c));
  };
  const ZelPngColour& c = m.colour;
  if (c.present & pngColourCicp) add(early, "cICP", meta::Bytes(c.cicp, c.cicp + 4));
  if (!m.icc.empty() && meta::IccFits(m.icc, components)) {
    // A profile name that breaks the keyword rule is replaced, since the chunk cannot do without
    // one.
    const std::string name = ValidKeyword(m.iccName) ? m.iccName : "ICC Profile";
    meta::Bytes b(name.begin(), name.end());
    b.push_back(0);
    b.push_back(0);  // deflate
    const meta::Bytes z = Deflate(m.icc.data(), m.icc.size());
    if (!z.empty()) {
      b.insert(b.end(), z.begin(), z.end());
      add(early, "iCCP", std::move(b));
    }
  }
  if (c.present & pngColourSrgb) add(early, "sRGB", meta::Bytes{c.srgbIntent});
  if (c.present & pngColourGamma) {
    meta::Bytes b;
    PutBe32(b, c.gamma);
    add(early, "gAMA", std::move(b));
  }
  if (c.present & pngColourChromaticities) {
    meta::Bytes b;
    for (std::uint32_t v : c.chromaticities) PutBe32(b, v);
    add(early, "cHRM", std::move(b));
  }
  if (m.resolution.Present()) {
    const meta::Resolution& r = m.resolution;
    // PNG stores pixels per metre: 300 per inch becomes 300 / 0.0254, about 11811.02, and is
    // written as 11811 after rounding. An aspect ratio keeps its numbers.
    const double scale = r.unit == resolutionPerInch         ? 1 / 0.0254
                         : r.unit == resolutionPerCentimetre ? 100
                                                             : 1;
    const double x = r.x * scale + 0.5, y = r.y * scale + 0.5;
    // The range is tested on the doubles because converting one that does not fit to an integer is
    // undefined. The 0.5 is already added, so values below one half fail.
    if (x >= 1 && y >= 1 && x <= kMaxPngNumber && y <= kMaxPngNumber) {
      meta::Bytes b;
      PutBe32(b, std::uint32_t(x));
      PutBe32(b, std::uint32_t(y));
      b.push_back(r.unit == resolutionAspect ? 0 : 1);
      add(late, "pHYs", std::move(b));
    }
  }
  if (!m.exif.empty() && m.exif.size() <= kMaxPngNumber) add(late, "eXIf", m.exif);
  if (!m.xmp.empty()) {
    // sizeof counts the array's own NUL, which ends the keyword in the chunk.
    meta::Bytes b(kXmpKey, kXmpKey + sizeof kXmpKey);
    b.insert(b.end(), {0, 0, 0, 0});  // uncompressed, no language, no translated key
    b.insert(b.end(), m.xmp.begin(), m.xmp.end());
    add(late, "iTXt", std::move(b));
  }
  for (const meta::Text& t : m.texts) {
    // A plain text under the XMP key would be read back as XMP, so it is skipped; XMP is written
    // from m.xmp alone.
    if (!ValidKeyword(t.key) || t.key == kXmpKey) continue;
    const bool nul = t.value.find('\0') != std::string::npos;
    bool ascii = true;
    for (char ch : t.value) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    int kind = t.kind;
    // A comment has no fixed chunk kind, so its bytes decide. ASCII goes to tEXt, other valid
    // UTF-8 to iTXt, and anything else to tEXt byte for byte: "é" stored as C3 A9 becomes iTXt, as
    // a lone E9 tEXt.
    if (kind == textComment) {
      if (nul) continue;
      kind = ascii || !ValidUtf8(t.value) ? textPlain : textInternational;
    }
    const auto* v = reinterpret_cast<const std::uint8_t*>(t.value.data());
    meta::Bytes b(t.key.begin(), t.key.end());
    b.push_back(0);
    if (kind == textPlain || kind == textCompressed) {
      if (nul) continue;
      if (kind == textCompressed) {
        b.push_back(0);
        const meta::Bytes z = Deflate(v, t.value.size());
        if (z.empty()) continue;
        b.insert(b.end(), z.begin(), z.end());
      } else {
        b.insert(b.end(), v, v + t.value.size());
      }
      add(late, kind == textPlain ? "tEXt" : "zTXt", std::move(b));
    } else {
      const bool compressed = kind == textInternationalCompressed;
      // Both fields end at a NUL in the chunk, so one inside them would shift everything behind
      // it.
      if (t.language.find('\0') != std::string::npos ||
          t.translatedKey.find('\0') != std::string::npos)
        continue;
      // The compressed flag comes first, then the method byte, matching the order DecodeText
      // reads.
      b.push_back(compressed ? 1 : 0);
      b.push_back(0);
      b.insert(b.end(), t.language.begin(), t.language.end());
      b.push_back(0);
      b.insert(b.end(), t.translatedKey.begin(), t.translatedKey.end());
      b.push_back(0);
      if (compressed) {
        const meta::Bytes z = Deflate(v, t.value.size());
        if (z.empty()) continue;
        b.insert(b.end(), z.begin(), z.end());
      } else {
        b.insert(b.end(), v, v + t.value.size());
      }
      add(late, "iTXt", std::move(b));
    }
  }
}

}  // namespace zel::png
