// Name lookups for tests: one that answers chosen endpoints and one that does not return until
// the test is over. Both count the lookups they were asked for; lookups run on threads of their
// own and may outlive a test's objects, so the state is shared with them.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/client/common/lookup.h"

namespace burrow::testing {

class TestLookup {
 public:
  // Hosts with an answer; every other host stalls until this object is destroyed.
  std::map<std::string, Endpoints> answers;

  ~TestLookup() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }

  LookupFunc func() const {
    return [state = state_, answers = answers](const std::string& host,
                                               const std::string&) -> Result<Endpoints> {
      std::unique_lock lock(state->mu);
      ++state->asked;
      state->cv.notify_all();
      if (auto it = answers.find(host); it != answers.end()) return it->second;
      state->cv.wait(lock, [&] { return state->released; });
      return fail("lookup " + host + ": released");
    };
  }

  int asked() const {
    std::lock_guard lock(state_->mu);
    return state_->asked;
  }
  // True once n lookups were asked for within the (generous) time-out.
  bool waitAsked(int n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->asked >= n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int asked = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace burrow::testing
