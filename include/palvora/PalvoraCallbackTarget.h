/// @file
/// The receiver of the target forms of background operations. The library always invokes the
/// fixed-name operation of the form (the selector argument is ignored), on the main thread;
/// every operation has an empty default, so a receiver overrides only what it receives.
///
/// Threads: the library calls a receiver on the main thread (or the installed executor), one
/// delivery at a time, so a receiver needs no lock for state only its callbacks touch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"
#include "palvora/PalvoraPushInfo.h"

PALVORA_API_BEGIN

class PalvoraContent;
class PalvoraUser;

/// The receiver of the target forms: override the callbacks you receive.
class PalvoraCallbackTarget {
 public:
  /// The error a background form delivers: absent on success.
  using Error = std::optional<PalvoraError>;
  /// Content objects, in the order the service gave them.
  using ContentList = std::vector<std::shared_ptr<PalvoraContent>>;

  virtual ~PalvoraCallbackTarget() = default;

  /// createInBackgroundWithTarget: the content object itself.
  virtual void callBackCreateWithContent(std::shared_ptr<PalvoraContent> content, Error error);
  /// updateInBackgroundWithTarget: the content object itself.
  virtual void callBackUpdateWithContent(std::shared_ptr<PalvoraContent> content, Error error);
  /// deleteInBackgroundWithTarget.
  virtual void callBackDeleteWithError(Error error);
  /// countInBackgroundWithTarget: the count (0 on failure).
  virtual void callBackCountWithCount(std::int64_t count, Error error);
  /// searchInBackgroundWithTarget: a new list, empty on failure.
  virtual void callBackSearchWithContentArray(ContentList list, Error error);
  /// getInBackgroundWithtTarget: the content object, or null on failure.
  virtual void callBackGetWithContent(std::shared_ptr<PalvoraContent> content, Error error);
  /// circleSearchInBackgroundWithTarget: the list, absent on failure.
  virtual void callBackCircleSearchWithContentArray(std::optional<ContentList> list, Error error);
  /// boxSearchInBackgroundWithTarget: the list, absent on failure.
  virtual void callBackBoxSearchWithContentArray(std::optional<ContentList> list, Error error);
  /// registerInBackgroundWithTarget of a user.
  virtual void callBackRegisterWithError(Error error);
  /// updateInBackgroundWithTarget of a user.
  virtual void callBackUpdateWithError(Error error);
  /// loginInBackgroundWithTarget: the error first, then the signed-in user (null on failure).
  virtual void callBackLoginWithError(Error error, std::shared_ptr<PalvoraUser> withPalvoraUser);
  /// sendNotificationInBackgroundWithTarget of a one-platform message: its result record.
  virtual void callBackSendNotificationWithError(Error error,
                                                 std::shared_ptr<PalvoraPushInfo> pushInfo);
  /// sendNotificationInBackgroundWithTarget of PalvoraPush: the records by platform name.
  virtual void callBackSendNotificationWithError(Error error,
                                                 std::optional<PalvoraPushInfoMap> pushInfoList);
  /// Facebook and Twitter sign-in: the signed-in user, or the error.
  virtual void callBackRegisterWithPalvoraUser(std::shared_ptr<PalvoraUser> user, Error error);
};

PALVORA_API_END
