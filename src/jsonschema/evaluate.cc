// The evaluation of an instance against a compiled schema.
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "jsonschema/internal.h"
#include "jsonschema/jsonschema.h"

namespace nerra::jsonschema {
namespace {

using namespace internal;  // the compiled form and its helpers

// Walks the compiled schema nodes over a JSON value and yields pass or fail, with details of one
// failure when asked to report. Eval guards a step against loops, depth and cost, then Body runs
// the node's assertions followed by its applicators, which come back to Eval on the same value or,
// through Child, on a member or item. Trackers carry evaluated positions up to the unevaluated
// keywords, while suppress_ silences branches whose failure may be harmless. Validate and IsValid
// take a ScratchLease before they build the Evaluator, and must check aborted() besides the
// result.
constexpr size_t kMaxEvalDepth = 2048;
// References let a small schema apply one subschema twice at every level ({"allOf": [{"$ref":
// "#/$defs/d1"}, {"$ref": "#/$defs/d1"}]} with d1 doing the same to d2, and so on), which takes
// time exponential in the schema's size. An evaluation may take a few steps per pair of a
// compiled schema and an instance value, and never fewer than kMinEvalSteps; beyond that it
// stops and the instance is invalid.
constexpr size_t kMinEvalSteps = 10000;
// With 100 compiled schemas and an instance of 50 values the limit is 4 * 100 * 50 = 20000 steps;
// with 10 schemas and 20 values the product is 800, so kMinEvalSteps stands.
constexpr size_t kEvalStepsPerPair = 4;

// ---- Evaluation ----

// Which members or items of one instance some schema has evaluated (for the unevaluated*
// keywords).
struct Tracker {
  // Indexed by position in the value's members or items, so a tracker has meaning for one value
  // alone. It is handed only to schemas that evaluate that same value; Child passes null when it
  // steps into a member or item.
  std::vector<bool> seen;
  void Merge(const Tracker& o) {
    for (size_t k = 0; k < seen.size() && k < o.seen.size(); ++k) {
      if (o.seen[k]) seen[k] = true;
    }
  }
};

// Scalars give 0: they have nothing to mark.
size_t TrackSize(const Value& v) {
  return v.is_object() ? v.members.size() : v.is_array() ? v.items.size() : 0;
}

// One step of the path to the value under evaluation: a member when key is set, an item index when
// it is null. The key is borrowed from the instance and must outlive the segment.
struct Seg {
  const std::string* key = nullptr;
  size_t index = 0;
};

// A schema being evaluated on a value. Values are told apart by address, not by content, so two
// equal items are still different instances.
struct Frame {
  const Node* node;
  const Value* instance;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For "é", stored as C3 A9, C3
// counts and A9 does not, which gives length 1.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The stacks of one evaluation, kept per thread so that a validation allocates nothing for them
// once the thread has validated before.
struct Scratch {
  std::vector<const Resource*> scope;
  std::vector<Frame> frames;
  std::vector<Seg> segs;
  bool busy = false;
};

// Lends out the thread's cached Scratch, or a private one if a lease on this thread is still
// alive, so that nested evaluations do not overwrite each other's stacks. The lease must end on
// the thread that made it, because s_ may point at that thread's storage.
class ScratchLease {
 public:
  ScratchLease() {
    thread_local Scratch cached;
    if (!cached.busy) {
      cached.busy = true;
      s_ = &cached;
    } else {
      own_ = std::make_unique<Scratch>();
      s_ = own_.get();
    }
  }
  ~ScratchLease() {
    // own_ is null exactly when the cached Scratch was taken, so a nested lease leaves the outer
    // lease's busy flag alone.
    if (!own_) s_->busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& get() { return *s_; }

 private:
  Scratch* s_ = nullptr;
  std::unique_ptr<Scratch> own_;
};

// The number of values in `v`, itself included.
size_t CountValues(const Value& v) {
  size_t n = 0;
  // An explicit stack instead of recursion, so a deeply nested instance cannot exhaust the call
  // stack here.
  std::vector<const Value*> todo{&v};
  while (!todo.empty()) {
    const Value* x = todo.back();
    todo.pop_back();
    ++n;
    for (const Value& item : x->items) todo.push_back(&item);
    for (const Member& m : x->members) todo.push_back(&m.value);
  }
  return n;
}

class Evaluator {
 public:
  // `schema_nodes` is the number of compiled schemas, `instance` the value evaluated: together
  // they set the step limit.
  Evaluator(bool report, Scratch& scratch, size_t schema_nodes, const Value& instance)
      : report_(report),
        scope_(scratch.scope),
        frames_(scratch.frames),
        segs_(scratch.segs),
        schema_nodes_(schema_nodes),
        instance_(instance) {
    // clear() keeps the vectors' capacity, which is what makes reuse free of allocation. The
    // evaluator holds references to these stacks and to the instance, so both must outlive it.
    scope_.clear();
    frames_.clear();
    segs_.clear();
  }

