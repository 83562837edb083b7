#include "base/http/wire_internal.h"

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace base::http::internal {
namespace {

namespace bhttp = boost::beast::http;

// What the server takes from a request head.
struct Outcome {
  size_t size = 0;
  std::string method;
  std::string target;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<uint64_t> length;
  bool host = false;
  bool keep_alive = false;
  bool expect_continue = false;
  bool done = false;
  bool operator==(const Outcome&) const = default;
};

std::optional<Outcome> Plain(std::string_view in, size_t limit) {
  PlainHead h;
  if (!ParsePlainHead(in, limit, &h)) return std::nullopt;
  Outcome o;
  o.size = h.size;
  o.method = std::string(h.method);
  o.target = std::string(h.target);
  o.version = h.version;
  for (size_t i = 0; i < h.field_count; ++i) o.fields.emplace_back(h.fields[i][0], h.fields[i][1]);
  if (h.has_length) o.length = h.length;
  o.host = h.host;
  o.keep_alive = h.keep_alive;
  o.expect_continue = h.expect_continue;
  o.done = !h.has_length || h.length == 0;
  return o;
}

// The general parser's reading of the same bytes, as the server takes it; nullopt when it
// refuses the head, needs more, or finds a chunked body (never a plain head).
std::optional<Outcome> General(std::string_view in, size_t limit) {
  bhttp::request_parser<bhttp::buffer_body> p;
  p.header_limit(static_cast<uint32_t>(limit));
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  const size_t used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (ec || !p.is_header_done() || p.chunked()) return std::nullopt;
  const auto& msg = p.get();
  Outcome o;
  o.size = used;
  o.method = std::string(msg.method_string());
  o.target = std::string(msg.target());
  o.version = msg.version();
  for (const auto& f : msg) o.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (auto n = p.content_length()) o.length = *n;
  o.host = msg.find(bhttp::field::host) != msg.end();
  o.keep_alive = msg.keep_alive();
  o.expect_continue = EqualFold(msg[bhttp::field::expect], "100-continue");
  o.done = p.is_done();
  return o;
}

// Heads as clients write them, and some as they should not.
const std::vector<std::string> kHeads = {
    "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET /small?x=1&y=%20 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: wrk\r\nAccept: */*\r\n\r\n",
    "POST /api/save HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Type: application/json\r\n\r\nhello",
    "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
    "PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 000012\r\nExpect: 100-continue\r\n\r\n",
    "GET / HTTP/1.0\r\n\r\n",
    "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "GET / HTTP/1.0\r\nConnection: Keep-Alive, Upgrade\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\nProxy-Connection: close\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade ,\tclose\r\nUpgrade: websocket\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\nConnection: close keep-alive\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\nConnection: ,close\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\nConnection:\r\n\r\n",
    "GET / HTTP/1.1\r\nhost:\t h \t\r\nX-Empty:\r\nX-Tab: a\tb\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\nHost: i\r\nExpect: nothing\r\nExpect: 100-continue\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 5\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n",
    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\nX-Folded: a\r\n b\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\nBad Name: a\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\n: a\r\n\r\n",
    "GET / HTTP/1.1\nHost: h\n\n",
    "GET / HTTP/1.1\r\nHost: h\rX: y\r\n\r\n",
    "GET / HTTP/1.2\r\nHost: h\r\n\r\n",
    "GET / HTTP/2.0\r\n\r\n",
    "get / HTTP/1.1\r\nHost: h\r\n\r\n",
    "M-SEARCH * HTTP/1.1\r\nHost: h\r\n\r\n",
    "GET  / HTTP/1.1\r\nHost: h\r\n\r\n",
    "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n",
    "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
    "GET http://h:1/p HTTP/1.1\r\nHost: h\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\nX-Obs: caf\xc3\xa9\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\nX-Del: a\x7f\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: h\r\n",
};

// A field goes out as one line whatever its value holds; a name that is none goes out not at all.
TEST(AppendFieldTest, WritesOneLinePerValidField) {
  struct Case {
    std::string_view name, value, out;
  };
  const Case cases[] = {
      {"Content-Type", "text/plain", "Content-Type: text/plain\r\n"},
      {"X-Empty", "", "X-Empty: \r\n"},
      {"X-Split", "a\r\nSet-Cookie: b\nc\rd", "X-Split: a  Set-Cookie: b c d\r\n"},
      {"Bad Name", "v", ""},
      {"Bad:Name", "v", ""},
      {"", "v", ""},
  };
  for (const Case& c : cases) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    AppendField(out, c.name, c.value);
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n" + std::string(c.out)) << c.name;
  }
  // A whole list goes out as its fields one by one would.
  Headers h;
  std::string one;
  for (const Case& c : cases) {
    h.Add(c.name, c.value);
    AppendField(one, c.name, c.value);
  }
  std::string all = "HTTP/1.1 200 OK\r\n";
  AppendFields(all, h);
  EXPECT_EQ(all, "HTTP/1.1 200 OK\r\n" + one);
}

TEST(ParseLengthTest, TakesDigitsThatFitOnly) {
  const std::pair<std::string_view, int64_t> cases[] = {
      {"0", 0}, {"12", 12}, {"007", 7}, {"000000000000000000000042", 42},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", -1}, {"99999999999999999999", -1},
      {"", -1}, {"-0", -1}, {"+1", -1}, {"1 ", -1}, {" 1", -1}, {"1a", -1}, {"0x10", -1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseLength(text), want) << text;
}

// Names are checked eight bytes at a time: every byte value, at every place in a word and after
// the last whole one, is let through or not as the rule for one byte says.
TEST(AppendFieldTest, ChecksEveryByteOfAName) {
  for (size_t len : {8, 11}) {
    for (size_t at : {size_t{0}, size_t{3}, size_t{7}, len - 1}) {
      for (int c = 0; c < 256; ++c) {
        std::string name(len, 'x');
        name[at] = static_cast<char>(c);
        std::string out;
        AppendField(out, name, "v");
        const bool valid = c > 0x20 && c < 0x7f && c != ':';
        ASSERT_EQ(!out.empty(), valid) << "len " << len << " at " << at << " byte " << c;
      }
    }
  }
}

// Every plain reading equals the general parser's, on the heads above and on each of them with
// one byte changed, dropped or doubled, and cut short at every length: the plain reader only ever
// spares the general parser work, never decides otherwise.
TEST(PlainHeadTest, ReadsAsTheGeneralParserDoes) {
  const std::string specials = std::string("\0\t \r\n:,;\"\x7f\x80" "aA0-/", 17);
  std::set<std::string> inputs;
  for (const std::string& h : kHeads) {
    inputs.insert(h);
    for (size_t i = 0; i < h.size(); ++i) {
      for (char c : specials) inputs.insert(h.substr(0, i) + c + h.substr(i + 1));
      inputs.insert(h.substr(0, i) + h.substr(i + 1));
      inputs.insert(h.substr(0, i + 1) + h.substr(i));
      inputs.insert(h.substr(0, i));
    }
  }
  size_t plain = 0;
  for (const std::string& in : inputs) {
    for (size_t limit : {size_t{1} << 20, size_t{64}, size_t{40}}) {
      std::optional<Outcome> p = Plain(in, limit);
      if (!p) continue;
      ++plain;
      std::optional<Outcome> g = General(in, limit);
      ASSERT_TRUE(g.has_value()) << "read plainly, refused by the general parser: " << ::testing::PrintToString(in)
                                 << " limit " << limit;
      EXPECT_TRUE(*p == *g) << ::testing::PrintToString(in) << " limit " << limit;
    }
  }
  // The common forms are read plainly (the cases above would pass with none read at all).
  EXPECT_GT(plain, 1000u);
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 14, 15}) {
    EXPECT_TRUE(Plain(kHeads[i], size_t{1} << 20).has_value()) << ::testing::PrintToString(kHeads[i]);
  }
}

}  // namespace
}  // namespace base::http::internal
