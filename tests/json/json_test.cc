#include "json/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "testing/command.h"

namespace nerra::json {
namespace {

TEST(WriterTest, WritesMembersInOrderWithCommas) {
  std::string out;
  Writer w(out);
  w.BeginObject()
      .Member("z", "last-first")
      .Member("n", int64_t{-3})
      .Member("u", uint64_t{18446744073709551615ull})
      .Member("ok", true)
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Null()
      .Double(0.5)
      .EndArray()
      .Key("raw")
      .Raw(R"({"kept" : 1.0})")
      .Member("f", 2.5)
      .Member("u16", uint16_t{7})
      .Member("i8", int8_t{-8})
      .Key("bytes")
      .Bytes(std::string_view("\x00\xff", 2))
      .EndObject();
  EXPECT_EQ(
      out,
      R"({"z":"last-first","n":-3,"u":18446744073709551615,"ok":true,)"
      R"("list":[1,{},[],null,0.5],"raw":{"kept" : 1.0},"f":2.5,"u16":7,"i8":-8,"bytes":"AP8="})");
}

TEST(WriterTest, EscapesStringsLikeGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain / slash", R"("plain / slash")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // the neighbour of U+2028 stays
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3(", R"("\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quoted(in), want);
  std::string out;
  Writer(out).BeginObject().Member("<k>", "v").EndObject();
  EXPECT_EQ(out, R"({"\u003ck\u003e":"v"})");
}

TEST(WriterTest, FloatsLikeGo) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    Writer(out).Double(v);
    EXPECT_EQ(out, want) << v;
  }
}

TEST(WriterTest, WritesParsedValues) {
  auto v = Parse(R"({"b":[1,-2,3.5,"x<"],"a":{"t":true,"n":null},"u":18446744073709551615})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Serialize(*v),
            R"({"b":[1,-2,3.5,"x\u003c"],"a":{"t":true,"n":null},"u":18446744073709551615})");
  std::string out;
  Writer(out).BeginArray().Value(*v).Int(2).EndArray();
  EXPECT_EQ(out, "[" + Serialize(*v) + ",2]");
}

TEST(CanonicalTest, SortsStripsAndKeepsNumbers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The contracts bundle example.
      {R"({"bundle_version": "1", "source": {"b": 2, "a": "x<y"},
           "contracts": {"_Metric": {"schema": {"type": "object"}, "class": "data"}}})",
       R"({"bundle_version":"1","contracts":{"_Metric":{"class":"data","schema":{"type":"object"}}},"source":{"a":"x\u003cy","b":2}})"},
      {R"([1.0, 1e3, -0, -0.0, 1E+03, 0.10, 123456789012345678901234567890, 1e400, -1.5e-7])",
       R"([1.0,1e3,-0,-0.0,1E+03,0.10,123456789012345678901234567890,1e400,-1.5e-7])"},
      {R"({"z": {"y": 1, "b": {"d": [3, {"k2": 0, "k1": 1}], "c": null}}, "a": true})",
       R"({"a":true,"z":{"b":{"c":null,"d":[3,{"k1":1,"k2":0}]},"y":1}})"},
      {R"({"a": 1, "b": 2, "a": 3})", R"({"a":3,"b":2})"},  // the last duplicate wins
      {R"({"B": 1, "a": 2, "aa": 3, "\u00e9": 4, "z": 5, "": 6})",
       "{\"\":6,\"B\":1,\"a\":2,\"aa\":3,\"z\":5,\"\xc3\xa9\":4}"},
      {R"("<>&")", R"("\u003c\u003e\u0026")"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {R"("\u2028 \u003C \/ \u0041 \u00e9 \ud83d\ude00 \u007f \u001F \b\f\n\r\t \"\\")",
       "\"\\u2028 \\u003c / A \xc3\xa9 \xf0\x9f\x98\x80 \x7f \\u001f \\b\\f\\n\\r\\t \\\"\\\\\""},
      {"\"bad \xff byte\"", "\"bad \xef\xbf\xbd byte\""},  // invalid UTF-8 becomes U+FFFD
      // Keys are decoded first: two spellings of one key are one key; the last one wins.
      {"{\"\xff\":1,\"\xef\xbf\xbd\":2,\"\xfe\":3,\"\\u00e9\":4,\"\xc3\xa9\":5}",
       "{\"\xc3\xa9\":5,\"\xef\xbf\xbd\":3}"},
      // An escaped surrogate that is not half of a pair reads as U+FFFD.
      {R"(["\ud800", "\udc00x", "\ud800\u0041", "\uD83D\uDE00", "\ud83d\ud83d\ude00", "\\ud800"])",
       "[\"\xef\xbf\xbd\",\"\xef\xbf\xbdx\",\"\xef\xbf\xbd"
       "A\",\"\xf0\x9f\x98\x80\","
       "\"\xef\xbf\xbd\xf0\x9f\x98\x80\",\"\\\\ud800\"]"},
      {" \t\r\n 42 \n", "42"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"[true,false,null]", "[true,false,null]"},
  };
  for (const auto& [in, want] : cases) {
    auto got = Canonical(in);
    ASSERT_TRUE(got.ok()) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
    EXPECT_EQ(*Canonical(*got), *got) << "canonical form is a fixed point";
  }
}

