// Replacing a file (platform/file_replacement.h) when its writer is killed,
// when root replaces a user's file, and through links in shared folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_replacement.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A user and group nobody on the machine has.
constexpr uid_t kUser = 54321;
constexpr gid_t kGroup = 54322;

// Each call a folder of its own: the cleanup of a folder runs once a process.
std::string Fresh(const std::string& name) {
  static int serial = 0;
  std::string dir = zeltest::TempPath("replace-" + name + "-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(++serial));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

using zeltest::Listing;

Bytes Text(const std::string& s) { return {s.begin(), s.end()}; }

int Replace(const std::string& path, const std::string& text) {
  return zel::ReplaceFileWith(path, text.data(), text.size(), zel::Sync::kNone);
}

// A process id that no process has any more.
pid_t DeadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A writer killed (SIGKILL) in the middle of its content: an unnamed
// temporary leaves nothing; a named one stays until the next replacement in
// that folder, by another process, removes it.
TEST(ForkReplacement, AKilledWriterLeavesNothingOrWhatTheNextOneRemoves) {
  for (zel::Naming naming : {zel::Naming::kUnnamed, zel::Naming::kNamed}) {
    const bool unnamed = naming == zel::Naming::kUnnamed;
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    const std::string dir = Fresh("killed");
    const std::string path = dir + "/settings.stg";
    zeltest::WriteFile(path, Text("old"));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(60);
      zel::FileReplacement r;
      if (r.Begin(path, naming) != 0 || r.Write("partial", 7) != 0) ::_exit(1);
      (void)!::write(ready[1], "w", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(raw));

    std::vector<std::string> left = Listing(dir);
    if (unnamed) {
      EXPECT_EQ(left, std::vector<std::string>{"settings.stg"});
    } else {
      ASSERT_EQ(left.size(), 2u);
      EXPECT_EQ(left[0].rfind(".settings.stg.zelimg-" + std::to_string(pid) + "-", 0), 0u)
          << left[0];
    }
    EXPECT_EQ(zeltest::ReadFile(path), Text("old"));
    ASSERT_EQ(Replace(path, "new"), 0);
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"settings.stg"});
    EXPECT_EQ(zeltest::ReadFile(path), Text("new"));
  }
}

// Only temporaries of our pattern whose writer has ended are removed: never
// a live writer's, a name of another pattern, or what is not a regular file.
TEST(ForkReplacement, TheCleanupTouchesOnlyDeadWritersTemporaries) {
  const std::string dir = Fresh("cleanup");
  const std::string dead = std::to_string(DeadPid());
  pid_t live = ::fork();
  if (live == 0) {
    ::alarm(60);
    ::pause();
    ::_exit(0);
  }
  const std::string alive = std::to_string(live);
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {".out.png.zelimg-" + dead + "-a1b2c3", true},
      {".settings.stg.zelimg-" + dead + "-zz9900", true},
      // A writer that runs, and this process.
      {".out.png.zelimg-" + alive + "-a1b2c3", false},
      {".out.png.zelimg-" + std::to_string(::getpid()) + "-a1b2c3", false},
      // Other patterns: no writer, no leading dot, more after the letters,
      // capitals, five letters, no NAME, another file.
      {".out.png.zelimg-a1b2c3", false},
      {"out.png.zelimg-" + dead + "-a1b2c3", false},
      {".out.png.zelimg-" + dead + "-a1b2c3.png", false},
      {".out.png.zelimg-" + dead + "-A1B2C3", false},
      {".out.png.zelimg-" + dead + "-a1b2c", false},
      {".zelimg-" + dead + "-a1b2c3", false},
      {"photo.png", false},
  };
  for (const auto& c : cases) zeltest::WriteFile(dir + "/" + c.name, Text("x"));
  const std::string folderName = ".sub.zelimg-" + dead + "-d1r000";
  const std::string linkName = ".lnk.zelimg-" + dead + "-l1nk00";
  fs::create_directory(dir + "/" + folderName);
  fs::create_symlink("photo.png", dir + "/" + linkName);

  EXPECT_EQ(Replace(dir + "/other.png", "new"), 0);
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  std::vector<std::string> expected{"other.png", folderName, linkName};
  for (const auto& c : cases)
    if (!c.removed) expected.push_back(c.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listing(dir), expected);
}