  bool Eval(const Node* n, const Value& v, Tracker* t) {
    // Boolean schemas are settled before the guards: they take no step and no frame, and cannot
    // recurse.
    if (n->is_bool) {
      if (n->bool_value) return true;
      return Fail(n, "", [] { return std::string("no value is allowed here"); });
    }
    // Once aborted, further non-boolean schemas fail at once, so the evaluation unwinds quickly
    // even where a keyword such as anyOf goes on to its next branch.
    if (aborted_) return false;
    if (++steps_ > step_limit_ && !RaiseStepLimit()) {
      return Abort(n, "schema evaluation takes too many steps");
    }
    // Frames for the same value lie together on top of the stack, so the search stops at the first
    // frame for another value. {"$ref": "#"} meets its own node here on the second call and
    // aborts, while a recursive schema that has moved into a member has a new address and goes on.
    for (size_t k = frames_.size(); k-- > 0 && frames_[k].instance == &v;) {
      if (frames_[k].node == n) return Abort(n, "references loop without consuming any input");
    }
    // The depth counts nested references as well as nested values, since both push a frame and
    // both use the call stack.
    if (frames_.size() >= kMaxEvalDepth) return Abort(n, "schema evaluation nests too deeply");
    frames_.push_back(Frame{n, &v});
    // scope_ is the dynamic scope that DynamicTarget searches. It grows only when evaluation
    // crosses into another resource, and `pushed` remembers this so that the pop matches the push.
    bool pushed = scope_.empty() || scope_.back() != n->resource;
    if (pushed) scope_.push_back(n->resource);
    bool ok = Body(n, v, t);
    if (pushed) scope_.pop_back();
    frames_.pop_back();
    return ok;
  }

  const ValidationError& error() const { return err_; }
  // Evaluation hit a loop or the depth bound: the instance is invalid whatever the keywords
  // around it (not, anyOf) made of the failure.
  bool aborted() const { return aborted_; }
  bool has_error() const { return recorded_; }

 private:
  // Records the first failure that is neither suppressed nor preceded by another, and returns
  // false so that callers can return its result directly. `detail` is a callable, so no message
  // text is built for IsValid or inside a suppressed branch.
  template <typename F>
  bool Fail(const Node* n, std::string_view keyword, F detail) {
    if (report_ && suppress_ == 0 && !recorded_) {
      recorded_ = true;
      std::string ptr;
      // The path becomes a JSON pointer: the member "a/b" followed by item 2 gives "/a~1b/2". With
      // no segments it stays empty, which means the top level.
      for (const Seg& s : segs_) {
        ptr += '/';
        ptr += s.key ? EscapeToken(*s.key) : std::to_string(s.index);
      }
      err_.instance_location = std::move(ptr);
      // An empty keyword stands for a false schema, which has no keyword of its own: the location
      // is then the schema itself and the keyword is reported as "false".
      err_.keyword_location =
          keyword.empty() ? n->location : n->location + "/" + std::string(keyword);
      err_.keyword = keyword.empty() ? "false" : std::string(keyword);
      err_.detail = detail();
      schema_location_ = n->location;
    }
    return false;
  }

