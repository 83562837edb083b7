#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Escape, PathSegmentAndQueryComponent) {
  struct Case {
    std::string_view in, path, query;
  };
  const Case cases[] = {
      {"", "", ""},
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a%20b", "a+b"},
      {"a/b?c;d,e", "a%2Fb%3Fc%3Bd%2Ce", "a%2Fb%3Fc%3Bd%2Ce"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"!*'()#%", "%21%2A%27%28%29%23%25", "%21%2A%27%28%29%23%25"},
      {"é日", "%C3%A9%E6%97%A5", "%C3%A9%E6%97%A5"},
      {"\n\xff", "%0A%FF", "%0A%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
  }
}

TEST(Unescape, PlusAndErrors) {
  EXPECT_EQ(QueryUnescape("a+b%20c").value(), "a b c");
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  EXPECT_EQ(QueryUnescape("%e4%B8%ad").value(), "中");
  EXPECT_EQ(QueryUnescape("%zz").error().message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(QueryUnescape("ab%4").error().message(), R"(invalid URL escape "%4")");
  EXPECT_EQ(PathUnescape("%").error().message(), R"(invalid URL escape "%")");
  EXPECT_EQ(PathUnescape("%g1%41").error().message(), R"(invalid URL escape "%g1")");
}

TEST(Values, EncodeSortsKeysAndKeepsValueOrder) {
  Values v;
  EXPECT_EQ(v.Encode(), "");
  v.Add("b", "2");
  v.Add("a", "x y");
  v.Add("a", "1&=");
  v.Set("c", "");
  v.Add("é", "/");
  EXPECT_EQ(v.Encode(), "a=x+y&a=1%26%3D&b=2&c=&%C3%A9=%2F");
  EXPECT_EQ(v.Get("a"), "x y");
  EXPECT_EQ(v.GetAll("a").size(), 2u);
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_TRUE(v.Has("c"));
  v.Set("a", "z");
  v.Del("b");
  EXPECT_EQ(v.Encode(), "a=z&c=&%C3%A9=%2F");
}

TEST(ParseQuery, SplitsDecodesAndReportsBadPairs) {
  auto v = ParseQuery("a=1&b=2&a=3&&flag&x+y=a+b%21&=e");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->GetAll("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(v->Get("b"), "2");
  EXPECT_TRUE(v->Has("flag"));
  EXPECT_EQ(v->Get("x y"), "a b!");
  EXPECT_EQ(v->Get(""), "e");

  auto bad = ParseQuery("a=%zz&b=1&c=%");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(invalid URL escape "%zz")");  // the first error
  Values lenient = ParseQueryLenient("a=%zz&b=1&c=%");
  EXPECT_FALSE(lenient.Has("a"));
  EXPECT_EQ(lenient.Get("b"), "1");

  EXPECT_EQ(ParseQuery("a=1;b=2").error().message(), "invalid semicolon separator in query");
  EXPECT_TRUE(ParseQueryLenient("a=1;b=2&c=3").Has("c"));
  EXPECT_TRUE(ParseQuery("").value().empty());
}

struct ParseCase {
  std::string_view in;
  std::string_view scheme, user, host, path, raw_path, query, fragment;
  std::string_view string;  // String() of the result
};

TEST(URL, ParsesAndWritesBack) {
  const ParseCase cases[] = {
      {"https://user:p%40ss@example.com:8443/a/b?x=1&y#frag", "https", "user:p%40ss", "example.com:8443", "/a/b", "",
       "x=1&y", "frag", "https://user:p%40ss@example.com:8443/a/b?x=1&y#frag"},
      {"HTTP://Example.COM", "http", "", "Example.COM", "", "", "", "", "http://Example.COM"},
      {"http://[::1]:8080/x", "http", "", "[::1]:8080", "/x", "", "", "", "http://[::1]:8080/x"},
      {"ssh://git@host:22/team/repo.git", "ssh", "git", "host:22", "/team/repo.git", "", "", "",
       "ssh://git@host:22/team/repo.git"},
      {"git://host/repo", "git", "", "host", "/repo", "", "", "", "git://host/repo"},
      {"/api/items/a%2Fb?issue=a+b", "", "", "", "/api/items/a/b", "/api/items/a%2Fb", "issue=a+b", "",
       "/api/items/a%2Fb?issue=a+b"},
      {"/a b/%7E", "", "", "", "/a b/~", "/a b/%7E", "", "", "/a%20b/~"},
      {"/a%20b", "", "", "", "/a b", "", "", "", "/a%20b"},
      {"http://h/p#a%20b", "http", "", "h", "/p", "", "", "a b", "http://h/p#a%20b"},
      {"http://h?", "http", "", "h", "", "", "", "", "http://h?"},
      {"http:/path", "http", "", "", "/path", "", "", "", "http:/path"},
      {"file:///etc/passwd", "file", "", "", "/etc/passwd", "", "", "", "file:///etc/passwd"},
      {"//host/p", "", "", "host", "/p", "", "", "", "//host/p"},
      {"relative/path", "", "", "", "relative/path", "", "", "", "relative/path"},
      {"*", "", "", "", "*", "", "", "", "*"},
  };
  for (const auto& c : cases) {
    auto u = URL::Parse(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->user ? u->user->String() : "", c.user) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_path, c.raw_path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->String(), c.string) << c.in;
  }
}

TEST(URL, OpaqueForms) {
  // Without "//" after the scheme the rest is opaque; "host:port" thus reads as scheme and opaque.
  auto u = URL::Parse("localhost:8080");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "localhost");
  EXPECT_EQ(u->opaque, "8080");
  EXPECT_EQ(u->host, "");
  EXPECT_EQ(URL::Parse("mailto:a@b.c").value().String(), "mailto:a@b.c");
}

