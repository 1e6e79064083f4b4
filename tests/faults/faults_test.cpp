// Faults from the outside: a disk that fills while an export runs, files that
// cannot be read or shrink while they are read, a registry database locked by
// another process or damaged, storage streams that fail or come back short.
// Each ends in a failing result and state, and nothing stored is lost.
//
// A full disk is RLIMIT_FSIZE in a forked child with SIGXFSZ ignored: writes
// past the limit fail with EFBIG as on a full disk. Root reads through every
// permission, so unreadable files are a directory (open succeeds, read fails
// with EISDIR) and /proc/self/mem (read at address 0 fails with EIO).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zelimgio/registry.h>
#include <zelimgio/storage.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "formats/formats.h"
#include "platform/test_hooks.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with macros of their own; Clang is asked through __has_feature in
// the branch below. That test is nested because a preprocessor without __has_feature could not
// parse the call on the same line.
#define ZEL_FAULTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZEL_FAULTS_SANITIZED 1
#endif
#endif
#ifndef ZEL_FAULTS_SANITIZED
// Defined as 0 rather than left out, because HugeDeclaredImageTest uses it as a value in an
// ordinary `if`.
#define ZEL_FAULTS_SANITIZED 0
#endif
#if defined(__SANITIZE_THREAD__)
#define ZEL_FAULTS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Stays undefined without ThreadSanitizer, so it has to be tested with #ifdef, as ForkTest does.
#define ZEL_FAULTS_TSAN 1
#endif
#endif

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Factory = HRESULT (*)(IUnknown*, REFIID, void**);
constexpr HRESULT kOpenFailed = HRESULT_FROM_WIN32(ERROR_OPEN_FAILED);

struct Format {
  const char* name;
  const char* ext;
  Factory importer, exporter;
};
constexpr std::array<Format, std::size(kFormatClasses)> MakeFormats() {
  std::array<Format, std::size(kFormatClasses)> list{};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const FormatClasses& c = *kFormatClasses[i];
    list[i] = {c.format->name, c.format->extensions[0], c.createImport, c.createExport};
  }
  return list;
}
// The order matters: HugeDeclaredImageTest takes 0 to 3 as Targa, bitmap, JPEG and PNG, and Name()
// indexes its table of stream names in the same way.
constexpr auto kFormats = MakeFormats();
bool IsJpeg(const Format& f) { return std::string(f.ext) == ".jpg"; }

// Noise compresses badly, so every format writes well past its file buffer
// (1 MiB) while rows are still coming.
constexpr std::int32_t kWidth = 2048, kHeight = 1024;
// Built once, 2048 * 1024 * 4 = 8 MiB, from a fixed seed, so repeated exports get the same pixels.
// Every fourth byte is then set to 255, which leaves three bytes of noise per pixel.
const Bytes& Noise() {
  static const Bytes pixels = [] {
    Bytes p(std::size_t(kWidth) * kHeight * 4);
    std::minstd_rand rng(7);
    for (auto& b : p) b = std::uint8_t(rng());
    for (std::size_t i = 3; i < p.size(); i += 4) p[i] = 255;
    return p;
  }();
  return pixels;
}

// The outcome of one export or import. The defaults are values that no test expects, so a run that
// stopped early cannot pass for a finished one. It must stay a plain struct without pointers,
// because InChild sends its raw bytes through a pipe.
struct End {
  HRESULT hr = E_UNEXPECTED;
  std::int32_t state = -1, filled = -1;
};

// Runs a whole export of the noise picture. A step that fails before the writing starts returns
// its own code and leaves `state` at -1; after that, `hr` is what GetExportState answers.
End Export(const Format& f, const std::string& path) {
  End end;
  ComPtr<IZelImageExport> e;
  if ((end.hr = f.exporter(nullptr, IidOf<IZelImageExport>(), e.put_void())) != S_OK) return end;
  if ((end.hr = e->InitExport(path.c_str())) != S_OK) return end;
  if ((end.hr = e->StartWriting(const_cast<BYTE*>(Noise().data()), kWidth, kHeight)) != S_OK)
    return end;
  // The result of the wait is not needed: the state read next tells whether the writing ended
  // well.
  e->WaitWriting(INFINITE, nullptr);
  end.hr = e->GetExportState(&end.state, &end.filled, nullptr);
  return end;
}

// Runs `body` in a forked child (ended by an alarm if it hangs) and passes
// back what it returns; the exit code is 0 unless the child died.
int InChild(const std::function<End()>& body, End* out) {
  int pipe[2];
  if (::pipe(pipe) != 0) return -1;
  // Empties the stdio buffers before the fork, so the child inherits no pending text that could be
  // printed twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    ::alarm(120);
    End end = body();
    (void)!::write(pipe[1], &end, sizeof end);
    ::_exit(0);
  }
  ::close(pipe[1]);
  End end;
  // The parent closed its own write end first, so a child that dies without answering makes this
  // read return 0 instead of blocking. The read comes before the wait, and `out` stays untouched
  // unless a full End arrived.
  bool got = ::read(pipe[0], &end, sizeof end) == ssize_t(sizeof end);
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got) *out = end;
  // A death by signal is reported as 128 plus its number: the alarm, SIGALRM or 14, gives 142. A
  // child that exits without delivering its result gives -1.
  if (!WIFEXITED(status)) return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return got ? WEXITSTATUS(status) : -1;
}

