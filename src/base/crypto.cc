/*
 * Hashes bytes in pieces or in one call, compares byte strings in constant time and draws random
 * bytes, all through OpenSSL. A Sha256 object owns one digest context from construction to
 * destruction: Update feeds it, Finish reads the sum and starts the next message in the same
 * context. A failed set-up, one-shot hash or random draw prints a line and aborts, so callers have
 * no error to handle there.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"

namespace nerra {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    std::fputs("nerra: SHA-256 is not available\n", stderr);
    std::abort();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::array<uint8_t, 32> Sha256::Finish() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  // Ready for another message.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256::FinishHex() {
  const auto sum = Finish();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

std::array<uint8_t, 32> Sha256Sum(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    std::fputs("nerra: SHA-256 failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  const auto sum = Sha256Sum(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null data pointers, so they are settled before CRYPTO_memcmp gets them.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // RAND_bytes takes its length as an int, so a large request goes in pieces of at most 1 GiB:
    // 2.5 GiB takes 1, 1 and 0.5.
    const int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) {
      std::fputs("nerra: the secure random source failed\n", stderr);
      std::abort();
    }
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0) RandomBytes(out.data(), n);
  return out;
}

}  // namespace nerra
