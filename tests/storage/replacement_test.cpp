// Replacing a file whole (platform/file_replacement.h), as the settings
// storage and zelimg's outputs do: names up to the file system's limit, links,
// write-protected files, keeping an existing file, nothing left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zelimgio/storage.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_replacement.h"
#include "storage/storage_helpers.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using zeltest::ReadFile;

std::string Fresh(const std::string& name) {
  std::string dir = zeltest::TempPath(name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

int Replace(const std::string& path, const std::string& text) {
  return zel::ReplaceFileWith(path, text.data(), text.size(), zel::Sync::kContentAndFolder);
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Names the file system allows, up to 255 bytes, also in several-byte characters.
TEST(FileReplacement, NamesUpToTheLimit) {
  std::string wide = "x";  // then é: the cut for the temporary falls inside one
  while (wide.size() + 2 <= 251) wide += "\xC3\xA9";
  const std::string names[] = {std::string(237, 'a') + ".stg", std::string(246, 'b') + ".stg",
                               std::string(251, 'c') + ".stg", wide + ".stg"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    std::string dir = Fresh("long-names");
    std::string path = dir + "/" + name;
    EXPECT_EQ(Replace(path, "first"), 0);
    EXPECT_EQ(Replace(path, "second"), 0);
    EXPECT_EQ(ReadFile(path), Text("second"));

    // The settings storage writes through the same replacement.
    std::string settings = dir + "/" + std::string(name.size() - 4, 's') + ".stg";
    ComPtr<IStorage> root;
    ASSERT_EQ(
        ZelCreateFileStorage(settings.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, root.put()),
        S_OK);
    zeltest::PutStream(root.get(), u"s", Text("x"));
    EXPECT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.reset();
    std::vector<std::string> both{fs::path(settings).filename().string(), name};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(Names(dir), both);
  }
  // Over the limit: refused before anything is made.
  std::string dir = Fresh("long-names");
  EXPECT_EQ(Replace(dir + "/" + std::string(256, 'x'), "x"), ENAMETOOLONG);
  EXPECT_TRUE(Names(dir).empty());
}

// A write-protected file is never replaced, even where its folder may be
// written; a writable one keeps its mode.
TEST(FileReplacement, WriteProtectedFilesStay) {
  std::string dir = Fresh("protected");
  std::string path = dir + "/settings.stg";
  ASSERT_EQ(Replace(path, "mine"), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(Replace(path, "new"), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const ino_t inode = Inode(path);
  EXPECT_EQ(Replace(path, "other"), EACCES);
  EXPECT_EQ(ReadFile(path), Text("new"));
  EXPECT_EQ(Inode(path), inode);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"settings.stg"});

  // Through the storage: it opens, and its commit is refused.
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(ZelCreateFileStorage((dir + "/made.stg").c_str(),
                                   STGM_READWRITE | STGM_SHARE_EXCLUSIVE, root.put()),
              S_OK);
  }
  const auto made = ReadFile(dir + "/made.stg");
  ASSERT_EQ(::chmod((dir + "/made.stg").c_str(), 0444), 0);
  ComPtr<IStorage> root;
  ASSERT_EQ(ZelOpenFileStorage((dir + "/made.stg").c_str(),
                               STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_DENY_WRITE,
                               root.put()),
            S_OK);
  zeltest::PutStream(root.get(), u"s", Text("x"));
  EXPECT_EQ(root->Commit(STGC_DEFAULT), STG_E_ACCESSDENIED);
  EXPECT_EQ(ReadFile(dir + "/made.stg"), made);
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"made.stg", "settings.stg"}));
}

// The file a link names is replaced and the link stays; a link that names
// nothing yet has its file created; a cycle of links writes nothing.
TEST(FileReplacement, LinksAreFollowed) {
  std::string dir = Fresh("replace-links");
  fs::create_directories(dir + "/sub");
  ASSERT_EQ(Replace(dir + "/sub/real", "old"), 0);
  fs::create_symlink("sub/real", dir + "/link");
  fs::create_symlink("link", dir + "/chain");
  EXPECT_EQ(Replace(dir + "/chain", "new"), 0);
  EXPECT_TRUE(fs::is_symlink(dir + "/chain"));
  EXPECT_TRUE(fs::is_symlink(dir + "/link"));
  EXPECT_EQ(ReadFile(dir + "/sub/real"), Text("new"));

  fs::create_symlink("sub/later", dir + "/dangling");
  EXPECT_EQ(Replace(dir + "/dangling", "made"), 0);
  EXPECT_TRUE(fs::is_symlink(dir + "/dangling"));
  EXPECT_EQ(ReadFile(dir + "/sub/later"), Text("made"));

  fs::create_symlink("loop-b", dir + "/loop-a");
  fs::create_symlink("loop-a", dir + "/loop-b");
  EXPECT_EQ(Replace(dir + "/loop-a", "x"), ELOOP);
  EXPECT_EQ(Names(dir),
            (std::vector<std::string>{"chain", "dangling", "link", "loop-a", "loop-b", "sub"}));
  EXPECT_EQ(Names(dir + "/sub"), (std::vector<std::string>{"later", "real"}));
}

// Keeping an existing file: the commit says EEXIST and leaves it; an
// uncommitted temporary goes when the replacement ends.
TEST(FileReplacement, KeepExistingAndAbandon) {
  std::string dir = Fresh("keep");
  std::string path = dir + "/out.png";
  {
    zel::FileReplacement r;
    ASSERT_EQ(r.Begin(path), 0);
    EXPECT_EQ(r.Write("a", 1), 0);
    EXPECT_EQ(Names(dir).size(), 1u);
    EXPECT_FALSE(r.Replaces());
    EXPECT_EQ(r.Commit(zel::Sync::kContent, true), 0);  // nothing there yet: put in place
  }
  {
    zel::FileReplacement r;
    ASSERT_EQ(r.Begin(path), 0);
    EXPECT_EQ(r.Write("b", 1), 0);
    EXPECT_TRUE(r.Replaces());
    EXPECT_EQ(r.Commit(zel::Sync::kNone, true), EEXIST);
  }
  EXPECT_EQ(ReadFile(path), Text("a"));
  {
    zel::FileReplacement r;
    ASSERT_EQ(r.Begin(path), 0);
    ASSERT_EQ(r.CloseDescriptor(), 0);
    zeltest::WriteFile(r.Temporary(), Text("written by name"));
    EXPECT_EQ(r.Target(), fs::canonical(path).string());
  }  // never committed
  EXPECT_EQ(Names(dir), std::vector<std::string>{"out.png"});
  EXPECT_EQ(ReadFile(path), Text("a"));
}

}  // namespace
