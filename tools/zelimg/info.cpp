// zelimg info FILE...: format, width, height and alpha depth through the
// import query and the importer it picks, and what the header says besides:
// bit depth and colour type, interlacing, run-length, JPEG subsampling,
// estimated quality and EXIF orientation.
#include <sys/stat.h>
#include <unistd.h>
#include <zelimgio/metadata.h>
#include <zelimgio/registry.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "formats/jpeg/jpeg_descriptor.h"
#include "formats/jpeg/jpeg_probe.h"
#include "formats/meta/meta_probe.h"
#include "tools/zelimg/commands.h"
#include "tools/zelimg/detect.h"
#include "tools/zelimg/formats.h"
#include "tools/zelimg/help_text.h"
#include "tools/zelimg/host.h"
#include "tools/zelimg/messages.h"
#include "tools/zelimg/options.h"
#include "tools/zelimg/pipes.h"

namespace zelimg {

namespace {

constexpr const char* kInfoUsage =
    "usage: zelimg info [--json] [--from FORMAT] FILE...\n"
    "FILE '-' is standard input (read once), known by its signature; a Targa\n"
    "file has none, so give --from tga for it. --from reads every FILE as FORMAT.\n"
    "Prints per file its format, width, height and alpha depth, then what its\n"
    "header says: bit depth and colour type, interlaced or progressive,\n"
    "run-length, JPEG chroma subsampling and estimated quality, EXIF\n"
    "orientation; then what it carries besides its pixels: the colour\n"
    "profile's description and size, EXIF make, model, date and orientation,\n"
    "resolution, XMP, texts. With --json one JSON object per line.\n";

// The length of the UTF-8 sequence at `s` (at most `n` bytes), or 0 when it
// is not a valid one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t Utf8Length(const unsigned char* s, std::size_t n) {
  if (s[0] < 0x80) return 1;
  std::size_t len = s[0] >= 0xF0 ? 4 : s[0] >= 0xE0 ? 3 : s[0] >= 0xC2 ? 2 : 0;
  if (s[0] > 0xF4 || len == 0 || len > n) return 0;
  for (std::size_t i = 1; i < len; ++i)
    if ((s[i] & 0xC0) != 0x80) return 0;
  if (s[0] == 0xE0 && s[1] < 0xA0) return 0;   // overlong
  if (s[0] == 0xED && s[1] >= 0xA0) return 0;  // surrogate
  if (s[0] == 0xF0 && s[1] < 0x90) return 0;   // overlong
  if (s[0] == 0xF4 && s[1] >= 0x90) return 0;  // past U+10FFFF
  return len;
}

// A JSON string of `s`. Valid UTF-8 passes as it is; a byte that is not
// becomes \udcXX, the lone surrogate that Python's surrogateescape reads back
// as that byte (os.fsencode gives the file's name again).
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = p[i];
    char esc[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    } else if (std::size_t len = Utf8Length(p + i, s.size() - i)) {
      out.append(s, i, len);
      i += len;
    } else {
      std::snprintf(esc, sizeof esc, "\\udc%02x", c);
      out += esc;
      ++i;
    }
  }
  return out + "\"";
}

std::string JsonOrNull(const std::string& s) { return s.empty() ? "null" : JsonString(s); }
std::string JsonOrNull(int n) { return n ? std::to_string(n) : "null"; }

// What viewers do with an EXIF orientation, in words.
const char* OrientationWords(int o) {
  static constexpr const char* kWords[] = {
      "",
      "shown as stored",
      "shown mirrored",
      "shown rotated 180",
      "shown flipped top to bottom",
      "shown mirrored and rotated 90 anticlockwise",
      "shown rotated 90 clockwise",
      "shown mirrored and rotated 90 clockwise",
      "shown rotated 90 anticlockwise",
  };
  return o >= 1 && o <= 8 ? kWords[o] : "";
}

using zel::meta::Metadata;

