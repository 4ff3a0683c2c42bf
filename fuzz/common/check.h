// The property check of the fuzz targets: a broken property is a crash that libFuzzer records,
// with the property named on stderr.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace nerra::fuzz {

inline void Check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace nerra::fuzz
