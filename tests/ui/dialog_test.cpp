/*
 * Builds dialogs from constant templates and checks that windows, focus, navigation and
 * notifications behave as Win32 code expects. Each dialog gets the address of a Recorder as its
 * creation parameter, and Recorder::Proc notes the commands, scrolls and lifecycle messages that
 * arrive. A test acts either by message or through the ZelUser functions, which play the user's
 * mouse and keyboard, then compares the exact list of events. Order matters throughout: focus,
 * caret, selection and positions carry over from one step to the next, and rec.Clear() marks where
 * the next expected list begins. A Recorder has to outlive the windows that report to it.
 */
#include <gtest/gtest.h>
#include <zelimgio/registry.h>  // the pages use both: their shared names must agree
#include <zelimgio/storage.h>

#include <thread>

#include "tests/ui/ui_test_support.h"

namespace zel::test {
namespace {

constexpr DWORD kTab = WS_TABSTOP;

// The order of the rows is the tab order and also decides what a label's mnemonic reaches, so
// moving a row changes results below. WS_GROUP on 211 opens the radio group and WS_GROUP on 214
// ends it, leaving 211 to 213 as one group. 212 and 213 have no tab stop and are reached by
// arrows.
constexpr ZelDialogItem kItems[] = {
    {WC_EDIT, 204, "", ES_NUMBER | ES_AUTOHSCROLL | WS_BORDER | kTab, 34, 9, 20, 12},
    {TRACKBAR_CLASS, 203, "", TBS_AUTOTICKS | kTab, 68, 8, 146, 15},
    {WC_STATIC, IDC_STATIC, "&Quality:", SS_LEFT, 8, 11, 25, 9},
    {WC_BUTTON, IDC_STATIC, "Picture", BS_GROUPBOX, 8, 27, 101, 59},
    {WC_BUTTON, 207, "Baseline", BS_AUTOCHECKBOX | WS_GROUP | kTab, 15, 38, 53, 10},
    {WC_BUTTON, 211, "Accurate integer", BS_AUTORADIOBUTTON | WS_GROUP | kTab, 120, 36, 66, 11},
    {WC_BUTTON, 212, "Fast integer", BS_AUTORADIOBUTTON, 120, 47, 53, 12},
    {WC_BUTTON, 213, "Accurate float", BS_AUTORADIOBUTTON, 120, 59, 63, 10},
    {WC_BUTTON, 214, "&Smoothing", BS_AUTOCHECKBOX | WS_GROUP | kTab, 113, 76, 53, 10},
    {WC_COMBOBOX, 201, "", CBS_DROPDOWNLIST | WS_VSCROLL | kTab, 7, 21, 64, 61},
    {WC_BUTTON, IDOK, "OK", BS_DEFPUSHBUTTON | WS_GROUP | kTab, 110, 80, 50, 14},
    {WC_BUTTON, IDCANCEL, "Cancel", BS_PUSHBUTTON | kTab, 165, 80, 50, 14},
};
// Sizes are in dialog units. With this font a unit is 6/4 pixel across and 13/8 pixel down, which
// is where the pixel values expected below come from.
constexpr ZelDialogTemplate kDialog = {
    WS_POPUP | DS_SETFONT | WS_VISIBLE, 0, 0, 0, 222, 94, "Test", "MS Sans Serif", 8, kItems};

// Gives each test a fresh dialog and recorder, so no focus, text or event is left over from
// another test.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address of rec travels as the creation parameter, so rec has to stay in place for as
    // long as the dialog lives.
    dialog = CreateDialogIndirectParam(nullptr, &kDialog, nullptr, &Recorder::Proc,
                                       reinterpret_cast<LPARAM>(&rec));
    // A fatal failure here keeps the test body from running on a null dialog.
    ASSERT_NE(dialog, nullptr);
  }
  // Runs before the members are destroyed, so the messages of destruction still find rec alive.
  // The check is needed because a test may have destroyed the dialog itself.
  void TearDown() override {
    if (IsWindow(dialog)) DestroyWindow(dialog);
  }
  HWND Item(int id) { return GetDlgItem(dialog, id); }

  Recorder rec;
  HWND dialog = nullptr;
};

