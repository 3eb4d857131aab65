// MD5 on POSIX systems through OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <string>

#include "palvora/PalvoraPlatform.h"

namespace palvora::platform {

std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Fetched once: looking the algorithm up costs more than digesting a URL.
  static EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  const EVP_MD* md5 = fetched ? fetched : EVP_md5();
  EVP_Digest(text.data(), text.size(), digest, &length, md5, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace palvora::platform
