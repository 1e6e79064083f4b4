// The registry's file on disk: another program's database left as it was, the
// file alone holding every commit, and a registry that may only be read.
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/registry_read.h"
#include "registry/registry_helpers.h"

namespace {

using zeltest::GetString;
using zeltest::SetString;
using zeltest::Subkeys;

class RegistryOnDisk : public zeltest::RegistryTest {
 protected:
  // `key`'s value `name` as read from a copy of the registry file alone,
  // taken while this process keeps its connection.
  std::string FromCopyOfTheFile(const std::string& key, const char* name) {
    const std::string copy = RegistryFile() + ".copy" + std::to_string(++copies_);
    std::filesystem::copy_file(RegistryFile(), copy);
    ZelRegClose();
    ::setenv("ZELIMGIO_REGISTRY", copy.c_str(), 1);
    std::string value = GetString(key, name);
    ZelRegClose();
    ::setenv("ZELIMGIO_REGISTRY", RegistryFile().c_str(), 1);
    return value;
  }

 private:
  int copies_ = 0;
};

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

constexpr LONG L(std::uint32_t e) { return static_cast<LONG>(e); }

TEST_F(RegistryOnDisk, AnotherProgramsDatabaseIsLeftExactlyAsItWas) {
  const struct {
    const char* what;
    const char* sql;
  } cases[] = {
      {"tables of its own", "CREATE TABLE photos(name TEXT); INSERT INTO photos VALUES(1);"},
      {"another application id", "PRAGMA application_id = 7; CREATE TABLE t(x);"},
      {"a later version of ours",
       "PRAGMA application_id = 1514490962; PRAGMA user_version = 2; CREATE TABLE keys(x);"},
      {"a user version alone", "PRAGMA user_version = 3;"},
      {"tables made and dropped", "CREATE TABLE t(x); DROP TABLE t;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(RegistryFile());
    const std::string make = std::string("/usr/bin/python3 -c \"import sqlite3, sys; ") +
                             "c = sqlite3.connect(sys.argv[1]); c.executescript(sys.argv[2]); "
                             "c.close()\" '" +
                             RegistryFile() + "' '" + c.sql + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const auto before = zeltest::ReadFile(RegistryFile());
    ZelRegClose();
    zel::RegKey key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "x", 0, KEY_READ, key.put()), L(ERROR_BADDB));
    EXPECT_EQ(SetString("x", nullptr, "x"), L(ERROR_BADDB));
    ZelRegClose();
    EXPECT_TRUE(zeltest::ReadFile(RegistryFile()) == before) << "the file changed";
    EXPECT_FALSE(Exists(RegistryFile() + "-wal"));
    EXPECT_FALSE(Exists(RegistryFile() + "-shm"));
  }
}

// SQLite would open a device as an empty database and make its journal beside
// it, and would wait for ever on a pipe.
TEST_F(RegistryOnDisk, APathThatIsNoRegularFileIsRefusedWithNothingMadeBesideIt) {
  const struct {
    const char* what;
    std::function<bool(const std::string&)> make;
  } cases[] = {
      {"a device",
       [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
      {"a named pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; }},
      {"a folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; }},
  };
  const std::string folder = RegistryFile() + ".special";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string path = folder + "/registry.db";
    if (!c.make(path)) {
      ASSERT_NE(::geteuid(), 0u) << "cannot make " << c.what;
      std::printf("%s: skipped, making one needs root\n", c.what);
      continue;
    }
    ::setenv("ZELIMGIO_REGISTRY", path.c_str(), 1);
    ZelRegClose();
    zel::RegKey key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "x", 0, KEY_READ, key.put()),
              L(ERROR_BAD_FILE_TYPE));
    EXPECT_EQ(SetString("x", nullptr, "x"), L(ERROR_BAD_FILE_TYPE));
    ZelRegClose();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"registry.db"});
  }
  std::filesystem::remove_all(folder);
  ::setenv("ZELIMGIO_REGISTRY", RegistryFile().c_str(), 1);
}