TEST_F(DialogTest, TemplateBecomesWindowsInDialogUnits) {
  RECT r;
  ASSERT_TRUE(GetClientRect(dialog, &r));
  // Pixels are rounded to the nearest, not cut off: 152.75 gives 153 and 14.6 gives 15, while 34.1
  // gives 34.
  EXPECT_EQ(r.right, 333);   // 222 * 6 / 4
  EXPECT_EQ(r.bottom, 153);  // 94 * 13 / 8 = 152.75
  // Right and bottom are converted from the sum of position and size, not by adding two rounded
  // values: (34 + 20) * 6 / 4 = 81 and (9 + 12) * 13 / 8 = 34.1. Rounding top and height apart
  // would give 15 + 20 = 35.
  ASSERT_TRUE(ZelGetWindowRectInParent(Item(204), &r));
  EXPECT_EQ(r.left, 51);
  EXPECT_EQ(r.top, 15);  // 9 * 13 / 8 = 14.6
  EXPECT_EQ(r.right, 81);
  EXPECT_EQ(r.bottom, 34);  // 21 * 13 / 8 = 34.1
  // The same conversion for a bare size: 86 * 6 / 4 = 129 and 53 * 13 / 8 = 86.1, so 86.
  SIZE s = {86, 53};
  ZelDialogUnitsToPixels(&s);
  EXPECT_EQ(s.cx, 129);
  EXPECT_EQ(s.cy, 86);

  EXPECT_EQ(GetDlgCtrlID(Item(203)), 203);
  EXPECT_EQ(GetParent(Item(203)), dialog);
  EXPECT_EQ(Text(GetDlgItem(dialog, 207)), "Baseline");
  EXPECT_EQ(rec.lifecycle, std::vector<UINT>{WM_INITDIALOG});
  EXPECT_EQ(reinterpret_cast<HWND>(rec.initFocus), Item(204));  // first tab stop
  EXPECT_EQ(GetFocus(), nullptr);  // the procedure answered 0: no focus set
  EXPECT_TRUE(IsWindowVisible(dialog));
  // The template row for 207 names neither style; creation has to add both to a control.
  EXPECT_EQ(GetWindowLongPtr(Item(207), GWL_STYLE) & (WS_CHILD | WS_VISIBLE),
            WS_CHILD | WS_VISIBLE);
}

TEST(DialogCreationTest, UnknownClassOrParentFailsAndInitDialogCanSetFocus) {
  static constexpr ZelDialogItem bad[] = {{"SysListView32", 5, "", 0, 0, 0, 10, 10}};
  static constexpr ZelDialogTemplate badDialog = {WS_POPUP, 0,       0,       0, 10,
                                                  10,       nullptr, nullptr, 8, bad};
  Recorder rec;
  // The item's class is unknown, so creation fails as a whole. The empty lifecycle below shows
  // that the procedure was not even sent WM_INITDIALOG.
  EXPECT_EQ(CreateDialogIndirectParam(nullptr, &badDialog, nullptr, &Recorder::Proc,
                                      reinterpret_cast<LPARAM>(&rec)),
            nullptr);
  EXPECT_TRUE(rec.lifecycle.empty());
  // The address of a Recorder stands in for a parent handle that is no window; it has to be
  // refused, not followed.
  EXPECT_EQ(CreateDialogIndirectParam(nullptr, &kDialog, reinterpret_cast<HWND>(&rec),
                                      &Recorder::Proc, reinterpret_cast<LPARAM>(&rec)),
            nullptr);

  // A nonzero answer to WM_INITDIALOG asks the dialog to set the default focus, here to the first
  // tab stop, 204. With the answer 0 the focus stays empty, as the test above shows.
  rec.initResult = 1;
  HWND d = CreateDialogIndirectParam(nullptr, &kDialog, nullptr, &Recorder::Proc,
                                     reinterpret_cast<LPARAM>(&rec));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(GetFocus(), GetDlgItem(d, 204));
  HWND edit = GetDlgItem(d, 204);
  rec.Clear();
  EXPECT_TRUE(DestroyWindow(d));
  EXPECT_FALSE(IsWindow(d));
  EXPECT_FALSE(IsWindow(edit));
  EXPECT_EQ(GetFocus(), nullptr);
  // The edit box still reports the loss of focus while its dialog is being destroyed, so a handler
  // can be called at that point.
  EXPECT_EQ(rec.events, (std::vector<Event>{Command(204, EN_KILLFOCUS)}));
  // WM_INITDIALOG is still listed although rec.Clear() ran after creation: Clear empties the
  // events but keeps the lifecycle.
  EXPECT_EQ(rec.lifecycle, (std::vector<UINT>{WM_INITDIALOG, WM_DESTROY, WM_NCDESTROY}));
  // A dead handle is harmless to use: a second destroy reports failure and a message to it returns
  // 0.
  EXPECT_FALSE(DestroyWindow(d));
  EXPECT_EQ(SendMessage(d, WM_GETTEXTLENGTH, 0, 0), 0);
}

