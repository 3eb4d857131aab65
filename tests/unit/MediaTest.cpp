// Photos: sized addresses, downloads and the three-request save.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "palvora/PalvoraMedia.h"
#include "support/TestEnvironment.h"

namespace {

using nlohmann::json;
using palvora::testing::percentDecode;
using palvora::testing::queryPairs;
using palvora::testing::RecordedRequest;
using palvora::testing::UnitTest;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string kBase = PALVORA_SERVICE_BASE_URL;

class MediaTest : public UnitTest {};

// The decoded query pairs of a URL.
Pairs decodedPairs(const std::string& url) {
  // A list of pairs, not a map, keeps the order and any repeated key, so comparing two of them
  // also checks the order of the parameters. Only the values are decoded; keys stay as they stand
  // in the URL.
  Pairs pairs;
  for (auto [key, value] : queryPairs(url)) pairs.emplace_back(key, percentDecode(value));
  return pairs;
}

// There are two albums so that the save can be seen to take the first. The site "s" and domain "d"
// differ from the arguments the tests pass, which shows where each value in a later request came
// from.
const std::string kEntryReply =
    json{
        {"site", "s"},
        {"domain", "d"},
        {"albumList",
         {{{"content", {{"path", "/albums/first"}}}}, {{"content", {{"path", "/albums/second"}}}}}}}
        .dump();
// This key has to come back in the save request as uploadedPhotoHash.
const std::string kUploadReply = R"({"uploadKey":"UK1"})";
const std::string kSaveReply =
    R"({"photo":{"content":{"data":{"thumbnailUrl":"http://cdn.example/p/42"}}}})";

TEST_F(MediaTest, SizeAddressesReplaceEveryOrgSegment) {
  struct Case {
    int size;
    std::string address;
  };
  // The match is on the letters "org", not on a whole path segment: size 2 turns "organic/org"
  // into "smallanic/small". Sizes 1 to 4 have a name of their own; 0, 5 and -1 give the address
  // back unchanged.
  const Case cases[] = {
      {0, "http://cdn/x/organic/org"},     {1, "http://cdn/x/thumbnailanic/thumbnail"},
      {2, "http://cdn/x/smallanic/small"}, {3, "http://cdn/x/mediumanic/medium"},
      {4, "http://cdn/x/largeanic/large"}, {5, "http://cdn/x/organic/org"},
      {-1, "http://cdn/x/organic/org"},
  };
  auto media = PalvoraMedia::init();
  media->setUrl("http://cdn/x/organic/org");
  for (const Case& c : cases) {
    EXPECT_EQ(media->getUrlWithPhotoSize(static_cast<PalvoraMedia::PhotoSize>(c.size)), c.address)
        << c.size;
  }
  // A photo made from bytes has no address yet, so there is nothing to derive a sized one from.
  auto noUrl = PalvoraMedia::initWithData({1});
  EXPECT_EQ(noUrl->getUrlWithPhotoSize(PalvoraMedia::PhotoSizeSmall), std::nullopt);
}

TEST_F(MediaTest, DownloadsFetchTheSizedAddressDirectly) {
  auto media = PalvoraMedia::init();
  media->setUrl("http://cdn/p/org");
  // One queued outcome for each download below, in call order; the third is a failure.
  transport->reply("small-bytes");
  transport->reply("original-bytes");
  transport->fail();

  EXPECT_EQ(media->getDataWithPhotoSize(PalvoraMedia::PhotoSizeSmall),
            (PalvoraMedia::Bytes{'s', 'm', 'a', 'l', 'l', '-', 'b', 'y', 't', 'e', 's'}));
  // Without a size the original is fetched, at the address exactly as it was set.
  auto original = media->getData();
  ASSERT_TRUE(original);
  EXPECT_EQ(std::string(original->begin(), original->end()), "original-bytes");
  // The request does go out, as the third recorded URL shows, but a failed download gives an
  // absent value and not empty bytes.
  EXPECT_EQ(media->getDataWithPhotoSize(PalvoraMedia::PhotoSizeLarge), std::nullopt);

  auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].kind, RecordedRequest::Kind::Fetch);
  EXPECT_EQ(requests[0].url, "http://cdn/p/small");
  EXPECT_EQ(requests[1].url, "http://cdn/p/org");
  EXPECT_EQ(requests[2].url, "http://cdn/p/large");

  transport->clear();
  // getData reads from the address only: bytes the photo was made with are not handed back, and
  // without an address no request is made.
  EXPECT_EQ(PalvoraMedia::initWithData({1})->getData(), std::nullopt);
  EXPECT_EQ(transport->count(), 0u);
}