// The registry names the modules that hosts load: it is used only where no
// other user could have written it, as git uses only its user's repositories.
TEST_F(RegistryOnDisk, AFileOrFolderOfAnotherUserOrThatOthersCanWriteIsRefused) {
  constexpr uid_t kStranger = 4242;  // no user of the system
  using Paths = const std::string&;
  const struct {
    const char* what;
    std::function<void(Paths top, Paths file)> change;
    LONG error;            // 0: the registry is used
    const char* blamed;    // below `top`
    bool asOwner = false;  // the stranger owns it
  } cases[] = {
      {"the file is another user's",
       [](Paths, Paths file) { (void)!::chown(file.c_str(), kStranger, kStranger); },
       L(ERROR_INVALID_OWNER), "/reg/registry.db", true},
      {"its folder is another user's",
       [](Paths top, Paths) { (void)!::chown((top + "/reg").c_str(), kStranger, kStranger); },
       L(ERROR_INVALID_OWNER), "/reg", true},
      {"a folder reached through a link is another user's",
       [](Paths top, Paths) {
         std::filesystem::create_directory(top + "/other");
         std::filesystem::rename(top + "/reg", top + "/other/reg");
         std::filesystem::create_directory_symlink("other/reg", top + "/reg");
         (void)!::chown((top + "/other").c_str(), kStranger, kStranger);
       },
       L(ERROR_INVALID_OWNER), "/other", true},
      {"others can write the file", [](Paths, Paths file) { ::chmod(file.c_str(), 0666); },
       L(ERROR_INVALID_ACL), "/reg/registry.db"},
      {"others can write a folder above it", [](Paths top, Paths) { ::chmod(top.c_str(), 0777); },
       L(ERROR_INVALID_ACL), ""},
      {"others can write its log",
       [](Paths, Paths file) {
         zeltest::WriteFile(file + "-wal", {});
         ::chmod((file + "-wal").c_str(), 0666);
       },
       L(ERROR_INVALID_ACL), "/reg/registry.db-wal"},
      {"a sticky folder that others can write, as /tmp",
       [](Paths top, Paths) { ::chmod(top.c_str(), 01777); }, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asOwner && ::geteuid() != 0) {
      std::printf("%s: skipped, giving a file away needs root\n", c.what);
      continue;
    }
    std::string top = zeltest::TempPath("trust-XXXXXX");
    ASSERT_TRUE(::mkdtemp(top.data()));
    const std::string file = top + "/reg/registry.db";
    std::filesystem::create_directory(top + "/reg");
    ::setenv("ZELIMGIO_REGISTRY", file.c_str(), 1);
    ZelRegClose();
    ASSERT_EQ(SetString("Trust", "v", "kept"), 0);
    ZelRegClose();
    c.change(top, file);
    const auto before = zeltest::ReadFile(file);
    const auto entries = [&] {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(top + "/reg"))
        names.push_back(entry.path().filename().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto listed = entries();

    zel::RegKey key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Trust", 0, KEY_READ, key.put()), c.error);
    char blamed[4096] = {};
    DWORD owner = 0, mode = 0;
    EXPECT_EQ(ZelRegGetRefusal(blamed, sizeof blamed, &owner, &mode), c.error);
    if (c.error) {
      EXPECT_EQ(blamed, top + c.blamed);
      if (c.asOwner) {
        EXPECT_EQ(owner, kStranger);
      }
      if (c.error == L(ERROR_INVALID_ACL)) {
        EXPECT_TRUE(mode & S_IWOTH) << std::oct << mode;
      }
      EXPECT_EQ(SetString("Trust", "v", "changed"), c.error);
    } else {
      EXPECT_EQ(GetString("Trust", "v"), "kept");
    }
    ZelRegClose();
    if (c.error) {
      EXPECT_TRUE(zeltest::ReadFile(file) == before) << "the file changed";
      EXPECT_EQ(entries(), listed);
    }
    std::filesystem::remove_all(top);
  }
  ::setenv("ZELIMGIO_REGISTRY", RegistryFile().c_str(), 1);
}

TEST_F(RegistryOnDisk, EachCommitIsInTheFileItself) {
  ASSERT_EQ(SetString("Copy\\One", "v", "1"), 0);
  EXPECT_EQ(FromCopyOfTheFile("Copy\\One", "v"), "1");
  {
    zel::RegTransaction tx;
    ASSERT_EQ(tx.Status(), 0);
    ASSERT_EQ(SetString("Copy\\Two", "v", "2"), 0);
    ASSERT_EQ(SetString("Copy\\One", "v", "one"), 0);
  }
  EXPECT_EQ(FromCopyOfTheFile("Copy\\One", "v"), "one");
  EXPECT_EQ(FromCopyOfTheFile("Copy\\Two", "v"), "2");
  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "Copy\\Two"), 0);
  EXPECT_EQ(FromCopyOfTheFile("Copy\\Two", "v"), "<missing key>");
}

