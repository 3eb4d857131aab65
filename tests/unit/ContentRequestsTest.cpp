// Content create, update and delete on the wire, the reply entry mapping and the media step.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/UrlEscape.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraContent.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraURLConstants.h"
#include "support/TestEnvironment.h"

namespace {

using nlohmann::json;
using palvora::testing::percentDecode;
using palvora::testing::queryPairs;
using palvora::testing::queryValue;
using palvora::testing::RecordedRequest;
using palvora::testing::UnitTest;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string kBase = PALVORA_SERVICE_BASE_URL;
// There is no leading ampersand here, unlike the suffix in the client tests, so the expected
// strings below supply it themselves.
const std::string kSdk = "sdk=ios&sdkVersion=v.1.1.0";

std::string tokenReply(const std::string& token) {
  // The nested braces matter: nlohmann turns a list whose members are all pairs starting with a
  // string into an object. With token "T" the result is {"entry":{"key":"T"}}.
  return json{{"entry", {{"key", token}}}}.dump();
}

// A full content entry as the service returns it.
json entry(const std::string& path, json data) {
  // The two dates differ so that a mapping which swapped them would be noticed. The site, the
  // stored path and the owner's node name are also what the photo upload sends later.
  return {{"content",
           {{"path", path},
            {"site", "site-1"},
            {"createDate", "2013-05-06T14:30:00Z"},
            {"updateDate", "2013-05-07T10:00:00Z"},
            {"data", std::move(data)}}},
          {"owner", {{"nodeName", "viewer-1"}}},
          {"type", {{"typeName", "palvora-lumivold:lumivold"}}}};
}

std::string entryReply(const std::string& path, json data) {
  return json{{"entry", entry(path, std::move(data))}}.dump();
}

// The URL up to its query, and the query pairs after the token and SDK identification.
std::string endpointOf(const std::string& url) { return url.substr(0, url.find('?')); }
// Checks the SDK pair on the way and returns what follows. The values stay percent-encoded as
// sent, whereas queryValue gives them decoded.
Pairs paramsAfterSdk(const std::string& url) {
  Pairs pairs = queryPairs(url);
  EXPECT_GE(pairs.size(), 3u);
  // An EXPECT does not stop the function, and stepping three places into a shorter vector would be
  // undefined, so short queries return early.
  if (pairs.size() < 3) return {};
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>("sdk", "ios")));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>("sdkVersion", "v.1.1.0")));
  return Pairs(pairs.begin() + 3, pairs.end());
}

class ContentRequestsTest : public UnitTest {
 protected:
  // The token must be stored before the switch, which reads it. A failed ASSERT here leaves only
  // this helper, and the calling test goes on.
  void useUserToken() {
    ASSERT_TRUE(palvora::platform::credentials()->put("currentUserToken", "user-token"));
    PalvoraClient::setLoggedUserSecurityToken();
  }
};

