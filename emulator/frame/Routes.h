// The emulator's endpoint families and what each is given: the route table it adds its
// endpoints to, and only the stores and settings it uses (never the whole Emulator).
//
// The frame (Emulator.h) owns the stores and implements RouteTable: it logs each request,
// applies latency and faults, resolves the caller from "st" (or "apiKey") and refuses unknown
// tokens, or checks the admin guard, before a family's handler runs. Handlers see HttpRequest
// and fill HttpResponse (server/Http.h).
//
// Adding a family: declare its function here, define it in routes/, and call it in
// registerAllRoutes (Routes.cpp) with the stores it needs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/Http.h"

namespace palvora::emulator {

class AccountStore;
class ActionTokenStore;
class Clock;
class ContentRepository;
class Emulator;
class PhotoStore;
class PushStore;
class Sessions;

// One application: its API key and the site id the replies name it by.
struct App {
  std::string apiKey;
  std::string site;  // derived from the key; never reveals it
};

// Who sent a request.
struct Caller {
  std::string app;                    // the application's site id
  std::optional<std::string> userId;  // set when a user security token authenticated it
  std::optional<std::string> token;   // that user security token

  // The owner id of what this caller creates: the user id, or the application's site id.
  const std::string& ownerId() const { return userId ? *userId : app; }
};

// How long a route's handler may take. Quick handlers do a bounded amount of work in the
// store (a lookup, a write, a search); the server runs them on its I/O threads when no
// latency or fault applies. The others (password digests, image decoding, admin work) always
// run on a worker thread. Write routes (writes through Store::write) are Quick while no other
// write runs or waits; otherwise they run on a worker, where the writes waiting together share
// one commit, and the I/O thread goes on with its other connections meanwhile.
enum class Pace { MayBlock, Quick, Write };

// A refusal a route answers with: the HTTP status and the message for the error reply.
using Refusal = HttpRefusal;

using Handler = std::function<void(const HttpRequest&, HttpResponse&, const Caller& caller)>;
using PublicHandler = std::function<void(const HttpRequest&, HttpResponse&)>;
// Admin handlers get the application the request's API key names.
using AdminHandler = std::function<void(const HttpRequest&, HttpResponse&, const App& app)>;

// Where the families add their endpoints.
class RouteTable {
 public:
  virtual ~RouteTable() = default;

  // Authenticated endpoints at exact paths.
  virtual void get(const std::string& path, Handler handler, Pace pace = Pace::MayBlock) = 0;
  virtual void post(const std::string& path, Handler handler, Pace pace = Pace::MayBlock) = 0;
  // Endpoints without a token (photo addresses): logged, with latency and faults. They answer
  // every path below `prefix` ("/cdn/photos/"); the path's segments after the prefix land in
  // request.matches.
  virtual void publicGet(const std::string& prefix, PublicHandler handler) = 0;
  // POST endpoints under the admin guard: a loopback peer, the admin token ("adminToken" or
  // Authorization: Bearer) and an application's API key ("apiKey" or "st").
  virtual void adminPost(const std::string& path, AdminHandler handler) = 0;

  // The caller a security token names (an application's API key or a user's token), or
  // nullopt for a token that names none.
  virtual std::optional<Caller> callerOf(const std::string& token) = 0;
  // "http://HOST:PORT" where the emulator listens (IPv6 hosts in brackets).
  virtual std::string url() const = 0;
};

// What the account family needs to know of the options.
struct AccountSettings {
  bool strict = false;           // --strict
  std::string placeholderEmail;  // shown for accounts created without an address
};

// Calls every family below with the emulator's stores and options.
void registerAllRoutes(Emulator& emulator);

// createActionToken, createContent, updateContent, deleteContent, get.
void registerContentRoutes(RouteTable& routes, ContentRepository& content, ActionTokenStore& tokens,
                           const Clock& clock);
// Upload entry, multipart upload, save, and the photo addresses under /cdn/photos.
// `domain`: the site domain the upload entry names when the client names none.
void registerPhotoRoutes(RouteTable& routes, PhotoStore& photos, const std::string& domain);
// Registration, profile and account updates, activation, the RPC endpoint (with the e-mail
// sign-in), the social sign-ins and the people search.
void registerAccountRoutes(RouteTable& routes, AccountStore& accounts, Sessions& sessions,
                           const Clock& clock, const AccountSettings& settings);
// Content search (also count) and location search.
void registerQueryRoutes(RouteTable& routes, ContentRepository& content);
// Device registration, device groups and details, sends, and the recorded sends (admin).
void registerPushRoutes(RouteTable& routes, PushStore& pushes, const Clock& clock);
// The inspector page at /_/ and its JSON endpoints (see inspector/Inspector.h); it reads every
// store and the frame's recent requests.
void registerInspectorRoutes(Emulator& emulator);

// JSON replies with Content-Type application/json.
void replyJson(HttpResponse& response, const nlohmann::json& body, int status = 200);
// {"error":{"message":...}} with `status`.
void replyError(HttpResponse& response, int status, const std::string& message);
void replyError(HttpResponse& response, const Refusal& refusal);
// A query parameter, or nullopt when absent.
std::optional<std::string> param(const HttpRequest& request, const std::string& key);

}  // namespace palvora::emulator
