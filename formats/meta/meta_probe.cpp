/*
 * Gathers the metadata a picture carries (ICC profile, EXIF, XMP, resolution, texts), checks it,
 * and turns it back into JPEG segments. JpegMetadata walks the markers up to the first scan and
 * feeds their bodies to JpegSegments, whose Finish joins what was split over several segments and
 * hands over the Metadata. JpegSegmentsOf goes the other way. A profile, EXIF block or extended
 * XMP packet found damaged is left out and its bit set in `dropped`. The Tiff reader underlies
 * both the reading of EXIF and its editing in place.
 */
#include "formats/meta/meta_probe.h"

#include <algorithm>
#include <cstring>

#include "formats/probe.h"

namespace zel::meta {

// The bits tell what is held now; a part that was refused shows in `dropped` instead.
std::uint32_t Metadata::Present() const {
  std::uint32_t bits = 0;
  if (!icc.empty()) bits |= metaIccProfile;
  if (!exif.empty()) bits |= metaExif;
  if (!xmp.empty()) bits |= metaXmp;
  if (!xmpExtended.empty()) bits |= metaXmpExtended;
  if (resolution.Present()) bits |= metaResolution;
  if (!texts.empty()) bits |= metaTexts;
  if (colour.present) bits |= metaPngColour;
  return bits;
}

// Profiles.

bool IccValid(const std::uint8_t* data, std::size_t size) {
  const ProbeBytes b(data, size);
  // The size test comes first, so the fixed header fields are read only when they exist. The
  // profile's own size field must equal the size given: trailing bytes make it invalid too.
  if (size < 132 || size > kMaxProfile || b.Be32(0) != size || !b.Equals(36, "acsp", 4))
    return false;
  const std::uint32_t tags = b.Be32(128);
  // Dividing instead of multiplying keeps a huge count from wrapping. A profile of 156 bytes has
  // room for (156 - 132) / 12 = 2 tags.
  if (tags > (size - 132) / 12) return false;
  for (std::uint32_t i = 0; i < tags; ++i) {
    const std::size_t at = 132 + std::size_t(i) * 12;
    // Held in 64 bits so that the sum of two 32-bit values below cannot wrap and pass the test.
    const std::uint64_t offset = b.Be32(at + 4), length = b.Be32(at + 8);
    if (offset < 128 || offset + length > size) return false;
  }
  return true;
}

// The first "desc" tag decides: its text is returned even when it is empty or of neither known
// type. The tag offsets need no further test because IccValid has held each tag within the
// profile.
std::string IccDescription(const std::uint8_t* data, std::size_t size) {
  if (!IccValid(data, size)) return {};
  const ProbeBytes b(data, size);
  const std::uint32_t tags = b.Be32(128);
  for (std::uint32_t i = 0; i < tags; ++i) {
    const std::size_t at = 132 + std::size_t(i) * 12;
    if (!b.Equals(at, "desc", 4)) continue;
    const std::size_t offset = b.Be32(at + 4), length = b.Be32(at + 8);
    std::string text;
    if (length >= 12 && b.Equals(offset, "desc", 4)) {
      // Version 2: a count of ASCII bytes, NUL included, then the text.
      const std::size_t count = std::min<std::size_t>(b.Be32(offset + 8), length - 12);
      text.assign(reinterpret_cast<const char*>(b.At(offset + 12)), count);
    } else if (length >= 16 && b.Equals(offset, "mluc", 4)) {
      // Version 4: records of language, country, length and offset of
      // UTF-16BE text; the first record's.
      const std::uint32_t records = b.Be32(offset + 8);
      // The first record ends at byte 28 of the tag (16 bytes of head, 12 of record), so a shorter
      // tag has none to read.
      if (records == 0 || length < 28) return {};
      const std::size_t bytes = b.Be32(offset + 20), from = b.Be32(offset + 24);
      // `from` is tested first, since `length - from` would wrap if it were the larger.
      if (from > length || bytes > length - from) return {};
      // Turns UTF-16BE into UTF-8, two bytes at a time; an odd last byte is ignored. 0x00E9
      // becomes C3 A9, and 0x20AC becomes E2 82 AC.
      for (std::size_t k = 0; k + 1 < bytes; k += 2) {
        const unsigned c = b.Be16(offset + from + k);
        if (c < 0x80) {
          text += char(c);
        } else if (c < 0x800) {
          text += char(0xC0 | c >> 6);
          text += char(0x80 | (c & 0x3F));
        } else if (c < 0xD800 || c > 0xDFFF) {
          text += char(0xE0 | c >> 12);
          text += char(0x80 | ((c >> 6) & 0x3F));
          text += char(0x80 | (c & 0x3F));
        } else {
          text += '?';  // surrogate halves are not joined for a description
        }
      }
    }
    // Cuts at the first NUL, which the version 2 count includes and a version 4 text may hold.
    text.resize(std::strlen(text.c_str()));
    return text;
  }
  return {};
}

// The four characters at byte 16 of the header, padding included, so RGB comes back as "RGB " with
// its space.
std::string IccColourSpace(const std::uint8_t* data, std::size_t size) {
  if (!IccValid(data, size)) return {};
  return std::string(reinterpret_cast<const char*>(data + 16), 4);
}

// An invalid or empty profile yields an empty colour space and so fits nothing. Any component
// count but 1 asks for an RGB profile.
bool IccFits(const Bytes& icc, int components) {
  const std::string space = IccColourSpace(icc.data(), icc.size());
  return components == 1 ? space == "GRAY" : space == "RGB ";
}

// EXIF.

namespace {

// One TIFF structure, either byte order.
class Tiff {
 public:
  // The byte order has to be settled before the first directory's offset is read, as U32 depends
  // on it. A directory below 8 would overlap the header and is refused.
  Tiff(const std::uint8_t* data, std::size_t size) : b_(data, size) {
    if (!b_.Has(0, 8)) return;
    if (b_.Equals(0, "II*\0", 4))
      little_ = true;
    else if (!b_.Equals(0, "MM\0*", 4))
      return;
    first_ = U32(4);
    valid_ = first_ >= 8 && Directory(first_) >= 0;
  }
  bool Valid() const { return valid_; }
  std::uint32_t First() const { return first_; }
  std::uint16_t U16(std::size_t at) const { return little_ ? b_.Le16(at) : b_.Be16(at); }
  std::uint32_t U32(std::size_t at) const { return little_ ? b_.Le32(at) : b_.Be32(at); }
  // The entry count of the directory at `at`, or -1 when it does not fit.
  int Directory(std::size_t at) const {
    if (!b_.Has(at, 2)) return -1;
    const int n = U16(at);
    // A directory is a two-byte count and then 12 bytes per entry: tag, type, count, and a
    // four-byte value or offset.
    return b_.Has(at + 2, std::size_t(n) * 12) ? n : -1;
  }
  // The entry of `tag` in the directory at `dir`, or 0.
  std::size_t Find(std::size_t dir, std::uint16_t tag) const {
    const int n = Directory(dir);
    // A directory that does not fit gives -1 and the loop does not run. As valid directories start
    // at 8 or later, 0 can never be a real entry.
    for (int i = 0; i < n; ++i)
      if (U16(dir + 2 + std::size_t(i) * 12) == tag) return dir + 2 + std::size_t(i) * 12;
    return 0;
  }
  // An entry's value as a number (SHORT or LONG, count 1); -1 otherwise.
  std::int64_t Number(std::size_t entry) const {
    if (!entry || U32(entry + 4) != 1) return -1;
    const std::uint16_t type = U16(entry + 2);
    // A SHORT fills the first two bytes of the value field in either byte order, so it is not read
    // as four.
    if (type == 3) return U16(entry + 8);
    if (type == 4) return U32(entry + 8);
    return -1;
  }
  // An ASCII entry's text, up to its first NUL; empty when it lies outside.
  std::string Ascii(std::size_t entry) const {
    if (!entry || U16(entry + 2) != 2) return {};
    const std::uint32_t count = U32(entry + 4);
    // Up to four bytes of text sit in the value field itself; longer text lies at the offset held
    // there.
    const std::size_t at = count <= 4 ? entry + 8 : U32(entry + 8);
    if (!b_.Has(at, count)) return {};
    std::string s(reinterpret_cast<const char*>(b_.At(at)), count);
    s.resize(std::strlen(s.c_str()));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  // The sub-directory an entry points to, or 0.
  std::size_t SubDirectory(std::size_t entry) const {
    if (!entry || U32(entry + 4) != 1) return 0;
    const std::uint16_t type = U16(entry + 2);
    // Type 4 is LONG and 13 is IFD, the two that can hold a directory's offset.
    if (type != 4 && type != 13) return 0;
    const std::uint32_t at = U32(entry + 8);
    return at >= 8 && Directory(at) >= 0 ? at : 0;
  }
  bool Little() const { return little_; }

 private:
  ProbeBytes b_;
  bool little_ = false, valid_ = false;
  std::uint32_t first_ = 0;
};

// Tag numbers. kDateOriginal, kPixelX and kPixelY are looked up in the directory kExifIfd points
// to, the others in the first directory.
constexpr std::uint16_t kOrientation = 0x0112, kMake = 0x010F, kModel = 0x0110, kDateTime = 0x0132,
                        kExifIfd = 0x8769, kDateOriginal = 0x9003, kPixelX = 0xA002,
                        kPixelY = 0xA003, kImageWidth = 0x0100, kImageLength = 0x0101;

// Writes without a bounds check: `at` must come from an entry that Tiff::Find returned, whose 12
// bytes are known to fit.
void Put16(Bytes& b, std::size_t at, std::uint16_t v, bool little) {
  b[at + (little ? 0 : 1)] = std::uint8_t(v);
  b[at + (little ? 1 : 0)] = std::uint8_t(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v, bool little) {
  for (int i = 0; i < 4; ++i) b[at + std::size_t(little ? i : 3 - i)] = std::uint8_t(v >> (8 * i));
}

// Sets a SHORT or LONG entry of count 1 to `value`; a SHORT that cannot
// hold it becomes a LONG (the value field is four bytes either way).
void SetNumber(Bytes& b, const Tiff& t, std::size_t entry, std::uint32_t value) {
  // Also catches entry 0, a tag not found; going on would overwrite the TIFF header. `t` must have
  // been built over the bytes of `b`, as its offsets are used as indices here.
  if (t.Number(entry) < 0) return;
  const bool little = t.Little();
  if (t.U16(entry + 2) == 3 && value <= 0xFFFF) {
    Put16(b, entry + 8, std::uint16_t(value), little);
  } else {
    // With 70000 (0x00011170) in a SHORT entry, the type becomes 4 and a big-endian file gets the
    // bytes 00 01 11 70.
    Put16(b, entry + 2, 4, little);
    Put32(b, entry + 8, value, little);
  }
}

}  // namespace

bool ExifValid(const std::uint8_t* data, std::size_t size) { return Tiff(data, size).Valid(); }

ExifFacts ReadExif(const std::uint8_t* data, std::size_t size) {
  ExifFacts f;
  const Tiff t(data, size);
  if (!t.Valid()) return f;
  const std::size_t ifd0 = t.First();
  f.make = t.Ascii(t.Find(ifd0, kMake));
  f.model = t.Ascii(t.Find(ifd0, kModel));
  f.date = t.Ascii(t.Find(ifd0, kDateTime));
  const std::int64_t o = t.Number(t.Find(ifd0, kOrientation));
  // A missing entry (-1) and values outside 1 to 8 both become 0, meaning unknown.
  f.orientation = o >= 1 && o <= 8 ? int(o) : 0;
  if (const std::size_t sub = t.SubDirectory(t.Find(ifd0, kExifIfd))) {
    // The date the picture was taken, when there is one, replaces the first directory's date.
    if (std::string original = t.Ascii(t.Find(sub, kDateOriginal)); !original.empty())
      f.date = original;
    f.pixelWidth = t.Number(t.Find(sub, kPixelX));
    f.pixelHeight = t.Number(t.Find(sub, kPixelY));
  }
  return f;
}

// Only rewrites entries that exist and adds none, so the block keeps its size and the offsets
// inside it stay right. True means the block was readable, not that something changed. The
// orientation is set to 1 only when `upright` is given.
bool ExifNormalise(Bytes& exif, std::uint32_t width, std::uint32_t height, bool upright) {
  const Tiff t(exif.data(), exif.size());
  if (!t.Valid()) return false;
  const std::size_t ifd0 = t.First();
  if (const std::size_t e = t.Find(ifd0, kOrientation); upright && t.Number(e) >= 0)
    SetNumber(exif, t, e, 1);
  SetNumber(exif, t, t.Find(ifd0, kImageWidth), width);
  SetNumber(exif, t, t.Find(ifd0, kImageLength), height);
  if (const std::size_t sub = t.SubDirectory(t.Find(ifd0, kExifIfd))) {
    SetNumber(exif, t, t.Find(sub, kPixelX), width);
    SetNumber(exif, t, t.Find(sub, kPixelY), height);
  }
  return true;
}

// JPEG segments.

namespace {

bool Starts(const std::uint8_t* data, std::size_t size, const char* signature, std::size_t n) {
  return size >= n && std::memcmp(data, signature, n) == 0;
}

}  // namespace

void JpegSegments::SetDensity(int unit, int x, int y) {
  // Unit 0 gives only a ratio, and an equal one says no more than square pixels, so it is not
  // recorded; 2 to 1 would be.
  if (x <= 0 || y <= 0 || unit < 0 || unit > 2 || (unit == 0 && x == y)) return;
  m_.resolution = {double(x), double(y),
                   unit == 1   ? resolutionPerInch
                   : unit == 2 ? resolutionPerCentimetre
                               : resolutionAspect};
}

// Takes one segment body without its marker and length. Segments may come in any order: split ones
// are only stored here, and Finish puts them together.
void JpegSegments::Add(int marker, const std::uint8_t* data, std::size_t size) {
  if (held_ + size > kMaxMetadata) return;  // no real file holds that much
  if (marker == 0xE1 && Starts(data, size, kExifSignature, kExifSignatureSize)) {
    if (exifSeen_) return;  // the first EXIF segment is the file's
    // Set before the check, so that a damaged first block is not replaced by a later one.
    exifSeen_ = true;
    m_.exif.assign(data + kExifSignatureSize, data + size);
    if (!ExifValid(m_.exif.data(), m_.exif.size())) {
      m_.exif.clear();
      m_.dropped |= metaExif;
    }
  } else if (marker == 0xE1 && Starts(data, size, kXmpSignature, sizeof kXmpSignature)) {
    if (xmpSeen_) return;
    xmpSeen_ = true;
    m_.xmp.assign(data + sizeof kXmpSignature, data + size);
  } else if (marker == 0xE1 &&
             Starts(data, size, kXmpExtendedSignature, sizeof kXmpExtendedSignature)) {
    // The signature, a 32-digit GUID, the full length and this piece's offset.
    constexpr std::size_t kHead = sizeof kXmpExtendedSignature + 32 + 8;
    if (size < kHead) {
      m_.dropped |= metaXmpExtended;
      return;
    }
    const ProbeBytes b(data, size);
    std::string guid(reinterpret_cast<const char*>(data + sizeof kXmpExtendedSignature), 32);
    const std::uint32_t length = b.Be32(kHead - 8), offset = b.Be32(kHead - 4);
    // The first piece settles which packet is collected; pieces with another GUID or full length
    // are passed over.
    if (extendedGuid_.empty()) {
      extendedGuid_ = guid;
      extendedLength_ = length;
    }
    if (guid != extendedGuid_ || length != extendedLength_) return;  // another packet
    extended_.emplace_back(offset, Bytes(data + kHead, data + size));
  } else if (marker == 0xE2 && Starts(data, size, kIccSignature, sizeof kIccSignature)) {
    if (size < sizeof kIccSignature + 2) {
      m_.dropped |= metaIccProfile;
      return;
    }
    // After the 12-byte signature come the chunk's number, counted from 1, and the number of
    // chunks.
    icc_.push_back({data[12], data[13], Bytes(data + 14, data + size)});
  } else if (marker == 0xFE) {
    Text t;
    t.key = "Comment";
    t.value.assign(reinterpret_cast<const char*>(data), size);
    t.kind = textComment;
    m_.texts.push_back(std::move(t));
  } else {
    return;
  }
  // Counts the whole body, signature included, against kMaxMetadata. Segments that returned early
  // are not counted.
  held_ += size;
}

// Call once, after the last Add: the collected Metadata is moved out and the collector is not
// reset.
Metadata JpegSegments::Finish() {
  // The profile: chunks 1..count, each once, all of one count.
  if (!icc_.empty()) {
    const int count = icc_[0].count;
    bool whole = count >= 1 && int(icc_.size()) == count;
    std::vector<const Chunk*> order(std::size_t(std::max(count, 0)), nullptr);
    for (const Chunk& c : icc_) {
      // `whole` is tested first, so a bad count never reaches the index. As there are exactly
      // `count` chunks and none may take a filled slot, success leaves no slot null: chunks 2, 1,
      // 3 of 3 pass, while 1, 1, 3 fail at the second.
      if (!whole || c.count != count || c.seq < 1 || c.seq > count || order[std::size_t(c.seq - 1)])
        whole = false;
      else
        order[std::size_t(c.seq - 1)] = &c;
    }
    if (whole)
      for (const Chunk* c : order) m_.icc.insert(m_.icc.end(), c->data.begin(), c->data.end());
    if (!whole || !IccValid(m_.icc.data(), m_.icc.size())) {
      m_.icc.clear();
      m_.dropped |= metaIccProfile;
    }
  }
  // Extended XMP: pieces that cover the whole length exactly.
  if (!extended_.empty()) {
    std::sort(extended_.begin(), extended_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // `at` is where the next piece has to begin. A gap or an overlap makes the offsets differ, and
    // a missing end shows in the final comparison with the full length.
    std::uint64_t at = 0;
    bool whole = extendedLength_ <= kMaxMetadata;
    for (const auto& [offset, bytes] : extended_) {
      if (!whole || offset != at) {
        whole = false;
        break;
      }
      at += bytes.size();
    }
    if (whole && at == extendedLength_) {
      for (const auto& piece : extended_)
        m_.xmpExtended.insert(m_.xmpExtended.end(), piece.second.begin(), piece.second.end());
    } else {
      m_.dropped |= metaXmpExtended;
    }
  }
  return std::move(m_);
}

Metadata JpegMetadata(const std::uint8_t* data, std::size_t size) {
  const ProbeBytes b(data, size);
  JpegSegments segments;
  if (!b.Has(0, 2) || b.U8(0) != 0xFF || b.U8(1) != 0xD8) return {};
  std::size_t at = 2;
  // A marker and its length take four bytes. Whatever ends the walk early, the segments read so
  // far still go through Finish.
  while (b.Has(at, 4)) {
    if (b.U8(at) != 0xFF) break;
    const std::uint8_t marker = b.U8(at + 1);
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    at += 2;
    // These markers stand alone; reading a length after them would put the walk out of step.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    if (marker == 0xD9 || marker == 0xDA) break;
    const std::size_t length = b.Be16(at);
    // The length counts its own two bytes, so less than 2 is impossible and the body is two bytes
    // shorter.
    if (length < 2 || !b.Has(at, length)) break;
    const std::uint8_t* body = b.At(at + 2);
    const std::size_t n = length - 2;
    // Twelve bytes reach the end of the vertical density. The unit is at 7 and the densities
    // follow high byte first: 01 2C is 300.
    if (marker == 0xE0 && n >= 12 && std::memcmp(body, "JFIF\0", 5) == 0)
      segments.SetDensity(body[7], body[8] << 8 | body[9], body[10] << 8 | body[11]);
    else if ((marker >= 0xE1 && marker <= 0xE2) || marker == 0xFE)
      segments.Add(marker, body, n);
    at += length;
  }
  return segments.Finish();
}

// Gives marker and body pairs, the bodies without their length field. Parts too big for one
// segment are left out and their bits added to `tooLarge`, which may be null and is not cleared
// here. The ICC profile and the resolution are not among the pairs.
std::vector<std::pair<int, Bytes>> JpegSegmentsOf(const Metadata& m, std::uint32_t* tooLarge) {
  std::vector<std::pair<int, Bytes>> out;
  auto segment = [&](int marker, const char* signature, std::size_t n, const std::uint8_t* data,
                     std::size_t size) {
    Bytes b(signature, signature + n);
    b.insert(b.end(), data, data + size);
    out.emplace_back(marker, std::move(b));
  };
  if (!m.exif.empty()) {
    if (m.exif.size() + kExifSignatureSize <= kSegmentBytes)
      segment(0xE1, kExifSignature, kExifSignatureSize, m.exif.data(), m.exif.size());
    else if (tooLarge)
      *tooLarge |= metaExif;
  }
  if (!m.xmp.empty()) {
    if (m.xmp.size() + sizeof kXmpSignature <= kSegmentBytes)
      segment(0xE1, kXmpSignature, sizeof kXmpSignature, m.xmp.data(), m.xmp.size());
    else if (tooLarge)
      *tooLarge |= metaXmp;
  }
  // Extended XMP goes with the GUID the standard packet names
  // (xmpNote:HasExtendedXMP); without one it cannot be found again.
  if (!m.xmpExtended.empty() && !m.xmp.empty() && m.xmpExtended.size() <= 0xFFFFFFFFu) {
    const std::string packet(m.xmp.begin(), m.xmp.end());
    const std::size_t tag = packet.find("HasExtendedXMP");
    std::string guid;
    if (tag != std::string::npos) {
      // The GUID is the 32 characters after the first quote. With the quote at 100 it takes 101 to
      // 132, and the test asks for a character at 133 as well, where the closing quote belongs.
      const std::size_t open = packet.find_first_of("\"'", tag);
      if (open != std::string::npos && open + 33 < packet.size())
        guid = packet.substr(open + 1, 32);
    }
    if (guid.size() == 32) {
      constexpr std::size_t kHead = sizeof kXmpExtendedSignature + 32 + 8;
      constexpr std::size_t kPiece = kSegmentBytes - kHead;
      const std::size_t total = m.xmpExtended.size();
      // A packet of 2 * kPiece + 10 bytes gives three segments, at offsets 0, kPiece and 2 *
      // kPiece, the last with 10 bytes.
      for (std::size_t offset = 0; offset < total; offset += kPiece) {
        const std::size_t n = std::min(kPiece, total - offset);
        Bytes b;
        b.reserve(kHead + n);  // one allocation: no growth between the parts
        b.assign(kXmpExtendedSignature, kXmpExtendedSignature + sizeof kXmpExtendedSignature);
        b.insert(b.end(), guid.begin(), guid.end());
        // Full length, then offset, high byte first, as JpegSegments::Add reads them back.
        for (std::uint32_t v : {std::uint32_t(total), std::uint32_t(offset)})
          for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
        b.insert(b.end(), m.xmpExtended.begin() + std::ptrdiff_t(offset),
                 m.xmpExtended.begin() + std::ptrdiff_t(offset + n));
        out.emplace_back(0xE1, std::move(b));
      }
    }
  }
  for (const Text& t : m.texts) {
    if (t.kind != textComment && t.key != "Comment") continue;
    // A long comment is cut into several segments, which read back as separate texts. The test for
    // offset 0 lets an empty comment through once, as an empty segment.
    for (std::size_t offset = 0; offset < t.value.size() || offset == 0; offset += kSegmentBytes) {
      const std::size_t n = std::min(kSegmentBytes, t.value.size() - offset);
      out.emplace_back(0xFE, Bytes(t.value.begin() + std::ptrdiff_t(offset),
                                   t.value.begin() + std::ptrdiff_t(offset + n)));
      if (t.value.empty()) break;
    }
  }
  return out;
}

}  // namespace zel::meta
