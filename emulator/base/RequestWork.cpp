/*
 * Counts the work of the request running on this thread and breaks it off by throwing.
 * chargeWork() finds the counter through a thread-local pointer, so code deep in a search needs no
 * extra argument.
 */
#include "base/RequestWork.h"

namespace palvora::emulator {

namespace {

thread_local RequestWork* tCurrent = nullptr;

std::string sizeText(std::uint64_t bytes) {
  if (bytes >= (std::uint64_t{1} << 20) && bytes % (std::uint64_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

void RequestWork::charge(std::uint64_t bytes) {
  if (stopping_ && stopping_->load(std::memory_order_relaxed)) {
    throw WorkAbandoned(WorkAbandoned::Why::Stopping,
                        "the emulator is stopping; the request was not carried out");
  }
  // Compared by subtraction because used_ never passes limit_, while used_ + bytes could wrap
  // around. With a limit of 100 and 90 used, 10 more pass and 11 throw.
  if (bytes > limit_ - used_) {
    throw WorkLimitExceeded(
        "the request needs more work than one request may do: it would search more than " +
        sizeText(limit_) +
        " of stored text (--max-scan-bytes); narrow it with a path, a content type or a "
        "condition, or search for a shorter text");
  }
  used_ += bytes;
  if (used_ >= nextProbe_) {
    nextProbe_ = used_ + kProbeBytes;
    if (clientGone_ && clientGone_()) {
      throw WorkAbandoned(WorkAbandoned::Why::ClientGone,
                          "abandoned: the client closed its connection");
    }
  }
}

RequestWork::Scope::Scope(RequestWork& work) : previous_(tCurrent) { tCurrent = &work; }

// Restoring the earlier pointer, not null, lets scopes nest.
RequestWork::Scope::~Scope() { tCurrent = previous_; }

RequestWork* RequestWork::current() { return tCurrent; }

void chargeWork(std::uint64_t bytes) {
  if (tCurrent) tCurrent->charge(bytes);
}

}  // namespace palvora::emulator