  // Past the least limit, the limit that the schema and the instance allow (counted once, so
  // that the common short evaluation never walks the instance). False when the steps exceed it.
  bool RaiseStepLimit() {
    // The flag makes the walk over the instance happen once per evaluation. Later calls only
    // compare the step count with the limit already found.
    if (!limit_raised_) {
      limit_raised_ = true;
      step_limit_ =
          std::max(step_limit_, kEvalStepsPerPair * schema_nodes_ * CountValues(instance_));
    }
    return steps_ <= step_limit_;
  }

  bool Abort(const Node* n, std::string_view why) {
    aborted_ = true;
    // recorded_ is cleared so that Fail accepts this report. Fail sets it again when reporting,
    // which keeps failures met while unwinding from replacing the reason for the abort.
    recorded_ = false;  // this report replaces any other
    int saved = suppress_;
    // The abort must be reported even inside not or anyOf. The old count is put back afterwards
    // because the callers that raised it will still lower it.
    suppress_ = 0;
    Fail(n, "$ref", [&] { return std::string(why); });
    suppress_ = saved;
    return false;
  }

  bool Child(const Node* s, const Value& v, const std::string* key, size_t index) {
    segs_.push_back(Seg{key, index});
    // The null tracker is deliberate: what is evaluated inside a child says nothing about the
    // positions of the parent.
    bool ok = Eval(s, v, nullptr);
    segs_.pop_back();
    return ok;
  }

  // Evaluates `s` on the member or item, reporting a false schema as the parent's keyword.
  bool Apply(const Node* parent, std::string_view kw, const Node* s, const Value& v,
             const std::string* key, size_t index) {
    // No segment is pushed here, so the reported instance location is the containing object or
    // array, and the message names the member or item. Failures that go through Child point at the
    // child instead.
    if (s->is_bool && !s->bool_value) {
      return Fail(parent, kw, [&] {
        return key ? "property " + Quoted(*key) + " is not allowed"
                   : "item " + std::to_string(index) + " is not allowed";
      });
    }
    return Child(s, v, key, index);
  }

  // Integer is a narrower case of number: a mask with only kIntegerBit admits a number only if it
  // is integral, while kNumberBit admits any number.
  static bool TypeMatches(uint8_t mask, const Value& v) {
    switch (v.kind) {
      case Kind::kNull:
        return mask & kNullBit;
      case Kind::kBool:
        return mask & kBoolBit;
      case Kind::kObject:
        return mask & kObjectBit;
      case Kind::kArray:
        return mask & kArrayBit;
      case Kind::kString:
        return mask & kStringBit;
      case Kind::kNumber:
        return (mask & kNumberBit) || ((mask & kIntegerBit) && v.integral);
    }
    return false;
  }

  // Joins the names in table order: the mask 33 (kNullBit and kStringBit) gives "null or string".
  static std::string TypeList(uint8_t mask) {
    static constexpr std::pair<uint8_t, std::string_view> kNames[] = {
        {kNullBit, "null"},      {kBoolBit, "boolean"},  {kObjectBit, "object"},
        {kArrayBit, "array"},    {kNumberBit, "number"}, {kStringBit, "string"},
        {kIntegerBit, "integer"}};
    std::string out;
    for (auto [bit, name] : kNames) {
      if (!(mask & bit)) continue;
      if (!out.empty()) out += " or ";
      out += name;
    }
    return out;
  }