// For use in a forked child: it lowers the hard limit too, which an ordinary process cannot raise
// again. The limit holds for regular files and not for pipes, so the child can still send its
// result with a limit of 0.
void LimitFileSize(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

TEST(DiskFullTest, ExportsFailWhenTheDiskFillsDuringRowsAndAtTheFinalFlush) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    std::string whole = zeltest::TempPath(std::string("whole") + f.ext);
    // An undisturbed export in the parent gives the full size from which the limits below are
    // derived. This relies on a second export of the same pixels having the same length.
    End quiet = Export(f, whole);
    ASSERT_EQ(quiet.hr, S_OK);
    ASSERT_EQ(quiet.state, stateDone);
    const std::uintmax_t size = std::filesystem::file_size(whole);
    ASSERT_GT(size, std::uintmax_t(1) << 20);  // past a file buffer: rows write while running
    const struct {
      std::uintmax_t limit;
      const char* where;
    } cases[] = {{0, "at the first write"},
                 {size / 2, "among the rows"},
                 {size - 1, "at the last byte, in the final flush"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.where);
      std::string path = zeltest::TempPath(std::string("full") + f.ext);
      End end;
      ASSERT_EQ(InChild(
                    [&] {
                      LimitFileSize(c.limit);
                      return Export(f, path);
                    },
                    &end),
                0);
      // The call that reads the state must fail as well as the state itself; a host that looks at
      // one of them still learns of the loss.
      EXPECT_EQ(end.hr, E_FAIL);
      EXPECT_EQ(end.state, stateFailed);
      // The partial file is expected to remain on disk, since file_size throws when there is none.
      EXPECT_LE(std::filesystem::file_size(path), c.limit);
    }
  }
}

// A child forked right after the parent's workers ended (some perhaps still
// on their way out) starts and waits for workers of its own.
TEST(ForkTest, AForkedChildExportsRightAfterItsParentDid) {
#ifdef ZEL_FAULTS_TSAN
  GTEST_SKIP() << "ThreadSanitizer starts no threads after a fork";
#endif
  std::vector<std::uint8_t> pixels(64 * 64 * 4, 7);
  // Whether the parent's workers are still on their way out at the fork depends on timing, so one
  // round would prove little.
  for (int i = 0; i < 20; ++i) {
    std::string path = zeltest::TempPath("fork.tga");
    ComPtr<IZelImageExport> e;
    ASSERT_EQ(CreateTargaExport(nullptr, IidOf<IZelImageExport>(), e.put_void()), S_OK);
    ASSERT_EQ(e->InitExport(path.c_str()), S_OK);
    ASSERT_EQ(e->StartWriting(pixels.data(), 64, 64), S_OK);
    e->WaitWriting(INFINITE, nullptr);
    // The parent lets go of its exporter before the fork, so the child inherits no live one.
    e = nullptr;
    End end;
    ASSERT_EQ(InChild(
                  [&] {
                    ::alarm(10);
                    // The alarm just set replaces the 120 seconds of InChild with 10. A child that
                    // waits for a thread it did not inherit is killed by it, and InChild returns
                    // 142 instead of 0. If a step before the wait fails, `child` goes back with
                    // its defaults and the checks on `hr` and `state` fail.
                    End child;
                    ComPtr<IZelImageExport> x;
                    if (CreateTargaExport(nullptr, IidOf<IZelImageExport>(), x.put_void()) !=
                            S_OK ||
                        x->InitExport(path.c_str()) != S_OK ||
                        x->StartWriting(pixels.data(), 64, 64) != S_OK)
                      return child;
                    x->WaitWriting(INFINITE, nullptr);
                    child.hr = x->GetExportState(&child.state, &child.filled, nullptr);
                    return child;
                  },
                  &end),
              0)
        << "round " << i;
    EXPECT_EQ(end.hr, S_OK);
    EXPECT_EQ(end.state, stateDone);
  }
}

// The reading counterpart of Export. When opening fails, `hr` keeps the code from InitImport while
// the state is still fetched, so a test can check both.
End ImportEnd(const Format& f, const std::string& path, Bytes* pixels = nullptr) {
  End end;
  ComPtr<IZelImageImport> p;
  if ((end.hr = f.importer(nullptr, IidOf<IZelImageImport>(), p.put_void())) != S_OK) return end;
  if ((end.hr = p->InitImport(path.c_str())) != S_OK) {
    p->GetImportState(&end.state, &end.filled, nullptr);
    return end;
  }
  std::int32_t w = 0, h = 0;
  p->GetImageDimensions(&w, &h);
  // The limit is 2^26 pixels, or 256 MiB at 4 bytes each; the noise picture has 2^21. A larger
  // picture that was accepted comes back as S_OK and ready, which HugeDeclaredImageTest counts as
  // a failure.
  if (std::int64_t(w) * h > (std::int64_t(1) << 26)) {
    end.hr = S_OK;  // accepted: more than this test reads
    end.state = stateReady;
    return end;
  }
  Bytes local;
  Bytes& buffer = pixels ? *pixels : local;
  // Filled with a known byte, so pixels that the reader never wrote can be told from zeros it did
  // write.
  buffer.assign(std::size_t(w) * h * 4, zeltest::kCanary);
  if ((end.hr = p->StartReading(buffer.data())) != S_OK) return end;
  p->WaitReading(INFINITE, nullptr);
  end.hr = p->GetImportState(&end.state, &end.filled, nullptr);
  return end;
}

