#include "platform/thread.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zel {

struct ThreadHandle::State {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
};

namespace {

class Threads;
Threads& AllThreads();

// Every thread started stays joinable here until it has ended, so none is
// still running when the process exits (a handle may be closed at any time).
class Threads {
 public:
  Threads() { ::pthread_atfork(nullptr, nullptr, [] { AllThreads().ForgetAfterFork(); }); }
  void Add(std::thread thread, std::shared_ptr<ThreadHandle::State> state) {
    std::lock_guard guard(lock_);
    JoinEnded();
    try {
      live_.emplace_back(std::move(thread), std::move(state));
    } catch (...) {
      if (thread.joinable()) thread.detach();
      throw;
    }
  }
  ~Threads() {
    std::lock_guard guard(lock_);
    for (auto& [thread, state] : live_) {
      std::unique_lock wait(state->lock);
      // Ended threads are joined; one still at work (its object never
      // released) is let go rather than waited for.
      auto* s = state.get();  // clang does not let a lambda name a structured binding
      bool done = s->ended.wait_for(wait, std::chrono::seconds(2), [s] { return s->done; });
      wait.unlock();
      if (done)
        thread.join();
      else
        thread.detach();
    }
  }

 private:
  // A forked child has none of its parent's threads: joining their copies
  // would wait forever. They are set aside, never joined nor destroyed, and
  // the lock (perhaps held by a parent thread at the fork) starts afresh.
  void ForgetAfterFork() {
    static auto* inherited = new std::vector<Entry>;
    for (auto& entry : live_) inherited->push_back(std::move(entry));
    live_.clear();
    new (&lock_) std::mutex;
  }

  void JoinEnded() {
    for (auto it = live_.begin(); it != live_.end();) {
      bool done;
      {
        std::lock_guard g(it->second->lock);
        done = it->second->done;
      }
      if (done) {
        it->first.join();
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex lock_;
  using Entry = std::pair<std::thread, std::shared_ptr<ThreadHandle::State>>;
  std::vector<Entry> live_;
};

Threads& AllThreads() {
  static Threads threads;
  return threads;
}

}  // namespace

bool ThreadHandle::Start(std::function<void()> body) {
  state_.reset();
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>();
    Threads& all = AllThreads();
    std::thread thread([state, body = std::move(body)]() mutable {
      body();
      body = nullptr;
      std::lock_guard guard(state->lock);
      state->done = true;
      state->ended.notify_all();
    });
    all.Add(std::move(thread), state);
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
