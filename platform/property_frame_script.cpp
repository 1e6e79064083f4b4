// The scripted presenter: replays recorded user actions on an open frame, and
// the small text format those actions are written in.
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "platform/dialog_internal.h"
#include "platform/text.h"

namespace {

using zel::EqualNoCase;

// Turns lines of text into user actions and plays them, in order, against an open frame. The
// parser makes one action per line, except that a line of keys makes one per key, and stamps each
// with its line number so that a failed replay can say where it stopped. The presenter holds the
// finished list, ends at the first failure or once the frame has closed, and cancels a frame that
// is still open after the last action. Page names and control ids are looked up during replay,
// because they depend on the frame and on the page then showing.
std::string StripMnemonic(const std::string& title) {
  std::string out;
  for (std::size_t i = 0; i < title.size(); ++i) {
    // The character after an ampersand is copied unexamined, so "A&&B" gives "A&B" and "&Open"
    // gives "Open". An ampersand at the very end has nothing to mark and is kept.
    if (title[i] == '&' && i + 1 < title.size()) ++i;
    out += title[i];
  }
  return out;
}

// Returns the zero-based page index, or -1. A page titled "&General" answers to "general" and to
// "g". Both tests run on one page before the next is tried, so the earliest page matching either
// way wins.
int FindPage(ZelFrameView& frame, const std::string& name) {
  for (int i = 0; i < frame.PageCount(); ++i) {
    std::string title = frame.PageTitle(i);
    if (EqualNoCase(StripMnemonic(title), name)) return i;
    std::size_t amp = title.find('&');
    if (name.size() == 1 && amp != std::string::npos && amp + 1 < title.size() &&
        EqualNoCase(title.substr(amp + 1, 1), name))
      return i;
  }
  return -1;
}

// The current page is searched before the frame, so an id used on both means the page's control.
// The result is null when neither has it.
HWND FindControl(ZelFrameView& frame, int id) {
  if (HWND page = frame.PageWindow())
    if (HWND c = GetDlgItem(page, id)) return c;
  return GetDlgItem(frame.FrameWindow(), id);
}

// Keeps its own list of actions and shares the fault record with whoever created it, who can read
// the record after Present returns. The record is written only on failure and may be null.
class ScriptedPresenter final : public ZelFramePresenter {
 public:
  ScriptedPresenter(std::vector<ZelUserAction> actions, std::shared_ptr<ZelScriptFault> fault)
      : actions_(std::move(actions)), fault_(std::move(fault)) {}

