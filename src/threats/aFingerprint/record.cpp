/*
 * Turns a browser fingerprint document into a FingerprintData and back, and derives the key that
 * groups equal events. DecodeFingerprint parses the text and hands it to FromJson, which reads the
 * plain fields itself and sends the components through Conform. The constant shapes under
 * kComponents drive that step: Conform follows them to check and copy values, and Zero follows
 * them to fill in what is absent. Encode writes a document that FromJson can read again, which the
 * store relies on when it saves its buckets and loads them back.
 */
#include <strings.h>

#include <string>
#include <utility>
#include <vector>

#include "core/futils/jsondecode.h"
#include "core/futils/text.h"
#include "threats/aFingerprint/aFingerprint.h"

namespace aFingerprint {
namespace {

using ojson = nlohmann::ordered_json;

// The declared shape of a value, as the browser library writes it.
struct Shape {
  // A kAny value is copied without a type check; with the other kinds Conform refuses a value of
  // another type, null aside.
  enum Kind { kAny, kText, kInt, kNumber, kBool, kList, kObject };
  using Members = std::vector<std::pair<const char*, const Shape*>>;
  explicit Shape(Kind k, const Shape* e = nullptr, Members m = {})
      : kind(k), element(e), members(std::move(m)) {}

  Kind kind;
  // Not owned, like the pointers in members: both hold addresses of the constants below, so a
  // shape must not point at a temporary.
  const Shape* element;  // kList
  // Conform and Zero write an object's members in this sequence, so the declared order is the
  // output order.
  Members members;       // kObject
};

const Shape kAnyShape{Shape::kAny};
const Shape kTextShape{Shape::kText};
const Shape kIntShape{Shape::kInt};
const Shape kNumberShape{Shape::kNumber};
const Shape kBoolShape{Shape::kBool};
const Shape kTexts{Shape::kList, &kTextShape};
const Shape kInts{Shape::kList, &kIntShape};
const Shape kTextLists{Shape::kList, &kTexts};

// Builds an object shape whose members are numbers, so that long name lists need no repeated
// pointer.
Shape Numbers(std::initializer_list<const char*> names) {
  Shape s{Shape::kObject};
  for (const char* n : names) s.members.emplace_back(n, &kNumberShape);
  return s;
}

const Shape kFontPreferences =
    Numbers({"default", "apple", "serif", "sans", "mono", "min", "system"});
const Shape kMathValues =
    Numbers({"acos", "acosh",  "acoshPf", "asin",   "asinh",   "asinhPf", "atanh",   "atanhPf",
             "atan", "sin",    "sinh",    "sinhPf", "cos",     "cosh",    "coshPf",  "tan",
             "tanh", "tanhPf", "exp",     "expm1",  "expm1Pf", "log1p",   "log1pPf", "powPI"});
const Shape kMimeType{Shape::kObject, nullptr, {{"type", &kTextShape}, {"suffixes", &kTextShape}}};
const Shape kMimeTypes{Shape::kList, &kMimeType};
const Shape kPlugin{
    Shape::kObject,
    nullptr,
    {{"name", &kTextShape}, {"description", &kTextShape}, {"mimeTypes", &kMimeTypes}}};
const Shape kPlugins{Shape::kList, &kPlugin};
const Shape kCanvas{Shape::kObject,
                    nullptr,
                    {{"winding", &kBoolShape}, {"geometry", &kTextShape}, {"text", &kTextShape}}};
const Shape kTouch{
    Shape::kObject,
    nullptr,
    {{"maxTouchPoints", &kIntShape}, {"touchEvent", &kBoolShape}, {"touchStart", &kBoolShape}}};
const Shape kVideoCard{
    Shape::kObject, nullptr, {{"vendor", &kTextShape}, {"renderer", &kTextShape}}};

// Wraps a value's shape in the envelope each component has. With a null pointer just the duration
// is declared, and Conform then drops a "value" that the browser sent.
Shape Component(const Shape* value) {
  Shape s{Shape::kObject};
  s.members.emplace_back("duration", &kIntShape);
  if (value != nullptr) s.members.emplace_back("value", value);
  return s;
}

const Shape kDurationOnly = Component(nullptr);
const Shape kAnyValue = Component(&kAnyShape);
const Shape kFonts = Component(&kTexts);
const Shape kFontsPref = Component(&kFontPreferences);
const Shape kScreen = Component(&kInts);
const Shape kLanguages = Component(&kTextLists);
const Shape kPluginsC = Component(&kPlugins);
const Shape kCanvasC = Component(&kCanvas);
const Shape kTouchC = Component(&kTouch);
const Shape kStrings = Component(&kTexts);
const Shape kMath = Component(&kMathValues);
const Shape kVideoCardC = Component(&kVideoCard);

// A component missing from this list is dropped on decoding without an error. To keep a new one,
// add it here with its shape; records without it then get its zero form.
const Shape kComponents{Shape::kObject,
                        nullptr,
                        {{"fonts", &kFonts},
                         {"domBlockers", &kDurationOnly},
                         {"fontPreferences", &kFontsPref},
                         {"audio", &kAnyValue},
                         {"screenFrame", &kScreen},
                         {"osCpu", &kDurationOnly},
                         {"languages", &kLanguages},
                         {"colorDepth", &kAnyValue},
                         {"deviceMemory", &kAnyValue},
                         {"screenResolution", &kScreen},
                         {"hardwareConcurrency", &kAnyValue},
                         {"timezone", &kAnyValue},
                         {"sessionStorage", &kAnyValue},
                         {"localStorage", &kAnyValue},
                         {"indexedDB", &kAnyValue},
                         {"openDatabase", &kAnyValue},
                         {"cpuClass", &kDurationOnly},
                         {"platform", &kAnyValue},
                         {"plugins", &kPluginsC},
                         {"canvas", &kCanvasC},
                         {"touchSupport", &kTouchC},
                         {"vendor", &kAnyValue},
                         {"vendorFlavors", &kStrings},
                         {"cookiesEnabled", &kAnyValue},
                         {"colorGamut", &kAnyValue},
                         {"invertedColors", &kDurationOnly},
                         {"forcedColors", &kAnyValue},
                         {"monochrome", &kAnyValue},
                         {"contrast", &kAnyValue},
                         {"reducedMotion", &kAnyValue},
                         {"hdr", &kAnyValue},
                         {"math", &kMath},
                         {"videoCard", &kVideoCardC},
                         {"pdfViewerEnabled", &kAnyValue},
                         {"architecture", &kAnyValue}}};

// Builds the value that stands for an absent or null one. Objects are filled in recursively, so
// canvas becomes {"duration":0,"value":{"winding":false,"geometry":"","text":""}}. The recursion
// ends because no shape contains itself.
ojson Zero(const Shape& s) {
  switch (s.kind) {
    case Shape::kText:
      return "";
    case Shape::kInt:
      return 0;
    case Shape::kNumber:
      return 0.0;
    case Shape::kBool:
      return false;
    case Shape::kObject: {
      ojson o = ojson::object();
      for (const auto& [name, member] : s.members) o[name] = Zero(*member);
      return o;
    }
    // An absent list becomes null, not [], so it stays distinct from a list that was sent empty.
    default:  // any value, lists
      return nullptr;
  }
}

// A member of an object, its name matched exactly first, then without
// regard to letter case, as browsers' documents reach us.
const nlohmann::json* Member(const nlohmann::json& obj, const char* name) {
  // The exact name has to win first, or a variant such as "VERSION" could hide a "version" in the
  // same object. The pointer returned leads into obj and is valid as long as obj is.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (const auto& [key, value] : obj.items()) {
    if (strcasecmp(key.c_str(), name) == 0) return &value;
  }
  return nullptr;
}

// A copy of `v` with each negative zero made 0: the stored text "-0" reads
// back as the integer 0, so a record would not read back as itself. The
// decoder bounds the depth.
ojson WithoutNegativeZero(const nlohmann::json& v) {
  // -0.0 == 0 holds in floating point, so this one comparison catches both zeros.
  if (v.is_number_float()) return ojson(v.get<double>() == 0 ? 0.0 : v.get<double>());
  if (v.is_array()) {
    ojson out = ojson::array();
    for (const auto& item : v) out.push_back(WithoutNegativeZero(item));
    return out;
  }
  if (v.is_object()) {
    ojson out = ojson::object();
    for (const auto& [name, member] : v.items()) out[name] = WithoutNegativeZero(member);
    return out;
  }
  return ojson(v);
}

// The value in its declared shape, or an error naming where it failed.
futils::Result<ojson> Conform(const Shape& s, const nlohmann::json& v, const std::string& where) {
  // Null counts as absent at any level, list items included: a screenResolution value of
  // [null,1080] comes out as [0,1080].
  if (v.is_null()) return Zero(s);
  const auto wrong = [&]() -> futils::Result<ojson> {
    return futils::Fail("json: wrong type for " + where);
  };
  switch (s.kind) {
    case Shape::kAny:
      return WithoutNegativeZero(v);
    case Shape::kText:
      if (!v.is_string()) return wrong();
      return ojson(v.get<std::string>());
    case Shape::kInt:
      // A number held as floating point is refused here, even when it has no fraction.
      if (!v.is_number_integer()) return wrong();
      return ojson(v.get<std::int64_t>());
    case Shape::kNumber:
      if (!v.is_number()) return wrong();
      // Integers are welcome too and become floating point: 13 is kept as 13.0.
      return WithoutNegativeZero(nlohmann::json(v.get<double>()));
    case Shape::kBool:
      if (!v.is_boolean()) return wrong();
      return ojson(v.get<bool>());
    case Shape::kList: {
      if (!v.is_array()) return wrong();
      ojson out = ojson::array();
      for (const auto& item : v) {
        // The path carries no index: a number among the fonts is reported as "json: wrong type for
        // components.fonts.value[]". The first bad item fails the whole list.
        auto c = Conform(*s.element, item, where + "[]");
        if (!c) return c.error();
        out.push_back(std::move(*c));
      }
      return out;
    }
    case Shape::kObject: {
      if (!v.is_object()) return wrong();
      ojson out = ojson::object();
      // Walking the shape instead of the input gives each decoded object the same members in the
      // same order, and leaves undeclared names behind.
      for (const auto& [name, member] : s.members) {
        const nlohmann::json* m = Member(v, name);
        if (m == nullptr) {
          out[name] = Zero(*member);
          continue;
        }
        auto c = Conform(*member, *m, where + "." + name);
        if (!c) return c.error();
        out[name] = std::move(*c);
      }
      return out;
    }
  }
  // The kinds declared above return inside the switch; this covers a value outside the enum.
  return wrong();
}

}  // namespace