// A create takes two requests: a GET that fetches an action token for the parent path, then a POST
// that carries this token and the data. Replies are queued in the same order.
TEST_F(ContentRequestsTest, CreateSendsTheTokenGetThenThePostAndMapsTheReply) {
  auto content = PalvoraContent::initWithObjectName("Book");
  content->add("title", "Çay/1");
  // The token holds an ampersand on purpose: it must reach the POST as TOK%261, or the query would
  // break apart there.
  transport->reply(tokenReply("TOK&1"));
  // The stored data has no title, although one is sent, so the test can see that the reply
  // replaces the local data instead of being merged into it.
  const json stored = {{"palvora-lumivold:api-content-type", "Book"}, {"echo", 1}};
  transport->reply(entryReply("/lumivoldcontents/7", stored));
  // A leftover error from an earlier call must be gone after a success.
  std::optional<PalvoraError> error = PalvoraError::createINVALID_REQUESTError();

  ASSERT_TRUE(content->create(&error));
  EXPECT_EQ(error, std::nullopt);

  auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, kBase +
                                 "/social/rest/content/createActionToken?path=/lumivoldcontents"
                                 "&service=palvora-lumivold&action=palvora-lumivold:create-lumivold"
                                 "&st=test-api-key&" +
                                 kSdk);
  EXPECT_EQ(requests[1].method, "POST");
  // A missing body and an empty one are both accepted, because the data travels in the query.
  EXPECT_FALSE(requests[1].body && !requests[1].body->empty());
  EXPECT_EQ(endpointOf(requests[1].url), kBase + "/social/rest/content/createContent");
  const Pairs params = paramsAfterSdk(requests[1].url);
  // The count must be certain before the entries are read by index. The parameters arrive sorted
  // by name.
  ASSERT_EQ(params.size(), 5u);
  // The data as compact JSON: no blanks, the slash and non-ASCII as they are; then escaped.
  EXPECT_EQ(params[0].first, "content");
  // The decoded form checks the JSON text itself, and the raw comparison after it checks which
  // characters were escaped.
  EXPECT_EQ(percentDecode(params[0].second),
            "{\"palvora-lumivold:api-content-type\":\"Book\",\"title\":\"Çay/1\"}");
  EXPECT_EQ(params[0].second,
            "%7B%22palvora-lumivold%3Aapi-content-type%22%3A%22Book%22%2C%22title%22%3A%22%C3%87"
            "ay%2F1%22%7D");
  EXPECT_EQ(params[1], (std::pair<std::string, std::string>("contentActionToken", "TOK%261")));
  // Only the name is compared, because its value is drawn anew for each create; the next test
  // checks its range.
  EXPECT_EQ(params[2].first, "contentName");
  EXPECT_EQ(params[3],
            (std::pair<std::string, std::string>("contentType", "palvora-lumivold%3Alumivold")));
  EXPECT_EQ(params[4], (std::pair<std::string, std::string>("path", "%2Flumivoldcontents")));

  // The reply replaces the fields; values the reply does not echo are gone.
  EXPECT_EQ(content->path(), "/lumivoldcontents/7");
  EXPECT_EQ(content->data(), stored);
  EXPECT_EQ(content->createDate(), "2013-05-06T14:30:00Z");
  EXPECT_EQ(content->updateDate(), "2013-05-07T10:00:00Z");
  EXPECT_EQ(content->owner(), (json{{"nodeName", "viewer-1"}}));
  EXPECT_EQ(content->contentType(), (json{{"typeName", "palvora-lumivold:lumivold"}}));
  EXPECT_EQ(content->content()["site"], "site-1");
  // content() holds the reply's data as it came, whatever is added to the object afterwards.
  content->add("title", "changed");
  content->addBool("flag", true);
  // The title and flag added above change data() only, so the two must not share one JSON value.
  EXPECT_EQ(content->content()["data"], stored);
  EXPECT_EQ(content->data()["title"], "changed");
}

// The name is read as text and then as a number, so that both its spelling and its range can be
// checked.
TEST_F(ContentRequestsTest, EveryCreateDrawsASigned32BitContentName) {
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto content = PalvoraContent::initWithObjectName("Book");
    transport->reply(tokenReply("T"));
    transport->reply(entryReply("/lumivoldcontents/1", json::object()));
    ASSERT_TRUE(content->create());
    auto name = queryValue(transport->last().url, "contentName");
    ASSERT_TRUE(name);
    // The conversion stops quietly at the first character that is not a digit. Comparing the count
    // it used with the length shows that the whole text was a number.
    std::size_t used = 0;
    // A 64-bit value is read so that a name outside the 32-bit range would be seen as such and not
    // wrap round into it.
    const long long value = std::stoll(*name, &used);
    EXPECT_EQ(used, name->size());
    EXPECT_EQ(std::to_string(value), *name);  // plain decimal, no plus sign or leading zeros
    EXPECT_GE(value, std::numeric_limits<std::int32_t>::min());
    EXPECT_LE(value, std::numeric_limits<std::int32_t>::max());
    names.push_back(*name);
  }
  // Two equal names may be chance, so the test fails only if all three draws agree.
  EXPECT_FALSE(names[0] == names[1] && names[1] == names[2]);
}

