// Which importer reads a file: its extension, unless its first bytes say it
// is another of the formats (then that format's filter line reads it, and
// the user is told once). Also the header facts `info` shows.
#pragma once

#include <string>
#include <vector>

#include "tools/zelimg/host.h"
#include "tools/zelimg/probe.h"

namespace zelimg {

struct Source {
  int line = 0;         // 1-based among the format lines (import filter line - 1); 0: none
  std::string format;   // the format's name: "Targa"
  std::string note;     // "is a Targa file; read as Targa" when the extension says otherwise
  std::string problem;  // non-empty: the file cannot be read, in words
  const FormatDescriptor* kind = nullptr;  // the format it is read as; null: none zelimg knows
  bool signature = false;                  // the first bytes are the format's signature
  const CLSID* importClass = nullptr;  // the class the line names, as zelimg knows it; may be null
  Facts facts;
  std::string path;  // the file as opened
};

// `formats` are the import filter lines without the all-images line. With
// `forced` (from --from) the signature is not asked.
Source Identify(const std::string& file, const std::vector<FilterLine>& formats,
                const FormatDescriptor* forced = nullptr);

// Why the importer of `source` refused it, in words: what the header shows
// where it tells, else the importer's result described.
std::string DescribeReadFailure(HRESULT hr, const Source& source);

// Whether the header gives the picture's size and shows nothing the reader
// refuses at opening (more pixels than it takes, another sample depth): then
// the size may be acted on before any reader opens the file.
bool HeaderSizeHolds(const Source& source);

// A size that no picture has, which an importer passed on from a damaged
// header, in words; empty for a size that can be.
std::string ImpossibleSize(std::int32_t width, std::int32_t height);

// The format that a format name or extension names ("tga", ".JPEG", "dib"), or null.
const FormatDescriptor* FormatNamed(const std::string& name);

// ".tga, .bmp, .dib, .jpg, .jpeg, ...": the extensions that the lines read,
// with the other spellings zelimg knows for them.
std::string ReadableExtensions(const std::vector<FilterLine>& formats);

}  // namespace zelimg
