// What the stage tests share: a request value built for an engine of its own, so that a stage
// is seen reading only what the request captured.
#pragma once

#include <memory>
#include <string>

#include "core/Engine.h"
#include "core/Request.h"
#include "support/RecordingTransport.h"

namespace palvora::testing {

// A request to PALVORA_SERVICE_BASE_URL + `path` for a fresh engine at `address` with the API
// key "stage-key", answered by `transport`.
inline palvora::detail::Request stageRequest(
    const std::string& method, const std::string& path, const std::string& address,
    std::shared_ptr<palvora::platform::HttpTransport> transport,
    std::shared_ptr<palvora::detail::Engine>* engineOut = nullptr) {
  auto engine = std::make_shared<palvora::detail::Engine>();
  engine->setApiKey("stage-key");
  engine->setServiceBaseUrl(address);
  engine->setTransport(std::move(transport));
  if (engineOut) *engineOut = engine;
  return palvora::detail::requestTo(palvora::detail::Call::on(engine), method,
                                    std::string(PALVORA_SERVICE_BASE_URL) + path);
}

}  // namespace palvora::testing
