#include "tools/zelimg/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelimg {

namespace {

int TerminalWidth() {
  struct winsize ws {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return 80;
}

std::string Bar(double percent, int width) {
  percent = std::clamp(percent, 0.0, 100.0);
  const int done = static_cast<int>(percent * width / 100);
  std::string bar(std::size_t(done), '#');
  bar.append(std::size_t(width - done), ' ');
  return "[" + bar + "]";
}

}  // namespace

bool ProgressView::Wanted() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term && *term && std::strcmp(term, "dumb") != 0;
}

void ProgressView::Draw(const std::vector<Row>& rows, std::size_t done, std::size_t total,
                        double overall) {
  if (!shown_) return;
  const auto now = std::chrono::steady_clock::now();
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
  text += "\033[J";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  drawn_ = lines;
}

std::string ProgressView::Home() const {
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
