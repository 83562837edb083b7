// Header fields and cookies of HTTP requests and answers.
//
// Headers keeps fields in arrival order; names compare case-insensitively and a name may appear
// several times. Neither type synchronises: share one between threads only for reading.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::http {

// Returns true iff a and b are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// Header fields of a request or an answer.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // Returns the first value of name, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Returns the first value of the field named name, or null when there is none; valid until
  // the fields change.
  const std::string* Find(std::string_view name) const;
  // Returns every value of name in arrival order.
  std::vector<std::string> Values(std::string_view name) const;
  // Returns true iff name has at least one value.
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  // Appends a value of name, keeping earlier ones.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of name.
  void Del(std::string_view name);
  // Removes every field whose name drop(name) accepts, in one pass.
  template <typename Pred>
  void DelIf(Pred drop) {
    std::erase_if(fields_, [&](const Field& f) { return drop(std::string_view(f.first)); });
  }

  // Returns true iff there are no fields.
  bool empty() const { return fields_.empty(); }
  // Returns the number of fields (a name with two values counts twice).
  size_t size() const { return fields_.size(); }
  // Makes room for n fields in all, so that adding up to n grows nothing.
  void Reserve(size_t n) { fields_.reserve(n); }
  // Iterate over (name, value) pairs in order.
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;  // in arrival (or insertion) order
};

// One cookie: a name and value from a Cookie header, or the attributes of a Set-Cookie header.
struct Cookie {
  enum class SameSite { kDefault, kLax, kStrict, kNone };

  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  // Absolute expiry as seconds since the Unix epoch; nullopt leaves Expires out.
  std::optional<int64_t> expires;
  // Max-Age: nullopt leaves it out, 0 or below writes "Max-Age=0" (delete now).
  std::optional<int64_t> max_age;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;

  // Returns the Set-Cookie header value; "" when the name is not a valid token.
  std::string String() const;
};

// Returns the cookies of every Cookie header line, in order; malformed pairs are skipped.
std::vector<Cookie> ParseCookies(const Headers& headers);

// Parses one Set-Cookie line: "name=value" (a token, and a value of cookie bytes, quotes
// removed) and its attributes. Returns nullopt when the first pair does not parse. Attributes
// are matched ignoring case; Path and Domain keep their text, Expires is read in the usual date
// forms (an unreadable one is left out), Max-Age as whole seconds; unknown attributes are ignored.
std::optional<Cookie> ParseSetCookie(std::string_view line);

}  // namespace base::http