  // The assertion keywords: the kind-free ones, then those of the instance's kind.
  bool Assertions(const Node* n, const Value& v) {
    // types is 0 when the schema has no "type", and a zero mask would match nothing, so the test
    // is skipped then.
    if (n->types && !TypeMatches(n->types, v)) {
      return Fail(n, "type", [&] {
        return "want " + TypeList(n->types) + ", got " + std::string(TypeName(v));
      });
    }
    if (n->const_ && !Equal(*n->const_, v)) {
      return Fail(n, "const", [&] { return "must equal " + Show(*n->const_); });
    }
    if (n->enum_ && !OneOfItems(*n->enum_, v)) {
      return Fail(n, "enum", [&] { return "must be one of " + Show(*n->enum_); });
    }
    // Keywords for another kind do not apply, so they pass: {"minimum": 5} accepts a string. Null
    // and booleans have no keywords of their own.
    switch (v.kind) {
      case Kind::kNumber:
        return NumberAssertions(n, v);
      case Kind::kString:
        return StringAssertions(n, v);
      case Kind::kArray:
        return ArrayAssertions(n, v);
      case Kind::kObject:
        return ObjectAssertions(n, v);
      default:
        return true;
    }
  }

  static bool OneOfItems(const Value& list, const Value& v) {
    for (const Value& e : list.items) {
      if (Equal(e, v)) return true;
    }
    return false;
  }

  bool NumberAssertions(const Node* n, const Value& v) {
    if (n->multiple_of && !IsMultipleOf(v, *n->multiple_of)) {
      return Fail(n, "multipleOf",
                  [&] { return Show(v) + " is not a multiple of " + Show(*n->multiple_of); });
    }
    // The bounds differ only at equality: 5 passes a maximum of 5, where the comparison gives 0,
    // but fails an exclusiveMaximum of 5.
    if (n->maximum && CompareNumbers(v, *n->maximum) > 0) {
      return Fail(n, "maximum", [&] { return Show(v) + " is greater than " + Show(*n->maximum); });
    }
    if (n->exclusive_maximum && CompareNumbers(v, *n->exclusive_maximum) >= 0) {
      return Fail(n, "exclusiveMaximum",
                  [&] { return Show(v) + " is not less than " + Show(*n->exclusive_maximum); });
    }
    if (n->minimum && CompareNumbers(v, *n->minimum) < 0) {
      return Fail(n, "minimum", [&] { return Show(v) + " is less than " + Show(*n->minimum); });
    }
    if (n->exclusive_minimum && CompareNumbers(v, *n->exclusive_minimum) <= 0) {
      return Fail(n, "exclusiveMinimum",
                  [&] { return Show(v) + " is not greater than " + Show(*n->exclusive_minimum); });
    }
    return true;
  }

  bool StringAssertions(const Node* n, const Value& v) {
    // Counting code points reads the whole string, so it is done only if a length keyword needs
    // it.
    if (n->max_length || n->min_length) {
      size_t len = CodePoints(v.str);
      if (n->max_length && len > *n->max_length) {
        return Fail(n, "maxLength",
                    [&] { return fmt::format("length {} is more than {}", len, *n->max_length); });
      }
      if (n->min_length && len < *n->min_length) {
        return Fail(n, "minLength",
                    [&] { return fmt::format("length {} is less than {}", len, *n->min_length); });
      }
    }
    // The match is not anchored: the pattern "b" accepts "abc". A schema that wants the whole
    // string matched has to use ^ and $.
    if (n->pattern && !RE2::PartialMatch(v.str, *n->pattern)) {
      return Fail(n, "pattern",
                  [&] { return Show(v) + " does not match " + Quoted(n->pattern->pattern()); });
    }
    return true;
  }

  bool ArrayAssertions(const Node* n, const Value& v) {
    if (n->max_items && v.items.size() > *n->max_items) {
      return Fail(n, "maxItems", [&] {
        return fmt::format("{} items, more than {}", v.items.size(), *n->max_items);
      });
    }
    if (n->min_items && v.items.size() < *n->min_items) {
      return Fail(n, "minItems", [&] {
        return fmt::format("{} items, fewer than {}", v.items.size(), *n->min_items);
      });
    }
    if (n->unique_items) {
      auto dup = FindDuplicate(v.items);
      if (dup) {
        return Fail(n, "uniqueItems", [&] {
          return fmt::format("items {} and {} are equal", dup->first, dup->second);
        });
      }
    }
    return true;
  }