// What an importer gives through IZelImageMetadata.
Metadata FromImporter(IUnknown* importer) {
  Metadata m;
  ComPtr<IZelImageMetadata> source;
  if (!importer || FAILED(importer->QueryInterface(IidOf<IZelImageMetadata>(), source.put_void())))
    return m;
  auto block = [&](std::uint32_t which, zel::meta::Bytes* to) {
    BYTE* data = nullptr;
    std::uint32_t size = 0;
    if (source->GetBlock(which, &data, &size) == S_OK) to->assign(data, data + size);
    CoTaskMemFree(data);
  };
  block(metaIccProfile, &m.icc);
  block(metaExif, &m.exif);
  block(metaXmp, &m.xmp);
  block(metaXmpExtended, &m.xmpExtended);
  source->GetResolution(&m.resolution.x, &m.resolution.y, &m.resolution.unit);
  std::uint32_t count = 0;
  if (SUCCEEDED(source->GetTextCount(&count)))
    for (std::uint32_t i = 0; i < count; ++i) {
      ZelMetaText t{};
      if (SUCCEEDED(source->GetText(i, &t)))
        m.texts.push_back(
            {t.key, std::string(t.value, t.valueLength), t.language, t.translatedKey, t.kind});
      ZelFreeMetaText(&t);
    }
  source->GetPresent(nullptr, &m.dropped);
  return m;
}

// A JPEG's metadata from its first bytes, as its header facts are read.
Metadata FromJpegHeader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes(zel::jpeg::kFactsPrefix);
  in.read(bytes.data(), std::streamsize(bytes.size()));
  return zel::meta::JpegMetadata(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                 std::size_t(in.gcount()));
}

// Text for a terminal: control characters as '?', at most `limit` bytes.
std::string Printable(const std::string& s, std::size_t limit = 200) {
  std::string out;
  for (char c : s.substr(0, limit)) {
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7F ? '?' : c;
  }
  return s.size() > limit ? out + "..." : out;
}

const char* UnitWords(std::int32_t unit, bool json) {
  switch (unit) {
    case resolutionPerInch: return json ? "inch" : "dots per inch";
    case resolutionPerCentimetre: return json ? "centimetre" : "dots per centimetre";
    case resolutionPerMetre: return json ? "metre" : "pixels per metre";
    default: return json ? "aspect" : "(aspect ratio only)";
  }
}

const char* KindWords(std::int32_t kind) {
  static constexpr const char* kWords[] = {"tEXt", "zTXt", "iTXt", "iTXt compressed", "comment"};
  return kind >= 0 && kind <= 4 ? kWords[kind] : "";
}

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// The lines (or JSON members) of what `m` holds.
std::string MetadataText(const Metadata& m) {
  std::string out;
  if (!m.icc.empty()) {
    const std::string d = zel::meta::IccDescription(m.icc.data(), m.icc.size());
    out += "  colour profile: " +
           (d.empty() ? std::string("(no description)") : "\"" + Printable(d) + "\"") + ", " +
           std::to_string(m.icc.size()) + " bytes\n";
  }
  if (!m.exif.empty()) {
    const zel::meta::ExifFacts f = zel::meta::ReadExif(m.exif.data(), m.exif.size());
    std::string line = "  EXIF: " + std::to_string(m.exif.size()) + " bytes";
    if (!f.make.empty()) line += ", make \"" + Printable(f.make) + "\"";
    if (!f.model.empty()) line += ", model \"" + Printable(f.model) + "\"";
    if (!f.date.empty()) line += ", date " + Printable(f.date);
    if (f.orientation) line += ", orientation " + std::to_string(f.orientation);
    out += line + "\n";
  }
  if (m.resolution.Present())
    out += "  resolution: " + Number(m.resolution.x) + " x " + Number(m.resolution.y) + " " +
           UnitWords(m.resolution.unit, false) + "\n";
  if (!m.xmp.empty())
    out += "  XMP: " + std::to_string(m.xmp.size()) + " bytes" +
           (m.xmpExtended.empty() ? "" : ", extended " + std::to_string(m.xmpExtended.size())) +
           "\n";
  for (const zel::meta::Text& t : m.texts)
    out += "  text \"" + Printable(t.key) + "\" (" + KindWords(t.kind) +
           (t.language.empty() ? "" : ", " + Printable(t.language)) + "): " + Printable(t.value) +
           "\n";
  return out;
}