TEST(UnreadableFileTest, DirectoriesUnreadableAndMissingFilesFailAtOpening) {
  std::string dir = zeltest::TempPath("a-directory");
  std::filesystem::create_directories(dir);
  // JPEG answers every failure to open and read the header as a failed open.
  const struct {
    std::string path;
    bool readFails;
  } cases[] = {{dir, true},                                  // read: EISDIR
               {"/proc/self/mem", true},                     // read at 0: EIO
               {zeltest::TempPath("no-such-file"), false}};  // open: ENOENT
  for (const Format& f : kFormats)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(f.name) + " " + c.path);
      End end = ImportEnd(f, c.path);
      bool jpeg = IsJpeg(f);
      // A directory gives E_FAIL with Targa and the failed-open code with JPEG; a missing file
      // gives the failed-open code with each format.
      EXPECT_EQ(end.hr, c.readFails && !jpeg ? E_FAIL : kOpenFailed);
      EXPECT_EQ(end.state, stateFailed);
    }
}

// A file that loses its tail after the header was read: the rows that follow
// find the end early. JPEG decodes a cut file as libjpeg does, with a warning
// and grey for what is missing, and ends done; the others fail.
TEST(ShrinkingFileTest, AFileCutAfterItsHeaderFailsTheReading) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    std::string whole = zeltest::TempPath(std::string("shrink-whole") + f.ext);
    ASSERT_EQ(Export(f, whole).hr, S_OK);
    const std::uintmax_t size = std::filesystem::file_size(whole);
    std::string path = zeltest::TempPath(std::string("shrink") + f.ext);
    std::filesystem::copy_file(whole, path, std::filesystem::copy_options::overwrite_existing);

    ComPtr<IZelImageImport> p;
    ASSERT_EQ(f.importer(nullptr, IidOf<IZelImageImport>(), p.put_void()), S_OK);
    ASSERT_EQ(p->InitImport(path.c_str()), S_OK);
    // Truncates the very file that the importer was opened on, after InitImport and before
    // StartReading. Replacing the file by another of the same name would leave an open descriptor
    // on the old, whole one.
    ASSERT_EQ(::truncate(path.c_str(), off_t(size / 3)), 0);
    // The 64 bytes past the picture belong to no pixel; the last check of the loop finds them
    // changed if the reader overruns.
    Bytes buffer(std::size_t(kWidth) * kHeight * 4 + 64, zeltest::kCanary);
    ASSERT_EQ(p->StartReading(buffer.data()), S_OK);
    p->WaitReading(INFINITE, nullptr);
    End end;
    end.hr = p->GetImportState(&end.state, &end.filled, nullptr);
    if (IsJpeg(f)) {
      EXPECT_EQ(end.hr, S_OK);
      EXPECT_EQ(end.state, stateDone);
    } else {
      EXPECT_EQ(end.hr, E_FAIL);
      EXPECT_EQ(end.state, stateFailed);
      // `filled` is compared with the pixel count, 2048 * 1024 = 2097152, and must fall short of
      // it because the rows in the lost tail never arrived.
      EXPECT_LT(end.filled, kWidth * kHeight);
    }
    EXPECT_EQ(Bytes(buffer.end() - 64, buffer.end()), Bytes(64, zeltest::kCanary));
  }
}

// The same cut at a random moment while the worker reads: the reading either
// finished first or fails; it never crashes nor overruns.
TEST(ShrinkingFileTest, AFileCutWhileTheWorkerReadsEndsDoneOrFailed) {
  // The seed fixes the delays and the cut points, yet the moment at which a cut meets the worker
  // still varies with scheduling. Hence the checks allow two endings.
  std::minstd_rand rng(11);
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    std::string whole = zeltest::TempPath(std::string("cut-whole") + f.ext);
    ASSERT_EQ(Export(f, whole).hr, S_OK);
    const std::uintmax_t size = std::filesystem::file_size(whole);
    for (int i = 0; i < 6; ++i) {
      std::string path = zeltest::TempPath(std::string("cut") + f.ext);
      // Each round needs a fresh copy, because the one before it was cut.
      std::filesystem::copy_file(whole, path, std::filesystem::copy_options::overwrite_existing);
      ComPtr<IZelImageImport> p;
      ASSERT_EQ(f.importer(nullptr, IidOf<IZelImageImport>(), p.put_void()), S_OK);
      ASSERT_EQ(p->InitImport(path.c_str()), S_OK);
      Bytes buffer(std::size_t(kWidth) * kHeight * 4 + 64, zeltest::kCanary);
      ASSERT_EQ(p->StartReading(buffer.data()), S_OK);
      // Waits from 0 to 19999 microseconds, so a cut may fall before, during or after the reading
      // of the rows.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
      // The remainder is below `size`, so the file gets shorter each time, down to nothing at 0.
      ASSERT_EQ(::truncate(path.c_str(), off_t(rng() % size)), 0);
      p->WaitReading(INFINITE, nullptr);
      End end;
      end.hr = p->GetImportState(&end.state, &end.filled, nullptr);
      // Done counts only together with a full pixel count and a good result; a state that
      // disagrees with either fails the test.
      bool done = end.state == stateDone && end.hr == S_OK && end.filled == kWidth * kHeight;
      bool failed = end.state == stateFailed && end.hr == E_FAIL;
      EXPECT_TRUE(done || failed) << end.state << " " << std::hex << end.hr;
      EXPECT_EQ(Bytes(buffer.end() - 64, buffer.end()), Bytes(64, zeltest::kCanary));
    }
  }
}

