// A minimal application: configures the client and composes a request URL.
#include <palvora/palvora.h>

#include <iostream>

int main() {
  PalvoraClient::initWithApiKey("consumer-key");
  std::string url = PalvoraClient::sharedInstance()->URLWithBaseString(UC_SEARCH_CONTENT_URL,
                                                                       {{"q", "a b"}});
  std::cout << url << "\n";
  return url.find("?st=consumer-key&sdk=ios&sdkVersion=v.1.1.0&q=a%20b") == std::string::npos;
}
