// Fuzzes the JSON Schema compiler and validator. The input is a schema text, a zero byte and an
// instance text (JSON holds no zero byte outside a string, nor unescaped inside one); without a
// zero byte the schema judges itself. Patterns go through RE2. What must hold:
//   - the validator's values keep what they read: the written text reads back as an equal value
//     with the same hash, and the canonical text is the JSON package's canonical form;
//   - a schema that compiles (and the 2020-12 meta-schema, on the schema text) judges an
//     instance the same whether asked for a report or not, the same as it judges the instance
//     written out and read back, and reports a failure with its keyword.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/check.h"
#include "json/json.h"
#include "jsonschema/jsonschema.h"

using nerra::fuzz::Check;
using namespace nerra::jsonschema;

namespace {

const ParseOptions kOptions{.allow_invalid_utf8 = true};

// The value's text forms: written and read back it is equal, with the same hash; its canonical
// text is the canonical form the JSON package gives the source text.
void CheckValue(std::string_view text, const Value& v) {
  Check(Equal(v, v) && !TypeName(v).empty(), "a value equals itself");
  auto back = Parse(ToJSON(v), kOptions);
  Check(back.ok(), "written text parses");
  Check(Equal(v, *back), "written text reads back as an equal value");
  Check(Hash(v) == Hash(*back), "equal values hash alike");
  const std::string canonical = CanonicalJSON(v);
  auto want = nerra::json::Canonical(text);
  Check(want.ok() && *want == canonical, "the canonical text is the JSON package's");
}

const Schema& MetaSchema() {
  static const Schema* meta = [] {
    Compiler c;
    auto s = c.Compile(kDraft202012);
    Check(s.ok(), "the 2020-12 meta-schema compiles");
    return new Schema(std::move(*s));
  }();
  return *meta;
}

void CheckVerdict(const Schema& schema, const Value& instance) {
  const bool valid = schema.IsValid(instance);
  nerra::Status st = schema.Validate(instance);
  Check(st.ok() == valid, "Validate agrees with IsValid");
  if (!st.ok()) {
    const ValidationError* report = nerra::As<ValidationError>(st.error());
    Check(report != nullptr && !report->keyword.empty(), "a failure carries its report");
  }
  auto back = Parse(ToJSON(instance), kOptions);
  Check(back.ok() && schema.IsValid(*back) == valid,
        "the verdict depends on the instance's value only");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t zero = input.find('\0');
  const std::string_view schema_text = input.substr(0, zero);
  const std::string_view instance_text =
      zero == std::string_view::npos ? schema_text : input.substr(zero + 1);

  auto doc = Parse(schema_text, kOptions);
  auto instance = Parse(instance_text, kOptions);
  if (instance.ok()) CheckValue(instance_text, *instance);
  if (!doc.ok()) return 0;
  CheckValue(schema_text, *doc);

  // The meta-schema judges the document like any schema judges an instance. (Whether the
  // document compiles is not its verdict: the compiler checks the keywords it applies, not the
  // annotations, so {"writeOnly": 1} compiles.)
  CheckVerdict(MetaSchema(), *doc);
  auto schema = CompileSchema(*doc);
  if (!schema.ok()) return 0;
  CheckVerdict(*schema, *doc);
  if (instance.ok()) CheckVerdict(*schema, *instance);
  return 0;
}