// Reads both posted documents and records that the store saved with Encode. A missing or null
// plain field keeps the default of FingerprintData, while one of the wrong type fails the whole
// record.
futils::Result<FingerprintData> FromJson(const nlohmann::json& j) {
  if (!j.is_object()) return futils::Fail("json: the fingerprint is not an object");
  FingerprintData r;
  const auto text = [&](const char* name, std::string& field) -> futils::Result<> {
    const nlohmann::json* m = Member(j, name);
    if (m == nullptr || m->is_null()) return {};
    if (!m->is_string()) return futils::Fail(std::string("json: wrong type for ") + name);
    field = m->get<std::string>();
    return {};
  };
  const auto integer = [&](const char* name, std::int64_t& field) -> futils::Result<> {
    const nlohmann::json* m = Member(j, name);
    if (m == nullptr || m->is_null()) return {};
    if (!m->is_number_integer()) return futils::Fail(std::string("json: wrong type for ") + name);
    field = m->get<std::int64_t>();
    return {};
  };
  // The braced list runs all the readers before the loop starts; the loop then returns the first
  // error in list order, and the partly filled record is discarded.
  for (auto step :
       {text("visitorId", r.VisitorID), text("version", r.Version), text("IPAddr", r.IPAddr),
        text("userAgent", r.UserAgent), integer("siteID", r.SiteID), text("WebType", r.WebType),
        text("userId", r.Userid), integer("time", r.Time), text("jsonString", r.JsonString)}) {
    if (!step) return step.error();
  }
  const nlohmann::json* comps = Member(j, "components");
  // Without "components" a null goes in, and Conform answers with the full zero tree, so a decoded
  // record has its components filled in.
  auto c = Conform(kComponents, comps == nullptr ? nlohmann::json() : *comps, "components");
  if (!c) return c.error();
  r.Components = std::move(*c);
  return r;
}