  // A control that is missing or an item that does not exist fails the script;
  // input that a disabled control ignores is not a fault, as for a person.
  HRESULT Present(ZelFrameView& frame) override {
    for (const ZelUserAction& a : actions_) {
      // Any earlier action may have closed the frame. The remaining actions are then dropped and
      // the replay still counts as a success.
      if (frame.Closed()) break;
      std::string why;
      HRESULT hr = Play(frame, a, &why);
      if (FAILED(hr)) {
        if (fault_) *fault_ = {a.line, why};
        return hr;
      }
    }
    // A script need not end with ok or cancel. Sending the Cancel button's command here keeps a
    // finished script from leaving the frame open.
    if (!frame.Closed())
      SendMessage(frame.FrameWindow(), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return S_OK;
  }

 private:
  // Works in two stages: the first switch finishes the actions that name no control, and the
  // others fall through to a lookup by id and the second switch. `why` is filled in when an action
  // fails.
  static HRESULT Play(ZelFrameView& frame, const ZelUserAction& a, std::string* why) {
    using K = ZelUserAction::Kind;
    switch (a.kind) {
      case K::kPage: {
        // An empty text means the page was given by number, already zero-based. A name that
        // matches no page is handed to SelectPage as -1, and SelectPage's result decides.
        int index = a.text.empty() ? a.value : FindPage(frame, a.text);
        HRESULT hr = frame.SelectPage(index);
        // The message adds one again to match the script's numbering: "page 9" is stored as 8 and
        // reported as page 9.
        if (FAILED(hr))
          *why = a.text.empty() ? "there is no page " + std::to_string(a.value + 1) +
                                      " (the frame has " + std::to_string(frame.PageCount()) + ")"
                                : "there is no page named " + a.text;
        return hr;
      }
      case K::kKey: ZelUserKey(static_cast<UINT>(a.value), a.modifiers); return S_OK;
      case K::kOk:
      case K::kCancel:
      case K::kApply: {
        // These buttons are looked up on the frame alone, so a control on the page with the same
        // id cannot be taken for them.
        int id = a.kind == K::kOk ? IDOK : a.kind == K::kCancel ? IDCANCEL : ID_APPLY_NOW;
        ZelUserClick(GetDlgItem(frame.FrameWindow(), id));
        return S_OK;
      }
      default: break;
    }
    // The lookup is made for each action at the moment it is played, since an earlier action may
    // have changed the page.
    HWND c = FindControl(frame, a.id);
    if (!c) {
      *why = "there is no control " + std::to_string(a.id) + " on this page";
      return E_INVALIDARG;
    }
    switch (a.kind) {
      case K::kClick: ZelUserClick(c); break;
      case K::kChoose:
        // Items count from 0, so a list of three accepts 0 to 2. A count of 0, or CB_ERR (-1),
        // refuses every item.
        if (a.value < 0 || a.value >= SendMessage(c, CB_GETCOUNT, 0, 0)) {
          *why = "control " + std::to_string(a.id) + " has no item " + std::to_string(a.value);
          return E_INVALIDARG;
        }
        ZelUserChooseItem(c, a.value);
        break;
      case K::kType: ZelUserType(c, a.text); break;
      case K::kClear: ZelUserClearText(c); break;
      case K::kDrag: ZelUserDragTrackbar(c, a.positions); break;
      case K::kChannel: ZelUserClickTrackbarChannel(c, a.value != 0); break;
      case K::kFocus: ZelUserFocus(c); break;
      // Kinds handled by the first switch have already returned, so only a value outside the known
      // kinds arrives here.
      default: *why = "not an action"; return E_INVALIDARG;
    }
    return S_OK;
  }

  std::vector<ZelUserAction> actions_;
  std::shared_ptr<ZelScriptFault> fault_;
};

// Splits on white space. The words are views into `line`, so they last only as long as its text,
// and the parser relies on their addresses to find where a typed text begins.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing blanks leave `i` equal to `start`. Skipping that case means no word is ever empty,
    // so callers may read a word's first character.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole word must be a decimal integer that fits an int: "-5" passes, while "12x", "+5" and an
// overflowing number fail. After "12x", `*value` holds 12 even though the result is false.
bool Number(std::string_view s, int* value) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *value);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Strips modifiers from the front, then looks up what is left: "ctrl+shift+a" sets two modifiers
// and leaves "a". An unknown modifier or key name returns false.
bool KeyName(std::string_view name, UINT* vk, unsigned* modifiers) {
  *modifiers = 0;
  for (;;) {
    auto plus = name.find('+');
    // A plus sign with nothing after it is not a separator, so "ctrl+" stays whole and then
    // matches no key.
    if (plus == std::string_view::npos || plus + 1 >= name.size()) break;
    std::string_view mod = name.substr(0, plus);
    if (EqualNoCase(mod, "shift"))
      *modifiers |= kZelShift;
    else if (EqualNoCase(mod, "ctrl"))
      *modifiers |= kZelControl;
    else if (EqualNoCase(mod, "alt"))
      *modifiers |= kZelAlt;
    else
      return false;
    name = name.substr(plus + 1);
  }
  static const struct {
    const char* name;
    UINT vk;
  } kKeys[] = {{"tab", VK_TAB},       {"space", VK_SPACE}, {"enter", VK_RETURN},
               {"return", VK_RETURN}, {"esc", VK_ESCAPE},  {"escape", VK_ESCAPE},
               {"left", VK_LEFT},     {"right", VK_RIGHT}, {"up", VK_UP},
               {"down", VK_DOWN},     {"home", VK_HOME},   {"end", VK_END},
               {"pgup", VK_PRIOR},    {"pgdn", VK_NEXT},   {"backspace", VK_BACK},
               {"delete", VK_DELETE}, {"f1", VK_F1},       {"f4", VK_F4}};
  for (const auto& k : kKeys)
    if (EqualNoCase(name, k.name)) {
      *vk = k.vk;
      return true;
    }
  // The virtual-key codes of digits and letters equal their upper-case ASCII codes, so "a" and "A"
  // give the same code.
  if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) {
    *vk = static_cast<UINT>(std::toupper(static_cast<unsigned char>(name[0])));
    // A capital letter implies Shift: "A" means the same as "shift+a".
    if (std::isupper(static_cast<unsigned char>(name[0]))) *modifiers |= kZelShift;
    return true;
  }
  return false;
}

}  // namespace

// A null `fault` is accepted; a failed replay is then known only by the HRESULT from Present.
ZEL_EXPORT std::shared_ptr<ZelFramePresenter> ZelCreateScriptedPresenter(
    std::vector<ZelUserAction> actions, std::shared_ptr<ZelScriptFault> fault) {
  return std::make_shared<ScriptedPresenter>(std::move(actions), std::move(fault));
}

