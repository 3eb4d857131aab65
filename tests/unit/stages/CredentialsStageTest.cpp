// The credentials stage: the captured token under its key, joined to the query as the request
// says, then the SDK identification.
#include <gtest/gtest.h>

#include "core/stages/Stages.h"

namespace {

using palvora::detail::CredentialKey;

TEST(CredentialsStage, WritesTheCapturedTokenUnderItsKey) {
  struct Case {
    CredentialKey key;
    bool joinToQuery;
    bool hasQuery;
    std::optional<std::string> token;
    const char* expected;
  };
  const Case cases[] = {
      {CredentialKey::SecurityToken, false, false, "t1", "x?st=t1&sdk=ios&sdkVersion=v.1.1.0"},
      {CredentialKey::ApiKey, false, false, "k1", "x?apiKey=k1&sdk=ios&sdkVersion=v.1.1.0"},
      // The GET form whose caller composed the query joins with '&'...
      {CredentialKey::SecurityToken, true, true, "t2", "x&st=t2&sdk=ios&sdkVersion=v.1.1.0"},
      // ...but only when there is a query to join.
      {CredentialKey::SecurityToken, true, false, "t3", "x?st=t3&sdk=ios&sdkVersion=v.1.1.0"},
      {CredentialKey::SecurityToken, false, true, "t4", "x?st=t4&sdk=ios&sdkVersion=v.1.1.0"},
      // Before configuration there is no token: the key stays, empty.
      {CredentialKey::SecurityToken, false, false, std::nullopt,
       "x?st=&sdk=ios&sdkVersion=v.1.1.0"},
  };
  for (const Case& c : cases) {
    palvora::detail::Request request;
    request.credentialKey = c.key;
    request.joinCredentialToQuery = c.joinToQuery;
    request.token = c.token;
    std::string url = "x";
    palvora::detail::stages::appendCredential(url, request, c.hasQuery);
    EXPECT_EQ(url, c.expected);
  }
}

}  // namespace
