/// @file
/// A content object: a named kind of document with a path on the service, its dates and a
/// flat map of the application's values; created, updated and deleted on the service.
///
/// Threads: one content object is used by one thread at a time; an operation in flight (its
/// background forms included) owns the object until it has delivered. Different objects may be
/// used from different threads at once. setOwner and add with a user switch the process-wide
/// current token (see PalvoraClient).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "palvora/PalvoraCallbackTarget.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"
#include "palvora/PalvoraGeoLocation.h"
#include "palvora/PalvoraMedia.h"
#include "palvora/PalvoraRequestHandle.h"
#include "palvora/PalvoraRequestOptions.h"
#include "palvora/PalvoraUser.h"

namespace palvora::detail {
struct ContentSharing;
struct Operations;
}  // namespace palvora::detail

PALVORA_API_BEGIN

/// A value handed to PalvoraContent::add: absent, text, number (booleans included), JSON map
/// or list, bytes, a position, a photo, a user or a timestamp. Converts implicitly from each.
class PalvoraValue {
 public:
  /// Raw bytes.
  using Bytes = std::vector<std::uint8_t>;
  /// A point in time.
  using Timestamp = std::chrono::system_clock::time_point;
  /// A user passed by reference: add keeps only the token that user signed in with.
  struct UserMark {
    /// The user's own token, when this process signed the user in.
    std::optional<std::string> securityToken;
  };
  /// Texts, numbers, maps, lists and bytes (as JSON binary) are held as JSON.
  using Storage = std::variant<std::monostate, nlohmann::json, PalvoraGeoLocation,
                               std::shared_ptr<PalvoraMedia>, std::shared_ptr<PalvoraUser>,
                               UserMark, Timestamp>;

  PalvoraValue() = default;
  /// Absent.
  PalvoraValue(std::nullptr_t) {}
  PalvoraValue(const char* text);  ///< a null pointer is absent
  /// A text.
  PalvoraValue(const std::string& text) : value_(nlohmann::json(text)) {}
  PalvoraValue(const std::optional<std::string>& text);  ///< absent stays absent
  /// A number (booleans included).
  template <typename Number, std::enable_if_t<std::is_arithmetic_v<Number>, int> = 0>
  PalvoraValue(Number number) : value_(nlohmann::json(number)) {}
  /// A JSON map or list; a JSON text, number or boolean is that kind, null is absent and
  /// binary is bytes.
  PalvoraValue(const nlohmann::json& json);
  /// Bytes (stored as JSON binary).
  PalvoraValue(const Bytes& bytes) : value_(nlohmann::json::binary(bytes)) {}
  /// A position.
  PalvoraValue(const PalvoraGeoLocation& location) : value_(location) {}
  PalvoraValue(std::shared_ptr<PalvoraMedia> media);  ///< null is absent
  PalvoraValue(std::shared_ptr<PalvoraUser> user);    ///< null is absent
  /// A user given by reference (add keeps only the token that user signed in with).
  PalvoraValue(const PalvoraUser& user);
  /// A timestamp.
  PalvoraValue(Timestamp time) : value_(time) {}

  /// True when no value was given.
  bool isAbsent() const { return std::holds_alternative<std::monostate>(value_); }
  /// The value as held.
  const Storage& storage() const { return value_; }

 private:
  Storage value_;
};

/// A content object: a named kind of document with a path, dates and the application's values.
///
/// \code
/// auto book = PalvoraContent::initWithObjectName("Book");
/// book->add("title", "The Shore of Istanbul");
/// book->add("year", 1998);
/// book->add("shop", PalvoraGeoLocation::initWithLatitude(41.015137, 28.979530));
/// std::optional<PalvoraError> error;
/// if (book->create(&error)) std::cout << "stored at " << *book->path() << "\n";
/// else std::cout << error->message() << "\n";
/// \endcode
/// Ownership: an object created with setOwner(user) runs its create under that user's token, and
/// only that user may then update or delete it; any application holding the API key can still
/// read and search it. Ownership protects writes, not reads.
class PalvoraContent : public std::enable_shared_from_this<PalvoraContent> {
 public:
  /// A text that may be absent (absent differs from empty).
  using Text = std::optional<std::string>;
  /// Photos by content field name.
  using MediaMap = std::map<std::string, std::shared_ptr<PalvoraMedia>>;