// An update asks for its action token with the object's own path, where a create uses the parent
// path. It also sends a contentPrivacy parameter and no contentName.
TEST_F(ContentRequestsTest, UpdateSendsItsOwnPathAndPublicPrivacy) {
  struct Case {
    std::string path;
    std::string inTokenGet;
    std::string inPost;
  };
  // The same path is escaped in two ways. The token GET keeps slash and colon readable, while the
  // POST escapes them like any other value. In the second case an unescaped ampersand or hash sign
  // would start a new parameter or cut the URL off.
  const Case cases[] = {
      {"/lumivoldcontents/a-1:b", "/lumivoldcontents/a-1:b", "%2Flumivoldcontents%2Fa-1%3Ab"},
      {"/c/x y&st=evil#f", "/c/x%20y%26st%3Devil%23f", "%2Fc%2Fx%20y%26st%3Devil%23f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Earlier requests are dropped so that indexes 0 and 1 below belong to this case.
    transport->clear();
    auto content = PalvoraContent::initWithObjectName("Book");
    content->setPath(c.path);
    content->add("n", 1);
    transport->reply(tokenReply("UT"));
    // The object sends n as 1 and the reply says 2, so the last check of the loop shows which one
    // the object keeps.
    transport->reply(entryReply(c.path, {{"n", 2}}));
    ASSERT_TRUE(content->update());

    auto requests = transport->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].url, kBase +
                                   "/social/rest/content/createActionToken?path=" + c.inTokenGet +
                                   "&service=palvora-lumivold&action=palvora-lumivold:update-"
                                   "lumivold&st=test-api-key&" +
                                   kSdk);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(endpointOf(requests[1].url), kBase + "/social/rest/content/updateContent");
    // JSON object keys are written in sorted order, so "n" comes before the kind name although the
    // object was created with the kind first.
    EXPECT_EQ(paramsAfterSdk(requests[1].url),
              (Pairs{{"content",
                      "%7B%22n%22%3A1%2C%22palvora-lumivold%3Aapi-content-type%22%3A%22Book%22%7D"},
                     {"contentActionToken", "UT"},
                     {"contentPrivacy", "public"},
                     {"contentType", "palvora-lumivold%3Alumivold"},
                     {"path", c.inPost}}));
    EXPECT_EQ(content->getInt("n"), 2);
  }
}

// This form keeps characters such as slash, colon and at sign that escapeParameterValue would
// encode. The percent sign is escaped too, so a path that is already escaped would be encoded a
// second time.
TEST_F(ContentRequestsTest, PathEscapingKeepsOrdinaryPathsAndEscapesQueryCharacters) {
  // The control-character case gives its length of 4 explicitly, because a plain C string would
  // end before the zero byte and leave it untested.
  const std::pair<std::string, std::string> cases[] = {
      {"/lumivoldcontents/A_b.c~d-1:2", "/lumivoldcontents/A_b.c~d-1:2"},
      {"&#%+=? ", "%26%23%25%2B%3D%3F%20"},
      {"\"<>[\\]^`{|}", "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      {std::string("\n\t\x7f\0", 4), "%0A%09%7F%00"},
      {"ü", "%C3%BC"},
      {"!$'()*,;@", "!$'()*,;@"},
  };
  for (const auto& [raw, escaped] : cases) {
    EXPECT_EQ(palvora::detail::escaped(raw, palvora::detail::KeptCharacters::PathValue), escaped)
        << raw;
  }
}

// A delete needs no action token, so a single POST with the path is the whole exchange.
TEST_F(ContentRequestsTest, DeleteSendsOnePostAndSucceedsOnTheServicesReply) {
  auto content = PalvoraContent::initWithObjectName("Book");
  content->setPath("/lumivoldcontents/9");
  content->add("keep", "me");
  useUserToken();
  transport->reply(R"({"entry":{"path":"/lumivoldcontents/9"}})");
  std::optional<PalvoraError> error = PalvoraError::createIOError();

  ASSERT_TRUE(content->deleteContent(&error));
  EXPECT_EQ(error, std::nullopt);
  ASSERT_EQ(transport->count(), 1u);
  EXPECT_EQ(transport->last().method, "POST");
  EXPECT_EQ(transport->last().url, kBase + "/social/rest/content/deleteContent?st=user-token&" +
                                       kSdk + "&path=%2Flumivoldcontents%2F9");
  // Success ends the use of the user token, and the next request goes out with the API key again.
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), "test-api-key");
  // Only the stored copy is deleted: the object in memory keeps its path and its data.
  EXPECT_EQ(content->path(), "/lumivoldcontents/9");
  EXPECT_EQ(content->data(), (json{{"keep", "me"}}));
}

