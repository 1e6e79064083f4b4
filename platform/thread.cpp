#include "platform/thread.h"

#include <pthread.h>

#include <algorithm>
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

// How long a thread that finished its body waits for the next one before it
// ends. Hosts that import and export one file after another keep reusing the
// same few threads: no creation per job, and each keeps its core, its caches
// and its allocator arena warm.
constexpr auto kIdleTime = std::chrono::seconds(2);

struct Worker {
  std::mutex lock;
  std::condition_variable wake;
  std::function<void()> body;  // the next body; empty while idle
  std::shared_ptr<ThreadHandle::State> state;
  bool quit = false;    // the process is exiting: end when idle
  bool exited = false;  // the thread has left its loop
  std::condition_variable ended;
};

class Threads;
Threads& AllThreads();

// Every thread started stays joinable here until it has ended, so none is
// still running when the process exits (a handle may be closed at any time).
// Threads whose body is done wait a while in `idle_` for another.
class Threads {
 public:
  Threads() {
    ::pthread_atfork(nullptr, nullptr, [] { AllThreads().ForgetAfterFork(); });
  }

  void Run(std::function<void()> body, std::shared_ptr<ThreadHandle::State> state) {
    std::shared_ptr<Worker> worker;
    {
      std::lock_guard guard(lock_);
      JoinEnded();
      if (!idle_.empty()) {
        worker = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (worker) {
      // Taken from the idle list, it waits for exactly this body.
      std::lock_guard guard(worker->lock);
      worker->body = std::move(body);
      worker->state = std::move(state);
      worker->wake.notify_one();
      return;
    }
    worker = std::make_shared<Worker>();
    worker->body = std::move(body);
    worker->state = std::move(state);
    std::lock_guard guard(lock_);
    live_.reserve(live_.size() + 1);
    live_.emplace_back(std::thread([this, worker] { Loop(worker); }), worker);
  }

  ~Threads() {
    std::vector<Entry> live;
    {
      std::lock_guard guard(lock_);
      exiting_ = true;
      idle_.clear();
      live.swap(live_);
    }
    for (auto& [thread, worker] : live) {
      std::unique_lock wait(worker->lock);
      worker->quit = true;
      worker->wake.notify_one();
      // Ended threads are joined; one still at work (its object never
      // released) is let go rather than waited for.
      auto* w = worker.get();  // clang does not let a lambda name a structured binding
      bool done = w->ended.wait_for(wait, std::chrono::seconds(2), [w] { return w->exited; });
      wait.unlock();
      if (done)
        thread.join();
      else
        thread.detach();
    }
  }

 private:
  using Entry = std::pair<std::thread, std::shared_ptr<Worker>>;

  void Loop(const std::shared_ptr<Worker>& worker) {
    for (;;) {
      std::function<void()> body;
      std::shared_ptr<ThreadHandle::State> state;
      {
        std::lock_guard guard(worker->lock);
        body = std::move(worker->body);
        worker->body = nullptr;
        state = std::move(worker->state);
      }
      body();
      body = nullptr;
      // Idle before the wait returns, so that a host starting its next job
      // right after the last one ended finds this thread.
      const bool parked = Park(worker);
      {
        std::lock_guard guard(state->lock);
        state->done = true;
        state->ended.notify_all();
      }
      state.reset();
      if (!parked || !WaitForBody(worker)) break;
    }
    std::lock_guard guard(worker->lock);
    worker->exited = true;
    worker->ended.notify_all();
  }

  // Joins the idle list; false when the process exits or the list is full.
  bool Park(const std::shared_ptr<Worker>& worker) {
    std::lock_guard guard(lock_);
    if (exiting_) return false;
    try {
      idle_.push_back(worker);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // Idles until a body is handed over (true) or the idle time passes or the
  // process exits (false).
  bool WaitForBody(const std::shared_ptr<Worker>& worker) {
    std::unique_lock wait(worker->lock);
    auto ready = [&] { return worker->body != nullptr || worker->quit; };
    if (!worker->wake.wait_for(wait, kIdleTime, ready)) {
      wait.unlock();
      {
        std::lock_guard guard(lock_);
        auto it = std::find(idle_.begin(), idle_.end(), worker);
        if (it != idle_.end()) {
          idle_.erase(it);
          return false;
        }
      }
      // Taken from the idle list just now: its body is on the way.
      wait.lock();
      worker->wake.wait(wait, ready);
    }
    return worker->body != nullptr;
  }

  // A forked child has none of its parent's threads: joining their copies
  // would wait forever. They are set aside, never joined nor destroyed, and
  // the lock (perhaps held by a parent thread at the fork) starts afresh.
  void ForgetAfterFork() {
    static auto* inherited = new std::vector<Entry>;
    static auto* inheritedIdle = new std::vector<std::shared_ptr<Worker>>;
    for (auto& entry : live_) inherited->push_back(std::move(entry));
    for (auto& worker : idle_) inheritedIdle->push_back(std::move(worker));
    live_.clear();
    idle_.clear();
    new (&lock_) std::mutex;
  }

  void JoinEnded() {
    for (auto it = live_.begin(); it != live_.end();) {
      bool exited;
      {
        std::lock_guard g(it->second->lock);
        exited = it->second->exited;
      }
      if (exited) {
        it->first.join();
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex lock_;
  std::vector<Entry> live_;
  std::vector<std::shared_ptr<Worker>> idle_;
  bool exiting_ = false;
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
    AllThreads().Run(std::move(body), state);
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