  bool ObjectAssertions(const Node* n, const Value& v) {
    if (n->max_properties && v.members.size() > *n->max_properties) {
      return Fail(n, "maxProperties", [&] {
        return fmt::format("{} properties, more than {}", v.members.size(), *n->max_properties);
      });
    }
    if (n->min_properties && v.members.size() < *n->min_properties) {
      return Fail(n, "minProperties", [&] {
        return fmt::format("{} properties, fewer than {}", v.members.size(), *n->min_properties);
      });
    }
    for (const std::string& r : n->required) {
      if (!v.Find(r)) return Fail(n, "required", [&] { return "missing property " + Quoted(r); });
    }
    for (const auto& [name, needs] : n->dependent_required) {
      // The requirement holds only while the triggering property is present; an object without it
      // passes.
      if (!v.Find(name)) continue;
      for (const std::string& r : needs) {
        if (!v.Find(r)) {
          return Fail(n, "dependentRequired", [&] {
            return "property " + Quoted(name) + " requires property " + Quoted(r);
          });
        }
      }
    }
    return true;
  }

  // Finds two equal items and returns their indexes, the smaller first. Up to 16 items are
  // compared pair by pair; longer arrays are sorted by hash so that only items with the same hash
  // need comparing. This relies on equal values having equal hashes.
  static std::optional<std::pair<size_t, size_t>> FindDuplicate(const std::vector<Value>& items) {
    if (items.size() < 2) return std::nullopt;
    if (items.size() <= 16) {
      for (size_t j = 1; j < items.size(); ++j) {
        for (size_t k = 0; k < j; ++k) {
          if (Equal(items[k], items[j])) return std::make_pair(k, j);
        }
      }
      return std::nullopt;
    }
    std::vector<std::pair<size_t, size_t>> hashed;  // hash, index
    hashed.reserve(items.size());
    for (size_t k = 0; k < items.size(); ++k) hashed.emplace_back(Hash(items[k]), k);
    std::sort(hashed.begin(), hashed.end());
    for (size_t a = 0; a < hashed.size(); ++a) {
      // Different values may share a hash, so Equal still decides. The pair found is the one with
      // the lowest hash, which in a long array with several duplicates need not be the earliest.
      for (size_t b = a + 1; b < hashed.size() && hashed[b].first == hashed[a].first; ++b) {
        if (Equal(items[hashed[a].second], items[hashed[b].second])) {
          return std::make_pair(std::min(hashed[a].second, hashed[b].second),
                                std::max(hashed[a].second, hashed[b].second));
        }
      }
    }
    return std::nullopt;
  }

  // Resolves $dynamicRef. Without a dyn_anchor the static target is final. Otherwise scope_ is
  // searched from the outermost resource inwards, so if resource A refers to B and both have the
  // dynamic anchor "node", the node in A wins. The static target is the fallback.
  const Node* DynamicTarget(const Node* n) const {
    if (n->dyn_anchor.empty()) return n->dyn_target;
    for (const Resource* r : scope_) {
      auto it = r->dynamic_nodes.find(n->dyn_anchor);
      if (it != r->dynamic_nodes.end()) return it->second;
    }
    return n->dyn_target;
  }