  /// An object of the kind `objectName` (prefer initWithObjectName, which background forms need).
  explicit PalvoraContent(std::string objectName);
  /// A new object of the kind `objectName` with empty data and every other field absent.
  static std::shared_ptr<PalvoraContent> initWithObjectName(const std::string& objectName);

  /// Stores a value under `key` (a position under three suffixed keys, a photo in mediaData,
  /// a user switches to the user token). Throws PalvoraException for an absent value and
  /// std::invalid_argument for a map or list that cannot be written as JSON.
  void add(const std::string& key, const PalvoraValue& object);
  /// Stores the text "true" or "false".
  void addBool(const std::string& key, bool object);
  ///@{
  /// Switches the client to the signed-in user's token; the owner field is not changed.
  void setOwner(const PalvoraUser& owner);
  void setOwner(const std::shared_ptr<PalvoraUser>& owner);
  ///@}

  /// The stored value, or absent.
  std::optional<nlohmann::json> get(const std::string& key) const;
  /// A text as it is, a number in decimal, other kinds as compact JSON; absent when missing.
  Text getString(const std::string& key) const;
  ///@{
  /// A number without its fraction, a text's leading decimal integer; 0 otherwise.
  std::int32_t getInt(const std::string& key) const;
  std::int32_t getLong(const std::string& key) const;
  ///@}
  /// A number equal to 1, or the text "true" or "YES".
  bool getBool(const std::string& key) const;
  /// A number, or a text's leading decimal number; 0 otherwise.
  double getDouble(const std::string& key) const;
  /// The JSON map stored under `key`, absent when missing or of another kind.
  std::optional<nlohmann::json> getDictionary(const std::string& key) const;
  /// The JSON list stored under `key`, absent when missing or of another kind.
  std::optional<nlohmann::json> getDictionaryArray(const std::string& key) const;
  /// The position stored by add under `key`, absent when its location text is missing.
  std::optional<PalvoraGeoLocation> getPalvoraGeoLocation(const std::string& key) const;
  /// A new photo with key `key` and the url stored under it.
  std::shared_ptr<PalvoraMedia> getPalvoraMedia(const std::string& key) const;
  /// A new user from the top-level "email", "password", "nickname", "name", "surname".
  std::shared_ptr<PalvoraUser> getPalvoraUser(const std::string& key) const;
  /// "Data : .. ObjectName  : .. Path : .. , createDate : ..  updateDate : .. "
  std::string description() const;

  /// Stores the object as a new object on the service; true on success.
  bool create(std::optional<PalvoraError>* error = nullptr);
  /// Replaces the stored object's data (needs path); true on success.
  bool update(std::optional<PalvoraError>* error = nullptr);
  /// Removes the stored object (needs path); true when the exchange completed.
  bool deleteContent(std::optional<PalvoraError>* error = nullptr);
  /// Action-token GET and create POST; the parsed reply, or absent on failure.
  std::optional<nlohmann::json> createRequest(const nlohmann::json& data,
                                              std::optional<PalvoraError>* error = nullptr);
  /// Action-token GET and update POST; the parsed reply, or absent on failure.
  std::optional<nlohmann::json> updateRequest(const nlohmann::json& data,
                                              std::optional<PalvoraError>* error = nullptr);
  /// Copies a reply's content entry into the fields; always true. A member that cannot be
  /// read leaves its field empty and sets the error (the last failing member wins).
  bool setContent(const nlohmann::json& entry, std::optional<PalvoraError>* error);
  /// As above, taking the entry's parts instead of copying them.
  bool setContent(nlohmann::json&& entry, std::optional<PalvoraError>* error);
  /// Uploads the waiting photos, stores their addresses and saves them with an update.
  /// The error when a photo (or the update saving the addresses) was not stored.
  std::optional<PalvoraError> updateForMedia();