// ---------------------------------------------------------------------------
// Registry

class RegistryFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied at once, since the pointer from getenv may not outlive the setenv below.
    if (const char* old = std::getenv("ZELIMGIO_REGISTRY")) saved_ = old;
    path_ = zeltest::TempPath("faults-registry.db");
    std::filesystem::remove(path_);
    // Any database opened under the former path is closed before the variable points to the new
    // one.
    ZelRegClose();
    ::setenv("ZELIMGIO_REGISTRY", path_.c_str(), 1);
  }
  void TearDown() override {
    // The locked-database test shortens this timeout. TearDown also runs after a failed assertion,
    // so later tests do not inherit the short value.
    ZelRegSetBusyTimeout(10000);
    ZelRegClose();
    // An empty `saved_` means there is no former value to put back, so the variable is removed.
    if (saved_.empty())
      ::unsetenv("ZELIMGIO_REGISTRY");
    else
      ::setenv("ZELIMGIO_REGISTRY", saved_.c_str(), 1);
  }
  // Creates the key if needed and writes its unnamed value. The size includes the terminating
  // zero, so "stored" is passed as 7 bytes.
  static LONG Set(const char* key, const std::string& value) {
    RegKey k;
    LONG r = RegCreateKeyExA(HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             k.put(), nullptr);
    if (r != 0) return r;
    return RegSetValueExA(k.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          DWORD(value.size() + 1));
  }
  // Reads the unnamed value that Set writes. On failure `value` keeps its former content.
  static LONG Get(const char* key, std::string* value) {
    char data[256] = {};
    LONG size = sizeof data;
    LONG r = RegQueryValueA(HKEY_CLASSES_ROOT, key, data, &size);
    if (r == 0) *value = data;
    return r;
  }
  std::string path_, saved_;
};