  // One schema on one value: its assertions, then its applicators. A schema with an
  // unevaluated keyword tracks what its own applicators evaluated in a tracker of its own, which
  // it merges into its caller's once the unevaluated members or items have passed.
  bool Body(const Node* n, const Value& v, Tracker* t) {
    if (!Assertions(n, v)) return false;
    Tracker local;
    Tracker* tt = t;
    // A tracker of its own is needed only if the unevaluated keyword fits the kind of the value.
    // Otherwise the caller's tracker, possibly null, is used directly.
    const bool own =
        (v.is_object() && n->unevaluated_properties) || (v.is_array() && n->unevaluated_items);
    if (own) {
      local.seen.assign(TrackSize(v), false);
      tt = &local;
    }
    // The applicators must all run before Unevaluated, which judges what they left unmarked. A
    // failure on the way may leave marks in tt, but it makes this schema fail too, and callers
    // that can survive a failed branch gave it a separate tracker.
    if (!InPlaceApplicators(n, v, tt)) return false;
    if (v.is_object()) {
      for (const auto& [name, s] : n->dependent_schemas) {
        if (v.Find(name) && !Eval(s, v, tt)) return false;
      }
      if (!ObjectApplicators(n, v, tt)) return false;
    } else if (v.is_array()) {
      if (!ArrayApplicators(n, v, tt)) return false;
    }
    if (!own) return true;
    if (!Unevaluated(n, v, local)) return false;
    // Marks reach the caller only after the whole schema has passed. A null t means that no
    // enclosing schema is tracking this value.
    if (t) t->Merge(local);
    return true;
  }

  // A tracker of the same size as `tt`, with nothing evaluated yet.
  static Tracker Fresh(const Tracker* tt) {
    Tracker tmp;
    tmp.seen.assign(tt->seen.size(), false);
    return tmp;
  }

  // The applicators that evaluate the value itself: $ref, $dynamicRef, allOf, anyOf, oneOf, not
  // and if/then/else, in this order.
  bool InPlaceApplicators(const Node* n, const Value& v, Tracker* tt) {
    if (n->ref && !Eval(n->ref, v, tt)) return false;
    if (n->dyn_target && !Eval(DynamicTarget(n), v, tt)) return false;
    for (const Node* s : n->all_of) {
      if (!Eval(s, v, tt)) return false;
    }
    if (!n->any_of.empty() && !AnyOf(n, v, tt)) return false;
    if (!n->one_of.empty() && !OneOf(n, v, tt)) return false;
    if (n->not_) {
      ++suppress_;
      // The null tracker keeps evaluations under `not` from counting. An abort inside also returns
      // false and would look like success here, which is why the final result is checked against
      // aborted().
      bool r = Eval(n->not_, v, nullptr);
      --suppress_;
      if (r) return Fail(n, "not", [] { return std::string("must not match the schema"); });
    }
    return !n->if_ || Conditional(n, v, tt);
  }

  // Without tracking the first match settles anyOf; with it, every branch is evaluated, so that
  // each match marks what it evaluated.
  bool AnyOf(const Node* n, const Value& v, Tracker* tt) {
    bool any = false;
    // A failing branch is no error while another may match, so branch failures stay silent and
    // only the anyOf failure itself is reported. The count is lowered again before that Fail,
    // which would otherwise be silent too.
    ++suppress_;
    for (const Node* s : n->any_of) {
      if (tt) {
        // A branch can mark some members and then fail. The separate tracker is dropped in that
        // case, so partial marks do not reach tt.
        Tracker tmp = Fresh(tt);
        if (Eval(s, v, &tmp)) {
          any = true;
          tt->Merge(tmp);
        }
      } else if (Eval(s, v, nullptr)) {
        any = true;
        break;
      }
    }
    --suppress_;
    if (any) return true;
    return Fail(n, "anyOf",
                [&] { return fmt::format("matches none of the {} schemas", n->any_of.size()); });
  }

  // Evaluation stops at a second match; only the single match's evaluations count.
  bool OneOf(const Node* n, const Value& v, Tracker* tt) {
    std::vector<size_t> matched;
    ++suppress_;
    // One match is not enough to stop, since a later branch may match as well; two matches settle
    // the failure and also supply both indexes for the message.
    for (size_t k = 0; k < n->one_of.size() && matched.size() < 2; ++k) {
      Tracker tmp;
      if (tt) tmp = Fresh(tt);
      if (Eval(n->one_of[k], v, tt ? &tmp : nullptr)) {
        matched.push_back(k);
        if (tt && matched.size() == 1) tt->Merge(tmp);
      }
    }
    --suppress_;
    if (matched.size() == 1) return true;
    return Fail(n, "oneOf", [&] {
      if (matched.empty()) return fmt::format("matches none of the {} schemas", n->one_of.size());
      return fmt::format("matches schemas {} and {}, want exactly one", matched[0], matched[1]);
    });
  }

