/*
 * Gives a writer a path and puts the result in place afterwards. Target::Prepare picks a spool for
 * standard output, the device or pipe itself, or a temporary file; Commit, called once the content
 * is written, finishes the same route by copying, doing nothing or replacing. Inputs tells which
 * input an output would overwrite, and OutputFor derives an output's name from an input's.
 */
#include "tools/zelimg/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/zelimg/messages.h"

namespace zelimg {

int Target::Prepare() {
  if (out_ == kStandardStream) {
    spool_ = std::make_unique<Spool>();
    if (int e = spool_->Create()) return e;
    path_ = spool_->Path();
    return 0;
  }
  // A device or a pipe is written where it is, but never through a link
  // that fs.protected_symlinks would not follow.
  std::string resolved;
  // Only a refused link stops here; other failures to resolve the name are left to the steps
  // below.
  if (zel::ResolveFile(out_, &resolved, &refused_) != 0 && !refused_.empty()) return EACCES;
  struct stat st {};
  if (::stat(out_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    path_ = out_;
    return 0;
  }
  int e = replacement_.Begin(out_);
  if (!e) e = replacement_.CloseDescriptor();
  if (!e) path_ = replacement_.Temporary();
  refused_ = replacement_.RefusedLink();
  return e;
}

std::string Target::PrepareFailure(int e) const {
  if (!refused_.empty()) return PlantedLinkWords(refused_);
  return std::string("cannot create the file: ") + std::strerror(e);
}

// The content is on disk before it replaces an earlier file; a new file is
// not waited for (a few milliseconds each).
int Target::Commit() {
  if (spool_) return spool_->CopyTo(STDOUT_FILENO);
  if (path_ == out_) return 0;
  return replacement_.Commit(replacement_.Replaces() ? zel::Sync::kContent : zel::Sync::kNone,
                             keep_);
}

Inputs::Inputs(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::size_t index = given_.size();
    given_.push_back(name);
    struct stat st {};
    // Device and inode recognise a file under another name, such as a hard link; the normalised
    // name also covers an input that does not exist.
    if (::stat(name.c_str(), &st) == 0) files_.emplace(std::pair(st.st_dev, st.st_ino), index);
    names_.emplace(std::filesystem::path(name).lexically_normal().native(), index);
  }
}

const std::string* Inputs::ReplacedBy(const std::string& out) const {
  // One past the last index means no match. If the file matches input 2 and the name input 0, the
  // answer is input 0.
  std::size_t first = given_.size();
  struct stat st {};
  if (::stat(out.c_str(), &st) == 0)
    if (auto it = files_.find(std::pair(st.st_dev, st.st_ino)); it != files_.end())
      first = it->second;
  if (auto it = names_.find(std::filesystem::path(out).lexically_normal().native());
      it != names_.end())
    first = std::min(first, it->second);
  return first < given_.size() ? &given_[first] : nullptr;
}

std::string OutputFor(const std::string& in, const std::string& outDir, const std::string& ext) {
  auto slash = in.rfind('/');
  std::string base = slash == std::string::npos ? in : in.substr(slash + 1);
  std::string dir = slash == std::string::npos ? "" : in.substr(0, slash + 1);
  auto dot = base.rfind('.');
  // A leading dot starts a hidden name, not an extension: .profile with .png gives .profile.png,
  // while in/a.tar.gz with folder out gives out/a.tar.png. `ext` brings its own dot.
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  if (!outDir.empty()) dir = outDir.back() == '/' ? outDir : outDir + "/";
  return dir + base + ext;
}

}  // namespace zelimg