// Only the service's own success reply deletes: a redirect, an empty body or a page that is
// not the service's JSON fails with the exchange, and the token switch stays as it was.
TEST_F(ContentRequestsTest, DeleteFailsOnRepliesThatAreNotTheServicesSuccess) {
  struct Case {
    int status;
    std::string body;
    std::string inDetail;
  };
  // A status of 200 is not enough. The last body is valid JSON but a list, so it gets a detail of
  // its own, apart from the bodies that are not JSON at all.
  const Case cases[] = {
      {302, "", "HTTP 302"},
      {200, "", "no Palvora service answered at " + kBase},
      {200, "<html>deleted</html>", "no Palvora service answered at " + kBase},
      {200, "[1,2]", "not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto content = PalvoraContent::initWithObjectName("Book");
    content->setPath("/lumivoldcontents/9");
    // Set again for each case so that every turn starts with the user token in force, and the
    // check at the end can tell whether a failure changed it.
    useUserToken();
    transport->replyStatus(c.status, c.body);
    std::optional<PalvoraError> error;
    EXPECT_FALSE(content->deleteContent(&error));
    ASSERT_TRUE(error.has_value());
    // The comparison holds for status 302 as well as 200 and for different details, so neither
    // takes part in the equality of errors. They have to be checked separately.
    EXPECT_EQ(*error, PalvoraError::createINVALID_REQUESTError());
    EXPECT_EQ(error->httpStatus(), c.status);
    EXPECT_NE(error->detail().find(c.inDetail), std::string::npos) << error->detail();
    EXPECT_NE(error->detail().find("deleteContent"), std::string::npos) << error->detail();
    EXPECT_EQ(PalvoraClient::currentSecurityToken(), "user-token");
    EXPECT_EQ(content->path(), "/lumivoldcontents/9");
  }
}

TEST_F(ContentRequestsTest, UserTokenCarriesTheWholeExchangeAndSuccessReturnsToTheApiKey) {
  auto content = PalvoraContent::initWithObjectName("Book");
  useUserToken();
  transport->reply(tokenReply("T"));
  transport->reply(entryReply("/lumivoldcontents/1", json::object()));
  ASSERT_TRUE(content->create());
  // The token GET and the POST must both carry the user token. The return to the API key may
  // happen only after the last of them.
  for (const RecordedRequest& request : transport->requests()) {
    EXPECT_EQ(queryValue(request.url, "st"), "user-token") << request.url;
  }
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), "test-api-key");
}