  // if/then/else: what `if` evaluated counts only when it matched.
  bool Conditional(const Node* n, const Value& v, Tracker* tt) {
    Tracker tmp;
    if (tt) tmp = Fresh(tt);
    ++suppress_;
    // `if` is a test, so its failure is silent and only selects the branch. The chosen then or
    // else runs unsuppressed, and its own failure is the one reported.
    bool r = Eval(n->if_, v, tt ? &tmp : nullptr);
    --suppress_;
    if (r) {
      if (tt) tt->Merge(tmp);
      // A missing then or else passes.
      return !n->then_ || Eval(n->then_, v, tt);
    }
    return !n->else_ || Eval(n->else_, v, tt);
  }

  // unevaluatedProperties and unevaluatedItems over what `local` does not mark yet; each member
  // or item that passes is marked.
  bool Unevaluated(const Node* n, const Value& v, Tracker& local) {
    if (v.is_object() && n->unevaluated_properties) {
      for (size_t k = 0; k < v.members.size(); ++k) {
        // Positions marked by the applicators are skipped. If `properties` covered member 0 of 2,
        // only member 1 is put to the unevaluated schema.
        if (local.seen[k]) continue;
        const Member& m = v.members[k];
        if (!Apply(n, "unevaluatedProperties", n->unevaluated_properties, m.value, &m.key, 0)) {
          return false;
        }
        local.seen[k] = true;
      }
    }
    if (v.is_array() && n->unevaluated_items) {
      for (size_t k = 0; k < v.items.size(); ++k) {
        if (local.seen[k]) continue;
        if (!Apply(n, "unevaluatedItems", n->unevaluated_items, v.items[k], nullptr, k)) {
          return false;
        }
        local.seen[k] = true;
      }
    }
    return true;
  }

  bool ObjectApplicators(const Node* n, const Value& v, Tracker* tt) {
    const bool any =
        !n->properties.empty() || !n->pattern_properties.empty() || n->additional_properties;
    if (any) {
      for (size_t k = 0; k < v.members.size(); ++k) {
        const Member& m = v.members[k];
        bool matched = false;
        if (!n->properties.empty()) {
          // The binary search depends on properties being sorted by key, and on the same string
          // order as the compiler used.
          auto it = std::lower_bound(n->properties.begin(), n->properties.end(), m.key,
                                     [](const std::pair<std::string, const Node*>& p,
                                        const std::string& key) { return p.first < key; });
          if (it != n->properties.end() && it->first == m.key) {
            matched = true;
            if (!Apply(n, "properties", it->second, m.value, &m.key, 0)) return false;
          }
        }
        // A member can match a named property and several patterns at once, and has to pass each
        // of those schemas.
        for (const auto& [re, s] : n->pattern_properties) {
          if (RE2::PartialMatch(m.key, *re)) {
            matched = true;
            if (!Apply(n, "patternProperties", s, m.value, &m.key, 0)) return false;
          }
        }
        // additionalProperties sees only the members that neither properties nor
        // pattern_properties matched, so this test has to come after both.
        if (!matched && n->additional_properties) {
          if (!Apply(n, "additionalProperties", n->additional_properties, m.value, &m.key, 0)) {
            return false;
          }
          matched = true;
        }
        if (matched && tt) tt->seen[k] = true;
      }
    }
    if (n->property_names) {
      for (const Member& m : v.members) {
        // The name becomes a string value so that an ordinary schema can judge it. The path
        // segment uses m.key, so a bad name is reported at its member's location.
        Value name = Value::String(m.key);
        if (!Child(n->property_names, name, &m.key, 0)) return false;
      }
    }
    return true;
  }

