/*
 * Bodies for the callbacks that bring an operation's result or its Error back to a receiver. An
 * outcome whose callback keeps the body given here is dropped without a trace, errors included.
 */
#include "palvora/PalvoraCallbackTarget.h"

// Every callback is empty by default: a receiver implements only the ones it receives.
void PalvoraCallbackTarget::callBackCreateWithContent(std::shared_ptr<PalvoraContent>, Error) {}
void PalvoraCallbackTarget::callBackUpdateWithContent(std::shared_ptr<PalvoraContent>, Error) {}
void PalvoraCallbackTarget::callBackDeleteWithError(Error) {}
void PalvoraCallbackTarget::callBackCountWithCount(std::int64_t, Error) {}
void PalvoraCallbackTarget::callBackSearchWithContentArray(ContentList, Error) {}
void PalvoraCallbackTarget::callBackGetWithContent(std::shared_ptr<PalvoraContent>, Error) {}
// The list is optional here and in the box search, unlike in callBackSearchWithContentArray, so an
// override has to check for it before reading.
void PalvoraCallbackTarget::callBackCircleSearchWithContentArray(std::optional<ContentList>,
                                                                 Error) {}
void PalvoraCallbackTarget::callBackBoxSearchWithContentArray(std::optional<ContentList>, Error) {}
void PalvoraCallbackTarget::callBackRegisterWithError(Error) {}
void PalvoraCallbackTarget::callBackUpdateWithError(Error) {}
void PalvoraCallbackTarget::callBackLoginWithError(Error, std::shared_ptr<PalvoraUser>) {}
// Two overloads share this name. A subclass that overrides just one hides the other from calls
// made through its own type, unless it adds a using-declaration.
void PalvoraCallbackTarget::callBackSendNotificationWithError(Error,
                                                              std::shared_ptr<PalvoraPushInfo>) {}
void PalvoraCallbackTarget::callBackSendNotificationWithError(Error,
                                                              std::optional<PalvoraPushInfoMap>) {}
void PalvoraCallbackTarget::callBackRegisterWithPalvoraUser(std::shared_ptr<PalvoraUser>, Error) {}
