// Replacing a file whole: the new content goes to a temporary beside the file
// and is renamed over it only when complete, so the file is at every moment
// either the old one or the new one. The settings storage and zelimg's outputs
// both replace files this way, under the same rules:
// - links: a symbolic link is followed and the file it names is replaced (or
//   created, for a link that names nothing yet); the link itself stays;
// - permission: a file that may not be written, or that carries no write
//   permission at all, is never replaced (EACCES);
// - durability: as the caller chooses (Sync): the temporary's content reaches
//   the disk before the rename, and with it the folder after the rename; the
//   content first is what keeps a crash from leaving an empty file in the
//   place of the old one;
// - names: the temporary is ".NAME.zelimg-XXXXXX", NAME cut (at a character
//   boundary) as far as the folder's name limit requires.
// Results are 0 or an errno value.
#pragma once

#include <zelimgio/com.h>

#include <cstddef>
#include <string>

namespace zel {

enum class Sync {
  kNone,              // the disk cache only
  kContent,           // the content is on disk before it takes the target's place
  kContentAndFolder,  // and the rename is on disk when Commit returns
};

class ZEL_EXPORT FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();  // removes a temporary that was not committed
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Creates the temporary for `path`, open for writing, with the mode of the
  // file it replaces (a new file: 0666 less the umask).
  int Begin(const std::string& path);
  // The file replaced, links followed, and the temporary that becomes it.
  const std::string& Target() const { return target_; }
  const std::string& Temporary() const { return temp_; }
  // Whether a file was there to be replaced when Begin ran.
  bool Replaces() const { return replaces_; }

  // Writes through the temporary's descriptor.
  int Write(const void* data, std::size_t size);
  // Closes the descriptor: the temporary is written by name from here on.
  int CloseDescriptor();

  // Puts the temporary in the target's place. With `keepExisting` a target
  // that exists by then stays as it is: EEXIST.
  int Commit(Sync sync, bool keepExisting = false);
  // Removes the temporary.
  void Abandon();

 private:
  std::string target_, temp_;
  int fd_ = -1;
  bool replaces_ = false;
};

// The file a path names once symbolic links are followed; for a name that
// does not exist yet, the name in its resolved folder. ELOOP for a cycle.
ZEL_EXPORT int ResolveFile(const std::string& path, std::string* out);

// FileReplacement in one call, for content held in memory.
ZEL_EXPORT int ReplaceFileWith(const std::string& path, const void* data, std::size_t size,
                               Sync sync);

}  // namespace zel
