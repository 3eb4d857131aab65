#include "core/CacheMemory.h"

namespace palvora::detail {

namespace {

// A few entries of moderate size: enough for the searches an application repeats.
constexpr std::size_t kMaxEntries = 32;
constexpr std::size_t kMaxEntryBytes = std::size_t{256} << 10;

struct Remembered {
  const platform::CacheDirectory* directory = nullptr;  // compared, never used
  std::string name;
  // The version of the file it was read from; absent for a directory that names no versions,
  // whose entries are recognised by their bytes instead.
  std::optional<platform::detail::EntryStamp> stamp;
  std::shared_ptr<const ParsedEntry> entry;
  std::uint64_t lastUse = 0;
};

struct Memory {
  Mutex mutex;
  std::vector<Remembered> entries GUARDED_BY(mutex);
  std::uint64_t uses GUARDED_BY(mutex) = 0;
};

Memory& memory() {
  static Memory* m = new Memory();  // never destroyed: usable while the process exits
  return *m;
}

}  // namespace

std::shared_ptr<const ParsedEntry::Contents> ParsedEntry::contents(
    const std::function<Contents()>& map) const {
  MutexLock lock(mutex_);
  if (!contents_) contents_ = std::make_shared<const Contents>(map());
  return contents_;
}

std::shared_ptr<const ParsedEntry> rememberedEntry(
    const std::shared_ptr<platform::CacheDirectory>& directory, const std::string& name) {
  std::shared_ptr<const ParsedEntry> found;
  platform::detail::EntryStamp stamp;
  {
    Memory& m = memory();
    MutexLock lock(m.mutex);
    for (Remembered& r : m.entries) {
      if (r.directory == directory.get() && r.name == name && r.stamp) {
        found = r.entry;
        stamp = *r.stamp;
        r.lastUse = ++m.uses;
        break;
      }
    }
  }
  if (!found) return nullptr;
  std::optional<platform::detail::EntryStamp> now =
      platform::detail::cacheEntryStamp(*directory, name);
  if (!now || !(*now == stamp)) return nullptr;
  return found;
}

std::shared_ptr<const ParsedEntry> rememberedWithBytes(
    const std::shared_ptr<platform::CacheDirectory>& directory, const std::string& name,
    const platform::Bytes& bytes) {
  Memory& m = memory();
  MutexLock lock(m.mutex);
  for (Remembered& r : m.entries) {
    if (r.directory == directory.get() && r.name == name && !r.stamp) {
      if (r.entry->bytes != bytes) return nullptr;
      r.lastUse = ++m.uses;
      return r.entry;
    }
  }
  return nullptr;
}

void rememberEntry(const std::shared_ptr<platform::CacheDirectory>& directory,
                   const std::string& name,
                   const std::optional<platform::detail::EntryStamp>& stamp,
                   const platform::Bytes& bytes, const nlohmann::json& json) {
  if (bytes.size() > kMaxEntryBytes) return;
  auto kept = std::make_shared<const ParsedEntry>(bytes, json);
  Memory& m = memory();
  MutexLock lock(m.mutex);
  Remembered* slot = nullptr;
  for (Remembered& r : m.entries) {
    if (r.directory == directory.get() && r.name == name) slot = &r;
  }
  if (!slot && m.entries.size() < kMaxEntries) slot = &m.entries.emplace_back();
  if (!slot) {
    slot = &m.entries.front();
    for (Remembered& r : m.entries) {
      if (r.lastUse < slot->lastUse) slot = &r;
    }
  }
  slot->directory = directory.get();
  slot->name = name;
  slot->stamp = stamp;
  slot->entry = std::move(kept);
  slot->lastUse = ++m.uses;
}

}  // namespace palvora::detail
