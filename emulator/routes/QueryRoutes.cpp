// Content search and location search: POST with every parameter in the URL query. Replies
// {"entry":[<content entry>...],"totalResults":N}; count uses the search endpoint and reads
// "totalResults". A malformed parameter gets {"error":{"message":...}} and status 400.
#include <string>

#include "frame/Emulator.h"
#include "base/Protocol.h"
#include "query/QueryEngine.h"
#include "frame/Routes.h"
#include "base/Util.h"

namespace palvora::emulator {

namespace {

void answerSearch(Emulator& emulator, const HttpRequest& request, HttpResponse& response,
                  const Caller& caller, bool location) {
  std::string error;
  const auto query = ContentQuery::fromParameters(
      [&request](const std::string& name) { return param(request, name); }, location, &error);
  if (!query) {
    replyError(response, 400, error);
    return;
  }
  // A user's token sees that user's objects; the application's key sees all of them.
  const auto result = query->run(emulator.content(), caller.app, caller.userId);
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& record : result.page) entries.push_back(contentEntryJson(*record, caller.app));
  replyJson(response, {{MC_ENTRYY, std::move(entries)}, {MC_CONTENT_TOTAL_RESULTS, result.total}});
}

}  // namespace

void registerQueryRoutes(Emulator& emulator) {
  emulator.post(
      endpointPath(UC_SEARCH_CONTENT_URL),
      [&emulator](const HttpRequest& request, HttpResponse& response, const Caller& caller) {
        answerSearch(emulator, request, response, caller, false);
      },
      Pace::Quick);
  emulator.post(
      endpointPath(UC_LOCATION_SEARCH_CONTENT_URL),
      [&emulator](const HttpRequest& request, HttpResponse& response, const Caller& caller) {
        answerSearch(emulator, request, response, caller, true);
      },
      Pace::Quick);
}

}  // namespace palvora::emulator