// sqlite3 in another process (Python's module) holding BEGIN EXCLUSIVE until
// its standard input closes.
class ExclusiveLock {
 public:
  // Returns once the other process has reported its lock or has failed. Failures are not thrown:
  // they leave `held_` false, which the test has to check before it relies on the lock.
  explicit ExclusiveLock(const std::string& db) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // The child must drop its copy of in[1] above all: while it held the write end of its own
      // standard input, the read in the script would never see the end. Descriptors 0 and 1 stay
      // open as duplicates.
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      ::execl("/usr/bin/python3", "python3", "-c",
              "import sqlite3, sys\n"
              "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
              "c.execute('BEGIN EXCLUSIVE')\n"
              "print('held', flush=True)\n"
              "sys.stdin.read()\n"
              "c.execute('ROLLBACK')\n",
              db.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    release_ = in[1];
    // If the interpreter cannot be started or the lock is refused, the pipe closes without "held"
    // and the loop ends on the end of file. The limit of 8 characters stops it on unexpected
    // output.
    std::string text;  // "held" and its newline may come in separate writes
    char c = 0;
    while (text.size() < 8 && ::read(out[0], &c, 1) == 1 && c != '\n') text += c;
    held_ = text == "held";
    ::close(out[0]);
  }
  bool held() const { return held_; }
  // Closing the pipe ends the script's read, so it rolls back and exits. Waiting for that exit
  // ensures that the lock is gone on return. The result is true when the script ended with code 0.
  bool Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // Covers a test that left early without Release: the process is killed and then waited for, so
  // that no zombie remains. After Release both fields are -1 and nothing happens here.
  ~ExclusiveLock() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (release_ >= 0) ::close(release_);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST_F(RegistryFaults, ADatabaseLockedByAnotherProcessGivesBusyAndLosesNothing) {
  ASSERT_EQ(Set("Faults\\Kept", "stored"), 0);
  ZelRegClose();
  ExclusiveLock lock(path_);
  ASSERT_TRUE(lock.held());
  // With 200 milliseconds the refused write answers soon, instead of waiting out the longer
  // timeout that TearDown restores.
  ZelRegSetBusyTimeout(200);
  std::string value;
  EXPECT_EQ(Set("Faults\\New", "x"), LONG(ERROR_BUSY));
  EXPECT_EQ(Get("Faults\\Kept", &value), 0);  // readers see the last committed state
  EXPECT_EQ(value, "stored");
  EXPECT_TRUE(lock.Release());
  EXPECT_EQ(Get("Faults\\Kept", &value), 0);
  EXPECT_EQ(value, "stored");
  // The same write that was refused under the lock now succeeds, so the busy answer left no
  // lasting failure behind.
  EXPECT_EQ(Set("Faults\\New", "x"), 0);
}

TEST_F(RegistryFaults, ADamagedDatabaseFailsEveryCallAndIsLeftAsItIs) {
  ASSERT_EQ(Set("Faults\\Kept", "stored"), 0);
  // Fifty values of 200 characters are 10000 bytes of text, enough to push the file past 8192
  // bytes and give the third case whole pages to damage.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(Set(("Faults\\Filler" + std::to_string(i)).c_str(), std::string(200, 'f')), 0);
  ZelRegClose();
  const Bytes good = zeltest::ReadFile(path_);
  ASSERT_GT(good.size(), 8192u);
  // An SQLite file begins with a 100-byte header, and the rest of its first page holds the schema.
  // Damaging these ranges one at a time shows that each kind of damage is noticed by itself.
  const struct {
    std::size_t from, to;
    const char* where;
  } cases[] = {{0, 100, "the file header"},
               {100, 4096, "the schema page"},
               {4096, good.size(), "every page after the first"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // Starts from the good bytes each time, so the damage of one case does not add to the next.
    Bytes damaged = good;
    std::minstd_rand rng(3);
    for (std::size_t i = c.from; i < c.to; ++i) damaged[i] = std::uint8_t(rng());
    zeltest::WriteFile(path_, damaged);
    // Closed again after the file was rewritten, so the calls below have to open the damaged bytes
    // and cannot go on with an earlier connection.
    ZelRegClose();
    std::string value;
    LONG get = Get("Faults\\Kept", &value);
    LONG set = Set("Faults\\New", "x");
    EXPECT_TRUE(get == LONG(ERROR_BADDB) || get == LONG(ERROR_REGISTRY_IO_FAILED)) << get;
    EXPECT_TRUE(set == LONG(ERROR_BADDB) || set == LONG(ERROR_REGISTRY_IO_FAILED)) << set;
    ZelRegClose();
    EXPECT_EQ(zeltest::ReadFile(path_), damaged);  // never "repaired" away
  }
}

// ---------------------------------------------------------------------------
// Settings in storage

Bytes Saved(IPersistStream* p) {
  ComPtr<IStream> s;
  EXPECT_EQ(ZelCreateMemoryStream(nullptr, 0, s.put()), S_OK);
  // The 0 asks Save to leave the dirty flag alone, so taking this snapshot does not change what
  // IsDirty answers later.
  EXPECT_EQ(p->Save(s.get(), 0), S_OK);
  // The flag 1 passed to Stat leaves out the name, so there is no string to free.
  STATSTG stat{};
  s->Stat(&stat, 1);
  Bytes out(std::size_t(stat.cbSize));
  // Save left the position at the end of the record; without this step the read would return
  // nothing.
  s->Seek(0, STREAM_SEEK_SET, nullptr);
  ULONG read = 0;
  if (!out.empty()) s->Read(out.data(), ULONG(out.size()), &read);
  out.resize(read);
  return out;
}

ComPtr<IPersistStream> NewSettings(const Format& f) {
  ComPtr<IPersistStream> p;
  EXPECT_EQ(f.exporter(nullptr, IidOf<IPersistStream>(), p.put_void()), S_OK);
  return p;
}

// Changes one setting of each exporter away from its default.
void ChangeSettings(const Format& f, IUnknown* p) {
  // Each exporter is asked for all four control interfaces, and those it lacks are skipped, so
  // callers need not know which format they hold.
  if (auto t = ComPtr<IUnknown>(p).try_query<ITargaExportCtrl>()) t->put_RLE(1);
  if (auto b = ComPtr<IUnknown>(p).try_query<IBitmapExportCtrl>()) b->put_Type(8);
  if (auto j = ComPtr<IUnknown>(p).try_query<IJpegExportCtrl>()) j->put_Quality(42);
  if (auto g = ComPtr<IUnknown>(p).try_query<IPngExportCtrl>()) g->put_Interlaced(1);
  (void)f;
}

TEST(StorageStreamFaultsTest, FailingAndShortStreamsFailSaveAndLoadAndChangeNothing) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    auto source = NewSettings(f);
    ChangeSettings(f, source.get());
    const Bytes record = Saved(source.get());
    ASSERT_FALSE(record.empty());
    // S_FALSE is a success code by its sign, so code that tests with FAILED alone would let it
    // pass. Save and Load are still expected to turn it into a failing result.
    for (HRESULT failure : {E_FAIL, STG_E_MEDIUMFULL, S_FALSE})
      for (ULONG at = 1; at <= 4; ++at) {
        SCOPED_TRACE(testing::Message() << "call " << at << " fails with " << std::hex << failure);
        // Save: fails, and the object stays dirty, so nothing claims it saved.
        auto source = NewSettings(f);
        ChangeSettings(f, source.get());
        ComPtr<IStream> mem, faulty;
        ASSERT_EQ(ZelCreateMemoryStream(nullptr, 0, mem.put()), S_OK);
        ASSERT_EQ(ZelCreateFaultyStream(mem.get(), at, failure, faulty.put()), S_OK);
        // The 1 asks Save to clear the dirty flag on success, which makes the IsDirty check after
        // a failure meaningful: the flag must survive.
        HRESULT saved = source->Save(faulty.get(), 1);
        if (saved == S_OK) {
          // The record went out in fewer calls than `at`.
          EXPECT_EQ(Saved(source.get()), record);
        } else {
          EXPECT_TRUE(FAILED(saved));
          EXPECT_EQ(source->IsDirty(), S_OK);
        }
        // Load: fails and leaves the target's settings as they were.
        auto target = NewSettings(f);
        // A new object holds the defaults, which differ from `record` by the changed setting. A
        // load that stored some fields before it failed would therefore show up in the comparison.
        const Bytes before = Saved(target.get());
        ComPtr<IStream> in, faultyIn;
        ASSERT_EQ(ZelCreateMemoryStream(record.data(), record.size(), in.put()), S_OK);
        ASSERT_EQ(ZelCreateFaultyStream(in.get(), at, failure, faultyIn.put()), S_OK);
        HRESULT loaded = target->Load(faultyIn.get());
        if (loaded == S_OK) {
          EXPECT_EQ(Saved(target.get()), record);
        } else {
          EXPECT_TRUE(FAILED(loaded));
          EXPECT_EQ(Saved(target.get()), before);
        }
      }
    // A record cut short of its required part fails to load (JPEG records
    // may end after the quality: later fields are optional).
    const std::size_t required = IsJpeg(f) ? 20 : record.size();
    // Tries each shorter length from 0 up. For JPEG that ends at 19 bytes, and for the others one
    // byte short of the whole record.
    for (std::size_t cut = 0; cut < required; ++cut) {
      auto target = NewSettings(f);
      ComPtr<IStream> in;
      ASSERT_EQ(ZelCreateMemoryStream(record.data(), cut, in.put()), S_OK);
      EXPECT_TRUE(FAILED(target->Load(in.get()))) << cut;
    }
  }
}

