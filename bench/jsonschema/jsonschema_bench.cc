// Payloads validated per second against a signal-like contract schema: the path of every record
// the engine admits under a contracts bundle (decode once, walk the compiled schema).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "jsonschema/jsonschema.h"

namespace nerra::jsonschema {
namespace {

// Times a compiled schema against one payload and splits the cost into parts. One benchmark parses
// and validates, one validates a value parsed beforehand, one validates a payload altered to break
// a rule, and one only compiles. The gap between the first two is the share of decoding. Schema
// and payload have to be changed together, because the first benchmark reports an error as soon as
// the payload is refused.
constexpr std::string_view kSignalSchema = R"({
  "type": "object",
  "required": ["id", "name", "data_type", "element_id"],
  "properties": {
    "id": {"type": "string", "pattern": "^[0-9A-HJKMNP-TV-Z]{26}$"},
    "element_id": {"type": "string", "pattern": "^[0-9A-HJKMNP-TV-Z]{26}$"},
    "name": {"type": "string", "minLength": 1, "maxLength": 128},
    "description": {"type": "string", "maxLength": 1024},
    "data_type": {"type": "string", "enum": ["float", "double", "int", "uint", "bool", "string"]},
    "unit": {"type": "string", "maxLength": 32},
    "source": {"type": "object", "required": ["connector", "tag"],
               "properties": {"connector": {"type": "string"}, "tag": {"type": "string"}}},
    "range": {"type": "object",
              "properties": {"low": {"type": "number"}, "high": {"type": "number"}}},
    "tags": {"type": "array", "items": {"type": "string", "minLength": 1}, "minItems": 0},
    "sample_ms": {"type": "integer", "minimum": 0, "maximum": 86400000}
  },
  "additionalProperties": {"type": ["string", "number", "boolean", "null"]}
})";

// Meets the whole schema: both ids have 26 characters from the pattern's alphabet, which lacks I,
// L, O and U. site_code is not a listed property, so it is checked by additionalProperties, which
// admits strings.
constexpr std::string_view kSignalPayload = R"({
  "id": "01JFABCDEFGHJKMNPQRSTVWXYZ",
  "element_id": "01JFABCDEFGHJKMNPQRSTVWXY0",
  "name": "Line 1 / Filler / Motor temperature",
  "description": "Winding temperature of the filler's main drive",
  "data_type": "double",
  "unit": "degC",
  "source": {"connector": "opcua-line1", "tag": "ns=2;s=Filler.Motor.Temp"},
  "range": {"low": -20.0, "high": 180.5},
  "tags": ["temperature", "motor", "filler"],
  "sample_ms": 1000,
  "site_code": "BER-01"
})";

Schema CompileOrDie() {
  Result<Schema> s = CompileSchemaText(kSignalSchema, "bundle:///_Signal.json");
  // Aborts because no benchmark here can give a meaningful figure without a schema.
  if (!s.ok()) std::abort();
  return *s;
}

// What a contract rule does per record: decode the payload and validate it.
void BM_DecodeAndValidateSignal(benchmark::State& state) {
  Schema schema = CompileOrDie();
  for (auto _ : state) {
    Result<Value> v = Parse(kSignalPayload);
    // The short circuit matters: v may be dereferenced only after a successful parse.
    bool ok = v.ok() && schema.Validate(*v).ok();
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("payload refused");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSignalPayload.size()));
}
BENCHMARK(BM_DecodeAndValidateSignal);

void BM_ValidateDecodedSignal(benchmark::State& state) {
  Schema schema = CompileOrDie();
  // Parsed once before the loop, so only the walk over the schema is timed.
  Result<Value> v = Parse(kSignalPayload);
  if (!v.ok()) std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(schema.Validate(*v).ok());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateDecodedSignal);

// A refused payload builds its report (the cost of a "validation" rejection).
void BM_RefuseSignal(benchmark::State& state) {
  Schema schema = CompileOrDie();
  std::string bad(kSignalPayload);
  // The first "1000" in the payload is the sample_ms value. It becomes -5, which is still valid
  // JSON and an integer but below the minimum of 0, so Parse succeeds and the schema refuses it.
  // An earlier "1000" added to the payload would be replaced instead.
  bad.replace(bad.find("1000"), 4, "-5");
  Result<Value> v = Parse(bad);
  if (!v.ok()) std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(schema.Validate(*v).ok());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefuseSignal);

void BM_CompileSignalSchema(benchmark::State& state) {
  // Each iteration also pays for copying the Schema out of its Result and destroying it.
  for (auto _ : state) benchmark::DoNotOptimize(CompileOrDie());
}
BENCHMARK(BM_CompileSignalSchema);

}  // namespace
}  // namespace nerra::jsonschema
