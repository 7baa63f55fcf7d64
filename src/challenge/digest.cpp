#include "challenge/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace webgate::challenge {

Sha1Digest sha1(std::initializer_list<std::string_view> pieces) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
  Sha1Digest digest{};
  unsigned int length = 0;
  // libcrypto fails here only when it cannot allocate, which the daemon cannot survive anyway.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1;
  for (const std::string_view piece : pieces) {
    ok = ok && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1;
  if (!ok || length != digest.size())
    throw std::bad_alloc();
  return digest;
}

}  // namespace webgate::challenge
