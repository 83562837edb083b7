#include "testkit/agentstream/agentstream.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace dovrel::agentstream {
namespace {

class gen {
 public:
  gen(uint64_t seed, const Options& o) : s_(seed * 0x9E3779B97F4A7C15ull + 1), o_(o) {}

  uint64_t next() {
    // splitmix64
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
  template <typename T, size_t N>
  const T& pick(const T (&a)[N]) {
    return a[below(N)];
  }

  void run(std::string& out, size_t bytes) {
    out += "\x1b[?2004h\x1b[?1004h";
    while (out.size() < bytes) {
      int r = below(100);
      if (r < 30) {
        textLine(out);
      } else if (r < 45) {
        spinner(out);
      } else if (r < 62) {
        frame(out);
      } else if (r < 70) {
        toolResult(out);
      } else if (r < 78) {
        edits(out);
      } else if (r < 84 && o_.altScreen) {
        fullScreen(out);
      } else if (r < 90) {
        region(out);
      } else {
        modes(out);
      }
    }
  }

 private:
  // Returns one or more SGR sequences; each holds at most 16 numbers, as terminals expect.
  std::string sgr() {
    std::vector<std::string> groups;
    auto add = [&](std::string g) { groups.push_back(std::move(g)); };
    int k = below(10);
    if (k < 3) add(fmt::format("{}", 30 + below(8)));
    else if (k < 4) add(fmt::format("{}", 90 + below(8)));
    else if (k < 6) add(fmt::format("38;5;{}", below(256)));
    else if (k < 8) add(fmt::format("38;2;{};{};{}", below(256), below(256), below(256)));
    if (chance(15)) add(fmt::format("{}", 40 + below(8)));
    if (chance(10)) add(fmt::format("48;2;{};{};{}", below(256), below(256), below(256)));
    if (chance(10)) add(fmt::format("48;5;{}", below(256)));
    if (chance(20)) add("1");
    if (chance(25)) add("2");
    if (chance(10)) add("3");
    if (chance(8)) add("7");
    if (chance(5)) add("9");
    if (chance(3)) add("5");
    if (chance(2) && o_.rapidBlink) add("6");
    if (chance(2)) add("8");
    if (chance(10)) {
      static constexpr const char* ul[] = {"4", "4:2", "4:3", "4:4", "4:5", "21"};
      add(pick(ul));
      if (chance(50)) add(chance(50) ? fmt::format("58;5;{}", below(256))
                                     : fmt::format("58:2::{}:{}:{}", below(256), below(256), below(256)));
    }
    if (groups.empty()) add("0");
    std::string out, seq;
    int numbers = 0;
    for (const std::string& g : groups) {
      int n = 1 + static_cast<int>(std::count(g.begin(), g.end(), ';') + std::count(g.begin(), g.end(), ':'));
      if (numbers + n > 16) {
        out += "\x1b[" + seq + "m";
        seq.clear();
        numbers = 0;
      }
      if (!seq.empty()) seq += ';';
      seq += g;
      numbers += n;
    }
    return out + "\x1b[" + seq + "m";
  }

  std::string word() {
    static constexpr const char* ascii[] = {
        "the", "function", "returns", "value", "error", "config", "const", "test", "build", "ok", "src/main.cc",
        "{", "}", "=>", "npm", "install", "passing", "let", "x", "if", "(a, b)", "//", "TODO", "—", "…", "✓", "✗",
        "→", "•", "│", "async", "await", "Reading", "file", "lines", "diff", "+", "-", "@@", "0x1F", "42",
    };
    static constexpr const char* wide[] = {
        "世界", "日本語", "테스트", "中文字符", "😀", "🚀", "✨", "🔧", "📁", "ｗｉｄｅ", "e\xcc\x81t\xc3\xa9",
        "n\xcc\x83o", "a\xcc\x8a\xcc\x81", "ﾊﾝｶｸ", "Ω≈ç√", "漢字かな",
    };
    static constexpr const char* clusters[] = {
        "👨‍👩‍👧", "🇺🇸", "🏳️‍🌈", "👍🏽", "🧑‍💻",
    };
    if (o_.clusters && chance(4)) return pick(clusters);
    if (o_.wide && chance(12)) return pick(wide);
    return pick(ascii);
  }

  std::string link(const std::string& text) {
    static constexpr const char* targets[] = {"file:///home/u/src/main.cc", "https://example.test/docs?q=1",
                                              "file:///tmp/a%20b.txt", "https://example.test/"};
    std::string params = chance(30) ? fmt::format("id={}", below(1000)) : "";
    return fmt::format("\x1b]8;{};{}\x07{}\x1b]8;;{}", params, pick(targets), text, chance(50) ? "\x07" : "\x1b\\");
  }

  void words(std::string& out, int n) {
    for (int i = 0; i < n; i++) {
      if (i > 0) out += chance(5) ? "\t" : " ";
      std::string w = word();
      if (chance(15)) {
        out += sgr() + w + "\x1b[m";
      } else if (o_.links && chance(4)) {
        out += link(w);
      } else {
        out += w;
      }
    }
  }

  void textLine(std::string& out) {
    int n = chance(15) ? 20 + below(40) : 2 + below(12);  // sometimes longer than the line
    if (chance(30)) out += sgr();
    words(out, n);
    out += "\x1b[m\r\n";
  }

  void spinner(std::string& out) {
    static constexpr const char* glyph[] = {"✻", "✽", "✶", "✳", "✢", "·"};
    int n = 1 + below(6);
    for (int i = 0; i < n; i++) {
      out += fmt::format("\r\x1b[2K\x1b[38;5;174m{}\x1b[39m \x1b[2mThinking… ({}s · esc to interrupt)\x1b[22m",
                         pick(glyph), below(100));
    }
    if (chance(50)) out += "\r\n";
  }

  // A block of lines erased and drawn again, the way terminal user interfaces redraw.
  void frame(std::string& out) {
    if (chance(30)) out += "\x1b[?2026h";
    int lines = 1 + below(std::min(8, o_.rows - 1));
    if (prev_ > 0) {
      for (int i = 0; i < prev_; i++) out += i + 1 < prev_ ? "\x1b[2K\x1b[1A" : "\x1b[2K";
      out += "\x1b[G";
    }
    int w = std::max(4, std::min(o_.cols - 2, 20 + below(60)));
    std::string bar;
    for (int i = 0; i < w - 2; i++) bar += "─";
    out += "\x1b[38;5;244m╭" + bar + "╮\x1b[39m\r\n";
    for (int i = 0; i < lines; i++) {
      out += "\x1b[38;5;244m│\x1b[39m ";
      if (i == 0) out += "\x1b[1m>\x1b[22m ";
      words(out, 1 + below(4));
      out += fmt::format("\x1b[{}G\x1b[38;5;244m│\x1b[39m\r\n", w);
    }
    out += "\x1b[38;5;244m╰" + bar + "╯\x1b[39m";
    out += chance(30) ? "\r\n" : "";
    prev_ = lines + 2;
    if (chance(30)) out += "\x1b[?2026l";
    if (chance(20)) {
      out += "\r\n";
      prev_ = 0;
    }
  }

  void toolResult(std::string& out) {
    prev_ = 0;
    out += "\x1b[32m⏺\x1b[39m \x1b[1mBash\x1b[22m(";
    words(out, 2);
    out += ")\r\n";
    int n = 1 + below(6);
    for (int i = 0; i < n; i++) {
      out += "  \x1b[2m⎿\x1b[22m  ";
      if (chance(30)) out += fmt::format("\x1b[{}m", chance(50) ? 31 : 32);
      words(out, 1 + below(8));
      out += "\x1b[m\r\n";
    }
  }

  void edits(std::string& out) {
    prev_ = 0;
    switch (below(9)) {
      case 0: out += fmt::format("\x1b[{};{}H", 1 + below(o_.rows), 1 + below(o_.cols)); break;
      case 1: out += fmt::format("\x1b[{}K", below(3)); break;
      case 2: out += fmt::format("\x1b[{}J", below(3)); break;
      case 3: out += fmt::format("\x1b[{}X", 1 + below(10)); break;
      case 4: out += fmt::format("\x1b[{}@", 1 + below(5)); break;
      case 5: out += fmt::format("\x1b[{}P", 1 + below(5)); break;
      case 6: out += fmt::format("\x1b[{}L", 1 + below(3)); break;
      case 7: out += fmt::format("\x1b[{}M", 1 + below(3)); break;
      default: out += fmt::format("\x1b[{}A\x1b[{}C", below(5), below(20)); break;
    }
    words(out, 1 + below(5));
  }

  void fullScreen(std::string& out) {
    prev_ = 0;
    out += "\x1b[?1049h\x1b[H\x1b[2J\x1b[?25l";
    if (chance(50)) out += fmt::format("\x1b[?{}h\x1b[?1006h", chance(50) ? 1000 : 1002);
    out += sgr() + "\x1b[K" + " editor" + "\x1b[m";
    out += fmt::format("\x1b[2;{}r", o_.rows - 1);
    int n = 3 + below(o_.rows * 2);
    out += fmt::format("\x1b[{};1H", o_.rows - 1);
    for (int i = 0; i < n; i++) {
      out += "\r\n";
      words(out, 1 + below(6));
    }
    out += fmt::format("\x1b[r\x1b[{};1H\x1b[7m-- INSERT --\x1b[27m", o_.rows);
    if (chance(80)) {
      out += "\x1b[?1000l\x1b[?1002l\x1b[?1006l\x1b[?1049l\x1b[?25h";
    }
  }

  void region(std::string& out) {
    prev_ = 0;
    int top = 1 + below(o_.rows / 2), bottom = top + 1 + below(o_.rows - top);
    out += fmt::format("\x1b[{};{}r\x1b[{};1H", top, bottom, bottom);
    int n = 1 + below(5);
    for (int i = 0; i < n; i++) {
      words(out, 2 + below(5));
      out += "\r\n";
    }
    if (chance(30)) out += fmt::format("\x1b[{};1H\x1bM\x1bM", top);
    out += "\x1b[r";
  }

  void modes(std::string& out) {
    static constexpr const char* m[] = {"\x1b[?25l", "\x1b[?25h", "\x1b[?2004l", "\x1b[?2004h", "\x1b[?1h",
                                        "\x1b[?1l",  "\x1b[5 q",  "\x1b[2 q",   "\x1b[0 q",   "\x1b]0;title\x07",
                                        "\x1b[?12l", "\x1b=",     "\x1b>"};
    out += pick(m);
  }

  uint64_t s_;
  Options o_;
  int prev_ = 0;  // lines of the last frame, erased before the next
};

}  // namespace

std::string Generate(uint64_t seed, size_t bytes, const Options& o) {
  std::string out;
  out.reserve(bytes + 4096);
  gen(seed, o).run(out, bytes);
  return out;
}

}  // namespace dovrel::agentstream
