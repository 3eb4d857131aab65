// Content search and location search: POST with every parameter in the URL query. Replies
// {"entry":[<content entry>...],"totalResults":N}; count uses the search endpoint and reads
// "totalResults". A malformed parameter gets {"error":{"message":...}} and status 400.
#include <string>

#include "base/Protocol.h"
#include "base/Util.h"
#include "frame/Routes.h"
#include "query/QueryEngine.h"
#include "stores/ContentRepository.h"

namespace palvora::emulator {

namespace {

void answerSearch(ContentRepository& content, const HttpRequest& request, HttpResponse& response,
                  const Caller& caller, bool location) {
  std::string error;
  const auto query = ContentQuery::fromParameters(
      [&request](const std::string& name) { return param(request, name); }, location, &error);
  if (!query) {
    replyError(response, 400, error);
    return;
  }
  // A user's token sees that user's objects; the application's key sees all of them.
  const auto result = query->run(content, caller.app, caller.userId);
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& record : result.page) entries.push_back(contentEntryJson(*record, caller.app));
  replyJson(response, {{MC_ENTRYY, std::move(entries)}, {MC_CONTENT_TOTAL_RESULTS, result.total}});
}

}  // namespace

void registerQueryRoutes(RouteTable& routes, ContentRepository& content) {
  routes.post(
      endpointPath(UC_SEARCH_CONTENT_URL),
      [&content](const HttpRequest& request, HttpResponse& response, const Caller& caller) {
        answerSearch(content, request, response, caller, false);
      },
      Pace::Quick);
  routes.post(
      endpointPath(UC_LOCATION_SEARCH_CONTENT_URL),
      [&content](const HttpRequest& request, HttpResponse& response, const Caller& caller) {
        answerSearch(content, request, response, caller, true);
      },
      Pace::Quick);
}

}  // namespace palvora::emulator