// A child process of the test, told when to go on through a pipe.
struct Child {
  int up[2] = {-1, -1}, down[2] = {-1, -1};
  pid_t pid = -1;
  // Forks; the child runs `body` with `step`, which reports a character to
  // the parent and waits for the parent's go.
  bool Start(const std::function<void(const std::function<void(char)>&)>& body) {
    if (::pipe(up) || ::pipe(down)) return false;
    ZelRegClose();  // a connection never crosses fork
    pid = ::fork();
    if (pid == 0) {
      body([this](char c) {
        (void)!::write(up[1], &c, 1);
        (void)!::read(down[0], &c, 1);
      });
      ::_exit(0);
    }
    return pid > 0;
  }
  char Next() {
    char c = 0;
    return ::read(up[0], &c, 1) == 1 ? c : 0;
  }
  void Go() {
    char c = 'g';
    (void)!::write(down[1], &c, 1);
  }
  // True when the child ended with status 0.
  bool Finish() {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return false;
    pid = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (int fd : {up[0], up[1], down[0], down[1]})
      if (fd >= 0) ::close(fd);
  }
};

// A commit whose copy into the file gave way to another process's reader
// reaches the file when its process ends.
TEST_F(RegistryOnDisk, TheLastCommitsReachTheFileWhenTheProcessEnds) {
  ASSERT_EQ(SetString("Early", "v", "e"), 0);
  Child reader, writer;
  ASSERT_TRUE(reader.Start([](const auto& step) {
    zel::platform::InOneRegistryRead([&] {
      char c = GetString("Early", "v") == "e" ? 'r' : 'n';
      step(c);  // reading until the parent's go
      return ERROR_SUCCESS;
    });
  }));
  ASSERT_EQ(reader.Next(), 'r');
  ASSERT_TRUE(writer.Start([](const auto& step) {
    step(SetString("Late", "v", "x") == 0 ? 'w' : 'n');
    std::exit(0);  // as a process ends, with its exit handlers
  }));
  ASSERT_EQ(writer.Next(), 'w');
  EXPECT_EQ(FromCopyOfTheFile("Late", "v"), "<missing key>");  // held back by the reader
  reader.Go();
  EXPECT_TRUE(reader.Finish());
  writer.Go();
  EXPECT_TRUE(writer.Finish());
  EXPECT_EQ(FromCopyOfTheFile("Late", "v"), "x");
}

// Runs `body` in a child process that has only the rights the files' modes
// give (as root, it becomes the user nobody); answers what `body` returns, or
// "<skip>" when the child could not give up root.
std::string WithoutPrivileges(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out)) return "<pipe>";
  ZelRegClose();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string answer = "<skip>";
    if (::geteuid() != 0 ||
        (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0))
      answer = body();
    (void)!::write(out[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) answer.append(buffer, std::size_t(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return answer;
}

TEST_F(RegistryOnDisk, AReadOnlyRegistryIsReadAndRefusesChanges) {
  const struct {
    const char* what;
    mode_t folder, file;
  } cases[] = {{"a read-only folder", 0555, 0644}, {"a read-only file", 01777, 0444}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder the user nobody can reach, outside the test's private one.
    std::string top = (std::filesystem::temp_directory_path() / "zelimgio-ro-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(top.data()));
    ::chmod(top.c_str(), 0755);
    const std::string folder = top + "/registry", file = folder + "/registry.db";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ::setenv("ZELIMGIO_REGISTRY", file.c_str(), 1);
    ZelRegClose();
    ASSERT_EQ(SetString("Read\\Only", "v", "kept"), 0);
    ZelRegClose();
    ASSERT_FALSE(Exists(file + "-wal"));
    const auto before = zeltest::ReadFile(file);
    ::chmod(file.c_str(), c.file);
    ::chmod(folder.c_str(), c.folder);

    const std::string answer = WithoutPrivileges([] {
      zel::RegKey key;
      LONG open = RegOpenKeyExA(HKEY_CLASSES_ROOT, "Read", 0, KEY_ALL_ACCESS, key.put());
      std::string subkeys;
      for (const std::string& s : Subkeys("Read")) subkeys += s;
      return GetString("Read\\Only", "v") + " " + subkeys + " " + std::to_string(open) + " " +
             std::to_string(SetString("Read\\New", "v", "x")) + " " +
             std::to_string(
                 RegSetValueExA(key.get(), "w", 0, REG_SZ, reinterpret_cast<const BYTE*>("w"), 2)) +
             " " + std::to_string(RegDeleteTreeA(HKEY_CLASSES_ROOT, "Read"));
    });
    ::chmod(folder.c_str(), 0755);
    ::chmod(file.c_str(), 0644);
    const auto after = zeltest::ReadFile(file);
    std::filesystem::remove_all(top);
    ::setenv("ZELIMGIO_REGISTRY", RegistryFile().c_str(), 1);
    if (answer == "<skip>") GTEST_SKIP() << "cannot run without root's rights here";
    EXPECT_EQ(answer, "kept Only 0 5 5 5");  // ERROR_ACCESS_DENIED for each change
    EXPECT_EQ(after, before);
  }
}

}  // namespace
