// The 2020-12 meta-schemas shipped inside the library (generated from metaschemas/*.json).
#pragma once

#include <string_view>
#include <vector>

namespace nerra::jsonschema::internal {

struct EmbeddedSchema {
  std::string_view file;
  std::string_view text;
};

const std::vector<EmbeddedSchema>& EmbeddedMetaSchemas();

}  // namespace nerra::jsonschema::internal