TEST(CanonicalTest, RefusesBrokenJson) {
  for (const char* in :
       {"",      " ",   "{",   "[1,]", R"({"a":})", R"({"a" 1})",      "tru",        "01",
        "1.",    ".5",  "+1",  "-",    R"("abc)",   R"("\x")",         R"("\u12")",  "[1 2]",
        "{} {}", "1 x", "NaN", "[1]]", "/* c */ 1", "\"tab\tinside\"", "{\"a\":1,}", "'single'"}) {
    EXPECT_FALSE(Canonical(in).ok()) << in;
    EXPECT_FALSE(Parse(in).ok()) << in;
  }
  EXPECT_EQ(Canonical("{} {}").error().message(), "multiple JSON values");
  EXPECT_EQ(Canonical("{} x").error().message(), "invalid character 'x' after top-level value");
  // Deep nesting is refused, never a crash.
  EXPECT_FALSE(Canonical(std::string(200000, '[')).ok());
  EXPECT_FALSE(Parse(std::string(200000, '[')).ok());
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(Canonical(deep).ok());
  // Deep nesting around a large value: each level must not copy what it holds.
  const std::string heavy =
      std::string(9000, '[') + "\"" + std::string(1 << 20, 'x') + "\"" + std::string(9000, ']');
  auto c = Canonical(heavy);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, heavy);
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "{\"k\":";
    s += "[" + std::string(1 << 19, '1') + "]";
    for (int i = 0; i < 3000; ++i) s += "}";
    return s;
  }();
  EXPECT_EQ(*Canonical(objects), objects);
}