const OLECHAR* Name(const Format& f) {
  static const OLECHAR kNames[][8] = {
      {'T', 'a', 'r', 'g', 'a'}, {'B', 'm', 'p'}, {'J', 'p', 'e', 'g'}, {'P', 'n', 'g'}};
  // The index comes from the address, so `f` must refer to an element of `kFormats` itself; a copy
  // would give a meaningless offset. The unused places of each 8-character row are zero and end
  // the name.
  return kNames[&f - kFormats.data()];
}

HRESULT SaveInto(IStorage* storage, const Format& f, IPersistStream* p) {
  ComPtr<IStream> s;
  HRESULT hr = storage->CreateStream(Name(f), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                     0, 0, s.put());
  if (FAILED(hr)) return hr;
  return p->Save(s.get(), 1);
}

TEST(StorageStreamFaultsTest, ASettingsFileStaysIntactWhenItsSaveHitsAFullDisk) {
  // The test has a directory to itself, because it later expects the settings file to be the one
  // entry in it.
  std::string dir = zeltest::TempPath("settings-full");
  std::filesystem::create_directories(dir);
  std::string path = dir + "/settings.stg";
  {
    // The block releases the storage before the file is read back as the reference copy.
    ComPtr<IStorage> root;
    ASSERT_EQ(ZelCreateFileStorage(path.c_str(),
                                   STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, root.put()),
              S_OK);
    auto p = NewSettings(kFormats[0]);
    ChangeSettings(kFormats[0], p.get());
    ASSERT_EQ(SaveInto(root.get(), kFormats[0], p.get()), S_OK);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  const Bytes good = zeltest::ReadFile(path);
  ASSERT_GT(good.size(), 512u);
  for (DWORD mode : {STGM_TRANSACTED, STGM_DIRECT}) {
    SCOPED_TRACE(mode == STGM_TRANSACTED ? "transacted" : "direct");
    End end;
    ASSERT_EQ(InChild(
                  [&] {
                    End e;
                    LimitFileSize(256);  // smaller than any compound file
                    ComPtr<IStorage> root;
                    e.hr = ZelOpenFileStorage(
                        path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | mode, root.put());
                    // The full disk may show at opening, at any of the saves or at the commit.
                    // Whichever fails first is returned, and the test asks only that one does.
                    if (FAILED(e.hr)) return e;
                    for (const Format& f : kFormats) {
                      auto p = NewSettings(f);
                      if (FAILED(e.hr = SaveInto(root.get(), f, p.get()))) return e;
                    }
                    e.hr = root->Commit(STGC_DEFAULT);
                    return e;
                  },
                  &end),
              0);
    EXPECT_TRUE(FAILED(end.hr)) << std::hex << end.hr;
    EXPECT_EQ(zeltest::ReadFile(path), good);
    std::vector<std::string> left;
    // Lists the directory by name, so a temporary file left behind by the failed save would appear
    // as a second entry.
    for (const auto& e : std::filesystem::directory_iterator(dir))
      left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"settings.stg"});  // no half-written file beside it
    // What was stored still loads.
    ComPtr<IStorage> root;
    ASSERT_EQ(ZelOpenFileStorage(path.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, root.put()),
              S_OK);
    ComPtr<IStream> s;
    ASSERT_EQ(
        root->OpenStream(Name(kFormats[0]), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put()),
        S_OK);
    auto p = NewSettings(kFormats[0]);
    EXPECT_EQ(p->Load(s.get()), S_OK);
    auto want = NewSettings(kFormats[0]);
    // The expected settings are built anew in the way the stored ones were, so the comparison
    // covers the whole saved record and not one field.
    ChangeSettings(kFormats[0], want.get());
    EXPECT_EQ(Saved(p.get()), Saved(want.get()));
  }
}