TEST_F(DialogTest, EditBoxSetTextNotifiesAndLimitBindsOnlyTyping) {
  HWND edit = Item(204);
  // The limit of 3 is passed over by SetDlgItemText, which stores five characters, and is applied
  // to typed ones only.
  SendMessage(edit, EM_LIMITTEXT, 3, 0);
  EXPECT_TRUE(SetDlgItemText(dialog, 204, "12345"));
  EXPECT_EQ(Text(edit), "12345");
  EXPECT_EQ(rec.events, (std::vector<Event>{Command(204, EN_UPDATE), Command(204, EN_CHANGE)}));
  BOOL ok = 0;
  EXPECT_EQ(GetDlgItemInt(dialog, 204, &ok, 0), 12345u);
  EXPECT_TRUE(ok);

  ZelUserClearText(edit);
  EXPECT_EQ(Text(edit), "");
  rec.Clear();
  // Three digits are accepted and give two notifications each, which makes 6. The refused letter
  // gives none, and the call still returns true.
  EXPECT_TRUE(ZelUserType(edit, "25a0"));  // 'a' refused by the digits-only box
  EXPECT_EQ(Text(edit), "250");
  EXPECT_EQ(rec.events.size(), 6u);  // EN_UPDATE and EN_CHANGE for each digit
  for (std::size_t i = 1; i < rec.events.size(); i += 2)
    EXPECT_EQ(rec.events[i], Command(204, EN_CHANGE));
  rec.Clear();
  // The box already holds 3 characters, so the digit is dropped and EN_MAXTEXT comes alone,
  // without EN_UPDATE or EN_CHANGE.
  ZelUserType(edit, "7");  // full
  EXPECT_EQ(Text(edit), "250");
  EXPECT_EQ(rec.events, (std::vector<Event>{Command(204, EN_MAXTEXT)}));

  rec.Clear();
  // The caret stands after "250": Backspace leaves "25", Home moves to the front and Delete leaves
  // "5". Two edits give 4 events; moving the caret gives none.
  ZelUserKey(VK_BACK);
  ZelUserKey(VK_HOME);
  ZelUserKey(VK_DELETE);
  EXPECT_EQ(Text(edit), "5");
  EXPECT_EQ(rec.events.size(), 4u);
  rec.Clear();
  ZelUserKey(VK_HOME);
  ZelUserKey(VK_BACK);  // nothing before the caret
  EXPECT_TRUE(rec.events.empty());

  rec.Clear();
  ZelUserClearText(edit);
  EXPECT_EQ(Text(edit), "");
  EXPECT_EQ(rec.events, (std::vector<Event>{Command(204, EN_UPDATE), Command(204, EN_CHANGE)}));
  // An empty box reads as 0, just as a typed "0" would, so only the ok flag tells the two apart.
  EXPECT_EQ(GetDlgItemInt(dialog, 204, &ok, 0), 0u);
  EXPECT_FALSE(ok);
}

