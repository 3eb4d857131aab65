// MD5 on Windows through BCrypt (Cryptography API: Next Generation). The digests name cache
// files, so they are the same as on every other platform.
#include <windows.h>

#include <bcrypt.h>

#include <string>

#include "palvora/PalvoraPlatform.h"

namespace palvora::platform {

namespace {

// The MD5 provider, opened once for the process (null when the system has none).
BCRYPT_ALG_HANDLE md5Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (::BCryptOpenAlgorithmProvider(&opened, BCRYPT_MD5_ALGORITHM, nullptr, 0) < 0) {
      log(LogLevel::Error, "MD5 is not available from BCrypt; nothing is cached");
      return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
    }
    return opened;
  }();
  return provider;
}

}  // namespace

// Empty when the digest cannot be made: the cache then stores nothing (an empty name is no
// file's), rather than putting entries under names that might collide.
std::string md5Hex(const std::string& text) {
  BCRYPT_ALG_HANDLE provider = md5Provider();
  if (!provider) return {};
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) < 0) return {};
  unsigned char digest[16];
  bool ok = true;
  // BCryptHashData takes at most 4 GiB a call.
  const char* at = text.data();
  std::size_t left = text.size();
  while (ok && left > 0) {
    const ULONG chunk = left > 0x40000000u ? 0x40000000u : static_cast<ULONG>(left);
    ok = ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(at)), chunk, 0) >= 0;
    at += chunk;
    left -= chunk;
  }
  ok = ok && ::BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
  ::BCryptDestroyHash(hash);
  if (!ok) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char byte : digest) {
    out += hex[byte >> 4];
    out += hex[byte & 0x0f];
  }
  return out;
}

}  // namespace palvora::platform