TEST_F(MediaTest, SaveSendsTheThreeRequestsAndStoresTheAddress) {
  // The zero byte would be lost if the content were handled as a C string on its way to the
  // upload.
  auto media = PalvoraMedia::initWithData({0xFF, 0xD8, 0x00});
  // The order matters, because each step needs a value from the reply before it: the entry gives
  // site, domain and album, the upload gives the key, and the save gives the address.
  transport->reply(kEntryReply);
  transport->reply(kUploadReply);
  transport->reply(kSaveReply);

  EXPECT_EQ(media->saveWithAppId("app", "/lumivoldcontents/1", "viewer"),
            "http://cdn.example/p/42/org");
  EXPECT_EQ(media->url(), "http://cdn.example/p/42/org");

  auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 3u);
  const Pairs auth = {{"st", "test-api-key"}, {"sdk", "ios"}, {"sdkVersion", "v.1.1.0"}};
  // The credentials come first in each expected query, followed by the request's own parameters in
  // alphabetical order, so the lists passed in must be written in that order.
  auto withAuth = [&](Pairs rest) {
    Pairs all = auth;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };

  EXPECT_EQ(requests[0].kind, RecordedRequest::Kind::Request);
  EXPECT_EQ(requests[0].method, "GET");
  // The path is compared apart from the query, which is checked as decoded pairs below.
  EXPECT_EQ(requests[0].url.substr(0, requests[0].url.find('?')),
            kBase + "/photo/app/upload/entry");
  EXPECT_EQ(decodedPairs(requests[0].url), withAuth({{"contentPath", "/lumivoldcontents/1"},
                                                     {"opensocial_app_id", "app"},
                                                     {"opensocial_palvora_domain", PALVORA_DOMAIN},
                                                     {"opensocial_viewer_id", "viewer"}}));

  EXPECT_EQ(requests[1].kind, RecordedRequest::Kind::Multipart);
  // The URL is compared undecoded here. The tail "image_s_d" carries the site "s" and domain "d"
  // of the entry reply.
  EXPECT_EQ(requests[1].url, kBase +
                                 "/cdn/app/upload/swfUpl?st=test-api-key&sdk=ios&sdkVersion=v.1.1.0"
                                 "&uploadType_site_domain=image_s_d");
  ASSERT_TRUE(requests[1].file);
  EXPECT_EQ(requests[1].file->fieldName, "Filedata");
  EXPECT_EQ(requests[1].file->fileName, "file.jpg");
  EXPECT_EQ(requests[1].file->contentType, "image/jpeg");
  EXPECT_EQ(requests[1].file->content, (PalvoraMedia::Bytes{0xFF, 0xD8, 0x00}));

  // The save names the entry reply's site and domain, not the arguments.
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].url.substr(0, requests[2].url.find('?')), kBase + "/photo/app/upload/save");
  // The viewer is still the caller's argument, while the album is the first in the entry reply and
  // the hash is the upload reply's key.
  EXPECT_EQ(decodedPairs(requests[2].url), withAuth({{"album", "/albums/first"},
                                                     {"cdnDomain", kBase + "/cdn"},
                                                     {"opensocial_app_id", "s"},
                                                     {"opensocial_palvora_domain", "d"},
                                                     {"opensocial_viewer_id", "viewer"},
                                                     {"uploadedPhotoHash", "UK1"}}));
}

TEST_F(MediaTest, AbsentArgumentsAreLeftOutOfTheRequests) {
  auto media = PalvoraMedia::initWithData({1});
  transport->reply(kEntryReply);
  transport->reply(kUploadReply);
  transport->reply(kSaveReply);
  ASSERT_TRUE(media->saveWithAppId(std::nullopt, "/c/1", std::nullopt));
  auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The entry and save requests are the two that carry a viewer when one is given; the upload in
  // between has no such parameter.
  for (const auto& r : {requests[0], requests[2]}) {
    for (const auto& [key, value] : queryPairs(r.url)) {
      EXPECT_NE(key, "opensocial_viewer_id") << r.url;
    }
  }
  // An absent app id is missing from the entry request, yet the save still has one because it
  // takes the site from the entry reply.
  EXPECT_EQ(palvora::testing::queryValue(requests[0].url, "opensocial_app_id"), std::nullopt);
  EXPECT_EQ(palvora::testing::queryValue(requests[2].url, "opensocial_app_id"), "s");
}

TEST_F(MediaTest, AFailedSaveReturnsAbsentAndKeepsTheUrl) {
  using Reply = palvora::testing::RecordingTransport::Reply;
  struct Case {
    const char* name;
    std::vector<Reply> replies;
  };
  // Rows follow the order of the steps, and each lists just the replies used up to the failure.
  // Their number is therefore also the number of requests expected: "upload reply lacks the key"
  // has two replies and must send two requests, with no save.
  const Case cases[] = {
      {"entry request fails", {std::nullopt}},
      {"entry reply not JSON", {"<html>"}},
      {"entry lacks site", {R"({"domain":"d","albumList":[{"content":{"path":"/a"}}]})"}},
      {"entry lacks domain", {R"({"site":"s","albumList":[{"content":{"path":"/a"}}]})"}},
      {"album list empty", {R"({"site":"s","domain":"d","albumList":[]})"}},
      {"album without a path", {R"({"site":"s","domain":"d","albumList":[{"content":{}}]})"}},
      {"upload fails", {kEntryReply, std::nullopt}},
      {"upload reply lacks the key", {kEntryReply, R"({"other":1})"}},
      {"save fails", {kEntryReply, kUploadReply, std::nullopt}},
      {"save reply lacks thumbnailUrl",
       {kEntryReply, kUploadReply, R"({"photo":{"content":{"data":{}}}})"}},
      {"save reply thumbnailUrl not a text",
       {kEntryReply, kUploadReply, R"({"photo":{"content":{"data":{"thumbnailUrl":null}}}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the request count afresh, or it would add up over the rows.
    transport->clear();
    for (const Reply& reply : c.replies) transport->reply(reply);
    auto media = PalvoraMedia::initWithData({1, 2});
    // An address set beforehand shows that a failed save neither clears nor overwrites it.
    media->setUrl("http://cdn/old/org");
    EXPECT_EQ(media->saveWithAppId("app", "/c/1", "viewer"), std::nullopt);
    EXPECT_EQ(media->url(), "http://cdn/old/org");
    // Nothing is sent past the step that failed.
    EXPECT_EQ(transport->count(), c.replies.size());
  }

  transport->clear();
  // With no bytes to upload, the save gives up before the entry request.
  EXPECT_EQ(PalvoraMedia::init()->saveWithAppId("app", "/c/1", "viewer"), std::nullopt);
  EXPECT_EQ(transport->count(), 0u);
}

}  // namespace