TEST_F(DialogTest, FocusLeavingEditSendsKillFocusBeforeTheClick) {
  HWND edit = Item(204);
  ZelUserClick(edit);
  EXPECT_EQ(GetFocus(), edit);
  EXPECT_EQ(rec.events, (std::vector<Event>{Command(204, EN_SETFOCUS)}));
  rec.Clear();
  ZelUserClick(Item(207));
  // The edit box reports its loss of focus before the click arrives. A page that takes over the
  // typed value on EN_KILLFOCUS therefore has it by the time it handles BN_CLICKED.
  EXPECT_EQ(rec.events, (std::vector<Event>{Command(204, EN_KILLFOCUS), Command(207, BN_CLICKED)}));
  EXPECT_EQ(IsDlgButtonChecked(dialog, 207), BST_CHECKED);

  // A disabled box takes no typing; disabling the focused box takes the focus away.
  ZelUserClick(edit);
  rec.Clear();
  // EnableWindow returns whether the window was disabled before the call, hence false here and
  // true when the box is enabled again. Enabling does not give the focus back.
  EXPECT_FALSE(EnableWindow(edit, 0));  // it was enabled
  EXPECT_EQ(GetFocus(), nullptr);
  EXPECT_FALSE(ZelUserType(edit, "5"));
  EXPECT_TRUE(EnableWindow(edit, 1));
  EXPECT_EQ(Text(edit), "");
  EXPECT_EQ(rec.events, (std::vector<Event>{Command(204, EN_KILLFOCUS)}));
}

TEST_F(DialogTest, ReplacingTextFromKillFocusHandlerIsSafe) {
  // As a page does: the box shows the held value when it loses the focus.
  rec.onEvent = [](HWND d, const Event& e) {
    // SetDlgItemText sends EN_UPDATE and EN_CHANGE from inside this handler and so enters it
    // again. Testing for EN_KILLFOCUS alone keeps that from recursing without end.
    if (e == Command(204, EN_KILLFOCUS)) SetDlgItemText(d, 204, "100");
  };
  ZelUserType(Item(204), "250");
  ZelUserKey(VK_TAB);
  EXPECT_EQ(Text(Item(204)), "100");
  EXPECT_EQ(GetFocus(), Item(203));
}

TEST_F(DialogTest, TrackbarDragKeysAndChannel) {
  HWND tb = Item(203);
  SendMessage(tb, TBM_SETRANGE, 1, MAKELONG(0, 100));
  SendMessage(tb, TBM_SETPAGESIZE, 0, 10);
  SendMessage(tb, TBM_SETPOS, 1, 75);
  EXPECT_TRUE(rec.events.empty());  // setting by message never notifies
  EXPECT_EQ(SendMessage(tb, TBM_GETPOS, 0, 0), 75);

  // Each move to a new position sends TB_THUMBTRACK; the release sends TB_THUMBPOSITION with the
  // final position and then TB_ENDTRACK.
  ZelUserDragTrackbar(tb, {40, 75});
  EXPECT_EQ(rec.events, (std::vector<Event>{Scroll(TB_THUMBTRACK, 40), Scroll(TB_THUMBTRACK, 75),
                                            Scroll(TB_THUMBPOSITION, 75), Scroll(TB_ENDTRACK)}));
  EXPECT_EQ(GetFocus(), tb);
  rec.Clear();
  ZelUserDragTrackbar(tb, {75});  // pressed and released in place
  EXPECT_EQ(rec.events, (std::vector<Event>{Scroll(TB_THUMBPOSITION, 75), Scroll(TB_ENDTRACK)}));

  const struct {
    UINT key;
    WORD code;
    int position;
  } keys[] = {{VK_RIGHT, TB_LINEDOWN, 76}, {VK_LEFT, TB_LINEUP, 75}, {VK_PRIOR, TB_PAGEUP, 65},
              {VK_NEXT, TB_PAGEDOWN, 75},  {VK_END, TB_BOTTOM, 100}, {VK_HOME, TB_TOP, 0}};
  for (const auto& k : keys) {
    rec.Clear();
    ZelUserKey(k.key);
    EXPECT_EQ(rec.events, (std::vector<Event>{Scroll(k.code), Scroll(TB_ENDTRACK)})) << k.key;
    EXPECT_EQ(SendMessage(tb, TBM_GETPOS, 0, 0), k.position);
  }
  rec.Clear();
  // At 0 the position cannot change, so no TB_LINEUP is sent, but the end of the key press is
  // still reported.
  ZelUserKey(VK_LEFT);  // already at the minimum
  EXPECT_EQ(rec.events, (std::vector<Event>{Scroll(TB_ENDTRACK)}));

  rec.Clear();
  // True clicks on the side of the higher values: one page, from 0 to 10.
  ZelUserClickTrackbarChannel(tb, true);
  EXPECT_EQ(rec.events, (std::vector<Event>{Scroll(TB_PAGEDOWN), Scroll(TB_ENDTRACK)}));
  EXPECT_EQ(SendMessage(tb, TBM_GETPOS, 0, 0), 10);

  // Narrowing the range pulls the position from 10 to the new maximum 9, and a later request for
  // 12 is held to 9 as well.
  SendMessage(tb, TBM_SETRANGE, 1, MAKELONG(0, 9));
  EXPECT_EQ(SendMessage(tb, TBM_GETPOS, 0, 0), 9);
  SendMessage(tb, TBM_SETPOS, 1, 12);
  EXPECT_EQ(SendMessage(tb, TBM_GETPOS, 0, 0), 9);
  SendMessage(tb, TBM_SETTICFREQ, 1, 0);
  // One tick for each value from 0 to 9, both ends counted.
  EXPECT_EQ(SendMessage(tb, TBM_GETNUMTICS, 0, 0), 10);
}

