// Action tokens (table `action_tokens`): what a create or an update of content needs, fetched
// just before. Single-use, bound to the application, the path and the action, kept only as a
// digest, and void kLifetimeMs after they were issued (by the emulator's clock).
#pragma once

#include <cstdint>
#include <string>

#include "base/Clock.h"
#include "stores/Store.h"

namespace palvora::emulator {

class ActionTokenStore {
 public:
  static constexpr std::int64_t kLifetimeMs = 60LL * 60 * 1000;

  ActionTokenStore(Store& store, const Clock& clock);

  // A new token for `action` on `path` of `app` (expired ones are dropped on the way).
  std::string issue(const std::string& app, const std::string& path, const std::string& action);
  // Uses up the token when it was issued to `app` for `path` and `action` and is still valid;
  // false (nothing changed) otherwise. Joins an enclosing write or transaction.
  bool consume(const std::string& app, const std::string& key, const std::string& path,
               const std::string& action);

 private:
  Store& store_;
  const Clock& clock_;
};

}  // namespace palvora::emulator
