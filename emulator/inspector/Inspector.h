// The inspector: a page at /_/ that shows what the emulator holds while an application runs
// against it (applications, content objects and their JSON, accounts, devices and groups,
// recorded pushes, photos, the last requests), and the JSON endpoints under /_/api/ it reads.
//
// The page (HTML, CSS, JavaScript in InspectorPage.cpp) fetches nothing from elsewhere and
// runs under a Content-Security-Policy that allows only its own script, style, images and
// requests. It is served to loopback callers; what it shows comes from /_/api/..., which
// needs the admin token as well ("Authorization: Bearer TOKEN"). /_/?adminToken=TOKEN opens
// it directly: the page keeps the token in the tab's session storage and takes it out of the
// address bar. Every list is bounded (offset, limit); password hashes and tokens are never
// shown, and request targets show secret values as "***".
#pragma once

#include <cstdint>
#include <string>

namespace palvora::emulator {

class Emulator;

// What one application (a site id) holds: the counts the inspector shows and --import prints.
struct AppCounts {
  std::int64_t objects = 0;
  std::int64_t accounts = 0;
  std::int64_t devices = 0;
  std::int64_t pushes = 0;
  std::int64_t photos = 0;
};
AppCounts countAppData(Emulator& emulator, const std::string& site);

struct App;
// "application N": the application given by the Nth --api-key.
std::string appName(const Emulator& emulator, const App& app);
// Enough of the application's API key to tell applications apart ("demo..."), never the key.
std::string apiKeyHint(const App& app);

// The page's files.
extern const char* const kInspectorHtml;
extern const char* const kInspectorCss;
extern const char* const kInspectorJs;
extern const char* const kInspectorIcon;  // SVG

}  // namespace palvora::emulator
