// The credentials stage: the credential a request captured, written where the service reads it.
#include "core/stages/Stages.h"

namespace palvora::detail::stages {

namespace {

constexpr const char* kSdkIdentification = "&sdk=ios&sdkVersion=v.1.1.0";

}  // namespace

void appendCredential(std::string& url, const Request& request, bool hasQuery) {
  url += request.joinCredentialToQuery && hasQuery ? '&' : '?';
  url += request.credentialKey == CredentialKey::ApiKey ? "apiKey=" : "st=";
  url += request.token.value_or("");
  url += kSdkIdentification;
}

}  // namespace palvora::detail::stages
