// The work one request may do, and whether it should go on.
//
// A request's handler runs on one thread from its start to its reply. The frame makes the
// request's RequestWork current on that thread (RequestWork::Scope) and the code whose work
// grows with what is stored charges it through chargeWork(): the free-text search and $regex
// charge the bytes of every text they look at, before looking (a pattern's weighted by its
// size), a condition 64 bytes for every object it is tested on, and a read statement of the
// store a fixed amount per block of SQLite's virtual-machine steps (stores/Store.h). A charge
// that takes the total past the budget throws WorkLimitExceeded (the request is answered 503
// and nothing it would have changed is kept); a charge made while the emulator stops, or once
// the client closed its connection (asked every kProbeBytes of work), throws WorkAbandoned.
// Outside a request (tests, tools) charges cost nothing.
//
// Thread rules: a RequestWork is charged on the one thread that runs its request; the
// stopping flag it watches is set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace palvora::emulator {

// A request's work went past its budget.
class WorkLimitExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request's work stopped because nobody waits for it any more.
class WorkAbandoned : public std::runtime_error {
 public:
  enum class Why { ClientGone, Stopping };
  WorkAbandoned(Why why, const std::string& message) : std::runtime_error(message), why(why) {}
  Why why;
};

class RequestWork {
 public:
  // How much work passes between two questions whether the client is still there.
  static constexpr std::uint64_t kProbeBytes = std::uint64_t{1} << 20;

  // `limit` bytes of work; `stopping` (may be null) is read at every charge, `clientGone`
  // (may be empty) once every kProbeBytes.
  RequestWork(std::uint64_t limit, std::function<bool()> clientGone,
              const std::atomic<bool>* stopping)
      : limit_(limit), clientGone_(std::move(clientGone)), stopping_(stopping) {}

  // Adds `bytes` to the work done; throws WorkAbandoned or WorkLimitExceeded (then nothing
  // is added).
  void charge(std::uint64_t bytes);
  std::uint64_t used() const { return used_; }
  std::uint64_t limit() const { return limit_; }

  // The current request's work on this thread (see Scope), or null outside a request.
  static RequestWork* current();

  // Makes `work` the current request's work on this thread for the scope's life.
  class Scope {
   public:
    explicit Scope(RequestWork& work);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    RequestWork* previous_;
  };

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
  std::uint64_t nextProbe_ = kProbeBytes;
  std::function<bool()> clientGone_;
  const std::atomic<bool>* stopping_;
};

// Charges the current request's work on this thread, if there is one (see RequestWork).
void chargeWork(std::uint64_t bytes);

}  // namespace palvora::emulator