std::string MetadataJson(const Metadata& m) {
  std::string out = "\"profile\": ";
  if (m.icc.empty()) {
    out += "null";
  } else {
    out +=
        "{\"description\": " + JsonOrNull(zel::meta::IccDescription(m.icc.data(), m.icc.size())) +
        ", \"size\": " + std::to_string(m.icc.size()) + "}";
  }
  out += ", \"exif\": ";
  if (m.exif.empty()) {
    out += "null";
  } else {
    const zel::meta::ExifFacts f = zel::meta::ReadExif(m.exif.data(), m.exif.size());
    out += "{\"size\": " + std::to_string(m.exif.size()) + ", \"make\": " + JsonOrNull(f.make) +
           ", \"model\": " + JsonOrNull(f.model) + ", \"date\": " + JsonOrNull(f.date) +
           ", \"orientation\": " + JsonOrNull(f.orientation) + "}";
  }
  out += ", \"resolution\": ";
  if (!m.resolution.Present())
    out += "null";
  else
    out += "{\"x\": " + Number(m.resolution.x) + ", \"y\": " + Number(m.resolution.y) +
           ", \"unit\": \"" + UnitWords(m.resolution.unit, true) + "\"}";
  out += std::string(", \"xmp\": ") + (m.xmp.empty() ? "false" : "true") + ", \"texts\": [";
  for (std::size_t i = 0; i < m.texts.size(); ++i) {
    const zel::meta::Text& t = m.texts[i];
    out += std::string(i ? ", " : "") + "{\"key\": " + JsonString(t.key) +
           ", \"value\": " + JsonString(t.value) + ", \"language\": " + JsonOrNull(t.language) +
           ", \"kind\": \"" + KindWords(t.kind) + "\"}";
  }
  return out + "]";
}

// Whether the header facts tell all that info prints, for a header the
// format's reader takes at opening: then no reader is needed, and a picture
// damaged after its header (or a progressive one, which its reader decodes
// whole at opening) costs no decoding.
bool HeaderSuffices(const Source& source, const std::string& path) {
  const Facts& f = source.facts;
  if (!source.importClass || !HeaderSizeHolds(source) || f.alphaDepth < 0 || f.width == 0 ||
      f.height == 0)
    return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size >= f.leastFileBytes);
}

// `path` is opened, `file` names it in what is printed.
bool InfoOne(IZelImageImportQuery* query, const std::vector<FilterLine>& formats,
             const std::string& path, const std::string& file, bool json,
             const FormatDescriptor* from) {
  Source source = Identify(path, formats, from);
  const std::string shown = path == file ? QuoteName(file) : file;
  if (!source.problem.empty()) {
    std::fprintf(stderr, "zelimg: %s: %s\n", shown.c_str(), source.problem.c_str());
    return false;
  }
  if (!source.note.empty() && path == file)  // standard input has no extension to belie
    std::fprintf(stderr, "zelimg: %s: %s\n", shown.c_str(), source.note.c_str());
  std::int32_t width = 0, height = 0, alpha = 0;
  HRESULT hr = S_OK;
  Metadata m;
  if (HeaderSuffices(source, path)) {
    // The importer is created, as the file would be read, but not opened.
    ComPtr<IZelImageImport> importer;
    hr = CoCreateInstance(*source.importClass, nullptr, CLSCTX_INPROC_SERVER,
                          IidOf<IZelImageImport>(), importer.put_void());
    width = std::int32_t(source.facts.width);
    height = std::int32_t(source.facts.height);
    alpha = source.facts.alphaDepth;
    // A JPEG's metadata lies before its first scan; other readers find it
    // when they open the file, which costs them no decoding.
    if (source.kind == &zel::jpeg::kFormat) {
      m = FromJpegHeader(path);
    } else {
      ComPtr<IZelImageImport> opened;
      if (SUCCEEDED(query->GetImportObject(path.c_str(), source.line + 1, opened.put())))
        m = FromImporter(opened.get());
    }
  } else {
    // Import filter line 1 is the all-images line: format line k is filter index k + 1.
    ComPtr<IZelImageImport> importer;
    hr = query->GetImportObject(path.c_str(), source.line + 1, importer.put());
    if (SUCCEEDED(hr)) hr = importer->GetImageDimensions(&width, &height);
    if (SUCCEEDED(hr)) hr = importer->GetAlphaDeep(&alpha);
    if (SUCCEEDED(hr)) m = FromImporter(importer.get());
  }
  if (FAILED(hr)) {
    std::fprintf(stderr, "zelimg: %s: cannot read as %s: %s\n", shown.c_str(),
                 source.format.c_str(), DescribeReadFailure(hr, source).c_str());
    return false;
  }
  if (std::string impossible = ImpossibleSize(width, height); !impossible.empty()) {
    std::fprintf(stderr, "zelimg: %s: %s\n", shown.c_str(), impossible.c_str());
    return false;
  }
  Facts& f = source.facts;
  // Some headers (Targa, bitmap) leave alpha to the reader's judgement: its word holds.
  if (alpha > 0 && source.kind && source.kind->probe.alphaByReader) {
    if (f.colour == "RGB") f.colour = "RGBA";
    if (f.colour == "grey") f.colour = "grey+alpha";
  }
  const bool progressive = source.kind && source.kind->probe.progressive;
  if (json) {
    std::printf(
        "{\"file\": %s, \"format\": %s, \"width\": %d, \"height\": %d, \"alpha_depth\": %d, "
        "\"bit_depth\": %s, \"colour\": %s, \"interlaced\": %s, \"progressive\": %s, "
        "\"run_length\": %s, \"subsampling\": %s, \"quality\": %s, \"quality_exact\": %s, "
        "\"orientation\": %s, %s}\n",
        JsonString(file).c_str(), JsonString(source.format).c_str(), width, height, alpha,
        JsonOrNull(f.bitDepth).c_str(), JsonOrNull(f.colour).c_str(),
        !progressive && f.interlaced ? "true" : "false",
        progressive && f.interlaced ? "true" : "false", f.runLength ? "true" : "false",
        JsonOrNull(f.subsampling).c_str(), JsonOrNull(f.quality).c_str(),
        f.qualityExact ? "true" : "false", JsonOrNull(f.orientation).c_str(),
        MetadataJson(m).c_str());
    return true;
  }
  std::string more;
  if (f.bitDepth) more += ", " + std::to_string(f.bitDepth) + "-bit";
  if (!f.colour.empty()) more += (f.bitDepth ? " " : ", ") + f.colour;
  if (!f.subsampling.empty()) more += " " + f.subsampling;
  if (f.interlaced) more += progressive ? ", progressive" : ", interlaced";
  if (f.arithmetic) more += ", arithmetic-coded";
  if (f.runLength) more += ", run-length";
  if (f.quality)
    more += (f.qualityExact ? ", quality " : ", quality about ") + std::to_string(f.quality);
  if (f.orientation)
    more += ", orientation " + std::to_string(f.orientation) + " (" +
            OrientationWords(f.orientation) + ")";
  std::printf("%s: %s, %d x %d, alpha depth %d%s\n%s", shown.c_str(), source.format.c_str(), width,
              height, alpha, more.c_str(), MetadataText(m).c_str());
  return true;
}

}  // namespace