// A settings file with damaged bytes (mutations of a good one) opens or
// fails; whatever opens reads and loads without harm.
TEST(StorageStreamFaultsTest, DamagedSettingsFilesOpenOrFailWithoutHarm) {
  std::string path = zeltest::TempPath("damaged.stg");
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(ZelCreateFileStorage(path.c_str(),
                                   STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, root.put()),
              S_OK);
    for (const Format& f : kFormats) {
      auto p = NewSettings(f);
      ChangeSettings(f, p.get());
      ASSERT_EQ(SaveInto(root.get(), f, p.get()), S_OK);
    }
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  const Bytes good = zeltest::ReadFile(path);
  unsigned seed = 5;  // ZEL_FAULTS_SEED tries other damage
  if (const char* s = std::getenv("ZEL_FAULTS_SEED")) seed = unsigned(std::strtoul(s, nullptr, 10));
  std::minstd_rand rng(seed);
  int opened = 0, loaded = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes = good;
    // From 1 to 8 changes per round, each one a random byte, a single flipped bit or a byte set to
    // 0x00 or 0xFF. Two changes may hit the same place, and one may leave a byte as it was.
    int changes = 1 + int(rng() % 8);
    for (int i = 0; i < changes; ++i) {
      std::size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0: bytes[at] = std::uint8_t(rng()); break;
        case 1: bytes[at] ^= std::uint8_t(1u << (rng() % 8)); break;
        default: bytes[at] = std::uint8_t(rng() % 2 ? 0xFF : 0x00); break;
      }
    }
    // About one round in eight also loses its tail, with a new length from 0 to one below the old.
    if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
    ComPtr<IStorage> root;
    if (FAILED(ZelOpenMemoryStorage(bytes.data(), bytes.size(), STGM_READ | STGM_SHARE_DENY_WRITE,
                                    root.put())))
      continue;
    ++opened;
    for (const Format& f : kFormats) {
      ComPtr<IStream> stream;
      if (FAILED(root->OpenStream(Name(f), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                  stream.put())))
        continue;
      auto p = NewSettings(f);
      if (p->Load(stream.get()) == S_OK) ++loaded;
    }
    ComPtr<IEnumSTATSTG> elements;
    if (SUCCEEDED(root->EnumElements(0, nullptr, 0, elements.put()))) {
      STATSTG stat{};
      ULONG fetched = 0;
      // The limit of 64 ends the walk even if damaged links between the entries lead in a circle.
      // Each returned name belongs to the caller and is freed.
      for (int n = 0; n < 64 && elements->Next(1, &stat, &fetched) == S_OK && fetched == 1; ++n)
        CoTaskMemFree(stat.pwcsName);
    }
  }
  // Without these two checks the test would also pass if every damaged file were refused and
  // nothing were ever read.
  EXPECT_GT(opened, 0);
  EXPECT_GT(loaded, 0);
}

// ---------------------------------------------------------------------------
// Small files that declare huge pictures

void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = std::uint8_t(v);
  b[at + 1] = std::uint8_t(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  // Low half first, as both file formats store numbers: 0x12345678 becomes the bytes 78 56 34 12.
  Put16(b, at, v);
  Put16(b, at + 2, v >> 16);
}

// An 18-byte header and 64 zero bytes, 82 in all. Type 2 is plain true colour and 10 its
// run-length form, at 32 bits per pixel. At 65535 x 65535 the pixels would take 17179344900 bytes,
// far beyond 32 bits.
Bytes HugeTarga(std::uint16_t w, std::uint16_t h, bool rle) {
  Bytes b(18 + 64, 0);
  b[2] = rle ? 10 : 2;
  Put16(b, 12, w);
  Put16(b, 14, h);
  b[16] = 32;
  b[17] = 8;
  return b;
}

// A 14-byte file header, a 40-byte info header and 64 zero bytes, with the pixels declared to
// start at 54. A negative height, which marks rows stored from the top down, keeps its bits in the
// cast: -50000 is stored as 0xFFFF3CB0.
Bytes HugeBitmap(std::int32_t w, std::int32_t h, std::uint16_t bits, std::uint32_t compression) {
  Bytes b(14 + 40 + 64, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, std::uint32_t(b.size()));
  Put32(b, 10, 14 + 40);
  Put32(b, 14, 40);
  Put32(b, 18, std::uint32_t(w));
  Put32(b, 22, std::uint32_t(h));
  Put16(b, 26, 1);
  Put16(b, 28, bits);
  Put32(b, 30, compression);
  return b;
}