TEST(URL, ParseErrors) {
  struct Case {
    std::string_view in, message;
  };
  const Case cases[] = {
      {"git@github.com:team/repo.git",
       R"(parse "git@github.com:team/repo.git": first path segment in URL cannot contain colon)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
      {"http://a%zz/", R"(parse "http://a%zz/": invalid URL escape "%zz")"},
      {"http://a%41/", R"(parse "http://a%41/": invalid URL escape "%41")"},
      {"http://us er@host/", R"(parse "http://us er@host/": net/url: invalid userinfo)"},
      {"/p%zz#f", R"(parse "/p%zz": invalid URL escape "%zz")"},
      {"http://h/p#x%zz", R"(parse "http://h/p#x%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto u = URL::Parse(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().message(), c.message);
  }
}

TEST(URL, HostPartsQueryAndRequestURI) {
  URL u = URL::Parse("https://[fe80::1%25en0]:443/a%2Fb?x=1&x=2").value();
  EXPECT_EQ(u.host, "[fe80::1%en0]:443");
  EXPECT_EQ(u.Hostname(), "fe80::1%en0");
  EXPECT_EQ(u.Port(), "443");
  EXPECT_EQ(u.Query().GetAll("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(u.RequestURI(), "/a%2Fb?x=1&x=2");
  EXPECT_EQ(URL::Parse("http://h").value().RequestURI(), "/");
  EXPECT_EQ(URL::Parse("http://example.com").value().Port(), "");
}

TEST(URL, WritesUserinfoEscapedAndRedacts) {
  URL u;
  u.scheme = "http";
  u.host = "proxy.local:3128";
  u.user = Userinfo{"a@b", "p:w/? x", true};
  EXPECT_EQ(u.String(), "http://a%40b:p%3Aw%2F%3F%20x@proxy.local:3128");
  EXPECT_EQ(u.Redacted(), "http://a%40b:xxxxx@proxy.local:3128");
  u.user = Userinfo{"only", "", false};
  EXPECT_EQ(u.String(), "http://only@proxy.local:3128");
  EXPECT_EQ(u.Redacted(), "http://only@proxy.local:3128");

  URL back = URL::Parse("http://a%40b:p%3Aw%2F%3F%20x@proxy.local:3128").value();
  EXPECT_EQ(back.user->username, "a@b");
  EXPECT_EQ(back.user->password, "p:w/? x");
}

TEST(URL, KeepsExplicitEscapesWhenJoiningPaths) {
  // A caller's escaped segment survives a path joined onto a base.
  URL base = URL::Parse("https://platform.example/base").value();
  URL ref = URL::Parse("/items/" + PathEscape("a/b c") + "?q=1").value();
  URL joined = base;
  ASSERT_TRUE(joined.SetPath(base.EscapedPath() + ref.EscapedPath()).has_value());
  joined.raw_query = ref.raw_query;
  EXPECT_EQ(joined.path, "/base/items/a/b c");
  EXPECT_EQ(joined.String(), "https://platform.example/base/items/a%2Fb%20c?q=1");

  URL plain;
  plain.scheme = "https";
  plain.host = "h";
  plain.path = "rel/a b";
  EXPECT_EQ(plain.String(), "https://h/rel/a%20b");
  URL colon;
  colon.path = "a:b/c";
  EXPECT_EQ(colon.String(), "./a:b/c");
}

TEST(SplitHostPort, SplitsAndReportsErrors) {
  struct Ok {
    std::string_view in, host, port;
  };
  const Ok oks[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080"}, {"[::1]:80", "::1", "80"}, {":80", "", "80"},
      {"host:", "host", ""}, {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"}, {"localhost:http", "localhost", "http"},
  };
  for (const auto& c : oks) {
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp.has_value()) << c.in << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  struct Bad {
    std::string_view in, message;
  };
  const Bad bads[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"", "missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"[a]]:80", "address [a]]:80: missing port in address"},
  };
  for (const auto& c : bads) {
    auto hp = SplitHostPort(c.in);
    ASSERT_FALSE(hp.has_value()) << c.in;
    EXPECT_EQ(hp.error().message(), c.message);
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
}

TEST(ParseIP, LiteralsAndLoopback) {
  struct Case {
    std::string_view in;
    bool loopback;
    std::string_view text;
  };
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1"},
      {"127.255.0.9", true, "127.255.0.9"},
      {"128.0.0.1", false, "128.0.0.1"},
      {"0.0.0.0", false, "0.0.0.0"},
      {"::1", true, "::1"},
      {"0:0:0:0:0:0:0:1", true, "::1"},
      {"::ffff:127.0.0.1", true, "127.0.0.1"},
      {"::ffff:7f00:1", true, "127.0.0.1"},
      {"::2", false, "::2"},
      {"::", false, "::"},
      {"::127.0.0.1", false, "::7f00:1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", false, "2001:db8::1"},
      {"1:0:0:1:0:0:0:1", false, "1:0:0:1::1"},
      {"1:0:0:1:0:0:1:1", false, "1::1:0:0:1:1"},
      {"1:2:3:4:5:6:7::", false, "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:1.2.3.4", false, "1:2:3:4:5:6:102:304"},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip->String(), c.text) << c.in;
  }
  for (std::string_view bad : {"", "localhost", "127.0.0.01", "256.0.0.1", "1.2.3", "1.2.3.4.5", "1..2.3",
                               "1.2.3.4:80", "fe80::1%eth0", "1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::",
                               "12345::", ":1", "1:", "::1.2.3", "1:2:3:4:5:6:7:1.2.3.4", "[::1]", " ::1"}) {
    EXPECT_FALSE(ParseIP(bad).has_value()) << bad;
  }
  EXPECT_TRUE(ParseIP("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(ParseIP("::")->IsUnspecified());
  EXPECT_TRUE(ParseIP("1.2.3.4")->Is4());
  EXPECT_FALSE(ParseIP("::1")->Is4());
}

}  // namespace
}  // namespace base
