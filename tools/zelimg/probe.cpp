#include "tools/zelimg/probe.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace zelimg {

namespace {

// Reads within [data, data + size) only; a read past the end answers false.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Has(std::size_t at, std::size_t n) const { return at <= size_ && n <= size_ - at; }
  std::uint8_t U8(std::size_t at) const { return data_[at]; }
  std::uint16_t Le16(std::size_t at) const { return std::uint16_t(data_[at] | data_[at + 1] << 8); }
  std::uint32_t Le32(std::size_t at) const {
    return std::uint32_t(Le16(at)) | std::uint32_t(Le16(at + 2)) << 16;
  }
  std::uint16_t Be16(std::size_t at) const { return std::uint16_t(data_[at] << 8 | data_[at + 1]); }
  std::uint32_t Be32(std::size_t at) const { return std::uint32_t(Be16(at)) << 16 | Be16(at + 2); }
  bool Equals(std::size_t at, const char* text, std::size_t n) const {
    return Has(at, n) && std::memcmp(data_ + at, text, n) == 0;
  }
  const std::uint8_t* At(std::size_t at) const { return data_ + at; }
  std::size_t Size() const { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

constexpr std::uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Bitmap information-header sizes in use: OS/2 1.x, OS/2 2.x (short and
// full), Windows 3 and its extensions up to version 5.
bool BitmapHeaderSize(std::uint32_t n) {
  return n == 12 || n == 16 || n == 40 || n == 52 || n == 56 || n == 64 || n == 108 || n == 124;
}

bool BitmapBitCount(std::uint32_t n) {
  return n == 1 || n == 4 || n == 8 || n == 16 || n == 24 || n == 32;
}

Facts PngFacts(const Bytes& b) {
  Facts f;
  // IHDR comes first: length 13, type, width, height, depth, colour type,
  // compression, filter, interlace.
  if (!b.Has(8, 25) || !b.Equals(12, "IHDR", 4)) return f;
  f.width = b.Be32(16);
  f.height = b.Be32(20);
  f.bitDepth = b.U8(24);
  switch (b.U8(25)) {
    case 0: f.colour = "grey"; break;
    case 2: f.colour = "RGB"; break;
    case 3: f.colour = "palette"; break;
    case 4: f.colour = "grey+alpha"; break;
    case 6: f.colour = "RGBA"; break;
    default: break;
  }
  f.interlaced = b.U8(28) == 1;
  return f;
}

Facts TargaFacts(const Bytes& b) {
  Facts f;
  if (!b.Has(0, 18)) return f;
  const int type = b.U8(2);
  const int depth = b.U8(16);
  const int alphaBits = b.U8(17) & 0x0F;
  f.bitDepth = depth;
  f.runLength = type >= 9 && type <= 11;
  switch (type & 7) {
    case 1: f.colour = "palette"; break;
    case 2: f.colour = depth == 32 || alphaBits ? "RGBA" : "RGB"; break;
    case 3: f.colour = depth == 16 || alphaBits ? "grey+alpha" : "grey"; break;
    default: f.bitDepth = 0; break;
  }
  return f;
}

Facts BitmapFacts(const Bytes& b) {
  Facts f;
  if (!b.Has(14, 4)) return f;
  const std::uint32_t header = b.Le32(14);
  std::uint32_t bits = 0, compression = 0;
  if (header == 12) {
    if (!b.Has(24, 2)) return f;
    bits = b.Le16(24);
  } else {
    if (!b.Has(28, 6)) return f;
    bits = b.Le16(28);
    compression = b.Le32(30);
  }
  f.bitDepth = int(bits);
  f.runLength = compression == 1 || compression == 2;  // RLE8, RLE4
  f.colour = bits <= 8 ? "palette" : "RGB";
  // Headers of 56 bytes and more carry an alpha mask after the colour masks.
  if (bits > 8 && header >= 56 && header != 64 && b.Has(66, 4) && b.Le32(66) != 0)
    f.colour = "RGBA";
  return f;
}

// IJG's example tables (the JPEG standard's Annex K), in zigzag order.
constexpr std::array<std::uint8_t, 64> kNaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
constexpr std::array<std::uint8_t, 64> kLumaNatural = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<std::uint8_t, 64> kChromaNatural = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// How far `table` lies from IJG's `base` scaled to `quality`, as libjpeg
// scales it (jpeg_set_quality): 0 when they are equal.
long Distance(const std::uint16_t* table, const std::array<std::uint8_t, 64>& base, int quality) {
  const long scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  long sum = 0;
  for (int i = 0; i < 64; ++i) {
    long want = (long(base[kNaturalOrder[std::size_t(i)]]) * scale + 50) / 100;
    want = want < 1 ? 1 : want > 32767 ? 32767 : want;
    // Baseline tables are held to 8 bits.
    if (table[i] == 255 && want > 255) want = 255;
    sum += std::labs(long(table[i]) - want);
  }
  return sum;
}

struct Component {
  int id, h, v, table;
};

Facts JpegFacts(const Bytes& b) {
  Facts f;
  std::array<std::uint16_t, 64> tables[4] = {};
  bool haveTable[4] = {};
  Component comps[4] = {};
  int count = 0;
  int adobeTransform = -1;
  std::size_t at = 2;
  while (b.Has(at, 2)) {
    if (b.U8(at) != 0xFF) break;  // not at a marker: the rest is not read
    const std::uint8_t marker = b.U8(at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    at += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || !b.Has(at, 2)) break;
    const std::size_t length = b.Be16(at);
    if (length < 2) break;
    const std::size_t body = at + 2, bodySize = length - 2;
    const bool whole = b.Has(body, bodySize);
    if (marker == 0xDA) break;  // the first scan: every table it needs is known
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (!b.Has(body, 6)) break;
      f.bitDepth = b.U8(body);
      f.height = b.Be16(body + 1);
      f.width = b.Be16(body + 3);
      const int n = b.U8(body + 5);
      f.interlaced = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      f.arithmetic = marker >= 0xC9;
      count = 0;
      for (int i = 0; i < n && i < 4 && b.Has(body + 6 + 3 * std::size_t(i), 3); ++i) {
        const std::size_t c = body + 6 + 3 * std::size_t(i);
        comps[count++] = {b.U8(c), b.U8(c + 1) >> 4, b.U8(c + 1) & 15, b.U8(c + 2) & 3};
      }
      if (n != count) count = 0;  // more than four components: not one this tool names
    } else if (marker == 0xDB) {
      std::size_t p = body;
      const std::size_t end = body + (whole ? bodySize : 0);
      while (p < end) {
        const int precision = b.U8(p) >> 4, id = b.U8(p) & 15;
        const std::size_t n = precision ? 128 : 64;
        if (id > 3 || precision > 1 || p + 1 + n > end) break;
        for (std::size_t i = 0; i < 64; ++i)
          tables[id][i] = precision ? b.Be16(p + 1 + 2 * i) : b.U8(p + 1 + i);
        haveTable[id] = true;
        p += 1 + n;
      }
    } else if (marker == 0xE1 && f.orientation == 0 && whole && bodySize >= 6 &&
               b.Equals(body, "Exif\0\0", 6)) {
      f.orientation = ExifOrientation(b.At(body + 6), bodySize - 6);
    } else if (marker == 0xEE && whole && bodySize >= 12 && b.Equals(body, "Adobe", 5)) {
      adobeTransform = b.U8(body + 11);
    }
    at = body + bodySize;
  }
  if (count == 1) f.colour = "grey";
  if (count == 3) {
    const bool rgb =
        adobeTransform == 0 || (comps[0].id == 'R' && comps[1].id == 'G' && comps[2].id == 'B');
    f.colour = rgb ? "RGB" : "YCbCr";
  }
  if (count == 4) f.colour = adobeTransform == 2 ? "YCCK" : "CMYK";
  if (count >= 3) {
    const bool chromaFull =
        comps[1].h == 1 && comps[1].v == 1 && comps[2].h == 1 && comps[2].v == 1;
    struct Name {
      int h, v;
      const char* text;
    };
    static constexpr Name kNames[] = {{1, 1, "4:4:4"}, {2, 1, "4:2:2"}, {2, 2, "4:2:0"},
                                      {1, 2, "4:4:0"}, {4, 1, "4:1:1"}, {4, 2, "4:1:0"}};
    if (count == 3 && chromaFull)
      for (const Name& n : kNames)
        if (comps[0].h == n.h && comps[0].v == n.v) f.subsampling = n.text;
    if (f.subsampling.empty())
      for (int i = 0; i < count; ++i)
        f.subsampling +=
            (i ? "," : "") + std::to_string(comps[i].h) + "x" + std::to_string(comps[i].v);
  }
  if (count > 0 && haveTable[comps[0].table]) {
    const std::uint16_t* chroma =
        count >= 3 && comps[1].table != comps[0].table && haveTable[comps[1].table]
            ? tables[comps[1].table].data()
            : nullptr;
    f.quality = EstimateQuality(tables[comps[0].table].data(), chroma, &f.qualityExact);
  }
  return f;
}

}  // namespace

Kind SignatureOf(const std::uint8_t* data, std::size_t size) {
  const Bytes b(data, size);
  if (b.Has(0, 8) && std::memcmp(data, kPngMagic, 8) == 0) return Kind::kPng;
  if (b.Has(0, 3) && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return Kind::kJpeg;
  if (b.Has(0, 30) && data[0] == 'B' && data[1] == 'M') {
    const std::uint32_t header = b.Le32(14);
    const std::uint32_t offset = b.Le32(10);
    if (!BitmapHeaderSize(header) || offset < 14 + header) return Kind::kUnknown;
    const std::uint32_t planes = header == 12 ? b.Le16(22) : b.Le16(26);
    const std::uint32_t bits = header == 12 ? b.Le16(24) : b.Le16(28);
    if (planes == 1 && BitmapBitCount(bits)) return Kind::kBitmap;
  }
  return Kind::kUnknown;
}

Facts ReadFacts(Kind kind, const std::uint8_t* data, std::size_t size) {
  const Bytes b(data, size);
  switch (kind) {
    case Kind::kPng: return PngFacts(b);
    case Kind::kJpeg: return JpegFacts(b);
    case Kind::kBitmap: return BitmapFacts(b);
    case Kind::kTarga: return TargaFacts(b);
    default: return {};
  }
}

int ExifOrientation(const std::uint8_t* tiff, std::size_t size) {
  const Bytes b(tiff, size);
  if (!b.Has(0, 8)) return 0;
  const bool little = b.Equals(0, "II", 2);
  if (!little && !b.Equals(0, "MM", 2)) return 0;
  auto u16 = [&](std::size_t at) { return little ? b.Le16(at) : b.Be16(at); };
  auto u32 = [&](std::size_t at) { return little ? b.Le32(at) : b.Be32(at); };
  if (u16(2) != 42) return 0;
  const std::size_t ifd = u32(4);
  if (!b.Has(ifd, 2)) return 0;
  const std::size_t entries = u16(ifd);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t e = ifd + 2 + 12 * i;
    if (!b.Has(e, 12)) return 0;
    if (u16(e) != 0x0112) continue;
    const unsigned type = u16(e + 2);
    // One SHORT as the standard has it; a LONG is accepted as viewers do.
    if (u32(e + 4) != 1 || (type != 3 && type != 4)) return 0;
    const std::uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
    return value >= 1 && value <= 8 ? int(value) : 0;
  }
  return 0;
}

int EstimateQuality(const std::uint16_t* luma, const std::uint16_t* chroma, bool* exact) {
  int best = 0;
  long bestDistance = -1;
  for (int q = 1; q <= 100; ++q) {
    long d = Distance(luma, kLumaNatural, q);
    if (chroma) d += Distance(chroma, kChromaNatural, q);
    if (bestDistance < 0 || d < bestDistance) {
      best = q;
      bestDistance = d;
    }
  }
  *exact = bestDistance == 0;
  return best;
}

}  // namespace zelimg
