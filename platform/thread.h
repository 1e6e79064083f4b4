// A thread handle with a timed wait, in the manner of the platform's kernel
// objects: the wait answers WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED, and the
// handle may be closed while its thread still runs (the thread goes on).
#pragma once

#include <zelimgio/com.h>

#include <functional>
#include <memory>

namespace zel {

class ZEL_EXPORT ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(ThreadHandle&&) noexcept = default;
  ThreadHandle& operator=(ThreadHandle&&) noexcept = default;
  ~ThreadHandle() = default;  // closing never waits

  // Starts `body` on a new thread with an ordinary stack. False when no thread
  // could be created; the handle then stays empty.
  [[nodiscard]] bool Start(std::function<void()> body);

  // Waits up to `milliseconds` (INFINITE: without limit) for the thread to end.
  DWORD Wait(DWORD milliseconds) const;

  void Close() { state_.reset(); }
  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zel