// Random documents against an independent canonical encoder in Python.
TEST(CanonicalTest, AgreesWithIndependentEncoder) {
  std::mt19937 rng(20261215);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> key_parts = {
      "a", "b", "B", "_x", "\\u00e9", "\xe6\x97\xa5", "<", "&", "\\n", "\\\"", "\\u2028", "z9", ""};
  const std::vector<std::string> numbers = {
      "0", "-0", "1.0", "1e3", "-2.50", "1E-7", "123456789012345678901", "3.14159", "-0.0", "7"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    const int kind = depth > 3 ? pick(4) : pick(6);
    switch (kind) {
      case 0:
        return numbers[static_cast<size_t>(pick(static_cast<int>(numbers.size())))];
      case 1: {
        std::string s = "\"";
        for (int i = pick(4); i > 0; --i) s += key_parts[static_cast<size_t>(pick(13))];
        return s + "\"";
      }
      case 2:
        return pick(2) ? "true" : "null";
      case 3:
        return "false";
      case 4: {
        std::string s = "[ ";
        for (int i = pick(4); i > 0; --i) s += gen(depth + 1) + (i > 1 ? " ,\n" : "");
        return s + "]";
      }
      default: {
        std::string s = "{";
        for (int i = pick(5); i > 0; --i) {
          std::string k = "\"";
          for (int j = pick(3); j > 0; --j) k += key_parts[static_cast<size_t>(pick(13))];
          s += k + "\" : " + gen(depth + 1) + (i > 1 ? ", " : "");
        }
        return s + "}";
      }
    }
  };
  std::vector<std::string> docs;
  for (int i = 0; i < 300; ++i) docs.push_back(gen(0));

  char tmpl[] = "/tmp/nerra-canon-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream f(tmpl);
    for (const auto& d : docs) f << Base64Encode(d) << "\n";
  }
  const std::string script =
      "import base64,json,sys\n"
      "class N(str): pass\n"
      "def esc(s):\n"
      "  o='\"'\n"
      "  for ch in s:\n"
      "    c=ord(ch)\n"
      "    if ch in '\"\\\\': o+='\\\\'+ch\n"
      "    elif ch in '\\b\\t\\n\\f\\r': "
      "o+={8:'\\\\b',9:'\\\\t',10:'\\\\n',12:'\\\\f',13:'\\\\r'}[c]\n"
      "    elif c<0x20 or ch in '<>&': o+='\\\\u%04x'%c\n"
      "    elif c in (0x2028,0x2029): o+='\\\\u%04x'%c\n"
      "    else: o+=ch\n"
      "  return o+'\"'\n"
      "def enc(v):\n"
      "  if isinstance(v,N): return str(v)\n"
      "  if v is True: return 'true'\n"
      "  if v is False: return 'false'\n"
      "  if v is None: return 'null'\n"
      "  if isinstance(v,str): return esc(v)\n"
      "  if isinstance(v,list): return '['+','.join(enc(x) for x in v)+']'\n"
      "  return '{'+','.join(esc(k)+':'+enc(v[k]) for k in sorted(v, key=lambda "
      "k:k.encode()))+'}'\n"
      "for line in open(sys.argv[1]):\n"
      "  d=base64.b64decode(line.strip()).decode()\n"
      "  v=json.loads(d,parse_int=N,parse_float=N,parse_constant=N)\n"
      "  sys.stdout.write(base64.b64encode(enc(v).encode()).decode()+'\\n')\n";
  const std::string script_path = std::string(tmpl) + ".py";
  {
    std::ofstream f(script_path);
    f << script;
  }
  const auto [rc, out] =
      test::RunCommand("/usr/bin/python3 " + script_path + " " + std::string(tmpl) + " 2>&1");
  unlink(tmpl);
  unlink(script_path.c_str());
  if (rc != 0 && out.find("No such file") != std::string::npos) GTEST_SKIP() << "no python3";
  ASSERT_EQ(rc, 0) << out;
  size_t start = 0;
  for (const auto& d : docs) {
    const size_t nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    const std::string want = *Base64Decode(out.substr(start, nl - start));
    start = nl + 1;
    auto got = Canonical(d);
    ASSERT_TRUE(got.ok()) << d << ": " << got.error().message();
    EXPECT_EQ(*got, want) << d;
  }
}

TEST(CanonicalTest, MangledInputNeverCrashes) {
  const std::string seed =
      R"({"a":[1,2.5e3,{"b":"x\u00e9\n"}],"c":{"d":null,"e":true},"f":"<&>","g":-0})";
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string s = seed;
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
      const size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          s.erase(at, 1 + rng() % 5);
          break;
        default:
          s.insert(at, 1, "{}[]\",:\\0e-"[rng() % 11]);
      }
      if (s.empty()) s = "x";
    }
    auto c = Canonical(s);
    auto v = Parse(s);
    if (c.ok() && v.ok()) EXPECT_TRUE(Canonical(*c).ok());
  }
}

TEST(ParseTest, DuplicatesAndInvalidUtf8) {
  auto v = Parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_object().at("a").as_int64(), 2);
  EXPECT_EQ(v->as_object().size(), 1u);
  EXPECT_FALSE(Parse("\"\xff\"").ok());
  EXPECT_EQ(Parse(R"("\ud800")")->as_string(), "\xef\xbf\xbd");
  auto e = Parse("{\"a\":1 x}");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message().find("offset 7"), std::string::npos) << e.error().message();
}

// Numbers read back exactly as the shortest text of a double names them, so a value that is
// parsed and written again keeps its digits.
TEST(ParseTest, DoublesAreCorrectlyRounded) {
  std::mt19937_64 rng(99);
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    double d;
    const uint64_t bits = rng();
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text;
    Writer(text).Double(d);
    auto v = Parse(text);
    ASSERT_TRUE(v.ok()) << text;
    const double back = v->is_double()  ? v->get_double()
                        : v->is_int64() ? static_cast<double>(v->get_int64())
                                        : static_cast<double>(v->get_uint64());
    ASSERT_EQ(back, d) << text;
    ASSERT_EQ(Serialize(*v), text);
    ++checked;
  }
  EXPECT_GT(checked, 10000);
  EXPECT_EQ(Parse("1e23")->get_double(), 1e23);
  EXPECT_EQ(Parse("[1e-400]")->as_array()[0].get_double(), 0.0);
  EXPECT_EQ(Parse("[1e400]").error().message(), "number 1e400 is out of range");
  EXPECT_FALSE(Parse("-1e400").ok());
}

