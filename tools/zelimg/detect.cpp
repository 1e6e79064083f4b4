/*
 * Decides which format a file is read as and puts a failed read into words. Identify checks the
 * path, reads the first bytes, weighs their signature against the extension and fills a Source
 * with the filter line, importer class and header facts. DescribeReadFailure and HeaderSizeHolds
 * then judge that Source, so they need one that Identify has filled. No state outlives a call; the
 * file is opened anew each time its bytes are needed.
 */
#include "tools/zelimg/detect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tools/zelimg/formats.h"
#include "tools/zelimg/messages.h"

namespace zelimg {

namespace {

// Reads into `bytes` from `fd` until it holds `want` bytes or the file ends;
// 0 or an errno value.
int ReadUpTo(int fd, std::vector<std::uint8_t>* bytes, std::size_t want) {
  // Bytes already held stay, and the descriptor stands just after them, so a second call with a
  // larger `want` reads only the difference. `want` must not be below the size already held, or
  // the resize would cut bytes off.
  std::size_t got = bytes->size();
  bytes->resize(want);
  while (got < want) {
    const ssize_t n = ::read(fd, bytes->data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    // The vector keeps its enlarged size here, so its contents count only when 0 is returned.
    if (n < 0) return errno;
    if (n == 0) break;
    got += std::size_t(n);
  }
  // Drops the unread tail, so that size() tells how much the file really gave; ReadStart relies on
  // this to notice a short file.
  bytes->resize(got);
  return 0;
}

// The file's first bytes, as many as ReadFacts needs: most headers lie in
// the first few, a format whose probe asks for more (a JPEG's tables may
// follow large metadata segments) gets that much when its signature leads.
bool ReadStart(const std::string& file, std::vector<std::uint8_t>* bytes, std::string* problem) {
  constexpr std::size_t kFirst = zel::ProbeInfo{}.factsPrefix;  // unless a probe asks for more
  // Without O_NONBLOCK, opening a named pipe that has no writer would wait; regular files are read
  // as usual.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *problem = std::strerror(errno);
    return false;
  }
  int e = ReadUpTo(fd, bytes, kFirst);
  // Fewer than kFirst bytes means that the file was read to its end, so asking for more would gain
  // nothing.
  const FormatDescriptor* lead =
      e || bytes->size() < kFirst ? nullptr : SignatureOf(bytes->data(), bytes->size());
  // A non-null `lead` implies that `e` is 0, so this assignment hides no earlier error.
  if (lead && lead->probe.factsPrefix > kFirst) e = ReadUpTo(fd, bytes, lead->probe.factsPrefix);
  ::close(fd);
  if (e) *problem = std::strerror(e);
  return e == 0;
}

// A file that cannot be opened counts as not ending early, which leaves DescribeReadFailure with
// its general wording.
bool EndsEarly(const std::string& file, zel::EndsEarlyFunction check) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool early = check(fd);
  ::close(fd);
  return early;
}

}  // namespace

const FormatDescriptor* FormatNamed(const std::string& name) {
  // FormatForFile wants a file name, so one is made up: "tga" becomes ".tga" and then "x.tga".
  const std::string ext = name.empty() || name[0] == '.' ? name : "." + name;
  const Format* format = FormatForFile("x" + ext);
  return format ? format->descriptor : nullptr;
}

std::string ReadableExtensions(const std::vector<FilterLine>& formats) {
  std::vector<std::string> all;
  auto add = [&](const std::string& e) {
    for (const std::string& known : all)
      if (known == e) return;
    all.push_back(e);
  };
  for (const FilterLine& line : formats)
    for (const std::string& e : line.extensions) {
      // The line's own spelling goes in before the format's others, and `add` skips repeats, so
      // the list keeps the order of first appearance.
      add(e);
      if (const Format* f = FormatForFile("x" + e))
        for (const std::string& other : f->extensions) add(other);
    }
  std::string text;
  for (const std::string& e : all) text += (text.empty() ? "" : ", ") + e;
  return text;
}

