// Replacing a file whole: the new content goes to a temporary beside the file
// and takes the file's place only when complete, so the file is at every
// moment either the old one or the new one. The settings storage and zelimg's
// outputs both replace files this way, under the same rules:
// - links: a symbolic link is followed and the file it names is replaced (or
//   created, for a link that names nothing yet); the link itself stays. A
//   link that fs.protected_symlinks would not follow (in a sticky folder that
//   anyone may write, owned by neither the caller nor the folder's owner) is
//   not followed: EACCES, and RefusedLink() names it;
// - permission: a file that may not be written, or that carries no write
//   permission at all, is never replaced (EACCES);
// - mode, owner and group: the replaced file's, as far as the caller may
//   give them (root always: a user's file stays the user's);
// - durability: as the caller chooses (Sync): the temporary's content reaches
//   the disk before it takes the target's place, and with it the folder
//   after; the content first is what keeps a crash from leaving an empty file
//   in the place of the old one;
// - names: an unnamed temporary (O_TMPFILE) has no name until Commit, so a
//   writer killed before it leaves nothing; it gets one only for the rename
//   over an existing target, the step after which the name is gone again.
//   A named temporary is ".NAME.zelimg-PID-XXXXXX", NAME cut (at a character
//   boundary) as far as the folder's name limit requires. The first
//   replacement in a folder removes the temporaries there whose writer
//   (PID) no longer runs.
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

enum class Naming {
  kNamed,    // the temporary has a name from Begin on
  kUnnamed,  // no name until Commit where the file system allows it (O_TMPFILE)
};

class ZEL_EXPORT FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();  // removes a temporary that was not committed
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Creates the temporary for `path`, open for writing, with the mode, owner
  // and group of the file it replaces (a new file: 0666 less the umask).
  int Begin(const std::string& path, Naming naming = Naming::kNamed);
  // The file replaced, links followed, and the temporary that becomes it
  // (empty while it has no name).
  const std::string& Target() const { return target_; }
  const std::string& Temporary() const { return temp_; }
  // Whether a file was there to be replaced when Begin ran.
  bool Replaces() const { return replaces_; }
  // The link that Begin refused to follow (EACCES), else empty.
  const std::string& RefusedLink() const { return refused_; }

  // Writes through the temporary's descriptor.
  int Write(const void* data, std::size_t size);
  // Closes the descriptor, naming an unnamed temporary first: the temporary
  // is written by name from here on.
  int CloseDescriptor();

  // Puts the temporary in the target's place. With `keepExisting` a target
  // that exists by then stays as it is: EEXIST.
  int Commit(Sync sync, bool keepExisting = false);
  // Removes the temporary.
  void Abandon();

 private:
  int Name();  // links an unnamed temporary to a name of its own

  std::string target_, temp_, stem_, refused_;
  int fd_ = -1;
  bool unnamed_ = false;
  bool replaces_ = false;
};

// The file a path names once symbolic links are followed; for a name that
// does not exist yet, the name in its resolved folder. ELOOP for a cycle.
// With `refused`, a link that fs.protected_symlinks would not follow ends
// the walk: EACCES, and *refused is the link's path.
ZEL_EXPORT int ResolveFile(const std::string& path, std::string* out,
                           std::string* refused = nullptr);

// FileReplacement in one call, for content held in memory; the temporary is
// unnamed where the file system allows it.
ZEL_EXPORT int ReplaceFileWith(const std::string& path, const void* data, std::size_t size,
                               Sync sync);

}  // namespace zel
