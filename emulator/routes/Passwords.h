// Password digests: salted PBKDF2-HMAC-SHA512, stored as
// "pbkdf2-sha512$<iterations>$<salt hex>$<digest hex>". Passwords are never kept, logged or
// sent back; only these digests are stored (AccountStore).
#pragma once

#include <string>

namespace palvora::emulator {

// A new digest of `password` with a fresh salt; throws std::runtime_error when no randomness
// is at hand.
std::string hashPassword(const std::string& password);
// Whether `password` matches the stored digest (compared in constant time); false for a digest
// this emulator did not write.
bool verifyPassword(const std::string& password, const std::string& stored);
// A digest of a password nobody knows: an unknown address is checked against it, so that it
// costs as much as a known address with a wrong password.
const std::string& dummyDigest();

}  // namespace palvora::emulator