// Each case stops the exchange at a different step. The number of requests shows where it stopped,
// and the checks after it show that neither the object nor the token changed.
TEST_F(ContentRequestsTest, FailuresReturnFalseKeepTheObjectAndTheToken) {
  enum class Op { Create, Update, Delete };
  using Reply = palvora::testing::RecordingTransport::Reply;
  struct Case {
    const char* name;
    Op op;
    bool withPath;
    // An absent reply stands for a transport failure, whereas an empty text is a reply that
    // arrived without content.
    std::vector<Reply> replies;
    PalvoraError expected;
    std::size_t requests;
  };
  const PalvoraError io = PalvoraError::createIOError();
  const PalvoraError refused = PalvoraError::createINVALID_REQUESTError();
  // This entry has a content part but no path. A create refuses it, because without a path the
  // object could not be updated or deleted later, although setContent by itself accepts such an
  // entry.
  const std::string noPathEntry = json{{"entry", {{"content", {{"data", json::object()}}}}}}.dump();
  // The expected errors fall into three groups: an I/O error when no reply came, an invalid
  // request when a reply lacks what the step needs, and a required-field error when the path is
  // missing, which is found before anything is sent.
  const Case cases[] = {
      {"create: token GET gets no reply", Op::Create, false, {std::nullopt}, io, 1},
      {"create: POST gets no reply", Op::Create, false, {tokenReply("T"), std::nullopt}, io, 2},
      {"create: token reply without a key", Op::Create, false, {"{\"entry\":{}}"}, refused, 1},
      {"create: token reply not JSON", Op::Create, false, {"<html>"}, refused, 1},
      {"create: reply without entry",
       Op::Create,
       false,
       {tokenReply("T"), "{\"error\":\"denied\"}"},
       refused,
       2},
      {"create: entry without a stored path",
       Op::Create,
       false,
       {tokenReply("T"), noPathEntry},
       refused,
       2},
      {"create: reply not JSON", Op::Create, false, {tokenReply("T"), ""}, refused, 2},
      {"update: token GET gets no reply", Op::Update, true, {std::nullopt}, io, 1},
      {"update: POST gets no reply", Op::Update, true, {tokenReply("T"), std::nullopt}, io, 2},
      {"update: reply without entry", Op::Update, true, {tokenReply("T"), "{}"}, refused, 2},
      {"update: without a path",
       Op::Update,
       false,
       {},
       PalvoraError::createREQUIRED_FIELDErrorWithString(std::string("path")),
       0},
      {"delete: without a path",
       Op::Delete,
       false,
       {},
       PalvoraError::createREQUIRED_FIELDErrorWithString(std::string("path")),
       0},
      {"delete: POST gets no reply", Op::Delete, true, {std::nullopt}, io, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport->clear();
    useUserToken();
    for (const Reply& reply : c.replies) transport->reply(reply);
    auto content = PalvoraContent::initWithObjectName("Book");
    if (c.withPath) content->setPath("/lumivoldcontents/5");
    content->add("title", "x");
    std::optional<PalvoraError> error;

    // The three operations share one signature, so a single loop body can check the same promises
    // for all of them.
    bool ok = c.op == Op::Create   ? content->create(&error)
              : c.op == Op::Update ? content->update(&error)
                                   : content->deleteContent(&error);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(transport->count(), c.requests);
    EXPECT_EQ(content->getString("title"), "x");
    EXPECT_EQ(content->path(),
              c.withPath ? std::optional<std::string>("/lumivoldcontents/5") : std::nullopt);
    // No date and no content part may appear: a reply that is refused must not be mapped even in
    // part.
    EXPECT_EQ(content->createDate(), std::nullopt);
    EXPECT_TRUE(content->content().is_null());
    EXPECT_EQ(PalvoraClient::currentSecurityToken(), "user-token");
  }
}

// JSON has no form for raw bytes, NaN or infinity, and nlohmann writes NaN and infinity as null
// without complaint. The values must therefore be checked before the request, or the service would
// store null in their place.
TEST_F(ContentRequestsTest, DataJsonCannotCarryFailsBeforeAnyRequest) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    // Each case adds its value through a function, because the values have different types and go
    // to different overloads of add.
    std::function<void(PalvoraContent&)> add;
    // The error names the field that cannot be written ("key : <field>...").
    const char* named;
  };
  // A value nested in a map or a list is reported under the name of the outer field. The position
  // is reported under a name that begins with "at_", because it is not written as one field called
  // "at".
  const Case cases[] = {
      {"bytes",
       [](PalvoraContent& c) {
         c.add("blob", PalvoraValue::Bytes{0, 1});
       },
       "key : blob and"},
      {"NaN", [=](PalvoraContent& c) { c.add("n", nan); }, "key : n and value : nan"},
      {"infinity", [=](PalvoraContent& c) { c.add("n", inf); }, "key : n and value : inf"},
      {"minus infinity", [=](PalvoraContent& c) { c.add("n", -inf); }, "key : n and value : -inf"},
      {"NaN inside a map",
       [=](PalvoraContent& c) {
         c.add("m", json{{"a", {1, nan}}});
       },
       "key : m and"},
      {"infinity inside a list", [=](PalvoraContent& c) { c.add("l", json::array({inf})); },
       "key : l and"},
      {"a NaN position",
       [=](PalvoraContent& c) { c.add("at", PalvoraGeoLocation::initWithLatitude(nan, 1)); },
       "key : at_"},
  };
  const std::function<bool(PalvoraContent&, std::optional<PalvoraError>*)> ops[] = {
      [](PalvoraContent& c, std::optional<PalvoraError>* e) { return c.create(e); },
      [](PalvoraContent& c, std::optional<PalvoraError>* e) { return c.update(e); },
  };
  for (const Case& c : cases) {
    for (const auto& op : ops) {
      SCOPED_TRACE(c.what);
      transport->clear();
      auto content = PalvoraContent::initWithObjectName("Book");
      // The path is needed for the update, which would otherwise stop at the required-field error
      // and never look at the data.
      content->setPath("/lumivoldcontents/5");
      c.add(*content);
      const json before = content->data();
      std::optional<PalvoraError> error;
      EXPECT_FALSE(op(*content, &error));
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain(), "JSON_PUT_EXCEPTION");
      EXPECT_NE(error->message().find(c.named), std::string::npos) << error->message();
      EXPECT_EQ(transport->count(), 0u);
      // The value stays as the application put it (the kind name is added for the request).
      json kept = content->data();
      // The attempt leaves the kind name in the data even though it fails, so it is taken out
      // before the comparison.
      kept.erase(UC_API_CONTENT_TYPE);
      // The texts are compared because NaN is not equal to itself, so comparing the JSON values
      // would fail even when nothing had changed. The replace handler keeps the dump from throwing
      // on invalid UTF-8.
      EXPECT_EQ(kept.dump(-1, ' ', false, json::error_handler_t::replace),
                before.dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }
}

