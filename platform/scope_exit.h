// Runs a one-off clean-up when the scope ends, unless dismissed first. For
// what has no owner type of its own (a file descriptor has UniqueFd).
#pragma once

#include <utility>

namespace zel {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace zel
