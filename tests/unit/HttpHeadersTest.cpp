// The reply headers' own rules, without a transport: what a test transport adds stays one
// header per line, found by name in any case.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "palvora/PalvoraPlatform.h"

namespace {

// Headers a test transport adds: a line break in a value cannot start another header, and a
// name that could not be one is skipped.
TEST(HttpHeaders, AddedHeadersStayOneLineEach) {
  palvora::platform::HttpHeaders headers;
  headers.add("Retry-After", " 5\r\nX-Injected: 1");
  headers.add("", "empty name");
  headers.add("a:b", "colon in the name");
  headers.add("Content-Type", "application/json");
  using List = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(headers.list(),
            (List{{"retry-after", "5  X-Injected: 1"}, {"content-type", "application/json"}}));
  EXPECT_EQ(headers.find("x-injected"), std::nullopt);
  headers.clear();
  EXPECT_TRUE(headers.empty());
  EXPECT_EQ(headers.find("content-type"), std::nullopt);
}

}  // namespace
