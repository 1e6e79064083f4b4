#include "formats/jpeg/jpeg_probe.h"

#include <array>

#include <cstdlib>
#include "formats/jpeg/jpeg_format.h"

namespace zel::jpeg {

namespace {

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

// What the markers before the first scan hold.
struct Markers {
  Facts facts;
  std::array<std::uint16_t, 64> tables[4] = {};
  bool haveTable[4] = {};
  Component comps[4] = {};
  int count = 0;  // components of the frame; 0 unknown or more than four
  int adobeTransform = -1;
  int scanComponents = 0;  // of the first scan; 0 when no scan begins in the bytes
};

bool IsFrame(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// A start-of-frame body: precision, size, components.
void ReadFrame(const ProbeBytes& b, std::size_t body, std::uint8_t marker, Markers* h) {
  Facts& f = h->facts;
  f.bitDepth = b.U8(body);
  f.height = b.Be16(body + 1);
  f.width = b.Be16(body + 3);
  const int n = b.U8(body + 5);
  f.interlaced = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
  f.arithmetic = marker >= 0xC9;
  h->count = 0;
  for (int i = 0; i < n && i < 4 && b.Has(body + 6 + 3 * std::size_t(i), 3); ++i) {
    const std::size_t c = body + 6 + 3 * std::size_t(i);
    h->comps[h->count++] = {b.U8(c), b.U8(c + 1) >> 4, b.U8(c + 1) & 15, b.U8(c + 2) & 3};
  }
  if (n != h->count) h->count = 0;  // more than four components: not one this tool names
}

// A quantisation-table body of `size` bytes (0 when it is cut off).
void ReadTables(const ProbeBytes& b, std::size_t body, std::size_t size, Markers* h) {
  std::size_t p = body;
  const std::size_t end = body + size;
  while (p < end) {
    const int precision = b.U8(p) >> 4, id = b.U8(p) & 15;
    const std::size_t n = precision ? 128 : 64;
    if (id > 3 || precision > 1 || p + 1 + n > end) break;
    for (std::size_t i = 0; i < 64; ++i)
      h->tables[id][i] = precision ? b.Be16(p + 1 + 2 * i) : b.U8(p + 1 + i);
    h->haveTable[id] = true;
    p += 1 + n;
  }
}

// One segment with a length; false where the walk ends (its frame is cut off).
bool ReadSegment(const ProbeBytes& b, std::uint8_t marker, std::size_t body, std::size_t size,
                 Markers* h) {
  const bool whole = b.Has(body, size);
  if (IsFrame(marker)) {
    if (!b.Has(body, 6)) return false;
    ReadFrame(b, body, marker, h);
  } else if (marker == 0xDB) {
    ReadTables(b, body, whole ? size : 0, h);
  } else if (marker == 0xE1 && h->facts.orientation == 0 && whole && size >= 6 &&
             b.Equals(body, "Exif\0\0", 6)) {
    h->facts.orientation = ExifOrientation(b.At(body + 6), size - 6);
  } else if (marker == 0xEE && whole && size >= 12 && b.Equals(body, "Adobe", 5)) {
    h->adobeTransform = b.U8(body + 11);
  }
  return true;
}

// Walks the markers from the one after SOI up to the first scan.
void ReadMarkers(const ProbeBytes& b, Markers* h) {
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
    if (marker == 0xDA) {  // the first scan: every table it needs is known
      if (b.Has(at + 2, 1)) h->scanComponents = b.U8(at + 2);
      break;
    }
    if (!ReadSegment(b, marker, at + 2, length - 2, h)) break;
    at += length;
  }
}

const char* ColourOf(const Markers& h) {
  const Component* c = h.comps;
  if (h.count == 1) return "grey";
  if (h.count == 3) {
    const bool rgb = h.adobeTransform == 0 || (c[0].id == 'R' && c[1].id == 'G' && c[2].id == 'B');
    return rgb ? "RGB" : "YCbCr";
  }
  if (h.count == 4) return h.adobeTransform == 2 ? "YCCK" : "CMYK";
  return "";
}

// "4:2:0" and the like for three components with full-size chroma, else the
// factors of each component ("1x1,1x1,1x1,1x1"); empty for grey.
std::string SubsamplingOf(const Markers& h) {
  const Component* c = h.comps;
  if (h.count < 3) return {};
  const bool chromaFull = c[1].h == 1 && c[1].v == 1 && c[2].h == 1 && c[2].v == 1;
  struct Name {
    int h, v;
    const char* text;
  };
  static constexpr Name kNames[] = {{1, 1, "4:4:4"}, {2, 1, "4:2:2"}, {2, 2, "4:2:0"},
                                    {1, 2, "4:4:0"}, {4, 1, "4:1:1"}, {4, 2, "4:1:0"}};
  std::string text;
  if (h.count == 3 && chromaFull)
    for (const Name& n : kNames)
      if (c[0].h == n.h && c[0].v == n.v) text = n.text;
  if (text.empty())
    for (int i = 0; i < h.count; ++i)
      text += (i ? "," : "") + std::to_string(c[i].h) + "x" + std::to_string(c[i].v);
  return text;
}

void EstimateFrom(const Markers& h, Facts* f) {
  const Component* c = h.comps;
  if (h.count == 0 || !h.haveTable[c[0].table]) return;
  const std::uint16_t* chroma = h.count >= 3 && c[1].table != c[0].table && h.haveTable[c[1].table]
                                    ? h.tables[c[1].table].data()
                                    : nullptr;
  f->quality = EstimateQuality(h.tables[c[0].table].data(), chroma, &f->qualityExact);
}

}  // namespace

bool SignatureMatches(const std::uint8_t* data, std::size_t size) {
  const ProbeBytes b(data, size);
  return b.Has(0, 3) && b.U8(0) == 0xFF && b.U8(1) == 0xD8 && b.U8(2) == 0xFF;
}

Facts HeaderFacts(const std::uint8_t* data, std::size_t size) {
  const ProbeBytes b(data, size);
  Markers h;
  ReadMarkers(b, &h);
  Facts f = h.facts;
  f.colour = ColourOf(h);
  f.subsampling = SubsamplingOf(h);
  EstimateFrom(h, &f);
  // A frame the library takes at opening, with its first scan begun: the
  // reader gives no alpha.
  bool sampling = h.count > 0;
  for (int i = 0; i < h.count; ++i)
    sampling = sampling && h.comps[i].h >= 1 && h.comps[i].h <= 4 && h.comps[i].v >= 1 &&
               h.comps[i].v <= 4;
  if (sampling && f.width > 0 && f.height > 0 && h.scanComponents > 0) {
    f.alphaDepth = 0;
    // Progressive, or a first scan of fewer components than the frame: the
    // library keeps every coefficient until the last scan.
    if (f.interlaced || h.scanComponents < h.count) {
      int hs[4] = {}, vs[4] = {};
      for (int i = 0; i < h.count; ++i) {
        hs[i] = h.comps[i].h;
        vs[i] = h.comps[i].v;
      }
      f.readerMemory = CoefficientBytes(f.width, f.height, hs, vs, h.count);
    }
  }
  if (f.width > 0 && f.height > 0) {
    const std::int64_t perByte = f.arithmetic ? kArithmeticPixelsPerByte : kHuffmanPixelsPerByte;
    f.leastFileBytes = (f.width * f.height + perByte - 1) / perByte;
  }
  return f;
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

}  // namespace zel::jpeg
