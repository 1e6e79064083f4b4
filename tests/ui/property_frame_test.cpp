/*
 * Runs OleCreatePropertyFrame over two test pages and checks what the frame does to them, to its
 * own windows and to its picture on a text terminal. A test installs a presenter that plays the
 * user, either a parsed script or a lambda that gets the live frame view, and then opens the
 * frame, which returns once the presenter is done. The pages write their calls to one shared log,
 * so the order of calls across pages can be compared afterwards. Window state has to be read
 * inside the presenter, while the log, reference counts and copied values are checked after the
 * call. The last test exercises the script parser alone, without a frame.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/terminal_presenter.h"
#include "support/test_support.h"
#include "tests/ui/ui_test_support.h"

namespace zel::test {
namespace {

// Lets a test body run as the presenter, so its checks happen while the frame and its pages are
// open. The HRESULT of the callable is handed back as the outcome of presenting.
class FunctionPresenter : public ZelFramePresenter {
 public:
  explicit FunctionPresenter(std::function<HRESULT(ZelFrameView&)> f) : f_(std::move(f)) {}
  HRESULT Present(ZelFrameView& frame) override { return f_(frame); }

 private:
  std::function<HRESULT(ZelFrameView&)> f_;
};

// Release returns the count left after it, so the AddRef/Release pair reads the count without
// changing it. The AddRef has to come first, or the Release could drop the last reference. A
// result of 1 means that the caller's own pointer is the sole owner.
ULONG RefCount(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

class PropertyFrameTest : public ::testing::Test {
 protected:
  // The pages are made first, because the factory hands out what pa and pb hold. It captures this,
  // which is why TearDown has to remove it before the fixture is destroyed.
  void SetUp() override {
    a = Make("A", "&Alpha", &kTemplateA);
    b = Make("B", "&Png", &kTemplateB);
    ZelSetPropertyPageFactory([this](REFCLSID clsid, IPropertyPage** page) -> HRESULT {
      // Counted before the lookup, so a refused class id counts as a call too.
      ++created;
      // The copy takes a reference of its own and detach passes it to the frame, while the fixture
      // keeps the one in pa or pb. That is what lets one page object serve several frames within a
      // test.
      ComPtr<IPropertyPage> p = clsid == kPageA ? pa : clsid == kPageB ? pb : nullptr;
      if (!p) return REGDB_E_CLASSNOTREG;
      *page = p.detach();
      return S_OK;
    });
    // Two separate empty streams stand in for the edited objects; the frame tests here rely on
    // their number and not on their contents.
    ZelCreateMemoryStream(nullptr, 0, object1.put());
    ZelCreateMemoryStream(nullptr, 0, object2.put());
  }
  // Both hooks outlive a single fixture, so they are reset here to keep a later test from reaching
  // a destroyed one.
  void TearDown() override {
    ZelSetPropertyPageFactory(nullptr);
    ZelSetFramePresenter(nullptr);
  }

  // The first letter of the name picks the slot: 'A' goes to pa, anything else to pb. The returned
  // pointer is borrowed and stays valid as long as that slot holds the page. Names must be one
  // character long, because LogOf cuts a prefix of fixed length.
  CTestPage* Make(const char* name, const char* title, const ZelDialogTemplate* t) {
    ComPtr<IPropertyPage>& slot = name[0] == 'A' ? pa : pb;
    zel::MakeObject<CTestPage>(nullptr, IidOf<IPropertyPage>(), slot.put_void());
    auto* page = static_cast<CTestPage*>(slot.get());
    page->name_ = name;
    page->title_ = title;
    page->tmpl_ = t;
    page->log_ = &log;
    return page;
  }

  HRESULT Run(std::vector<ZelUserAction> actions, std::vector<CLSID> pages = {kPageA, kPageB}) {
    ZelSetFramePresenter(ZelCreateScriptedPresenter(std::move(actions)));
    return Open(pages);
  }
  // A script that fails to parse is reported but does not stop the test. The parser leaves the
  // action list empty in that case, so the frame would open and close as with Cancel.
  HRESULT Script(const char* text, std::vector<CLSID> pages = {kPageA, kPageB}) {
    std::vector<ZelUserAction> actions;
    std::string error;
    EXPECT_TRUE(ZelParseUserScript(text, &actions, &error)) << error;
    return Run(std::move(actions), std::move(pages));
  }
  // The presenter stays installed after the frame closes, until another call here or in Run
  // replaces it or TearDown removes it.
  HRESULT Present(std::function<HRESULT(ZelFrameView&)> f,
                  std::vector<CLSID> pages = {kPageA, kPageB}) {
    ZelSetFramePresenter(std::make_shared<FunctionPresenter>(std::move(f)));
    return Open(pages);
  }
  // All frames opened through the helpers get two objects and locale 0x409. The expected
  // "SetObjects 2" entries and the locale check on the site depend on these values.
  HRESULT Open(const std::vector<CLSID>& pages) {
    IUnknown* objects[] = {object1.get(), object2.get()};
    return OleCreatePropertyFrame(nullptr, 0, 0, u"Export Image", 2, objects,
                                  static_cast<ULONG>(pages.size()), pages.data(), 0x409, 0,
                                  nullptr);
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // three characters cut off are the letter, the colon and the space: "A: Apply" becomes "Apply".
  std::vector<std::string> LogOf(const char* name) {
    std::vector<std::string> out;
    for (const std::string& s : log)
      if (s.rfind(std::string(name) + ": ", 0) == 0) out.push_back(s.substr(3));
    return out;
  }

  // Shared by both pages, so it also shows how their calls interleave. A test that opens several
  // frames clears it in between when it compares whole sequences.
  std::vector<std::string> log;
  ComPtr<IPropertyPage> pa, pb;
  // Borrowed views of the objects owned by pa and pb, used to set up a page's behaviour and read
  // its state without casting.
  CTestPage* a = nullptr;
  CTestPage* b = nullptr;
  ComPtr<IStream> object1, object2;
  int created = 0;
};

using Strings = std::vector<std::string>;

TEST_F(PropertyFrameTest, PagesGetSiteObjectsAndInfoThenActivateWhenShown) {
  // Scripts number pages from 1, so this switches from A to B before OK. A is therefore hidden
  // when OK comes, and still has to be applied.
  EXPECT_EQ(Script("page 2\nok\n"), S_OK);
  EXPECT_EQ(created, 2);
  // Show 5 and Show 0 are SW_SHOW and SW_HIDE. A is hidden when B comes up but not deactivated
  // until the frame closes.
  EXPECT_EQ(LogOf("A"), (Strings{"SetPageSite", "SetObjects 2", "GetPageInfo", "Activate", "Show 5",
                                 "Show 0", "Apply", "Deactivate", "SetPageSite(null)"}));
  EXPECT_EQ(LogOf("B"), (Strings{"SetPageSite", "SetObjects 2", "GetPageInfo", "Activate", "Show 5",
                                 "Apply", "Deactivate", "SetPageSite(null)"}));
  // Every page is given its site and objects before the first is activated.
  EXPECT_EQ(log[3], "B: SetPageSite");
  // Each page logs three setup calls, A at 0 to 2 and B at 3 to 5, so index 6 is the first call
  // after all setup.
  EXPECT_EQ(log[6], "A: Activate");
  EXPECT_TRUE(a->modal_);
  EXPECT_EQ(RefCount(pa.get()), 1u);  // the frame kept no reference
  EXPECT_EQ(RefCount(pb.get()), 1u);
  EXPECT_FALSE(a->site_);
}

TEST_F(PropertyFrameTest, CancelAppliesNothingAndAPageNeverShownIsNeverActivated) {
  // The click changes page A first, so Cancel has a pending change to drop.
  EXPECT_EQ(Script("click 300\ncancel\n"), S_OK);
  EXPECT_EQ(LogOf("A"), (Strings{"SetPageSite", "SetObjects 2", "GetPageInfo", "Activate", "Show 5",
                                 "Deactivate", "SetPageSite(null)"}));
  EXPECT_EQ(LogOf("B"),
            (Strings{"SetPageSite", "SetObjects 2", "GetPageInfo", "SetPageSite(null)"}));
  // The same page objects go through another frame, so the earlier entries must go before whole
  // sequences are compared again.
  log.clear();
  EXPECT_EQ(Script("ok\n"), S_OK);  // OK applies only the page that was activated
  EXPECT_EQ(LogOf("B"),
            (Strings{"SetPageSite", "SetObjects 2", "GetPageInfo", "SetPageSite(null)"}));
  log.clear();
  EXPECT_EQ(Script("page 2\n"), S_OK);  // a script that ends leaves the frame as Cancel does
  EXPECT_EQ(std::count(log.begin(), log.end(), "A: Apply") +
                std::count(log.begin(), log.end(), "B: Apply"),
            0);
}

TEST_F(PropertyFrameTest, ApplyButtonFollowsTheDirtyPages) {
  // Holds the state of the Apply button at three moments: on opening, after a control was clicked,
  // and after Apply.
  std::vector<bool> enabled;
  HRESULT hr = Present([&](ZelFrameView& f) {
    HWND apply = GetDlgItem(f.FrameWindow(), ID_APPLY_NOW);
    enabled.push_back(IsWindowEnabled(apply));
    ZelUserClick(apply);  // disabled: nothing happens
    ZelUserClick(GetDlgItem(f.PageWindow(), 300));
    enabled.push_back(IsWindowEnabled(apply));
    ZelUserClick(apply);
    enabled.push_back(IsWindowEnabled(apply));
    EXPECT_EQ(GetFocus(), GetDlgItem(f.FrameWindow(), IDOK));  // the focus left the disabled button
    EXPECT_FALSE(f.Closed());
    // OK applies the activated page again although Apply has just left it with nothing pending.
    // With the Apply click that makes two entries in the log; the click on the disabled button
    // adds none.
    ZelUserClick(GetDlgItem(f.FrameWindow(), IDOK));
    EXPECT_TRUE(f.Closed());
    EXPECT_TRUE(f.Accepted());
    return S_OK;
  });
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(enabled, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(std::count(log.begin(), log.end(), "A: Apply"), 2);
}

TEST_F(PropertyFrameTest, KeyboardReachesPagesTabsAndButtons) {
  HRESULT hr = Present([&](ZelFrameView& f) {
    HWND frame = f.FrameWindow();
    EXPECT_EQ(GetFocus(), GetDlgItem(f.PageWindow(), 300));  // the page's first control
    // The first Tab moves on inside the page and the second leaves it for the frame's OK button.
    ZelUserKey(VK_TAB);
    ZelUserKey(VK_TAB);
    EXPECT_EQ(GetFocus(), GetDlgItem(frame, IDOK));  // the page lets the frame tab through it
    ZelUserKey(VK_TAB);                              // Cancel
    ZelUserKey(VK_TAB);                              // Help: Apply is disabled
    EXPECT_EQ(GetFocus(), GetDlgItem(frame, IDHELP));
    ZelUserKey(VK_TAB);
    EXPECT_EQ(GetFocus(), GetDlgItem(f.PageWindow(), 300));

    ZelUserKey('P', kZelAlt);  // "&Png"
    EXPECT_EQ(f.CurrentPage(), 1);
    EXPECT_EQ(GetFocus(), GetDlgItem(f.PageWindow(), 206));
    ZelUserKey(VK_RIGHT);  // the trackbar takes its arrows: the page is dirty
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(frame, ID_APPLY_NOW)));
    // Page 1 is the last of two, so Ctrl+PgDn wraps round to page 0. Ctrl+PgUp below wraps the
    // other way, from 0 to 1.
    ZelUserKey(VK_NEXT, kZelControl);
    EXPECT_EQ(f.CurrentPage(), 0);
    // The right arrow moved the trackbar from 0 to 1. Still finding 1 shows that the frame took
    // the key before the trackbar could.
    EXPECT_EQ(SendMessage(GetDlgItem(b->window_, 206), TBM_GETPOS, 0, 0),
              1);  // Ctrl+PgDn was not a page step
    ZelUserKey(VK_PRIOR, kZelControl);
    EXPECT_EQ(f.CurrentPage(), 1);
    // Enter acts as OK although the focus is in the page and not on a button.
    ZelUserKey(VK_RETURN);
    EXPECT_TRUE(f.Accepted());
    return S_OK;
  });
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(std::count(log.begin(), log.end(), "B: Apply"), 1);
}

TEST_F(PropertyFrameTest, APageThatKeepsItsExtendedStyleKeepsTabInside) {
  // Has to be set before the frame opens and activates the page. The two Tabs that reach OK in the
  // keyboard test then come back to control 300.
  a->controlParent_ = false;
  EXPECT_EQ(Present([&](ZelFrameView& f) {
              ZelUserKey(VK_TAB);
              ZelUserKey(VK_TAB);
              EXPECT_EQ(GetFocus(), GetDlgItem(f.PageWindow(), 300));
              // Its own navigation handles Escape too, so the frame never sees it.
              ZelUserKey(VK_ESCAPE);
              EXPECT_FALSE(f.Closed());
              // Escape had no effect on the frame, so the Cancel button is what ends it here.
              ZelUserClick(GetDlgItem(f.FrameWindow(), IDCANCEL));
              EXPECT_TRUE(f.Closed());
              EXPECT_FALSE(f.Accepted());
              return S_OK;
            }),
            S_OK);
}

TEST_F(PropertyFrameTest, LayoutFromPageSizes) {
  // Filled inside the presenter and compared after the frame has closed, when the windows can no
  // longer be asked.
  RECT pageRect{}, frameRect{}, okRect{};
  EXPECT_EQ(Present([&](ZelFrameView& f) {
              EXPECT_EQ(f.Caption(), "Export Image");
              EXPECT_EQ(f.PageCount(), 2);
              EXPECT_EQ(f.PageTitle(1), "&Png");
              // The view counts pages from 0, unlike scripts, so 1 is the second page and 2 is
              // already out of range.
              f.SelectPage(1);
              ZelGetWindowRectInParent(f.PageWindow(), &pageRect);
              GetClientRect(f.FrameWindow(), &frameRect);
              ZelGetWindowRectInParent(GetDlgItem(f.FrameWindow(), IDOK), &okRect);
              EXPECT_FALSE(IsWindowVisible(a->window_));
              EXPECT_TRUE(IsWindowVisible(b->window_));
              EXPECT_EQ(f.SelectPage(2), E_INVALIDARG);
              return S_OK;
            }),
            S_OK);
  // Both pages get the area of the largest: 224 x 71 dialog units.
  EXPECT_EQ(pageRect.right - pageRect.left, 336);
  // Horizontal units are quarters and vertical units eighths of the font's base size, here 6 by 13
  // pixels: 224 * 6 / 4 = 336, and 71 * 13 / 8 = 115.375, cut to 115.
  EXPECT_EQ(pageRect.bottom - pageRect.top, 115);
  EXPECT_EQ(a->activeRect_.right - a->activeRect_.left, 336);
  EXPECT_GE(frameRect.right, pageRect.right);
  EXPECT_GT(okRect.top, pageRect.bottom);
}

TEST_F(PropertyFrameTest, FailuresAreReturnedAndPagesReleased) {
  // The first three calls go to OleCreatePropertyFrame directly, because Open cannot pass null
  // arrays or a count of zero objects or pages that disagrees with its vectors.
  IUnknown* objects[] = {object1.get()};
  EXPECT_EQ(OleCreatePropertyFrame(nullptr, 0, 0, u"x", 1, nullptr, 1, &kPageA, 0, 0, nullptr),
            E_POINTER);
  EXPECT_EQ(OleCreatePropertyFrame(nullptr, 0, 0, u"x", 1, objects, 1, nullptr, 0, 0, nullptr),
            E_POINTER);
  EXPECT_EQ(OleCreatePropertyFrame(nullptr, 0, 0, u"x", 1, objects, 0, &kPageA, 0, 0, nullptr),
            E_INVALIDARG);
  // Page A is created before the factory refuses the second id. The count of 1 afterwards shows
  // that the frame gave A back on this path.
  EXPECT_EQ(Script("ok", {kPageA, kMissing}), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(RefCount(pa.get()), 1u);

  log.clear();
  // B fails during setup, after A has its site and objects. A must then lose its site again
  // without having been activated.
  b->failInfo_ = true;
  EXPECT_EQ(Script("ok"), E_UNEXPECTED);
  EXPECT_EQ(LogOf("A"),
            (Strings{"SetPageSite", "SetObjects 2", "GetPageInfo", "SetPageSite(null)"}));
  b->failInfo_ = false;

  log.clear();
  // Here the failure comes while the frame is open, so cleanup must also deactivate A, exactly
  // once, before taking its site away. The presenter's error becomes the result of the call.
  EXPECT_EQ(Script("click 999\nok"), E_INVALIDARG);  // no such control
  EXPECT_EQ(LogOf("A").back(), "SetPageSite(null)");
  EXPECT_EQ(std::count(log.begin(), log.end(), "A: Deactivate"), 1);
  // Page 3 is index 2 in a frame of two pages.
  EXPECT_EQ(Script("page 3"), E_INVALIDARG);
  EXPECT_EQ(Script("choose 301 0"), E_INVALIDARG);  // not a combo box
  EXPECT_EQ(RefCount(pa.get()), 1u);
  EXPECT_EQ(RefCount(pb.get()), 1u);
}

TEST_F(PropertyFrameTest, WithoutAFactoryPagesComeFromTheRegistry) {
  std::string registry = zeltest::TempPath("ui_frame_registry.db");
  // A file left by an earlier run could hold registrations, so the lookup starts from a path with
  // nothing there.
  std::remove(registry.c_str());
  setenv("ZELIMGIO_REGISTRY", registry.c_str(), 1);
  ZelSetPropertyPageFactory(nullptr);
  EXPECT_EQ(Script("ok", {kPageA}), REGDB_E_CLASSNOTREG);
  // The class id is one the fixture's factory knows, so zero calls and a failed lookup together
  // show that the registry path was taken.
  EXPECT_EQ(created, 0);
  // TearDown knows nothing of this variable; left set, it would redirect the registry for later
  // tests in the process.
  unsetenv("ZELIMGIO_REGISTRY");
  std::remove(registry.c_str());
}

TEST_F(PropertyFrameTest, SiteAnswersLocaleAndNoContainer) {
  // The site is queried while the frame is open because the page's site pointer is null once it
  // closes.
  EXPECT_EQ(Present([&](ZelFrameView&) {
              LCID locale = 0;
              EXPECT_EQ(a->site_->GetLocaleID(&locale), S_OK);
              EXPECT_EQ(locale, 0x409u);
              ComPtr<IUnknown> container;
              EXPECT_EQ(a->site_->GetPageContainer(container.put()), E_NOTIMPL);
              MSG m{};
              // S_FALSE tells the page that the site did not handle the message, so the page may
              // go on with it.
              EXPECT_EQ(a->site_->TranslateAccelerator(&m), S_FALSE);
              return S_OK;
            }),
            S_OK);
}

TEST_F(PropertyFrameTest, ScriptedPresenterActsOnPageControls) {
  std::vector<ZelUserAction> actions;
  std::string error;
  // On page A, typing 42, erasing one digit and pressing 7 leaves "47". On page B the drag ends at
  // its last position, 5, and a click in the channel adds a page of 20. Tab then moves from the
  // trackbar to check box 205 and Space ticks it. Apply covers both pages, although A is hidden by
  // then.
  ASSERT_TRUE(
      ZelParseUserScript("type 301 42\n"
                         "key backspace 7\n"
                         "page P\n"
                         "drag 206 40 5\n"
                         "channel 206 down\n"
                         "key tab space\n"
                         "apply\n",
                         &actions, &error));
  // Run from within a lambda presenter, so the controls can be read after the script has ended but
  // before the frame takes the pages down.
  auto script = ZelCreateScriptedPresenter(std::move(actions));
  EXPECT_EQ(Present([&](ZelFrameView& f) {
              EXPECT_EQ(script->Present(f), S_OK);
              EXPECT_TRUE(f.Closed());  // the script ended: closed as with Cancel
              EXPECT_FALSE(f.Accepted());
              EXPECT_EQ(Text(GetDlgItem(a->window_, 301)), "47");
              EXPECT_EQ(SendMessage(GetDlgItem(b->window_, 206), TBM_GETPOS, 0, 0),
                        25);  // 5 + a page of 20
              EXPECT_EQ(IsDlgButtonChecked(b->window_, 205), BST_CHECKED);
              return S_OK;
            }),
            S_OK);
  // One entry per page: the script's apply made it, and the closing that follows, being a Cancel,
  // adds none.
  EXPECT_EQ(std::count(log.begin(), log.end(), "A: Apply"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "B: Apply"), 1);
}

TEST_F(PropertyFrameTest, TerminalLayoutPlacesControlsFromDialogUnits) {
  std::vector<std::string> lines;
  EXPECT_EQ(Present([&](ZelFrameView& f) {
              f.SelectPage(1);
              // Set after the page is selected, because its window is not there before the first
              // activation. MAKELONG puts the minimum 0 in the low word and the maximum 9 in the
              // high word.
              SendMessage(GetDlgItem(f.PageWindow(), 206), TBM_SETRANGE, 1, MAKELONG(0, 9));
              SendMessage(GetDlgItem(f.PageWindow(), 206), TBM_SETPOS, 1, 9);
              CheckDlgButton(f.PageWindow(), 205, BST_CHECKED);
              int cols, rows;
              zel::ui::FrameCells(f, &cols, &rows);
              zel::ui::Canvas canvas(cols + 2, rows);
              zel::ui::DrawFrame(f, canvas);
              lines = canvas.Lines();
              // A click on the tab strip and on a control finds them.
              EXPECT_EQ(zel::ui::TabAt(f, 1, 3), 0);
              zel::ui::CellRect box = zel::ui::CellsOf(GetDlgItem(f.PageWindow(), 205));
              // The column is moved one cell in, so the point lies inside the control and not on
              // its first cell.
              EXPECT_EQ(zel::ui::ControlAt(f, box.row, box.col + 1),
                        GetDlgItem(f.PageWindow(), 205));
              return S_OK;
            }),
            S_OK);
  ASSERT_GE(lines.size(), 12u);
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  EXPECT_EQ(lines[0].find("Export Image") != std::string::npos, true) << all;
  EXPECT_NE(lines[1].find(" Alpha | Png |"), std::string::npos) << all;
  // Rows are dialog units / 8 below the page's top row (3), columns 5/16 of a unit.
  EXPECT_NE(lines[4].find("Compression:"), std::string::npos) << all;
  // The thumb at 9 stands right of every tick.
  ASSERT_NE(lines[6].find('#'), std::string::npos) << all;
  EXPECT_GT(lines[6].find('#'), lines[6].rfind('+', lines[6].find('#'))) << all;
  EXPECT_NE(lines[8].find("Worst"), std::string::npos) << all;
  EXPECT_NE(lines[8].find("Best"), std::string::npos) << all;
  EXPECT_NE(lines[10].find("[x] Interlaced"), std::string::npos) << all;
  // The buttons in order, two cells or more from either side of the border.
  const std::string& buttons = lines[13];
  // A label that is not found gives npos, the largest value, which breaks the chain of comparisons
  // below at the next label. Help is last and has no successor to compare with, so it gets its own
  // check.
  std::size_t ok = buttons.find("OK "), cancel = buttons.find("Cancel"),
              apply = buttons.find("Apply"), help = buttons.find("Help");
  ASSERT_NE(help, std::string::npos) << all;
  EXPECT_TRUE(ok < cancel && cancel < apply && apply < help) << all;
  EXPECT_GE(buttons.find('['), 3u) << all;
  // For a row of 60 cells the last bracket may stand at 56 at most, which leaves 57 and 58 free
  // before the border at 59.
  EXPECT_LE(buttons.rfind(']') + 4, lines[0].size()) << all;
}

// A page of its own module with help text, a list and a label before a box.
constexpr ZelResource kHelpModuleResources[] = {
    {kHelpTextResource, 77, "Option: a choice.\nList: pick one.", 34}};
// The address of a static serves as a handle that is non-null, unique in the process and the same
// on each call. Registration, the page's instance and unregistration must all agree on it.
HMODULE HelpModule() {
  static char anchor;
  return reinterpret_cast<HMODULE>(&anchor);
}
// The label ends at unit 33 (8 + 25) and the edit box starts at 34. One unit is less than a
// terminal column, so the drawing has to take care to keep a space between them.
constexpr ZelDialogItem kItemsC[] = {
    {WC_STATIC, IDC_STATIC, "Quality:", SS_LEFT, 8, 11, 25, 9},
    {WC_EDIT, 301, "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 34, 9, 20, 12},
    {WC_COMBOBOX, 201, "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 7, 27, 64, 61},
};
constexpr ZelDialogTemplate kTemplateC = {WS_CHILD | DS_SETFONT, 0, 0,      0, 120, 60, nullptr,
                                          "MS Sans Serif",       8, kItemsC};

// Gives page A a module with help text and the template with a list, while page B keeps neither.
// The tests use that contrast between the pages.
class HelpFrameTest : public PropertyFrameTest {
 protected:
  void SetUp() override {
    // Comes first because it creates the page that a points to.
    PropertyFrameTest::SetUp();
    ZelRegisterModule(HelpModule(), "help_module", kHelpModuleResources,
                      std::size(kHelpModuleResources));
    a->tmpl_ = &kTemplateC;
    a->instance_ = HelpModule();
    // Matches the id of the help text resource in the module; the page's help request must carry
    // the same number.
    a->helpContext_ = 77;
  }
  void TearDown() override {
    ZelUnregisterModule(HelpModule());
    PropertyFrameTest::TearDown();
  }
  // Draws the frame on a canvas of exactly its own size. Rows are joined by newlines, so a search
  // for text without a newline matches within a single row.
  static std::string Screen(ZelFrameView& f) {
    int cols, rows;
    zel::ui::FrameCells(f, &cols, &rows);
    zel::ui::Canvas canvas(cols, rows);
    zel::ui::DrawFrame(f, canvas);
    std::string all;
    for (const std::string& l : canvas.Lines()) all += l + "\n";
    return all;
  }
};

TEST_F(HelpFrameTest, F1AndTheHelpButtonShowThePagesHelpUntilTheNextKey) {
  EXPECT_EQ(Present([&](ZelFrameView& f) {
              HWND edit = GetDlgItem(f.PageWindow(), 301);
              ZelUserFocus(edit);
              ZelUserKey(VK_F1);
              // The shown text ends with a newline that the resource does not have.
              EXPECT_EQ(f.HelpText(), "Option: a choice.\nList: pick one.\n");
              ZelHelpRequest request{};
              EXPECT_TRUE(ZelLastHelpRequest(&request));  // the page's Help made its request
              EXPECT_EQ(request.window, f.PageWindow());
              EXPECT_EQ(request.data, 77u);
              std::string screen = Screen(f);
              EXPECT_NE(screen.find("Help: Alpha"), std::string::npos) << screen;
              EXPECT_NE(screen.find("List: pick one."), std::string::npos) << screen;
              EXPECT_NE(screen.find("Any key: back to the page"), std::string::npos) << screen;

              // The key that hides the help does nothing else: no digit typed, no Cancel.
              ZelUserChar('5');
              EXPECT_TRUE(f.HelpText().empty());
              EXPECT_EQ(Text(edit), "");
              ZelUserKey(VK_F1);
              ZelUserKey(VK_ESCAPE);
              EXPECT_FALSE(f.Closed());
              EXPECT_EQ(GetFocus(), edit);

              // The help button must lead to the same text as F1.
              ZelUserClick(GetDlgItem(f.FrameWindow(), IDHELP));
              EXPECT_FALSE(f.HelpText().empty());
              f.SelectPage(1);  // another page hides it; that page has no help text
              EXPECT_TRUE(f.HelpText().empty());
              ZelUserKey(VK_F1);
              EXPECT_EQ(f.HelpText(), "There is no help for this page.\n");
              // The first Escape hides the help and the second one cancels the frame.
              ZelUserKey(VK_ESCAPE);
              ZelUserKey(VK_ESCAPE);
              EXPECT_TRUE(f.Closed());
              EXPECT_FALSE(f.Applied());
              return S_OK;
            }),
            S_OK);
}

TEST_F(HelpFrameTest, KeyLineFitsAndOffersPageKeysOnlyForSeveralPages) {
  std::string two, one;
  EXPECT_EQ(Present([&](ZelFrameView& f) {
              // A width of 200 leaves room for all the hints, so a hint missing from this line is
              // missing by choice. At 40 the line must shrink but keep the hint for Enter.
              two = zel::ui::KeyLine(f, 200);
              EXPECT_LE(zel::ui::KeyLine(f, 40).size(), 40u);
              EXPECT_NE(zel::ui::KeyLine(f, 40).find("Enter: OK"), std::string::npos);
              return S_OK;
            }),
            S_OK);
  EXPECT_EQ(Present(
                [&](ZelFrameView& f) {
                  one = zel::ui::KeyLine(f, 200);
                  int cols, rows;
                  zel::ui::FrameCells(f, &cols, &rows);
                  std::string screen = Screen(f);
                  // The newline ties the match to the end of a row, so the key line must be the
                  // last thing on it.
                  EXPECT_NE(screen.find(zel::ui::KeyLine(f, cols) + "\n"), std::string::npos)
                      << screen;
                  return S_OK;
                },
                {kPageB}),
            S_OK);
  EXPECT_NE(two.find("Ctrl+PgDn"), std::string::npos) << two;
  EXPECT_NE(two.find("F4: list"), std::string::npos) << two;  // page A has a list
  EXPECT_EQ(one.find("Ctrl+PgDn"), std::string::npos) << one;
  EXPECT_EQ(one.find("F4"), std::string::npos) << one;
  EXPECT_NE(one.find("F1: help"), std::string::npos) << one;
}

TEST_F(HelpFrameTest, OpenListShowsTheHighlightInReverseAndLabelsKeepASpace) {
  EXPECT_EQ(Present(
                [&](ZelFrameView& f) {
                  HWND combo = GetDlgItem(f.PageWindow(), 201);
                  for (const char* s : {"first", "second", "third"})
                    SendMessage(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
                  SendMessage(combo, CB_SETCURSEL, 0, 0);
                  ZelUserFocus(combo);
                  // Alt+Down opens the list with "first" chosen; the plain Down after it moves the
                  // highlight to "second".
                  ZelUserKey(VK_DOWN, kZelAlt);
                  ZelUserKey(VK_DOWN);
                  int cols, rows;
                  zel::ui::FrameCells(f, &cols, &rows);
                  zel::ui::Canvas canvas(cols, rows);
                  zel::ui::DrawFrame(f, canvas);
                  zel::ui::CellRect box = zel::ui::CellsOf(combo);
                  auto attrAt = [&](int row, int col) {
                    // Cells are stored row by row, so cols must be the width the canvas was made
                    // with.
                    return canvas.cells[static_cast<std::size_t>(row * cols + col)].attr;
                  };
                  // Rows under the box: "first" plain, "second" (highlighted) reversed.
                  EXPECT_FALSE(attrAt(box.row + 1, box.col + 1) & zel::ui::kAttrReverse);
                  EXPECT_TRUE(attrAt(box.row + 2, box.col + 1) & zel::ui::kAttrReverse);
                  EXPECT_EQ(
                      canvas.cells[static_cast<std::size_t>((box.row + 2) * cols + box.col + 1)].ch,
                      's');
                  // The open list takes Escape for itself: the selection returns to index 0 and
                  // the frame stays open.
                  ZelUserKey(VK_ESCAPE);  // back to the item chosen before the list opened
                  EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), 0);
                  EXPECT_FALSE(f.Closed());

                  // The canvas still holds the picture drawn while the list was open; the edit box
                  // lies above the list, so its row is not covered.
                  std::vector<std::string> lines = canvas.Lines();
                  zel::ui::CellRect edit = zel::ui::CellsOf(GetDlgItem(f.PageWindow(), 301));
                  EXPECT_NE(lines[static_cast<std::size_t>(edit.row)].find("Quality: ["),
                            std::string::npos)
                      << lines[static_cast<std::size_t>(edit.row)];
                  return S_OK;
                },
                {kPageA}),
            S_OK);
}

TEST(UserScriptTest, ParsesEachActionAndNamesTheFaultyLine) {
  std::vector<ZelUserAction> actions;
  std::string error;
  ASSERT_TRUE(
      ZelParseUserScript("# comment\n"
                         "page 2\n"
                         "page Jpeg\r\n"
                         "click 202\n"
                         "choose 201 2\n"
                         "type 204 250 x\n"
                         "clear 215\n"
                         "drag 203 40 75\n"
                         "channel 206 up\n"
                         "key tab shift+tab alt+j 5\n"
                         "focus 204\n"
                         "\n"
                         "apply\nok\ncancel\n",
                         &actions, &error))
      << error;
  using K = ZelUserAction::Kind;
  // A key line gives one action per key: four here, at indexes 8 to 11. The comment and the blank
  // line give none, and the other twelve lines give one each.
  ASSERT_EQ(actions.size(), 16u);
  EXPECT_EQ(actions[0].kind, K::kPage);
  // The written number 2 is stored as the zero-based index 1.
  EXPECT_EQ(actions[0].value, 1);
  // The carriage return before the newline is not part of the name.
  EXPECT_EQ(actions[1].text, "Jpeg");
  EXPECT_EQ(actions[2].kind, K::kClick);
  EXPECT_EQ(actions[2].id, 202);
  EXPECT_EQ(actions[3].value, 2);
  // The text after the id is kept whole, including its space.
  EXPECT_EQ(actions[4].text, "250 x");
  EXPECT_EQ(actions[5].kind, K::kClear);
  EXPECT_EQ(actions[6].positions, (std::vector<int>{40, 75}));
  EXPECT_EQ(actions[7].value, 0);
  EXPECT_EQ(actions[8].value, static_cast<int>(VK_TAB));
  EXPECT_EQ(actions[9].modifiers, kZelShift);
  // Modifiers are split from the key, so shift+tab is the Tab key with a flag.
  EXPECT_EQ(actions[10].value, 'J');
  // Letters are stored as virtual key codes, which are upper case, so alt+j gives 'J'.
  EXPECT_EQ(actions[10].modifiers, kZelAlt);
  EXPECT_EQ(actions[11].value, '5');
  EXPECT_EQ(actions[12].kind, K::kFocus);
  EXPECT_EQ(actions[13].kind, K::kApply);
  EXPECT_EQ(actions[15].kind, K::kCancel);

  const struct {
    const char* text;
    const char* error;
  } bad[] = {{"ok\nclick\n", "line 2: click wants a control id"},
             {"page 0", "line 1: pages are numbered from 1"},
             {"choose 201", "line 1: choose wants an id and an item"},
             {"drag 203 4x", "line 1: not a position: 4x"},
             {"key tab hyper+q", "line 1: unknown key: hyper+q"},
             {"\n\nwiggle 3", "line 3: unknown action: wiggle"},
             {"ok now", "line 1: 'ok' takes nothing"}};
  for (const auto& c : bad) {
    EXPECT_FALSE(ZelParseUserScript(c.text, &actions, &error)) << c.text;
    EXPECT_EQ(error, c.error);
    // The vector still holds the 16 actions when the first case runs, and that case has a good
    // line before the faulty one. Finding it empty shows that a failure drops both old and partly
    // parsed actions.
    EXPECT_TRUE(actions.empty());
  }
}

}  // namespace
}  // namespace zel::test