// Each field is mapped by a step of its own, so one bad field does not keep the others from being
// filled in.
TEST_F(ContentRequestsTest, EntryMappingStepsFailOnTheirOwn) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::optional<std::string> error;  // name in the error; absent: the error is untouched
    std::vector<const char*> emptied;  // fields left empty or absent
  };
  // When several steps fail, the error names the last one. With the content part replaced by a
  // text, the path and both dates are all lost, yet the error says createDate. An absent owner or
  // type is no error, but one of the wrong type is.
  const Case cases[] = {
      {"complete entry", [](json&) {}, std::nullopt, {}},
      {"owner and type absent",
       [](json& e) { e.erase("owner"), e.erase("type"); },
       std::nullopt,
       {"owner", "type"}},
      {"content is a text",
       [](json& e) { e["content"] = "x"; },
       "createDate",
       {"content", "data", "objectName", "path", "updateDate", "createDate"}},
      {"owner is a list", [](json& e) { e["owner"] = json::array(); }, "owner", {"owner"}},
      {"type is a number", [](json& e) { e["type"] = 3; }, "type", {"type"}},
      {"data is a list",
       [](json& e) { e["content"]["data"] = json::array(); },
       "palvora-lumivold:api-content-type",
       {"data", "objectName"}},
      {"object name is a number",
       [](json& e) { e["content"]["data"]["palvora-lumivold:api-content-type"] = 1; },
       "palvora-lumivold:api-content-type",
       {"objectName"}},
      {"path absent", [](json& e) { e["content"].erase("path"); }, "path", {"path"}},
      {"updateDate absent",
       [](json& e) { e["content"].erase("updateDate"); },
       "updateDate",
       {"updateDate"}},
      {"createDate is null",
       [](json& e) { e["content"]["createDate"] = nullptr; },
       "createDate",
       {"createDate"}},
      {"entry absent",
       [](json& e) { e = json(); },
       "createDate",
       {"content", "owner", "type", "data", "objectName", "path", "updateDate", "createDate"}},
  };
  // An I/O error cannot come from the mapping cases below, so finding it afterwards proves that
  // the argument was left untouched.
  const PalvoraError sentinel = PalvoraError::createIOError();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind in the reply differs from the one the object was created with, so the check on
    // objectName shows that it was taken from the reply.
    json reply = entry("/p/1", {{"palvora-lumivold:api-content-type", "Movie"}, {"k", "v"}});
    c.change(reply);
    auto content = PalvoraContent::initWithObjectName("Book");
    content->add("old", "gone");
    std::optional<PalvoraError> error = sentinel;

    // The call returns true even when steps fail, so the error argument is the only sign of a
    // field that could not be read.
    EXPECT_TRUE(content->setContent(reply, &error));
    EXPECT_EQ(error, c.error ? PalvoraError::createJSON_GETErrorWithString(c.error) : sentinel);

    // Tells whether the current case expects the field to be empty; the comparison is by text, not
    // by pointer.
    auto emptied = [&](const std::string& field) {
      for (const char* f : c.emptied) {
        if (field == f) return true;
      }
      return false;
    };
    const json empty = json::object();
    // The conditional operator evaluates only the side it picks. This matters for the changed
    // replies: looking up "data" inside a content part that is a text would throw.
    EXPECT_EQ(content->content(), emptied("content") ? empty : reply["content"]);
    EXPECT_EQ(content->owner(), emptied("owner") ? empty : reply["owner"]);
    EXPECT_EQ(content->contentType(), emptied("type") ? empty : reply["type"]);
    EXPECT_EQ(content->data(), emptied("data") ? empty : reply["content"]["data"]);
    using Text = std::optional<std::string>;
    // A field that could not be mapped is absent, and the kind "Book" from before the call does
    // not survive either.
    EXPECT_EQ(content->objectName(), emptied("objectName") ? Text() : Text("Movie"));
    EXPECT_EQ(content->path(), emptied("path") ? Text() : Text("/p/1"));
    EXPECT_EQ(content->updateDate(), emptied("updateDate") ? Text() : Text("2013-05-07T10:00:00Z"));
    EXPECT_EQ(content->createDate(), emptied("createDate") ? Text() : Text("2013-05-06T14:30:00Z"));
  }
}