// Each is refused at opening: the importer never allocates by the declared
// size. Plain builds run it with 256 MiB of address space to spare.
TEST(HugeDeclaredImageTest, SmallFilesDeclaringHugePicturesAreRefusedInBoundedMemory) {
  const struct {
    const Format* format;
    const char* what;
    Bytes bytes;
  } cases[] = {
      {&kFormats[0], "targa 65535 x 65535", HugeTarga(65535, 65535, false)},
      {&kFormats[0], "targa 65535 x 65535 run-length", HugeTarga(65535, 65535, true)},
      {&kFormats[1], "bitmap 100000 x 100000", HugeBitmap(100000, 100000, 24, 0)},
      {&kFormats[1], "bitmap 2^31-1 x 1", HugeBitmap(0x7FFFFFFF, 1, 32, 0)},
      {&kFormats[1], "bitmap 50000 x -50000 run-length", HugeBitmap(50000, -50000, 8, 1)},
      {&kFormats[2], "jpeg huge_pixels.jpg",
       zeltest::ReadFile(zeltest::DataPath("jpeg/huge_pixels.jpg"))},
      {&kFormats[2], "jpeg huge_prog.jpg",
       zeltest::ReadFile(zeltest::DataPath("jpeg/huge_prog.jpg"))},
      {&kFormats[3], "png huge_side.png",
       zeltest::ReadFile(zeltest::DataPath("png/broken/huge_side.png"))},
      {&kFormats[3], "png huge_area.png",
       zeltest::ReadFile(zeltest::DataPath("png/broken/huge_area.png"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.bytes.empty());
    // Keeps the stored samples honest: the point is a tiny file with a huge declared size.
    ASSERT_LT(c.bytes.size(), 4096u);
    std::string path = zeltest::TempPath(std::string("huge") + c.format->ext);
    zeltest::WriteFile(path, c.bytes);
    End end;
    ASSERT_EQ(InChild(
                  [&] {
                    // Sanitizers reserve very large ranges of address space for their own records,
                    // so a limit on it would break them rather than test the importer.
                    if (!ZEL_FAULTS_SANITIZED) {
                      // 256 MiB beyond what the process has mapped already.
                      unsigned long pages = 0;
                      if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
                        // The first number in statm is the total mapped size in pages. With 10000
                        // pages of 4096 bytes the limit becomes 40960000 + 268435456 = 309395456
                        // bytes.
                        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
                        std::fclose(statm);
                      }
                      rlim_t bytes =
                          rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
                      rlimit limit{bytes, bytes};
                      ::setrlimit(RLIMIT_AS, &limit);
                    }
                    return ImportEnd(*c.format, path);
                  },
                  &end),
              0);
    EXPECT_TRUE(FAILED(end.hr)) << std::hex << end.hr;
    EXPECT_EQ(end.state, stateFailed);
  }
}

}  // namespace
}  // namespace zel

namespace zel {
namespace {

// Inputs fuzzing found that are not kept beside their format's own tests:
// tests/data/fuzz/<format>/, by extension. Each ends, done or failed, with
// nothing written past the buffer, and no wait lasts.
TEST(FuzzFindsTest, EachEndsCleanly) {
  int files = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(zeltest::DataPath("fuzz"))) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    const Format* format = nullptr;
    for (const Format& f : kFormats)
      if (entry.path().extension() == f.ext) format = &f;
    // A sample whose extension fits no format stops the test, so a misnamed file cannot be passed
    // over unnoticed.
    ASSERT_TRUE(format) << "no format reads this extension";
    ++files;
    ComPtr<IZelImageImport> importer;
    ASSERT_EQ(format->importer(nullptr, IidOf<IZelImageImport>(), importer.put_void()), S_OK);
    // Refusing a broken file at opening is a proper ending too, so the loop goes on to the next
    // one.
    if (FAILED(importer->InitImport(path.c_str()))) continue;
    std::int32_t w = 0, h = 0;
    ASSERT_EQ(importer->GetImageDimensions(&w, &h), S_OK);
    // Multiplied in 64 bits, since the dimensions come from damaged files and their product may
    // not fit in 32.
    const std::uint64_t bytes = std::uint64_t(w) * std::uint64_t(h) * 4;
    if (bytes > (std::uint64_t(1) << 26)) continue;  // refused by a host's own limit
    std::vector<BYTE> buffer(bytes + 16, zeltest::kCanary);
    if (FAILED(importer->StartReading(buffer.data()))) continue;
    ULONG waitRes = 0;
    EXPECT_EQ(importer->WaitReading(20000, &waitRes), S_OK);
    EXPECT_NE(waitRes, ULONG(WAIT_TIMEOUT)) << "still reading after 20 s";
    // A reading that timed out has failed the check above already; it is cancelled here, and its
    // state and buffer are not examined.
    if (waitRes == WAIT_TIMEOUT) {
      importer->CancelReading();
      continue;
    }
    std::int32_t state = 0;
    importer->GetImportState(&state, nullptr, nullptr);
    EXPECT_TRUE(state == stateDone || state == stateFailed) << state;
    // Only the 16 bytes past the picture are checked, because a failed reading may leave any part
    // of the picture itself unwritten.
    for (std::size_t i = bytes; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], zeltest::kCanary);
  }
  // An empty sample directory would otherwise pass without testing anything.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace zel
