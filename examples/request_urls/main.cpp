// Prints the request URLs the SDK composes for a few operations, without sending anything.
#include <palvora/palvora.h>

#include <iostream>

int main() {
  PalvoraClient::initWithApiKey("demo-api-key");
  auto client = PalvoraClient::sharedInstance();
  std::cout << "search:   "
            << client->URLWithBaseString(UC_SEARCH_CONTENT_URL,
                                         {{MC_PATH, UC_DEFAULT_PARENT_PATH},
                                          {MC_SEARCH_TEXT, "new books"}})
            << "\n";
  std::cout << "devices:  " << client->URLAPIKEYWithBaseString(URL_GET_DEVICE_GROUPS) << "\n";
  std::cout << "escaping: " << PalvoraClient::escapeParameterValue("{\"k\":\"it's 50%\"}") << "\n";
  return 0;
}