  bool ArrayApplicators(const Node* n, const Value& v, Tracker* tt) {
    // An array shorter than the prefix is fine: with three prefix schemas and two items, two are
    // checked, and the `items` loop below, starting at 3, does nothing.
    const size_t prefix = std::min(n->prefix_items.size(), v.items.size());
    for (size_t k = 0; k < prefix; ++k) {
      if (!Apply(n, "prefixItems", n->prefix_items[k], v.items[k], nullptr, k)) return false;
      if (tt) tt->seen[k] = true;
    }
    if (n->items) {
      for (size_t k = n->prefix_items.size(); k < v.items.size(); ++k) {
        if (!Apply(n, "items", n->items, v.items[k], nullptr, k)) return false;
        if (tt) tt->seen[k] = true;
      }
    }
    if (n->contains) {
      uint64_t count = 0;
      ++suppress_;
      for (size_t k = 0; k < v.items.size(); ++k) {
        if (Child(n->contains, v.items[k], nullptr, k)) {
          ++count;
          if (tt) tt->seen[k] = true;
          // Stopping early is allowed only when no tracker needs the remaining matches and no
          // maximum needs the full count. With min_contains 2 the loop then ends at the second
          // match.
          if (!tt && !n->max_contains && count >= n->min_contains) break;
        }
      }
      --suppress_;
      // With min_contains 0 this cannot fail, so an array without a match passes. A minimum of 1
      // is also the default, so it is reported as "contains".
      if (count < n->min_contains) {
        return Fail(n, n->min_contains == 1 ? "contains" : "minContains", [&] {
          if (count == 0) return std::string("no item matches contains");
          return fmt::format("{} items match contains, want at least {}", count, n->min_contains);
        });
      }
      if (n->max_contains && count > *n->max_contains) {
        return Fail(n, "maxContains", [&] {
          return fmt::format("{} items match contains, want at most {}", count, *n->max_contains);
        });
      }
    }
    return true;
  }

  bool report_;
  bool aborted_ = false;
  // A depth, not a flag, because anyOf, oneOf, not, if and contains can nest; failures are
  // recorded only at 0.
  int suppress_ = 0;
  bool recorded_ = false;
  ValidationError err_;
  std::string schema_location_;
  std::vector<const Resource*>& scope_;
  std::vector<Frame>& frames_;
  std::vector<Seg>& segs_;
  const size_t schema_nodes_;
  const Value& instance_;
  size_t steps_ = 0;
  size_t step_limit_ = kMinEvalSteps;
  bool limit_raised_ = false;

 public:
  const std::string& schema_location() const { return schema_location_; }
};

}  // namespace

// Returns OK, or an error with the ValidationError as payload and a readable message. The lease is
// declared before the evaluator so that it is destroyed after it.
Status Schema::Validate(const Value& instance) const {
  if (root_ == nullptr) return Error::New("jsonschema: schema not compiled");
  ScratchLease scratch;
  Evaluator ev(true, scratch.get(), state_->nodes.size(), instance);
  // Both checks are needed: an abort inside `not` or a failed anyOf branch can still leave Eval
  // returning true.
  if (ev.Eval(root_, instance, nullptr) && !ev.aborted()) return OkStatus();
  ValidationError e = ev.error();
  std::string where = e.instance_location.empty() ? std::string("at the top level")
                                                  : "at " + Quoted(e.instance_location);
  std::string msg =
      fmt::format("{}: {}: {} (schema {})", where, e.keyword, e.detail, ev.schema_location());
  // The message was built from `e` first, since the move here empties it.
  return Error::WithPayload(std::move(e), std::move(msg));
}

// Gives the same verdict as Validate without building messages. A schema that was not compiled
// also gives false, so callers who must tell the two apart need Validate.
bool Schema::IsValid(const Value& instance) const {
  if (root_ == nullptr) return false;
  ScratchLease scratch;
  Evaluator ev(false, scratch.get(), state_->nodes.size(), instance);
  return ev.Eval(root_, instance, nullptr) && !ev.aborted();
}

}  // namespace nerra::jsonschema
