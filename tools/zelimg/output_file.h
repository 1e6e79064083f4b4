// Where a conversion's output goes: a temporary beside OUT that replaces OUT
// when complete, OUT itself when it is a device or a pipe (those cannot be
// renamed over), or, for "-", an unlinked temporary copied to standard output
// when complete. The exporter opens the temporary by name, so a conversion
// killed on the way leaves it (".NAME.zelimg-PID-XXXXXX"), and the next run
// that writes into that folder removes it. And the identity of a run's
// inputs, which no output may replace.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_replacement.h"
#include "tools/zelimg/pipes.h"

namespace zelimg {

// The name that stands for standard input or output.
inline constexpr const char* kStandardStream = "-";

class Target {
 public:
  Target(std::string out, bool keepExisting) : out_(std::move(out)), keep_(keepExisting) {}

  // 0 or the errno value of the failure.
  int Prepare();
  // A failure of Prepare in words.
  std::string PrepareFailure(int e) const;
  // The name the exporter writes.
  const std::string& Path() const { return path_; }
  // Puts the finished file in OUT's place (or copies it to standard output);
  // EEXIST when OUT is kept.
  int Commit();

 private:
  std::string out_;
  bool keep_;
  zel::FileReplacement replacement_;
  std::unique_ptr<Spool> spool_;  // for standard output
  std::string path_;
  std::string refused_;  // a link not followed
};

// The files a run reads, by identity: no task may write over one of them.
class Inputs {
 public:
  explicit Inputs(const std::vector<std::string>& names);
  // The input that writing `out` would replace: the same file once links are
  // followed (symbolic or hard), or the same name.
  const std::string* ReplacedBy(const std::string& out) const;

 private:
  // Each key maps to the first input that has it: looked up, not scanned, so
  // a batch of n files checks in n log n.
  std::vector<std::string> given_;
  std::map<std::pair<dev_t, ino_t>, std::size_t> files_;
  std::map<std::string, std::size_t> names_;  // lexically normal
};

// Where a batch puts the output of `in`: DIR/NAME.EXT, or beside `in`.
std::string OutputFor(const std::string& in, const std::string& outDir, const std::string& ext);

}  // namespace zelimg
