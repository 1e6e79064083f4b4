/*
 * Draws text bars on standard error and redraws them in place. Wanted looks up the terminfo entry
 * of TERM to learn whether the terminal can do this. Draw builds a whole frame as one string,
 * which starts with the codes from Home that climb over the previous frame, and then records its
 * line count in drawn_. Home and Clear rely on that count matching the screen, so other output has
 * to follow a Clear.
 */
#include "tools/zelimg/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zelimg {

namespace {

int TerminalWidth() {
  struct winsize ws {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return 80;
}

std::string Bar(double percent, int width) {
  // The clamp keeps done within 0..width; a negative count would turn into a huge size_t. 75% of
  // 30 gives 22 marks, the half being dropped, and 8 spaces.
  percent = std::clamp(percent, 0.0, 100.0);
  const int done = static_cast<int>(percent * width / 100);
  std::string bar(std::size_t(done), '#');
  bar.append(std::size_t(width - done), ' ');
  return "[" + bar + "]";
}

// The compiled terminfo entry of `term` from the folders curses searches, or empty.
std::vector<std::uint8_t> TerminfoEntry(const std::string& term) {
  std::vector<std::string> dirs;
  if (const char* t = std::getenv("TERMINFO"); t && *t) dirs.push_back(t);
  if (const char* home = std::getenv("HOME"); home && *home)
    dirs.push_back(std::string(home) + "/.terminfo");
  if (const char* list = std::getenv("TERMINFO_DIRS"); list && *list) {
    std::string all = list;
    // Empty items add no folder: "/a::/b" gives /a and /b. After the last item `at` is size + 1,
    // which ends the loop.
    for (std::size_t at = 0; at <= all.size();) {
      std::size_t colon = all.find(':', at);
      if (colon == std::string::npos) colon = all.size();
      if (colon > at) dirs.push_back(all.substr(at, colon - at));
      at = colon + 1;
    }
  }
  for (const char* d : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) dirs.push_back(d);
  char hex[3];
  // Entries lie in a folder named by the first letter or by its hex code: xterm is x/xterm or
  // 78/xterm.
  std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(term[0]));
  for (const std::string& dir : dirs)
    for (const std::string& sub : {std::string(1, term[0]), std::string(hex)}) {
      std::FILE* f = std::fopen((dir + "/" + sub + "/" + term).c_str(), "rb");
      if (!f) continue;
      std::vector<std::uint8_t> bytes(1 << 16);
      bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
      std::fclose(f);
      return bytes;
    }
  return {};
}

// Whether a compiled terminfo entry has the string capabilities the bars
// use: cursor_up (19) and clr_eol (6), in the order of term.h.
bool MovesTheCursor(const std::vector<std::uint8_t>& e) {
  // Reads a little-endian 16-bit value; the signed cast turns 0xFFFF, the mark of an absent
  // capability, into -1. It checks no bounds, so the size tests must come before each use.
  auto i16 = [&](std::size_t at) { return int(std::int16_t(e[at] | e[at + 1] << 8)); };
  if (e.size() < 12) return false;
  const int magic = i16(0);
  if (magic != 0432 && magic != 01036) return false;
  const int names = i16(2), bools = i16(4), numbers = i16(6), strings = i16(8);
  if (names < 0 || bools < 0 || numbers < 0 || strings <= 19) return false;
  std::size_t at = 12 + std::size_t(names) + std::size_t(bools);
  // With 20 bytes of names and 37 flags, `at` is 69 and moves to 70. Numbers then take 2 bytes
  // each, or 4 under the magic 01036.
  at += at & 1;  // numbers start on an even byte
  at += std::size_t(numbers) * (magic == 01036 ? 4 : 2);
  if (at + std::size_t(strings) * 2 > e.size()) return false;
  return i16(at + 2 * 19) >= 0 && i16(at + 2 * 6) >= 0;
}

}  // namespace

bool ProgressView::Wanted() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  if (!term || !*term || std::strchr(term, '/') || std::strcmp(term, "..") == 0) return false;
  return MovesTheCursor(TerminfoEntry(term));
}

void ProgressView::Draw(const std::vector<Row>& rows, std::size_t done, std::size_t total,
                        double overall) {
  if (!shown_) return;
  const auto now = std::chrono::steady_clock::now();
  // A call too soon after the last frame is dropped, not delayed, and leaves drawn_ as it was.
  if (now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  const int width = TerminalWidth();
  const int barWidth = std::max(10, std::min(30, width / 3));
  std::string text = Home();
  int lines = 0;
  for (const Row& r : rows) {
    // "writing NAME [####   ]  75%", the name cut from the left to fit.
    const int room = std::max(4, width - 1 - 8 - (barWidth + 2) - 6);
    std::string name = *r.file;
    // At 80 columns barWidth is 26 and room is 37, so a 50-byte name becomes "..." and its last 34
    // bytes. A line that wrapped would take two rows and upset the count in drawn_.
    if (int(name.size()) > room) name = "..." + name.substr(name.size() - std::size_t(room - 3));
    char pct[8];
    std::snprintf(pct, sizeof pct, "%4d%%", static_cast<int>(std::clamp(r.percent, 0.0, 100.0)));
    text += std::string(r.reading ? "reading" : "writing") + " " + name + " " +
            Bar(r.percent, barWidth) + pct + "\033[K\n";
    ++lines;
  }
  if (total > 1) {
    char tail[64];
    std::snprintf(tail, sizeof tail, " %zu/%zu files", done, total);
    text += "total   " + Bar(overall, barWidth) + tail + "\033[K\n";
    ++lines;
  }
  // Erases rows left below when the previous frame was taller.
  text += "\033[J";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  drawn_ = lines;
}

std::string ProgressView::Home() const {
  // Needs its own case because terminals commonly take a cursor-up of 0 as 1.
  if (drawn_ == 0) return "\r";
  return "\r\033[" + std::to_string(drawn_) + "A";
}

void ProgressView::Clear() {
  if (!shown_ || drawn_ == 0) return;
  std::fputs((Home() + "\033[J").c_str(), stderr);
  std::fflush(stderr);
  drawn_ = 0;
}

}  // namespace zelimg
