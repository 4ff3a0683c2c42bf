// SHA-256, constant-time comparison and a secure random source (OpenSSL underneath).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nerra {

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  std::array<uint8_t, 32> Finish();
  // Lower-case hex of Finish().
  std::string FinishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::array<uint8_t, 32> Sha256Sum(std::string_view data);
// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// Constant-time equality (CRYPTO_memcmp); false when the sizes differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Fills `out` with `n` bytes from the secure random source. Aborts if the source fails.
void RandomBytes(void* out, size_t n);
std::string RandomBytes(size_t n);

}  // namespace nerra