TEST_F(DialogTest, ComboBoxChoosingAndKeys) {
  HWND combo = Item(201);
  for (const char* s : {"32 bit/pixel", "24 bit/pixel", "16 bit/pixel"})
    SendMessage(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  EXPECT_EQ(SendMessage(combo, CB_GETCOUNT, 0, 0), 3);
  EXPECT_EQ(SendMessage(combo, CB_SETCURSEL, 1, 0), 1);
  // An index out of range does more than fail: it clears the selection to -1. That is why item 1
  // is selected again below.
  EXPECT_EQ(SendMessage(combo, CB_SETCURSEL, 7, 0), CB_ERR);
  EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), -1);
  SendMessage(combo, CB_SETCURSEL, 1, 0);
  EXPECT_EQ(Text(combo), "24 bit/pixel");
  EXPECT_TRUE(rec.events.empty());

  EXPECT_TRUE(ZelUserChooseItem(combo, 2));
  EXPECT_EQ(rec.events, (std::vector<Event>{Command(201, CBN_SETFOCUS), Command(201, CBN_DROPDOWN),
                                            Command(201, CBN_SELCHANGE), Command(201, CBN_SELENDOK),
                                            Command(201, CBN_CLOSEUP)}));
  EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), 2);
  rec.Clear();
  // Choosing the item already selected sends no CBN_SELCHANGE. CBN_SETFOCUS is absent too, because
  // the box kept the focus from the first choice.
  ZelUserChooseItem(combo, std::string_view("16 bit/pixel"));  // the same item again
  EXPECT_EQ(rec.events, (std::vector<Event>{Command(201, CBN_DROPDOWN), Command(201, CBN_SELENDOK),
                                            Command(201, CBN_CLOSEUP)}));
  EXPECT_FALSE(ZelUserChooseItem(combo, 3));

  rec.Clear();
  // With the list closed the arrows change the selection directly: 2 to 1, then back to 2. The
  // third key has nowhere to go and sends nothing.
  ZelUserKey(VK_UP);
  ZelUserKey(VK_DOWN);
  ZelUserKey(VK_DOWN);  // at the last item
  EXPECT_EQ(rec.events,
            (std::vector<Event>{Command(201, CBN_SELCHANGE), Command(201, CBN_SELCHANGE)}));
  char buffer[32];
  // The result is the length without the terminating null: "32 bit/pixel" has 12 characters.
  EXPECT_EQ(SendMessage(combo, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(buffer)), 12);
  EXPECT_STREQ(buffer, "32 bit/pixel");
  // Starting from -1 searches the whole list. The match ignores case but needs the full string.
  EXPECT_EQ(SendMessage(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                        reinterpret_cast<LPARAM>("24 BIT/PIXEL")),
            1);

  // A dropped list is closed by Escape without a choice; the dialog does not cancel.
  rec.Clear();
  ZelUserKey(VK_F4);
  ZelUserKey(VK_ESCAPE);
  EXPECT_EQ(rec.events,
            (std::vector<Event>{Command(201, CBN_DROPDOWN), Command(201, CBN_SELENDCANCEL),
                                Command(201, CBN_CLOSEUP)}));

  // Alt+Down and Alt+Up (system keys) open and close the list as F4 does.
  rec.Clear();
  ZelUserKey(VK_DOWN, kZelAlt);
  EXPECT_EQ(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0), 1);
  ZelUserKey(VK_UP, kZelAlt);
  EXPECT_EQ(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0), 0);
  // Closing with Alt+Up accepts the selection, so CBN_SELENDOK is sent where Escape sends
  // CBN_SELENDCANCEL.
  EXPECT_EQ(rec.events, (std::vector<Event>{Command(201, CBN_DROPDOWN), Command(201, CBN_SELENDOK),
                                            Command(201, CBN_CLOSEUP)}));
  // Escape in the open list brings back the item chosen before it opened.
  ASSERT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), 2);
  rec.Clear();
  ZelUserKey(VK_F4);
  ZelUserKey(VK_UP);
  ZelUserKey(VK_UP);
  EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), 0);
  ZelUserKey(VK_ESCAPE);
  EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), 2);
  // Three CBN_SELCHANGE for two arrow keys: 2 to 1, 1 to 0, and one more when Escape puts 2 back.
  // A handler that follows CBN_SELCHANGE thus ends up with the restored item.
  EXPECT_EQ(rec.events,
            (std::vector<Event>{Command(201, CBN_DROPDOWN), Command(201, CBN_SELCHANGE),
                                Command(201, CBN_SELCHANGE), Command(201, CBN_SELCHANGE),
                                Command(201, CBN_SELENDCANCEL), Command(201, CBN_CLOSEUP)}));
  EXPECT_TRUE(IsWindow(dialog));  // the dialog did not cancel
}