  /// Background forms: run on a worker, deliver on the main thread. The object must be owned
  /// by a shared pointer (initWithObjectName) and left alone until the delivery; the selector
  /// is ignored.
  using Target = std::shared_ptr<PalvoraCallbackTarget>;
  /// The error a background form delivers: absent on success.
  using Error = std::optional<PalvoraError>;
  /// Receives the content object and the error (absent on success).
  using ContentCallback = std::function<void(std::shared_ptr<PalvoraContent>, Error)>;
  ///@{
  /// create: delivers the object itself and the error.
  void createInBackground();
  void createInBackgroundWithBlock(ContentCallback callback);
  void createInBackgroundWithTarget(Target target, const std::string& selector);
  ///@}
  ///@{
  /// update: delivers the object itself and the error.
  void updateInBackgroundWithBlock(ContentCallback callback);
  void updateInBackgroundWithTarget(Target target, const std::string& selector);
  ///@}
  ///@{
  /// deleteContent: delivers the error.
  void deleteInBackground();
  void deleteInBackgroundWithBlock(std::function<void(Error)> callback);
  void deleteInBackgroundWithTarget(Target target, const std::string& selector);
  ///@}
  ///@{
  /// The same forms, cancellable: each returns the handle of its operation (see
  /// PalvoraRequestHandle::cancel); `options` may report the progress of photo uploads.
  PalvoraRequestHandle createInBackgroundWithBlock(ContentCallback callback,
                                                   const PalvoraRequestOptions& options);
  PalvoraRequestHandle createInBackgroundWithTarget(Target target, const std::string& selector,
                                                    const PalvoraRequestOptions& options);
  PalvoraRequestHandle updateInBackgroundWithBlock(ContentCallback callback,
                                                   const PalvoraRequestOptions& options);
  PalvoraRequestHandle updateInBackgroundWithTarget(Target target, const std::string& selector,
                                                    const PalvoraRequestOptions& options);
  PalvoraRequestHandle deleteInBackgroundWithBlock(std::function<void(Error)> callback,
                                                   const PalvoraRequestOptions& options);
  PalvoraRequestHandle deleteInBackgroundWithTarget(Target target, const std::string& selector,
                                                    const PalvoraRequestOptions& options);
  ///@}

  /// Absent only after a reply mapping that found no object name.
  const Text& objectName() const { return objectName_; }
  ///@{
  /// The object's path on the service; absent before it was created.
  const Text& path() const { return path_; }
  void setPath(Text value) { path_ = std::move(value); }
  ///@}
  /// The creation date, as the service's text.
  const Text& createDate() const { return createDate_; }
  /// The date of the last update, as the service's text.
  const Text& updateDate() const { return updateDate_; }
  /// The application's values: a JSON map (the object's own map).
  const nlohmann::json& data() const { return ownParts().data; }
  /// The photos waiting for upload, by field name.
  const MediaMap& mediaData() const { return mediaData_; }
  ///@{
  /// The reply's "content" object.
  const nlohmann::json& content() const;
  void setContent(nlohmann::json value);
  ///@}
  /// The reply's "owner" object.
  const nlohmann::json& owner() const { return ownParts().owner; }
  ///@{
  /// The reply's "type" object.
  const nlohmann::json& contentType() const { return ownParts().contentType; }
  void setContentType(nlohmann::json value) { ownParts().contentType = std::move(value); }
  ///@}

 private:
  /// Puts a copy of the data kept apart back into the content (see Parts::dataApart).
  void joinData() const;

  friend struct palvora::detail::ContentSharing;
  friend struct palvora::detail::Operations;

  /// What the object holds of a reply's JSON.
  struct Parts {
    nlohmann::json data = nlohmann::json::object();
    nlohmann::json content;
    nlohmann::json owner;
    nlohmann::json contentType;
    /// True while the reply's data lives in `data` alone: the reply mapping moves it out of
    /// `content` instead of copying it, and content() or the first change of the data puts a
    /// copy back.
    bool dataApart = false;
  };
  /// The parts as they read now, without copying shared ones.
  const Parts& parts() const { return shared_ ? *shared_ : own_; }
  /// The object's own parts, to read by reference or to change: copied from the shared ones
  /// the first time, when the object stops sharing. A reference handed out points into them,
  /// so that it follows the object's later changes.
  Parts& ownParts() const;
  /// The own data, to be changed (the content keeps the data as it was).
  nlohmann::json& changeData();

  Text objectName_;
  Text path_;
  Text createDate_;
  Text updateDate_;
  MediaMap mediaData_;
  mutable Parts own_;
  /// Set on the objects of a repeated cache hit: the parts, shared read-only with the cache's
  /// memory and the other hits' objects, so that a hit copies no JSON.
  /// Dropped when the object takes its own copy (ownParts).
  mutable std::shared_ptr<const Parts> shared_;
  /// The token named by setOwner or add with a user; absent: the current token when sent.
  Text ownerToken_;
};

PALVORA_API_END
