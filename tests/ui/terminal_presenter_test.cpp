// The terminal presenter for real: a child process opens the frame on a
// pseudo-terminal, the test types at it like a person and reads what the pages
// applied.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/ui/ui_test_support.h"

namespace zel::test {
namespace {

// Runs in the child: the frame with pages A and B on the terminal, then the
// applied values (or the failure) down `out`.
[[noreturn]] void RunFrameOnTerminal(int out) {
  ComPtr<IPropertyPage> pa, pb;
  zel::MakeObject<CTestPage>(nullptr, IidOf<IPropertyPage>(), pa.put_void());
  zel::MakeObject<CTestPage>(nullptr, IidOf<IPropertyPage>(), pb.put_void());
  auto* a = static_cast<CTestPage*>(pa.get());
  auto* b = static_cast<CTestPage*>(pb.get());
  a->name_ = "A";
  a->title_ = "&Alpha";
  a->tmpl_ = &kTemplateA;
  b->name_ = "B";
  b->title_ = "&Png";
  b->tmpl_ = &kTemplateB;
  ZelSetPropertyPageFactory([&](REFCLSID clsid, IPropertyPage** page) -> HRESULT {
    ComPtr<IPropertyPage> p = clsid == kPageA ? pa : pb;
    *page = p.detach();
    return S_OK;
  });
  ZelSetFramePresenter(nullptr);  // the default: a terminal is there
  CLSID pages[] = {kPageA, kPageB};
  HRESULT hr =
      OleCreatePropertyFrame(nullptr, 0, 0, u"Export Image", 0, nullptr, 2, pages, 0, 0, nullptr);
  std::string result =
      "hr=" + std::to_string(hr) + " A: " + a->applied_ + "B: " + b->applied_ + "\n";
  ssize_t written = write(out, result.data(), result.size());
  _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
}

class TerminalChild {
 public:
  // TERM null: unset. Waits for the frame unless the terminal cannot show it.
  bool Start(const char* term = "xterm", bool drawn = true) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    if (term)
      setenv("TERM", term, 1);
    else
      unsetenv("TERM");
    pid_t pid = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid < 0) return false;
    if (pid == 0) {
      close(fds[0]);
      RunFrameOnTerminal(fds[1]);
    }
    close(fds[1]);
    pid_ = pid;
    result_ = fds[0];
    return !drawn || WaitForScreen("Export Image");
  }

  ~TerminalChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (result_ >= 0) close(result_);
  }

  // Each group of bytes is one key press, left time to be read as one.
  void Keys(std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      ASSERT_EQ(write(master_, k, std::strlen(k)), static_cast<ssize_t>(std::strlen(k)));
      Drain(std::chrono::milliseconds(60));
    }
  }

  std::string Result() {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && text.find('\n') == std::string::npos) {
      Drain(std::chrono::milliseconds(20));
      pollfd p{result_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char buffer[512];
        ssize_t n = read(result_, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
      }
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return text;
  }

  const std::string& Screen() const { return screen_; }

 private:
  // Reads what the child draws, so that it never blocks on a full terminal.
  void Drain(std::chrono::milliseconds time) {
    auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        char buffer[4096];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) return;
        screen_.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }

  bool WaitForScreen(const char* text) {
    for (int i = 0; i < 250 && screen_.find(text) == std::string::npos; ++i)
      Drain(std::chrono::milliseconds(20));
    return screen_.find(text) != std::string::npos;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int result_ = -1;
  std::string screen_;
};

TEST(TerminalPresenterTest, KeysOnARealTerminalReachThePages) {
  TerminalChild child;
  ASSERT_TRUE(child.Start()) << child.Screen();
  EXPECT_NE(child.Screen().find("lpha"), std::string::npos);  // the "A" is underlined
  child.Keys({" ",                           // tick "Option" (the first control has the focus)
              "\t", "4", "2",                // into the digits box, its text selected
              "\x7f", "7",                   // backspace
              "\x1bp",                       // Alt+P: the "&Png" page
              "\x1bOC", "\x1bOC", "\x1bOC",  // the trackbar three steps right
              "\t", " ",                     // tick "Interlaced"
              "\r"});                        // OK
  std::string result = child.Result();
  EXPECT_EQ(result, "hr=0 A: 300=1 301='47' B: 206=3 205=1 \n") << child.Screen();
}

TEST(TerminalPresenterTest, EscapeCancels) {
  TerminalChild child;
  ASSERT_TRUE(child.Start()) << child.Screen();
  child.Keys({" ", "\x1b"});
  EXPECT_EQ(child.Result(), "hr=0 A: B: \n");
}

// F1 as the terminal sends it shows the page's help (these pages have none);
// the next key only hides it.
TEST(TerminalPresenterTest, F1ShowsTheHelpUntilTheNextKey) {
  TerminalChild child;
  ASSERT_TRUE(child.Start()) << child.Screen();
  child.Keys({"\x1bOP"});
  EXPECT_NE(child.Screen().find("There is no help for this page."), std::string::npos)
      << child.Screen();
  child.Keys({" ", "\r"});  // the space hides the help and ticks nothing; Enter is OK
  EXPECT_EQ(child.Result(), "hr=0 A: 300=0 301='' B: \n");
}

// A terminal that curses cannot drive gets a failure naming the cause and not
// one byte of drawing.
TEST(TerminalPresenterTest, UnfitTerminalsAreRefusedBeforeAnythingIsDrawn) {
  const struct {
    const char* term;
    HRESULT hr;
  } cases[] = {{"dumb", ZEL_E_TERMUNUSABLE},
               {"no-such-terminal", ZEL_E_TERMUNKNOWN},
               {"", ZEL_E_TERMUNSET},
               {nullptr, ZEL_E_TERMUNSET}};
  const char* saved = std::getenv("TERM");
  std::string before = saved ? saved : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term ? c.term : "(unset)");
    TerminalChild child;
    ASSERT_TRUE(child.Start(c.term, false));
    EXPECT_EQ(child.Result(), "hr=" + std::to_string(c.hr) + " A: B: \n");
    EXPECT_EQ(child.Screen(), "");
  }
  if (saved)
    setenv("TERM", before.c_str(), 1);
  else
    unsetenv("TERM");
}

}  // namespace
}  // namespace zel::test
