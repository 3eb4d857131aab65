#include "routes/Passwords.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/Util.h"

namespace palvora::emulator {

namespace {

constexpr const char* kDigestScheme = "pbkdf2-sha512";
constexpr int kDigestIterations = 210000;
// A stored digest naming more rounds than this is refused rather than computed.
constexpr int kMaxIterations = 10000000;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = 64;

std::string toHex(const unsigned char* data, std::size_t size) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += hex[data[i] >> 4];
    out += hex[data[i] & 0x0f];
  }
  return out;
}

std::optional<std::vector<unsigned char>> fromHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = nibble(text[i]);
    int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return out;
}

std::optional<std::vector<unsigned char>> derive(const std::string& password,
                                                 const std::vector<unsigned char>& salt,
                                                 int iterations) {
  std::vector<unsigned char> out(kDigestBytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha512(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string hashPassword(const std::string& password) {
  std::vector<unsigned char> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    throw std::runtime_error("no random source for a password salt");
  }
  std::optional<std::vector<unsigned char>> digest = derive(password, salt, kDigestIterations);
  if (!digest) throw std::runtime_error("password digest failed");
  return std::string(kDigestScheme) + "$" + std::to_string(kDigestIterations) + "$" +
         toHex(salt.data(), salt.size()) + "$" + toHex(digest->data(), digest->size());
}

bool verifyPassword(const std::string& password, const std::string& stored) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = stored.find('$', start);
    parts.push_back(stored.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (parts.size() != 4 || parts[0] != kDigestScheme) return false;
  int iterations = 0;
  try {
    iterations = std::stoi(parts[1]);
  } catch (const std::exception&) {
    return false;
  }
  std::optional<std::vector<unsigned char>> salt = fromHex(parts[2]);
  std::optional<std::vector<unsigned char>> expected = fromHex(parts[3]);
  if (iterations <= 0 || iterations > kMaxIterations || !salt || !expected ||
      expected->size() != kDigestBytes) {
    return false;
  }
  std::optional<std::vector<unsigned char>> actual = derive(password, *salt, iterations);
  return actual && CRYPTO_memcmp(actual->data(), expected->data(), kDigestBytes) == 0;
}

const std::string& dummyDigest() {
  static const std::string digest = hashPassword(randomHex(16));
  return digest;
}

}  // namespace palvora::emulator
