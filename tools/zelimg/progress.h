// The progress view of a batch on a terminal: a bar per running conversion
// and one for the batch, redrawn in place with cursor codes. Terminals that
// cannot move the cursor (TERM unset or empty, unknown to the terminfo
// database, or an entry without cursor-up and clear-to-end-of-line, as
// "dumb") and output that is not a terminal get no bars, never stray codes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace zelimg {

class ProgressView {
 public:
  // Whether standard error is a terminal that can move the cursor.
  static bool Wanted();

  explicit ProgressView(bool shown) : shown_(shown) {}
  bool Shown() const { return shown_; }

  struct Row {
    bool reading;  // else writing
    const std::string* file;
    double percent;  // of this step, 0..100
  };
  // Redraws, at most ten times a second; `done` of `total` files have ended
  // and `overall` is the batch's percentage.
  void Draw(const std::vector<Row>& rows, std::size_t done, std::size_t total, double overall);
  // Removes the bars, so that a message line can be printed.
  void Clear();

 private:
  std::string Home() const;

  const bool shown_;
  int drawn_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace zelimg
