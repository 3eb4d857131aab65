#include "frame/Routes.h"

#include "base/Util.h"
#include "frame/Emulator.h"
#include "server/HttpServer.h"

namespace palvora::emulator {

void registerAllRoutes(Emulator& emulator) {
  const Options& options = emulator.options();
  registerContentRoutes(emulator, emulator.content(), emulator.actionTokens(), emulator.clock());
  registerPhotoRoutes(emulator, emulator.photos(), options.domain);
  registerAccountRoutes(emulator, emulator.accounts(), emulator.sessions(), emulator.clock(),
                        AccountSettings{options.strict, options.placeholderEmail});
  registerQueryRoutes(emulator, emulator.content());
  registerPushRoutes(emulator, emulator.pushes(), emulator.clock());
  registerInspectorRoutes(emulator);
}

void replyJson(HttpResponse& response, const nlohmann::json& body, int status) {
  response.status = status;
  response.setContent(jsonText(body), "application/json");
}

void replyError(HttpResponse& response, int status, const std::string& message) {
  response.status = status;
  response.setContent(errorReplyBody(message), "application/json");
}

void replyError(HttpResponse& response, const Refusal& refusal) {
  replyError(response, refusal.status, refusal.message);
}

std::optional<std::string> param(const HttpRequest& request, const std::string& key) {
  return request.param(key);
}

}  // namespace palvora::emulator