// A parse error is passed on as it came; otherwise the outcome is that of FromJson.
futils::Result<FingerprintData> DecodeFingerprint(std::string_view json) {
  auto j = futils::DecodeJson(json);
  if (!j) return j.error();
  return FromJson(*j);
}

// Writes visitorId, components and version in all cases and leaves out the other fields when they
// are empty or 0. FromJson takes a missing field as its default, so the omission does not make a
// saved record unreadable.
nlohmann::ordered_json Encode(const FingerprintData& r) {
  ojson j = ojson::object();
  j["visitorId"] = r.VisitorID;
  // Components are null in a record that was not filled by FromJson; the zero tree keeps the
  // written document in the declared shape.
  j["components"] = r.Components.is_null() ? Zero(kComponents) : r.Components;
  j["version"] = r.Version;
  if (!r.IPAddr.empty()) j["IPAddr"] = r.IPAddr;
  if (!r.UserAgent.empty()) j["userAgent"] = r.UserAgent;
  if (r.SiteID != 0) j["siteID"] = r.SiteID;
  if (!r.WebType.empty()) j["WebType"] = r.WebType;
  if (!r.Userid.empty()) j["userId"] = r.Userid;
  if (r.Time != 0) j["time"] = r.Time;
  if (!r.JsonString.empty()) j["jsonString"] = r.JsonString;
  return j;
}

// Hashes the fields that make two posts the same event within one time bucket. Time, version,
// components and jsonString are left out, so posts differing just in those share a key, and
// FingerPrintClean inserts the first of them. AddFingerPrint must settle IPAddr before calling,
// since the address is part of the hash. The result is stored as zmd5, so a change of fields or
// order makes new keys differ from those already in the table.
std::string EventKey(const FingerprintData& r, std::int64_t bucket) {
  std::string s = r.IPAddr;
  s += std::to_string(bucket);
  s += r.VisitorID;
  s += r.UserAgent;
  s += std::to_string(r.SiteID);
  s += r.WebType;
  s += r.Userid;
  return futils::Md5String(s);
}

}  // namespace aFingerprint