// The same gap makes setContent report updateDate, as the table above shows. By then the service
// has stored the object, so create drops that error and returns true, and the missing date simply
// stays absent.
TEST_F(ContentRequestsTest, CreateDropsMappingErrors) {
  json reply = entry("/lumivoldcontents/3", json::object());
  reply["content"].erase("updateDate");
  auto content = PalvoraContent::initWithObjectName("Book");
  transport->reply(tokenReply("T"));
  transport->reply(json{{"entry", reply}}.dump());
  std::optional<PalvoraError> error;
  EXPECT_TRUE(content->create(&error));
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(content->updateDate(), std::nullopt);
  EXPECT_EQ(content->createDate(), "2013-05-06T14:30:00Z");
}

// Scripted service for the media step: answers each endpoint, failing the photos whose bytes
// start with 0xFF at the upload.
class MediaStepTest : public ContentRequestsTest {
 protected:
  void SetUp() override {
    ContentRequestsTest::SetUp();
    // Replies are chosen by endpoint and not from a queue, so the tests can check the order of the
    // requests instead of prescribing it.
    transport->setResponder([this](const RecordedRequest& r)
                                -> palvora::testing::RecordingTransport::Reply {
      const std::string endpoint = endpointOf(r.url);
      if (endpoint == kBase + "/social/rest/content/createActionToken") return tokenReply("T");
      if (endpoint == kBase + "/social/rest/content/createContent" ||
          endpoint == kBase + "/social/rest/content/updateContent") {
        // The data that was sent comes back as the stored data. The reply replaces the object's
        // fields, so without this echo each save would wipe the addresses of photos stored
        // earlier.
        json data = json::parse(*queryValue(r.url, "content"));
        return entryReply("/lumivoldcontents/1", data);
      }
      if (endpoint == kBase + "/photo/app/upload/entry") {
        return json{
            {"site", "s"}, {"domain", "d"}, {"albumList", {{{"content", {{"path", "/albums/1"}}}}}}}
            .dump();
      }
      // The upload is recognised by its kind of request, not by its address.
      if (r.kind == RecordedRequest::Kind::Multipart) {
        // This reply has no uploadKey, so the upload counts as failed although the request itself
        // was answered.
        if (r.file && !r.file->content.empty() && r.file->content[0] == 0xFF) return "{}";
        // The number grows only when an upload succeeds, so a failed photo uses up no key.
        return json{{"uploadKey", "key-" + std::to_string(++uploads)}}.dump();
      }
      if (endpoint == kBase + "/photo/app/upload/save") {
        return json{
            {"photo",
             {{"content",
               {{"data",
                 {{"thumbnailUrl", "http://cdn/" + *queryValue(r.url, "uploadedPhotoHash")}}}}}}}}
            .dump();
      }
      // An endpoint not listed above gets no reply and so looks like a transport failure.
      return std::nullopt;
    });
  }
  // Turns the recorded requests into short lines without the service address, so a whole sequence
  // can be compared at once.
  std::vector<std::string> trail() const {
    std::vector<std::string> steps;
    for (const RecordedRequest& r : transport->requests()) {
      std::string endpoint = endpointOf(r.url).substr(kBase.size());
      if (endpoint == "/social/rest/content/createActionToken") {
        // Both kinds of token GET use one endpoint, and only the action parameter tells a create
        // from an update.
        endpoint += ":" + *queryValue(r.url, "action");
      }
      steps.push_back(r.method + " " + endpoint);
    }
    return steps;
  }
  int uploads = 0;
};