int RunInfo(const std::vector<std::string>& args) {
  static constexpr OptionRule kRules[] = {{"--json"}, {"--from", nullptr, "FORMAT"}};
  Parsed parsed;
  if (int status = ParseOrExplain("info", args, kRules, kInfoUsage, &parsed); status >= 0)
    return status;
  const bool json = parsed.Has("--json");
  const FormatDescriptor* from = nullptr;
  if (auto* v = parsed.Last("--from")) {
    from = FormatNamed(*v);
    if (!from)
      return UsageError("info", "--from " + *v + ": not a format zelimg reads (" +
                                    Joined(ShortNames(), ", ") + ")");
  }
  const std::vector<std::string>& files = parsed.operands;
  if (files.empty()) return UsageError("info", "no FILE given");
  ComPtr<IZelImageImportQuery> query;
  HRESULT hr = CreateImportQuery(query);
  std::string filters;
  if (SUCCEEDED(hr)) filters = ImportFilters(query.get(), &hr);
  if (FAILED(hr)) {
    std::fprintf(stderr, "zelimg: %s\n", DescribeReach(hr).c_str());
    return kExitFailed;
  }
  std::vector<FilterLine> lines = ParseFilterString(filters);
  if (!lines.empty()) lines.erase(lines.begin());  // the all-images line
  bool ok = true;
  Spool input;  // "-": standard input, known by its signature
  for (const std::string& f : files) {
    if (f != "-") {
      ok = InfoOne(query.get(), lines, f, f, json, from) && ok;
      continue;
    }
    int e = input.Path().empty() ? input.Create() : 0;
    if (!e) e = input.Fill(STDIN_FILENO);
    if (e) {
      std::fprintf(stderr, "zelimg: standard input: cannot read: %s\n", std::strerror(e));
      ok = false;
      continue;
    }
    ok = InfoOne(query.get(), lines, input.Path(), "standard input", json, from) && ok;
  }
  return ok ? kExitOk : kExitFailed;
}

}  // namespace zelimg
