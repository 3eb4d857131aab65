// The query builder: the recorded condition texts and their assembly.
#include "palvora/PalvoraService.h"

#include <cmath>
#include <cstdio>

#include "core/Request.h"

#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraURLConstants.h"
#include "palvora/protocol/Wire.h"
#include "query/ConditionText.h"

namespace detail = palvora::detail;
namespace wire = palvora::protocol;

namespace {

// A text in single quotes, a number as it is: how equality and range values are written.
std::string valueText(const PalvoraQueryValue& value) {
  // A number's text was already formed when the value was constructed, so it is written without
  // quotes.
  return value.isText() ? detail::singleQuoted(value.text()) : value.text();
}

// A field name is written into the condition text as it is, so it must not hold what the
// condition reader takes for the end of a name or of a text (quotes, the backslash) or a
// control character: any other name keeps its exact form.
bool writableName(const std::string& name) {
  for (char c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fall below 0x20. The
    // cast keeps names with such letters writable.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\'' || c == '"' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// The name as an error message can show it: control characters as \u00XX.
std::string shownName(const std::string& name) {
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// Why a condition on `name` with `value` cannot be written, or nothing when it can.
std::optional<PalvoraError> conditionProblem(const std::string& name,
                                             const PalvoraQueryValue* value) {
  const std::optional<std::string> valueText =
      value ? std::optional<std::string>(value->text()) : std::nullopt;
  // The name is tested first so that an unwritable one is reported in its shown form; past this
  // point it can go into the message as it is.
  if (!writableName(name)) {
    return PalvoraError::createJSON_PUTErrorWithString(shownName(name), valueText);
  }
  // Infinities and NaN have no numeric form in the condition text, so they are refused instead of
  // being written as words.
  if (value && !value->isFinite()) {
    return PalvoraError::createJSON_PUTErrorWithString(name, valueText);
  }
  return std::nullopt;
}

}  // namespace

PalvoraQueryValue::PalvoraQueryValue(double number)
    : isText_(false), isFinite_(std::isfinite(number)), text_(detail::numberText(number)) {}

std::shared_ptr<PalvoraService> PalvoraService::initWithName(const std::string& name) {
  auto query = std::make_shared<PalvoraService>();
  query->setObjectName(name);
  query->setMax(10);
  query->setPage(0);
  query->setSortOrder(0);
  return query;
}

// A null user is not rejected: it is passed on as having no token. Each call replaces the owner
// set before.
void PalvoraService::whereOwnerEqual(const std::shared_ptr<PalvoraUser>& user) {
  // The service knows the asker by the token: the query's requests go out under the owner's
  // token, captured now.
  ownerToken_ = palvora::detail::ownerToken(user ? user->securityToken() : std::nullopt);
}

void PalvoraService::whereOwnerEqual(const PalvoraUser& user) {
  ownerToken_ = palvora::detail::ownerToken(user.securityToken());
}

// The key plays no part when the value is a user: the condition becomes the query's owner, and
// nothing is added to the condition text.
void PalvoraService::whereEqualWithKey(const std::string& /*key*/,
                                       const std::shared_ptr<PalvoraUser>& user) {
  whereOwnerEqual(user);
}

void PalvoraService::whereEqualWithKey(const std::string& /*key*/, const PalvoraUser& user) {
  whereOwnerEqual(user);
}

void PalvoraService::whereEqualWithKey(const std::string& key, const PalvoraQueryValue& value) {
  // The key is written without quotes, unlike the keys of ranges. Key age with 30 gives age : 30,
  // and key name with Ann gives name : 'Ann'.
  addEntry(key, &value, key + " : " + valueText(value));
}

void PalvoraService::whereNotEqualWithKey(const std::string& key, const PalvoraQueryValue& value) {
  addEntry(key, &value, key + " : {" + wire::OP_NE + " : " + valueText(value) + "}");
}

void PalvoraService::whereExistsWithKey(const std::string& key, bool flag) {
  addEntry(key, nullptr, key + " : {" + wire::OP_EXISTS + " : " + (flag ? "true" : "false") + "}");
}

void PalvoraService::whereMatchesWithKey(const std::string& key, const std::string& regex) {
  addEntry(key, nullptr, key + " : {" + wire::OP_REGEX + " : " + regex + "}");
}

void PalvoraService::whereStartsWithWithKey(const std::string& key, const std::string& prefix) {
  addEntry(key, nullptr,
           key + " : {" + wire::OP_REGEX + " : " +
               detail::doubleQuoted("^" + detail::regexLiteral(prefix)) + "}");
}

void PalvoraService::whereEndsWithWithKey(const std::string& key, const std::string& suffix) {
  addEntry(key, nullptr,
           key + " : {" + wire::OP_REGEX + " : " +
               detail::doubleQuoted(detail::regexLiteral(suffix) + "$") + "}");
}

void PalvoraService::whereContainedInWithKey(const std::string& key,
                                             const std::vector<std::string>& values) {
  addEntry(key, nullptr, key + " : {" + wire::OP_IN + " : " + detail::quotedList(values) + "}");
}

void PalvoraService::whereAllContaintedInWithKey(const std::string& key,
                                                 const std::vector<std::string>& values) {
  // Two blanks after the colon: the form the service has always been sent.
  addEntry(key, nullptr, key + " : {" + wire::OP_ALL + " :  " + detail::quotedList(values) + "}");
}

// Callers build the text before the key is checked, and a refused text is dropped here. Accepted
// entries keep their order, and repeated conditions on one key stay as separate entries.
void PalvoraService::addEntry(const std::string& key, const PalvoraQueryValue* value,
                              std::string text) {
  if (std::optional<PalvoraError> problem = conditionProblem(key, value)) {
    // Only the first problem is kept, so later ones do not hide the call that caused it.
    if (!entryRefusal_) entryRefusal_ = std::move(problem);
    return;
  }
  queries_.push_back(std::move(text));
}

std::optional<PalvoraError> PalvoraService::refusal() const {
  // A problem with an entry wins over one with a range, even if the range was refused earlier.
  return entryRefusal_ ? entryRefusal_ : rangeRefusal_;
}

void PalvoraService::whereGreatherThanWithKey(const std::string& key,
                                              const PalvoraQueryValue& value) {
  addRange(key, wire::OP_GT, value);
}

void PalvoraService::whereLessThanWithKey(const std::string& key, const PalvoraQueryValue& value) {
  addRange(key, wire::OP_LT, value);
}

void PalvoraService::whereGreatherThanOrEqualWithKey(const std::string& key,
                                                     const PalvoraQueryValue& value) {
  addRange(key, wire::OP_GTE, value);
}

void PalvoraService::whereLessThanOrEqualWithKey(const std::string& key,
                                                 const PalvoraQueryValue& value) {
  addRange(key, wire::OP_LTE, value);
}

void PalvoraService::addRange(const std::string& key, const char* op,
                              const PalvoraQueryValue& value) {
  if (std::optional<PalvoraError> problem = conditionProblem(key, &value)) {
    if (!rangeRefusal_) rangeRefusal_ = std::move(problem);
    return;
  }
  // The newest range comes first; earlier ones for the key follow it.
  std::string text = std::string(" ") + op + " : " + valueText(value);
  auto it = conditionalMap_.find(key);
  if (it != conditionalMap_.end()) {
    text += ",";
    text += it->second;
    it->second = std::move(text);
  } else {
    conditionalMap_.emplace(key, std::move(text));
  }
}

std::optional<std::string> PalvoraService::createConditionalQueries() const {
  // Returning nullopt, not an empty text, lets both callers skip the separating comma.
  if (conditionalMap_.empty()) return std::nullopt;
  std::string out;
  for (const auto& [key, range] : conditionalMap_) {
    if (!out.empty()) out += ',';
    // Range keys are put in single quotes without escaping, which works because conditionProblem
    // has already refused names holding a quote or a backslash.
    out += '\'';
    out += key;
    out += "' : { ";
    out += range;
    out += " } ";
  }
  return out;
}

// The object type is always written last, so each part before it can simply end in a comma.
// Refused conditions do not appear in the text, so a caller has to ask refusal() to learn that one
// was dropped.
std::string PalvoraService::getCustomCondition() const {
  std::string out = "{";
  for (const std::string& entry : queries_) {
    out += entry;
    out += ',';
  }
  if (std::optional<std::string> ranges = createConditionalQueries()) {
    out += *ranges;
    out += ',';
  }
  out += '\'';
  out += UC_API_CONTENT_TYPE;
  out += "' : ";
  out += detail::singleQuoted(objectName_);
  out += '}';
  return out;
}

// Without a closing type entry there may be nothing after a condition, so commas go in front of
// every part but the first. One equality and one range give {name : 'Ann','age' : {  $gt : 18 } },
// and no conditions give {}.
std::string PalvoraService::getUserCustomCondition() const {
  std::string out = "{";
  bool first = true;
  for (const std::string& entry : queries_) {
    if (!first) out += ',';
    out += entry;
    first = false;
  }
  if (std::optional<std::string> ranges = createConditionalQueries()) {
    if (!first) out += ',';
    out += *ranges;
  }
  out += '}';
  return out;
}