bool Root() { return ::geteuid() == 0; }

// Root replacing a user's file leaves it the user's, with its mode, as sed -i
// does, whether the temporary is named or not.
TEST(FileReplacementOwner, TheReplacedFilesOwnerGroupAndModeStay) {
  if (!Root()) GTEST_SKIP() << "needs root, to give a file to another user";
  for (zel::Naming naming : {zel::Naming::kUnnamed, zel::Naming::kNamed}) {
    SCOPED_TRACE(naming == zel::Naming::kUnnamed ? "unnamed" : "named");
    const std::string dir = Fresh("owner");
    const std::string path = dir + "/settings.stg";
    ASSERT_EQ(Replace(path, "user's"), 0);
    ASSERT_EQ(::chown(path.c_str(), kUser, kGroup), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    zel::FileReplacement r;
    ASSERT_EQ(r.Begin(path, naming), 0);
    ASSERT_EQ(r.Write("root's", 6), 0);
    ASSERT_EQ(r.Commit(zel::Sync::kContent), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(zeltest::ReadFile(path), Text("root's"));
    // A new file is the writer's own.
    ASSERT_EQ(Replace(dir + "/new.stg", "x"), 0);
    ASSERT_EQ(::stat((dir + "/new.stg").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

// fs.protected_symlinks: in a sticky folder that anyone may write, a link is
// followed only if the caller or the folder's owner made it, at the end of
// the path or on the way.
TEST(FileReplacementLinks, LinksPlantedInSharedFoldersAreNotFollowed) {
  if (!Root()) GTEST_SKIP() << "needs root, to make links of another user";
  const struct {
    const char* what;
    mode_t folderMode;
    uid_t folderOwner, linkOwner;
    bool viaFolder;  // the link names the folder of the output
    bool refused;
  } cases[] = {
      {"another user's link, sticky and world-writable", 01777, 0, kUser, false, true},
      {"on the way to the output", 01777, 0, kUser, true, true},
      {"the caller's own link", 01777, 0, 0, false, false},
      {"the folder owner's link", 01777, kUser, kUser, false, false},
      {"not sticky", 0777, 0, kUser, false, false},
      {"sticky, not world-writable", 01775, 0, kUser, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = Fresh("links");
    const std::string shared = dir + "/shared", victim = dir + "/victim";
    fs::create_directories(victim);
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, kGroup), 0);
    zeltest::WriteFile(victim + "/passwd", Text("victim"));
    const std::string link = shared + (c.viaFolder ? "/dir" : "/out.png");
    fs::create_symlink(c.viaFolder ? victim : victim + "/passwd", link);
    ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, kGroup), 0);
    const std::string out = c.viaFolder ? link + "/passwd" : link;

    for (zel::Naming naming : {zel::Naming::kUnnamed, zel::Naming::kNamed}) {
      zel::FileReplacement r;
      const int e = r.Begin(out, naming);
      if (c.refused) {
        EXPECT_EQ(e, EACCES);
        EXPECT_EQ(r.RefusedLink(), link);
      } else {
        ASSERT_EQ(e, 0);
        EXPECT_EQ(r.RefusedLink(), "");
        ASSERT_EQ(r.Write("planted", 7), 0);
        ASSERT_EQ(r.Commit(zel::Sync::kNone), 0);
      }
    }
    EXPECT_EQ(zeltest::ReadFile(victim + "/passwd"), Text(c.refused ? "victim" : "planted"));
    EXPECT_EQ(Listing(victim), std::vector<std::string>{"passwd"});
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Replace(out, "again"), c.refused ? EACCES : 0);
    // Resolving alone, as the settings storage's share modes do, still follows it.
    std::string resolved;
    EXPECT_EQ(zel::ResolveFile(out, &resolved), 0);
    EXPECT_EQ(resolved, fs::canonical(victim + "/passwd").string());
  }
}

}  // namespace
