// Push devices and what was sent to them, per application: devices by push token and channel
// (`push_devices`), device groups in the order they were first named (`push_groups`), which
// device is in which group (`push_memberships`) and the recorded sends (`push_sends`), since
// nothing is delivered to real devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Clock.h"
#include "stores/Store.h"

namespace palvora::emulator {

struct PushDevice {
  std::string regId;
  std::string channel;
  std::int64_t registeredMs = 0;
  std::vector<std::string> groups;
};

struct PushSend {
  std::string id;
  std::string message;
  nlohmann::json channels;      // array of channel names
  nlohmann::json deviceGroups;  // array of group names (empty: every device of the channels)
  std::int64_t sentMs = 0;
  nlohmann::json results;  // the reply's per-channel records
};

class PushStore {
 public:
  PushStore(Store& store, const Clock& clock);

  // Registers the device (keeping the first registration date) on `channel`. With `groups`
  // its memberships become exactly those groups, each created on first use; without, they
  // stay as they are.
  void registerDevice(const std::string& app, const std::string& regId, const std::string& channel,
                      const std::optional<std::vector<std::string>>& groups);
  // Removes the device and its memberships (the groups stay); false when it was unknown.
  bool unregisterDevice(const std::string& app, const std::string& regId);
  // The application's group names in the order they were created.
  std::vector<std::string> groups(const std::string& app);
  // One device with its groups (in the groups' order), or nullopt.
  std::optional<PushDevice> device(const std::string& app, const std::string& regId);
  // The devices of `channel`, limited to members of at least one of `groups` when given.
  std::int64_t countDevices(const std::string& app, const std::string& channel,
                            const std::optional<std::vector<std::string>>& groups);

  // Records a send.
  void recordSend(const std::string& app, const PushSend& send);
  // The last `limit` sends of the application, oldest first.
  std::vector<PushSend> lastSends(const std::string& app, std::int64_t limit);

  // For the inspector: counts, and pages newest first (a device's groups by name, at most
  // 100; the groups by name with how many devices each holds, at most `limit`).
  std::int64_t deviceCount(const std::string& app);
  std::int64_t sendCount(const std::string& app);
  std::vector<PushDevice> devicesNewestFirst(const std::string& app, std::int64_t offset,
                                             std::int64_t limit);
  std::vector<std::pair<std::string, std::int64_t>> groupSizes(const std::string& app,
                                                               std::int64_t limit);
  std::vector<PushSend> sendsNewestFirst(const std::string& app, std::int64_t offset,
                                         std::int64_t limit);

 private:
  Store& store_;
  const Clock& clock_;
};

}  // namespace palvora::emulator
