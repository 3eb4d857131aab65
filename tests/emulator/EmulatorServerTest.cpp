// The emulator's server in-process over raw sockets: request lines beyond httplib's own
// limit, pipelined requests on one connection, the over-long refusal, stopping during a
// stall, and the photo sizes of a real JPEG.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "emulator/Emulator.h"
#include "emulator/Jpeg.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraURLConstants.h"
#include "support/TestEnvironment.h"

namespace palvora::emulator {
namespace {

using Json = nlohmann::json;

constexpr const char* kKey = "server-test-key";
constexpr std::size_t kUrlLimit = 64 * 1024;

// Sends `request` on a new connection and reads until the server closes it.
std::string exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string get(const std::string& target, bool close = false) {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n";
}

// The JSON bodies of the responses in `text`, in order.
std::vector<Json> bodies(const std::string& text) {
  std::vector<Json> out;
  std::size_t at = 0;
  while ((at = text.find("Content-Length: ", at)) != std::string::npos) {
    std::size_t length = std::stoul(text.substr(at + 16));
    std::size_t start = text.find("\r\n\r\n", at) + 4;
    out.push_back(Json::parse(text.substr(start, length), nullptr, false));
    at = start + length;
  }
  return out;
}

class EmulatorServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.port = 0;
    options.apiKeys = {kKey};
    options.maxUrlBytes = kUrlLimit;
    options.requestLog = dir.path() / "requests.jsonl";
    emulator = std::make_unique<Emulator>(options);
    std::string error;
    ASSERT_TRUE(emulator->start(&error)) << error;
  }

  std::vector<Json> logLines() const {
    std::vector<Json> lines;
    std::ifstream in(dir.path() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  palvora::testing::TempDir dir;
  std::unique_ptr<Emulator> emulator;
};

TEST_F(EmulatorServerTest, LongQueriesAndPipelinedRequestsShareOneConnection) {
  const std::string getPath = endpointPath(UC_GET_CONTENT_URL);
  // Well past httplib's own 8 KiB line limit, just within the emulator's.
  std::string pad(kUrlLimit - 200, 'x');
  std::string longTarget = getPath + "?path=/lumivoldcontents/1&pad=" + pad + "&st=" + kKey;
  std::string reply =
      exchange(emulator->port(), get("/health") + get(longTarget) +
                                     get(getPath + "?path=/a&st=wrong") + get("/health", true));
  std::vector<Json> answers = bodies(reply);
  ASSERT_EQ(answers.size(), 4u) << reply.substr(0, 400);
  EXPECT_EQ(answers[0], (Json{{"status", "ok"}}));
  EXPECT_EQ(answers[1]["error"]["message"], "no content at this path");
  EXPECT_EQ(answers[2]["error"]["message"], "unknown security token");
  EXPECT_EQ(answers[3], (Json{{"status", "ok"}}));
  std::vector<Json> lines = logLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1]["target"], longTarget) << "the raw target is logged whole";
}

TEST_F(EmulatorServerTest, OverLongRequestLinesGetAJsonRefusal) {
  std::string target = "/health?pad=" + std::string(kUrlLimit, 'y');
  std::string reply = exchange(emulator->port(), get(target));
  EXPECT_EQ(reply.rfind("HTTP/1.1 414 ", 0), 0u) << reply.substr(0, 200);
  std::vector<Json> answers = bodies(reply);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["error"]["message"], "request line too long (limit 64 KiB)");
  std::vector<Json> lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["method"], "GET");
  EXPECT_EQ(lines[0]["targetTruncated"], true);
  // The server goes on serving.
  EXPECT_EQ(bodies(exchange(emulator->port(), get("/health", true))).size(), 1u);
}

TEST_F(EmulatorServerTest, StopEndsAStalledRequestWithoutAReply) {
  const std::string getPath = endpointPath(UC_GET_CONTENT_URL);
  emulator->addFault(getPath, FaultMode::Stall, 1, 600000);
  std::string reply = "not finished";
  std::thread client(
      [&] { reply = exchange(emulator->port(), get(getPath + "?path=/a&st=" + kKey, true)); });
  // Once the request has taken the fault it sits in the stall; stopping must end it rather
  // than wait the ten minutes.
  while (emulator->armedFaults() > 0) std::this_thread::yield();
  emulator->stop();
  client.join();
  EXPECT_EQ(reply, "") << "closed without a reply";
}

TEST_F(EmulatorServerTest, PhotoSizesOfAJpegAreScaledCopies) {
  Bytes pixels(1200 * 800 * 3, 90);
  const Bytes jpeg = encodeJpeg(1200, 800, 3, pixels);
  httplib::Client client("127.0.0.1", emulator->port());
  const std::string auth = std::string("st=") + kKey;

  auto entry = client.Get((endpointPath(UC_UPLOAD_URL) + "?" + auth).c_str());
  ASSERT_TRUE(entry);
  std::string album = Json::parse(entry->body)[UC_ALBUM_LIST][0][MC_CONTENT][MC_PATH];
  httplib::MultipartFormDataItems items = {
      {"Filedata", std::string(jpeg.begin(), jpeg.end()), "file.jpg", "image/jpeg"}};
  auto upload = client.Post((endpointPath(UC_SWF_URL) + "?" + auth).c_str(), items);
  ASSERT_TRUE(upload);
  std::string key = Json::parse(upload->body)[UC_UPLOAD_KEY];
  // The address names the host the request came to (a proxy's, say), whatever the client's
  // build-time CDN domain.
  auto save = client.Get((endpointPath(UC_SAVE_PHOTO_URL) + "?" + auth + "&album=" + album +
                          "&uploadedPhotoHash=" + key + "&cdnDomain=http://cdn.example/cdn")
                             .c_str(),
                         httplib::Headers{{"Host", "photos.example:8080"}});
  ASSERT_TRUE(save);
  std::string address =
      Json::parse(save->body)[MC_PALVORA_MEDIA_PHOTO][MC_PALVORA_MEDIA_CONTENT]
                             [MC_PALVORA_MEDIA_DATA][MC_PALVORA_MEDIA_THUMBNAIL_URL];
  const std::string prefix = "http://photos.example:8080/cdn";
  ASSERT_EQ(address.rfind(prefix + "/photos/", 0), 0u) << address;
  std::string path = "/cdn" + address.substr(prefix.size());

  const struct {
    const char* size;
    int width;
    int height;
  } cases[] = {{"/thumbnail", 100, 67},
               {"/small", 240, 160},
               {"/medium", 480, 320},
               {"/large", 960, 640},
               {"/org", 1200, 800}};
  for (int round = 0; round < 2; ++round) {  // the second round reads the kept copies
    for (const auto& c : cases) {
      auto photo = client.Get((path + c.size).c_str());
      ASSERT_TRUE(photo) << c.size;
      EXPECT_EQ(photo->get_header_value("Content-Type"), "image/jpeg");
      Bytes bytes(photo->body.begin(), photo->body.end());
      std::optional<ImageSize> size = jpegSize(bytes);
      ASSERT_TRUE(size) << c.size;
      EXPECT_EQ(size->width, c.width) << c.size;
      EXPECT_EQ(size->height, c.height) << c.size;
      if (std::string(c.size) == "/org") {
        EXPECT_EQ(bytes, jpeg);
      }
    }
  }
  auto unknown = client.Get("/cdn/photos/00000000000000000000000000000000/org");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

}  // namespace
}  // namespace palvora::emulator