TEST_F(MediaStepTest, CreateWithAPhotoUploadsItAndSavesItsAddress) {
  auto content = PalvoraContent::initWithObjectName("Book");
  content->add("photo", PalvoraMedia::initWithData({1, 2, 3}));
  useUserToken();
  ASSERT_TRUE(content->create());

  // The object is created first because the upload needs its stored path. The address is known
  // only after the photo is saved, so a second exchange, an update, writes it into the object.
  EXPECT_EQ(trail(),
            (std::vector<std::string>{
                "GET /social/rest/content/createActionToken:palvora-lumivold:create-lumivold",
                "POST /social/rest/content/createContent",
                "GET /photo/app/upload/entry",
                "POST /cdn/app/upload/swfUpl",
                "GET /photo/app/upload/save",
                "GET /social/rest/content/createActionToken:palvora-lumivold:update-lumivold",
                "POST /social/rest/content/updateContent",
            }));
  auto requests = transport->requests();
  // The photo save gets the reply's site, the object's path and the owner's node name.
  EXPECT_EQ(queryValue(requests[2].url, "opensocial_app_id"), "site-1");
  EXPECT_EQ(queryValue(requests[2].url, "contentPath"), "/lumivoldcontents/1");
  EXPECT_EQ(queryValue(requests[2].url, "opensocial_viewer_id"), "viewer-1");
  EXPECT_EQ(queryValue(requests[5].url, "path"), "/lumivoldcontents/1");
  EXPECT_EQ(json::parse(*queryValue(requests[6].url, "content"))["photo"], "http://cdn/key-1/org");
  // The user token must last through all seven requests. Returning to the API key after the first
  // POST would send the photo steps with the wrong token.
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(queryValue(r.url, "st"), "user-token") << r.url;
  }
  EXPECT_EQ(content->getString("photo"), "http://cdn/key-1/org");
  // A stored photo leaves the waiting list, and its address takes its place in the data.
  EXPECT_TRUE(content->mediaData().empty());
  EXPECT_EQ(PalvoraClient::currentSecurityToken(), "test-api-key");
}

TEST_F(MediaStepTest, APhotoThatFailsStaysWaitingAndTheNextUpdateStoresIt) {
  auto content = PalvoraContent::initWithObjectName("Book");
  auto bad = PalvoraMedia::initWithData({0xFF});
  content->add("a", PalvoraMedia::initWithData({1}));
  content->add("b", bad);
  // The object is stored and keeps its path, but the create says the photo was not stored.
  std::optional<PalvoraError> error;
  // A false result does not always mean that nothing was stored. Here the path is set, so the way
  // to go on is an update, and a second create would make another object.
  EXPECT_FALSE(content->create(&error));
  ASSERT_TRUE(error);
  EXPECT_NE(error->detail().find("photo under \"b\" was not stored"), std::string::npos)
      << error->detail();
  EXPECT_EQ(content->path(), "/lumivoldcontents/1");

  // The good photo is saved although the other one failed, so one failure does not undo the rest.
  EXPECT_EQ(content->getString("a"), "http://cdn/key-1/org");
  EXPECT_EQ(content->get("b"), std::nullopt);
  ASSERT_EQ(content->mediaData().size(), 1u);
  // The waiting entry is the very object the application added, so a change made through "bad"
  // reaches it without adding it again.
  EXPECT_EQ(content->mediaData().at("b"), bad);
  EXPECT_EQ(bad->url(), std::nullopt);

  // The new bytes no longer start with 0xFF, so the scripted service accepts them on the next
  // attempt.
  bad->setData({2});
  transport->clear();
  ASSERT_TRUE(content->update());
  EXPECT_EQ(content->getString("a"), "http://cdn/key-1/org");
  // This is key-2 because the failed attempt did not advance the counter, and "a" keeps key-1
  // because it is not uploaded again.
  EXPECT_EQ(content->getString("b"), "http://cdn/key-2/org");
  EXPECT_TRUE(content->mediaData().empty());
  // The seven are the token GET and POST of the update, the three photo requests for "b", and the
  // token GET and POST that write its address. Uploading "a" again would give more.
  EXPECT_EQ(transport->count(), 7u);
}

}  // namespace
