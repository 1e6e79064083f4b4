#include "platform/thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace zel {

struct ThreadHandle::State {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
};

bool ThreadHandle::Start(std::function<void()> body) {
  state_.reset();
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>();
    // The thread keeps its own reference, so the handle can be closed at any time.
    std::thread([state, body = std::move(body)]() mutable {
      body();
      body = nullptr;
      std::lock_guard guard(state->lock);
      state->done = true;
      state->ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  state_ = std::move(state);
  return true;
}

DWORD ThreadHandle::Wait(DWORD milliseconds) const {
  if (!state_) return WAIT_FAILED;
  std::unique_lock guard(state_->lock);
  if (milliseconds == INFINITE) {
    state_->ended.wait(guard, [&] { return state_->done; });
    return WAIT_OBJECT_0;
  }
  bool done = state_->ended.wait_for(guard, std::chrono::milliseconds(milliseconds),
                                     [&] { return state_->done; });
  return done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace zel
