// Content endpoints: action tokens, create, update, delete and get.
//
// Create and update need an action token fetched just before (ActionTokenStore): single-use,
// bound to the application, the path and the action, kept only as a digest, and void after an
// hour.
// Who may change an object: an object created under a user token belongs to that user and
// only that user's token may update or delete it; one created under the API key belongs to
// the application and only the API key may.
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/Protocol.h"
#include "frame/Routes.h"
#include "stores/ActionTokenStore.h"
#include "stores/ContentRepository.h"

namespace palvora::emulator {

namespace {

// The two branches exclude each other: a caller without a user id is refused on a user's object,
// and a caller with one is refused on the application's object, whatever the ids are. ownerId is
// compared only when ownedByUser is set.
bool mayChange(const ContentRecord& record, const Caller& caller) {
  if (record.ownedByUser) return caller.userId && *caller.userId == record.ownerId;
  return !caller.userId;
}

const char* const kBadPath = "path must be an absolute path of segments of A-Z a-z 0-9 . _ ~ -";
// One text for every way a token can fail, because the handlers use the result of consume only as
// yes or no.
const char* const kBadToken =
    "the action token is unknown, used, expired, or issued for another path or action";
const char* const kNotOwner = "only the owner of this content may change it";
const char* const kNoContent = "no content at this path";

void replyEntry(HttpResponse& response, const ContentRecord& record, const Caller& caller) {
  replyJson(response, {{MC_ENTRYY, contentEntryJson(record, caller.app)}});
}

// The "content" parameter as a JSON object, or an error reply.
std::optional<nlohmann::json> contentParameter(const HttpRequest& request, HttpResponse& response) {
  std::optional<std::string> text = param(request, MC_CONTENT);
  if (!text) {
    replyError(response, 400, "the content parameter is missing");
    return std::nullopt;
  }
  // On a parse failure the empty optional is passed on after the error reply has been made, so a
  // caller that gets nullopt must only return and not reply again.
  std::optional<nlohmann::json> data = parseJsonObject(*text);
  if (!data) replyError(response, 400, "content must be a JSON object (at most 64 levels deep)");
  return data;
}

bool validType(const std::string& type) { return !type.empty() && type.size() <= 256; }

// The stored record at `path` when the caller may change it; otherwise nullptr, with the
// refusal.
ContentPtr changeableRecord(ContentRepository& content, const Caller& caller,
                            const std::string& path, std::optional<Refusal>* refusal) {
  // Update and delete call this inside their write, so the record that is checked is the one then
  // changed. Absence is tested before ownership: an empty path gives 404, another owner's object
  // 403.
  ContentPtr record = content.find(caller.app, path);
  if (!record) {
    *refusal = Refusal{404, kNoContent};
    return nullptr;
  }
  if (!mayChange(*record, caller)) {
    *refusal = Refusal{403, kNotOwner};
    return nullptr;
  }
  return record;
}

}  // namespace

void registerContentRoutes(RouteTable& routes, ContentRepository& contentStore,
                           ActionTokenStore& tokenStore, const Clock& clock) {
  // The handlers capture these pointers by value and run after this function has returned, so the
  // repository, the token store and the clock must outlive the route table.
  ContentRepository* content = &contentStore;
  ActionTokenStore* tokens = &tokenStore;
  const Clock* time = &clock;

  routes.get(
      endpointPath(UC_CREATE_ACTION_TOKEN_URL),
      [content, tokens](const HttpRequest& request, HttpResponse& response, const Caller& caller) {
        // A missing parameter becomes an empty text and goes through the same checks as one that
        // was sent.
        std::string path = param(request, MC_PATH).value_or("");
        std::string action = param(request, MC_ACTION).value_or("");
        if (!isValidPath(path)) return replyError(response, 400, kBadPath);
        if (param(request, MC_SERVICE).value_or("") != UC_SERVICE_NAME) {
          return replyError(response, 400, "unknown service");
        }
        // An update token is issued only for an existing object the caller may change. For a
        // create, the path names the parent folder, and nothing is looked up: whether the new path
        // is free is decided when the object is created.
        if (action == UC_UPDATE_ACTION_NAME) {
          ContentPtr record = content->find(caller.app, path);
          if (!record) return replyError(response, 404, kNoContent);
          if (!mayChange(*record, caller)) return replyError(response, 403, kNotOwner);
        } else if (action != UC_CREATE_ACTION_NAME) {
          return replyError(response, 400, "unknown action");
        }
        // The application, path and action given here are what consume is later called with, so a
        // create must present the same parent path and an update the same object path.
        replyJson(response,
                  {{MC_ENTRYY, {{MC_ACTION_TOKEN_KEY, tokens->issue(caller.app, path, action)}}}});
      },
      Pace::Write);

  routes.post(
      endpointPath(UC_CREATE_CONTENT_URL),
      [content, tokens, time](const HttpRequest& request, HttpResponse& response,
                              const Caller& caller) {
        std::string token = param(request, MC_CONTENT_ACTION_TOKEN).value_or("");
        std::string parent = param(request, MC_PATH).value_or("");
        std::string name = param(request, MC_CONTENT_NAME).value_or("");
        std::string type = param(request, MC_CONTENT_TYPE).value_or(UC_CONTENT_TYPE_NAME);
        if (token.empty())
          return replyError(response, 400, "the contentActionToken parameter is missing");
        if (!isValidPath(parent)) return replyError(response, 400, kBadPath);
        if (!isValidSegment(name)) {
          return replyError(response, 400, "contentName must be 1 to 128 of A-Z a-z 0-9 . _ ~ -");
        }
        if (!validType(type))
          return replyError(response, 400, "contentType must be 1 to 256 characters");
        std::optional<nlohmann::json> data = contentParameter(request, response);
        if (!data) return;
        // With path /a/b and contentName c the object is stored at /a/b/c, while its token was
        // issued for /a/b. The joined path is checked as a whole too, since it is the one stored.
        std::string path = parent + "/" + name;
        if (!isValidPath(path)) return replyError(response, 400, kBadPath);

        ContentPtr created;
        std::optional<Refusal> refusal;
        // The lookup, the spending of the token and the insert share one write. Both results are
        // cleared first, so that if the function is run again nothing from an earlier run is left,
        // and the reply is made only after the write has returned.
        content->store().write([&] {
          created.reset();
          refusal.reset();
          // Tested before the token is consumed, so a 409 does not spend the token and it can
          // still serve for another name under the same parent.
          if (content->find(caller.app, path)) {
            refusal = Refusal{409, "content already exists at this path"};
          } else if (!tokens->consume(caller.app, token, parent, UC_CREATE_ACTION_NAME)) {
            refusal = Refusal{403, kBadToken};
          } else {
            // Whether the caller has a user id is stored along with the owner id; mayChange
            // decides by both on later requests.
            created = content->insert(caller.app, path, type, *data, caller.ownerId(),
                                      caller.userId.has_value(), time->nowMs());
          }
        });
        if (refusal) return replyError(response, *refusal);
        replyEntry(response, *created, caller);
      },
      Pace::Write);

  routes.post(
      endpointPath(UC_UPDATE_CONTENT_URL),
      [content, tokens, time](const HttpRequest& request, HttpResponse& response,
                              const Caller& caller) {
        std::string token = param(request, MC_CONTENT_ACTION_TOKEN).value_or("");
        std::string path = param(request, MC_PATH).value_or("");
        // Left optional, unlike in create: an update without a type keeps the stored one instead
        // of falling back to the default.
        std::optional<std::string> type = param(request, MC_CONTENT_TYPE);
        if (token.empty())
          return replyError(response, 400, "the contentActionToken parameter is missing");
        if (!isValidPath(path)) return replyError(response, 400, kBadPath);
        if (type && !validType(*type))
          return replyError(response, 400, "contentType must be 1 to 256 characters");
        std::optional<nlohmann::json> data = contentParameter(request, response);
        if (!data) return;

        ContentPtr updated;
        std::optional<Refusal> refusal;
        content->store().write([&] {
          updated.reset();
          refusal.reset();
          // Ownership is checked again although the token's issue checked it: consume is given no
          // user, and the object may have changed since. Coming before consume, a 404 or 403
          // leaves the token unspent.
          ContentPtr record = changeableRecord(*content, caller, path, &refusal);
          if (!record) {
            return;
          } else if (!tokens->consume(caller.app, token, path, UC_UPDATE_ACTION_NAME)) {
            refusal = Refusal{403, kBadToken};
          } else {
            updated = content->replace(caller.app, path, type.value_or(record->contentType), *data,
                                       time->nowMs());
          }
        });
        if (refusal) return replyError(response, *refusal);
        replyEntry(response, *updated, caller);
      },
      Pace::Write);

  // No action token is read here; the write holds just the ownership check and the removal.
  routes.post(
      endpointPath(UC_DELETE_CONTENT_URL),
      [content](const HttpRequest& request, HttpResponse& response, const Caller& caller) {
        std::string path = param(request, MC_PATH).value_or("");
        if (!isValidPath(path)) return replyError(response, 400, kBadPath);
        std::optional<Refusal> refusal;
        content->store().write([&] {
          refusal.reset();
          if (changeableRecord(*content, caller, path, &refusal)) {
            content->remove(caller.app, path);
          }
        });
        if (refusal) return replyError(response, *refusal);
        // The object is gone by now, so the reply carries its path instead of an entry.
        replyJson(response, {{MC_ENTRYY, {{MC_CONTENT_PATH, path}}}});
      },
      Pace::Write);

  routes.get(
      endpointPath(UC_GET_CONTENT_URL),
      [content](const HttpRequest& request, HttpResponse& response, const Caller& caller) {
        std::string path = param(request, MC_PATH).value_or("");
        if (!isValidPath(path)) return replyError(response, 400, kBadPath);
        // Reading does not ask mayChange, so each caller of the application can get the object.
        // The lookup is by application, so a path that exists only in another one gives 404.
        ContentPtr record = content->find(caller.app, path);
        if (!record) return replyError(response, 404, kNoContent);
        replyEntry(response, *record, caller);
      },
      Pace::Quick);
}

}  // namespace palvora::emulator