TEST(ParseTest, TypedGetters) {
  auto v = Parse(R"({"s":"x","n":null,"i":-5,"big":18446744073709551615,"f":1.5,"whole":1.0,
                    "b":false,"neg":-1})");
  ASSERT_TRUE(v.ok());
  const auto& o = v->as_object();
  EXPECT_EQ(**GetString(o, "s"), "x");
  EXPECT_FALSE(GetString(o, "n")->has_value());
  EXPECT_FALSE(GetString(o, "absent")->has_value());
  EXPECT_EQ(GetString(o, "i").error().message(), R"(field "i": want string)");
  EXPECT_EQ(**GetInt(o, "i"), -5);
  EXPECT_FALSE(GetInt(o, "big").ok());
  EXPECT_FALSE(GetInt(o, "whole").ok());
  EXPECT_FALSE(GetInt(o, "s").ok());
  EXPECT_EQ(**GetUint(o, "big"), 18446744073709551615ull);
  EXPECT_FALSE(GetUint(o, "neg").ok());
  EXPECT_EQ(**GetNumber(o, "f"), 1.5);
  EXPECT_EQ(**GetNumber(o, "i"), -5.0);
  EXPECT_FALSE(GetNumber(o, "b").ok());
  EXPECT_EQ(**GetBool(o, "b"), false);
  EXPECT_EQ(GetBool(o, "s").error().message(), R"(field "s": want boolean)");
}

// TextField reads a member as Go fills a string field: "" for absent or null, Go's message for
// any other kind.
TEST(ParseTest, TextFieldReadsAsGoDoes) {
  auto v = Parse(R"({"s":"x","e":"","n":null,"i":1,"b":true,"a":[],"o":{}})");
  ASSERT_TRUE(v.ok());
  const auto& o = v->as_object();
  for (auto [key, want] : {std::pair{"s", "x"}, {"e", ""}, {"n", ""}, {"absent", ""}}) {
    auto got = TextField(o, key);
    ASSERT_TRUE(got.ok()) << key;
    EXPECT_EQ(*got, want) << key;
  }
  for (auto [key, kind] :
       {std::pair{"i", "number"}, {"b", "bool"}, {"a", "array"}, {"o", "object"}}) {
    EXPECT_EQ(TextField(o, key).error().message(), std::string("json: cannot unmarshal ") + kind +
                                                       " into field \"" + key +
                                                       "\" of type string");
  }
}

TEST(ParseTest, ContainerGetters) {
  auto v = Parse(R"({"o":{"x":1},"a":[1],"s":["r","w"],"mixed":["r",1],"n":null,"str":"x"})");
  ASSERT_TRUE(v.ok());
  const auto& o = v->as_object();
  EXPECT_EQ((*GetObject(o, "o"))->at("x").as_int64(), 1);
  EXPECT_EQ(*GetObject(o, "n"), nullptr);
  EXPECT_EQ(*GetObject(o, "absent"), nullptr);
  EXPECT_EQ(GetObject(o, "a").error().message(), R"(field "a": want object)");
  EXPECT_EQ((*GetArray(o, "a"))->size(), 1u);
  EXPECT_FALSE(GetArray(o, "str").ok());
  EXPECT_EQ(**GetStringArray(o, "s"), (std::vector<std::string>{"r", "w"}));
  EXPECT_FALSE(GetStringArray(o, "absent")->has_value());
  EXPECT_EQ(GetStringArray(o, "mixed").error().message(),
            R"(field "mixed": want array of strings)");
  EXPECT_TRUE(RefuseUnknownKeys(o, {"o", "a", "s", "mixed", "n", "str"}).ok());
  EXPECT_EQ(RefuseUnknownKeys(o, {"o", "a", "s", "n", "str"}).error().message(),
            R"(json: unknown field "mixed")");
}

}  // namespace
}  // namespace nerra::json
