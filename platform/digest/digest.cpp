// MD5 and SHA-256 through EVP. The algorithm objects are fetched once (EVP_MD_fetch) rather than
// looked up by the implicit fetch of EVP_md5()/EVP_sha256() on every call.
#include "platform/digest/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace platform::digest {
namespace {

const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  // A libcrypto without the default provider cannot hash at all; that is a broken installation,
  // not an input error.
  if (!md) throw std::runtime_error(std::string("digest: the ") + name + " algorithm is unavailable");
  return md;
}

template <size_t N>
std::array<uint8_t, N> run(const EVP_MD* md, std::string_view bytes) {
  std::array<uint8_t, N> out{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, md, nullptr) != 1 || size != N)
    throw std::runtime_error("digest: EVP_Digest failed");
  return out;
}

}  // namespace

MD5Digest md5(std::string_view bytes) {
  static const EVP_MD* const md = fetched("MD5");
  return run<16>(md, bytes);
}

SHA256Digest sha256(std::string_view bytes) {
  static const EVP_MD* const md = fetched("SHA256");
  return run<32>(md, bytes);
}

std::string hexString(const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(count * 2, '\0');
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace platform::digest