std::string DescribeReadFailure(HRESULT hr, const Source& source) {
  // What the importers answer for a file they cannot take; the file itself
  // was opened already, so these never mean that it cannot be.
  const Facts& f = source.facts;
  if ((hr == E_FAIL || hr == E_NOTIMPL) && !f.refused.empty())
    return "the file holds " + f.refused + ", which this reader does not take" + CodeSuffix(hr);
  // Past this point only the two general codes remain, and the header has to supply the reason.
  if (hr != E_FAIL && hr != HRESULT_FROM_WIN32(ERROR_OPEN_FAILED))
    return DescribeObjectFailure(hr, source.importClass, false);
  const zel::ProbeInfo probe = source.kind ? source.kind->probe : zel::ProbeInfo{};
  // The first test that holds gives the words. EndsEarly comes last of the tests because it alone
  // opens the file again.
  std::string words;
  if (probe.fixedSignature && !source.signature)
    words = "the file does not begin as a " + source.format +
            " file does: it is damaged or of another kind";
  else if (f.width == 0 || f.height == 0)
    words = "the file is damaged: it declares an empty picture of " + std::to_string(f.width) +
            " x " + std::to_string(f.height) + " pixels";
  else if (f.width * f.height > probe.readerPixels)
    words = "the file declares a picture of " + std::to_string(f.width) + " x " +
            std::to_string(f.height) + " pixels, more than the " + source.format + " reader takes";
  else if (probe.readerBitDepth && f.bitDepth != 0 && f.bitDepth != probe.readerBitDepth)
    words = "the file holds " + std::to_string(f.bitDepth) + "-bit samples; this reader takes " +
            std::to_string(probe.readerBitDepth) + "-bit " + source.kind->name + " only";
  else if (probe.endsEarly && EndsEarly(source.path, probe.endsEarly))
    words = "the data ends early: the file stops before its picture is complete";
  else
    words = "the file is damaged, truncated or of a kind this reader does not support";
  return words + CodeSuffix(hr);
}

bool HeaderSizeHolds(const Source& source) {
  const Facts& f = source.facts;
  // Negative sides go out before the multiplication: -2 x -3 would give 6 and pass the pixel
  // limit.
  if (!source.kind || f.width < 0 || f.height < 0) return false;
  const zel::ProbeInfo& probe = source.kind->probe;
  return f.width * f.height <= probe.readerPixels &&
         (!probe.readerBitDepth || f.bitDepth == probe.readerBitDepth);
}

std::string ImpossibleSize(std::int32_t width, std::int32_t height) {
  // Zero is let through here; only a negative side gives words.
  if (width >= 0 && height >= 0) return {};
  return "the file is damaged: it declares a picture of " + std::to_string(width) + " x " +
         std::to_string(height) + " pixels";
}

Source Identify(const std::string& file, const std::vector<FilterLine>& formats,
                const FormatDescriptor* forced) {
  Source s;
  s.path = file;
  if (std::string problem = InputProblem(file); !problem.empty()) {
    s.problem = "cannot read: " + problem;
    return s;
  }
  std::vector<std::uint8_t> start;
  std::string problem;
  if (!ReadStart(file, &start, &problem)) {
    s.problem = "cannot read: " + problem;
    return s;
  }
  const FormatDescriptor* named = forced ? forced : FormatNamed(LowerExtension(file));
  const FormatDescriptor* signature = forced ? nullptr : SignatureOf(start.data(), start.size());
  // A recognised signature beats the extension; the extension decides for formats without one, or
  // when no signature is known.
  s.kind = signature ? signature : named;
  // Asked again because `signature` stays null for a forced format, while DescribeReadFailure
  // needs to know whether the bytes agree with it.
  s.signature = SignatureOf(start.data(), start.size()) == s.kind;
  // The lookups below must follow the chosen format, not the file's own name: bitmap data in
  // "a.tga" is looked up as "x.bmp".
  const std::string pattern = s.kind ? std::string("x") + s.kind->extensions[0] : file;
  s.line = LineForFile(formats, pattern);
  if (s.line == 0) {
    s.problem = std::string(kUnknownFormat) + "; zelimg reads " + ReadableExtensions(formats);
    return s;
  }
  const Format* format = FormatForFile(pattern);
  // `line` counts from 1 and is not 0 here, so the index is in range.
  s.format = format ? format->name : formats[std::size_t(s.line) - 1].name;
  s.importClass = format ? format->importClass : nullptr;
  if (signature && signature != named) s.note = "is a " + s.format + " file; read as " + s.format;
  s.facts = ReadFacts(s.kind, start.data(), start.size());
  return s;
}

}  // namespace zelimg