TEST_F(DialogTest, ButtonsCheckBoxesAndRadioGroups) {
  ZelUserClick(Item(207));
  ZelUserClick(Item(207));
  EXPECT_EQ(IsDlgButtonChecked(dialog, 207), BST_UNCHECKED);
  EXPECT_EQ(rec.events, (std::vector<Event>{Command(207, BN_CLICKED), Command(207, BN_CLICKED)}));

  CheckRadioButton(dialog, 211, 213, 211);
  ZelUserClick(Item(213));
  EXPECT_EQ(IsDlgButtonChecked(dialog, 211), BST_UNCHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog, 213), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog, 207), BST_UNCHECKED);  // another group

  // Arrows move within the group and check the automatic radio button reached.
  rec.Clear();
  // Down from 213, the last of its group, wraps to 211 and does not go on to 214; Up wraps the
  // other way.
  ZelUserKey(VK_DOWN);
  EXPECT_EQ(GetFocus(), Item(211));
  EXPECT_EQ(IsDlgButtonChecked(dialog, 211), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog, 213), BST_UNCHECKED);
  ZelUserKey(VK_UP);
  EXPECT_EQ(GetFocus(), Item(213));
  EXPECT_EQ(rec.events, (std::vector<Event>{Command(211, BN_CLICKED), Command(213, BN_CLICKED)}));

  // Space clicks the focused button; a disabled one takes no input.
  rec.Clear();
  ZelUserFocus(Item(214));
  ZelUserKey(VK_SPACE);
  EXPECT_EQ(IsDlgButtonChecked(dialog, 214), BST_CHECKED);
  EnableWindow(Item(207), 0);
  EXPECT_FALSE(ZelUserClick(Item(207)));
  EXPECT_EQ(rec.events, (std::vector<Event>{Command(214, BN_CLICKED)}));
  CheckDlgButton(dialog, 207, BST_CHECKED);  // by message: no notification
  EXPECT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(IsDlgButtonChecked(dialog, 207), BST_CHECKED);
}

TEST_F(DialogTest, TabOrderSkipsWhatCannotTakeTheFocus) {
  ZelUserFocus(Item(204));
  EnableWindow(Item(207), 0);
  ShowWindow(Item(214), SW_HIDE);
  std::vector<int> order;
  for (int i = 0; i < 6; ++i) {
    ZelUserKey(VK_TAB);
    order.push_back(GetDlgCtrlID(GetFocus()));
  }
  // From 204 the walk passes over 207, disabled, and 214, hidden. Of the radio buttons only 211 is
  // a tab stop. The sixth Tab wraps from Cancel back to 204.
  EXPECT_EQ(order, (std::vector<int>{203, 211, 201, IDOK, IDCANCEL, 204}));
  ZelUserKey(VK_TAB, kZelShift);
  EXPECT_EQ(GetFocus(), Item(IDCANCEL));

  // Tabbing into an edit box selects its text, so typing replaces it.
  SetDlgItemText(dialog, 204, "75");
  ZelUserKey(VK_TAB);
  // Both start at 9, a value the right answer does not contain, so a message that wrote nothing
  // would be noticed.
  DWORD start = 9, end = 9;
  SendMessage(Item(204), EM_GETSEL, reinterpret_cast<WPARAM>(&start),
              reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 2u);
  ZelUserType(Item(204), "9");
  EXPECT_EQ(Text(Item(204)), "9");
}