// Fills `actions` only if the whole text parses; the first bad line empties the list and puts its
// number and reason in `error`, when given. A null `actions` returns false without a message.
ZEL_EXPORT bool ZelParseUserScript(std::string_view text, std::vector<ZelUserAction>* actions,
                                   std::string* error) {
  if (!actions) return false;
  actions->clear();
  int lineNumber = 0;
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(lineNumber) + ": " + why;
    actions->clear();
    return false;
  };
  while (!text.empty()) {
    // Counted before blank lines and comments are skipped, so the number matches what an editor
    // shows.
    ++lineNumber;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still read in full; the rest then becomes empty, which ends
    // the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> w = Words(line);
    // A '#' starts a comment only as the first character of the first word; later in a line it is
    // ordinary text.
    if (w.empty() || w[0][0] == '#') continue;
    using K = ZelUserAction::Kind;
    std::string_view verb = w[0];
    ZelUserAction a;
    a.line = lineNumber;
    auto needId = [&]() { return w.size() >= 2 && Number(w[1], &a.id); };
    if (EqualNoCase(verb, "ok") || EqualNoCase(verb, "cancel") || EqualNoCase(verb, "apply")) {
      if (w.size() != 1) return fail("'" + std::string(verb) + "' takes nothing");
      a.kind = EqualNoCase(verb, "ok")       ? K::kOk
               : EqualNoCase(verb, "cancel") ? K::kCancel
                                             : K::kApply;
    } else if (EqualNoCase(verb, "page")) {
      if (w.size() != 2) return fail("page wants a number or a name");
      a.kind = K::kPage;
      int n;
      // A word that reads as a number is taken as a position, never as a title: "page 2" stores 1.
      // A name has to be a single word, because the line must hold exactly two.
      if (Number(w[1], &n)) {
        if (n < 1) return fail("pages are numbered from 1");
        a.value = n - 1;
      } else {
        a.text = std::string(w[1]);
      }
    } else if (EqualNoCase(verb, "click") || EqualNoCase(verb, "focus") ||
               EqualNoCase(verb, "clear")) {
      if (w.size() != 2 || !needId()) return fail(std::string(verb) + " wants a control id");
      a.kind = EqualNoCase(verb, "click")   ? K::kClick
               : EqualNoCase(verb, "focus") ? K::kFocus
                                            : K::kClear;
    } else if (EqualNoCase(verb, "choose")) {
      a.kind = K::kChoose;
      if (w.size() != 3 || !needId() || !Number(w[2], &a.value))
        return fail("choose wants an id and an item");
    } else if (EqualNoCase(verb, "type")) {
      a.kind = K::kType;
      if (w.size() < 3 || !needId()) return fail("type wants an id and text");
      // The text is the rest of the line after the id.
      std::size_t at = static_cast<std::size_t>(w[2].data() - line.data());
      a.text = std::string(line.substr(at));
    } else if (EqualNoCase(verb, "drag")) {
      a.kind = K::kDrag;
      if (w.size() < 3 || !needId()) return fail("drag wants an id and positions");
      for (std::size_t i = 2; i < w.size(); ++i) {
        int p;
        if (!Number(w[i], &p)) return fail("not a position: " + std::string(w[i]));
        a.positions.push_back(p);
      }
    } else if (EqualNoCase(verb, "channel")) {
      a.kind = K::kChannel;
      if (w.size() != 3 || !needId() || !(EqualNoCase(w[2], "up") || EqualNoCase(w[2], "down")))
        return fail("channel wants an id and up or down");
      a.value = EqualNoCase(w[2], "down") ? 1 : 0;
    } else if (EqualNoCase(verb, "key")) {
      if (w.size() < 2) return fail("key wants key names");
      // "key tab shift+tab enter" becomes three actions that carry the same line number.
      for (std::size_t i = 1; i < w.size(); ++i) {
        ZelUserAction k;
        k.kind = K::kKey;
        k.line = lineNumber;
        UINT vk;
        if (!KeyName(w[i], &vk, &k.modifiers)) return fail("unknown key: " + std::string(w[i]));
        k.value = static_cast<int>(vk);
        actions->push_back(std::move(k));
      }
      // The keys are already in the list, so the shared push at the end of the loop, which would
      // add the unused `a`, is passed over.
      continue;
    } else {
      return fail("unknown action: " + std::string(verb));
    }
    actions->push_back(std::move(a));
  }
  return true;
}