TEST_F(DialogTest, EnterEscapeAndMnemonics) {
  ZelUserFocus(Item(203));
  // The trackbar has no use for Enter, so the default button is pressed in its place. Escape
  // arrives as a click on IDCANCEL.
  ZelUserKey(VK_RETURN);
  ZelUserKey(VK_ESCAPE);
  EXPECT_EQ(rec.events,
            (std::vector<Event>{Command(IDOK, BN_CLICKED), Command(IDCANCEL, BN_CLICKED)}));
  rec.Clear();
  ZelUserFocus(Item(IDCANCEL));
  ZelUserKey(VK_RETURN);  // a focused push button is the one pressed
  EXPECT_EQ(rec.events, (std::vector<Event>{Command(IDCANCEL, BN_CLICKED)}));

  rec.Clear();
  ZelUserKey('S', kZelAlt);  // "&Smoothing"
  EXPECT_EQ(IsDlgButtonChecked(dialog, 214), BST_CHECKED);
  // A label cannot take the focus and neither can the group box "Picture" that follows it, so the
  // focus lands on 207. Unlike Alt+S on a check box, this sends no click.
  ZelUserKey('Q', kZelAlt);          // "&Quality:" passes the focus to the next control
  EXPECT_EQ(GetFocus(), Item(207));  // the control after the label in tab order
  EXPECT_EQ(rec.events, (std::vector<Event>{Command(214, BN_CLICKED)}));
}

// A child dialog is entered by the parent's navigation only with WS_EX_CONTROLPARENT,
// which its procedure may add when the extended style is rewritten.
TEST(DialogNavigationTest, ChildDialogWithControlParentIsPartOfTheTabOrder) {
  static constexpr ZelDialogItem parentItems[] = {
      {WC_BUTTON, IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 60, 50, 14}};
  static constexpr ZelDialogTemplate parentDialog = {
      WS_POPUP | WS_VISIBLE, 0, 0, 0, 100, 80, nullptr, nullptr, 8, parentItems};
  static constexpr ZelDialogItem childItems[] = {
      {WC_BUTTON, 300, "One", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 0, 40, 10},
      {WC_BUTTON, 301, "Two", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 12, 40, 10}};
  static constexpr ZelDialogTemplate childDialog = {
      WS_CHILD | WS_VISIBLE, 0, 0, 0, 100, 50, nullptr, nullptr, 8, childItems};
  Recorder parentRec, childRec;
  HWND parent = CreateDialogIndirectParam(nullptr, &parentDialog, nullptr, &Recorder::Proc,
                                          reinterpret_cast<LPARAM>(&parentRec));
  HWND child = CreateDialogIndirectParam(nullptr, &childDialog, parent, &Recorder::Proc,
                                         reinterpret_cast<LPARAM>(&childRec));
  ASSERT_TRUE(parent && child);
  EXPECT_EQ(GetParent(child), parent);

  ZelUserFocus(GetDlgItem(child, 301));
  ZelUserKey(VK_TAB);  // the child's own navigation wraps inside it
  EXPECT_EQ(GetFocus(), GetDlgItem(child, 300));

  childRec.addControlParent = true;
  // The call asks for 0, yet the style reads back with WS_EX_CONTROLPARENT, because the procedure
  // changed the value while it was being set.
  SetWindowLongPtr(child, GWL_EXSTYLE, 0);
  EXPECT_EQ(GetWindowLongPtr(child, GWL_EXSTYLE), static_cast<LONG_PTR>(WS_EX_CONTROLPARENT));
  // Now the walk leaves the child: 300 to 301, then OK in the parent, then back into the child at
  // 300.
  ZelUserKey(VK_TAB);
  ZelUserKey(VK_TAB);
  EXPECT_EQ(GetFocus(), GetDlgItem(parent, IDOK));
  ZelUserKey(VK_TAB);
  EXPECT_EQ(GetFocus(), GetDlgItem(child, 300));
  ZelUserKey(VK_RETURN);  // reaches the outer dialog
  EXPECT_EQ(parentRec.events, (std::vector<Event>{Command(IDOK, BN_CLICKED)}));

  // Hiding the child takes its controls out of the tab order and the focus with them.
  ShowWindow(child, SW_HIDE);
  EXPECT_EQ(GetFocus(), nullptr);
  // With the child hidden, OK is the only tab stop left in the parent.
  EXPECT_EQ(GetNextDlgTabItem(parent, nullptr, 0), GetDlgItem(parent, IDOK));

  childRec.Clear();
  DestroyWindow(parent);
  EXPECT_FALSE(IsWindow(child));
  // Destroying the parent takes the child along, and the child's own procedure still gets both
  // messages of destruction.
  EXPECT_EQ(childRec.lifecycle, (std::vector<UINT>{WM_INITDIALOG, WM_DESTROY, WM_NCDESTROY}));
}

TEST_F(DialogTest, HandlerThatDestroysTheDialogMidNotification) {
  // The dialog disappears while the click on 207 is still being delivered, so the code that sent
  // the notification must not touch the button or dialog afterwards. The click still counts as
  // done.
  rec.onEvent = [](HWND d, const Event& e) {
    if (e.id == 207) DestroyWindow(d);
  };
  EXPECT_TRUE(ZelUserClick(Item(207)));
  EXPECT_FALSE(IsWindow(dialog));
  EXPECT_FALSE(ZelUserKey(VK_SPACE));  // nothing has the focus any more
}

TEST(DialogInputTest, IsDialogMessageOnlyForItsOwnWindows) {
  Recorder a, b;
  HWND one = CreateDialogIndirectParam(nullptr, &kDialog, nullptr, &Recorder::Proc,
                                       reinterpret_cast<LPARAM>(&a));
  HWND two = CreateDialogIndirectParam(nullptr, &kDialog, nullptr, &Recorder::Proc,
                                       reinterpret_cast<LPARAM>(&b));
  // Neither dialog set a focus when it was created. Tab still lands on 203, the stop after the
  // control that the message names.
  MSG m{GetDlgItem(two, 204), WM_KEYDOWN, VK_TAB, 0, 0, {0, 0}};
  // The message is aimed at a control of the other dialog, so this one has to leave it alone.
  EXPECT_FALSE(IsDialogMessage(one, &m));
  EXPECT_TRUE(IsDialogMessage(two, &m));
  EXPECT_EQ(GetFocus(), GetDlgItem(two, 203));
  EXPECT_FALSE(IsDialogMessage(one, nullptr));
  DestroyWindow(one);
  DestroyWindow(two);
}

TEST(DialogThreadTest, WindowsBelongToTheThreadThatMadeThem) {
  Recorder rec;
  HWND mine = CreateDialogIndirectParam(nullptr, &kDialog, nullptr, &Recorder::Proc,
                                        reinterpret_cast<LPARAM>(&rec));
  ASSERT_TRUE(IsWindow(mine));
  // Both flags start at the wrong answer, so a thread that checked nothing would fail the test.
  bool seen = true, own = false;
  std::thread other([&] {
    // A handle made by one thread is no window to another, though the address is the same.
    seen = IsWindow(mine) != 0;
    Recorder r;
    HWND theirs = CreateDialogIndirectParam(nullptr, &kDialog, nullptr, &Recorder::Proc,
                                            reinterpret_cast<LPARAM>(&r));
    // The second thread has working windows and input of its own. The click gives exactly one
    // event, in its own recorder; the first thread's recorder stays empty.
    own = IsWindow(theirs) && ZelUserClick(GetDlgItem(theirs, 207)) && r.events.size() == 1;
    // Left for the thread's end to free.
  });
  other.join();
  EXPECT_FALSE(seen);
  EXPECT_TRUE(own);
  EXPECT_TRUE(rec.events.empty());
  DestroyWindow(mine);
}

}  // namespace
}  // namespace zel::test
