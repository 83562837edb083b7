/*
 * Produces pseudo-random terminal output in two styles: gen imitates an interactive program, edgy
 * packs in corner cases. Both draw every choice from the one splitmix state they inherit, so
 * adding, dropping or moving a draw changes all that follows for a given seed. Generate lets
 * gen::run append weighted pieces, while Edgy picks kind names and hands them to emit. Both loops
 * check the length only between pieces, so the last piece is whole. Modes, margins and styles
 * carry over from piece to piece in the terminal; the generators themselves remember only the
 * height of gen's last frame.
 */
#include "testkit/agentstream/agentstream.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace dovrel::agentstream {
namespace {

// The random choices of both generators: splitmix64 from a seed, so a seed names one stream.
class splitmix {
 public:
  explicit splitmix(uint64_t s) : s_(s) {}

  // The state moves on by a fixed odd step and wraps modulo 2^64; the shifts and multiplications
  // mix only the returned copy.
  uint64_t next() {
    // splitmix64
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n must be positive: 0 would divide by zero. Even below(1) uses up a draw.
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  // chance(30) holds for the draws 0 to 29, and so in about 30 percent of calls.
  bool chance(int percent) { return below(100) < percent; }
  template <typename T, size_t N>
  const T& pick(const T (&a)[N]) {
    return a[below(N)];
  }

 private:
  uint64_t s_;
};

class gen : public splitmix {
 public:
  gen(uint64_t seed, const Options& o) : splitmix(seed * 0x9E3779B97F4A7C15ull + 1), o_(o) {}

  // Appends whole pieces until out holds at least bytes, after first turning on bracketed paste
  // and focus reports. The thresholds are cumulative percentages: text lines take 0 to 29,
  // spinners 30 to 44, and so on.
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
        // Pieces that reset prev_ make the next frame start fresh. Text lines, spinners and mode
        // changes leave it alone, so a frame after them erases upwards from wherever the cursor
        // then is.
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
    // Each group is one complete attribute with its arguments, kept apart until the end so that a
    // split can't fall inside a colour.
    std::vector<std::string> groups;
    auto add = [&](std::string g) { groups.push_back(std::move(g)); };
    int k = below(10);
    // Three in ten get a basic foreground, one a bright one, two a 256-colour one, two true
    // colour, and the last two none.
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
    // The draw comes before the option test, so turning rapidBlink off drops the attribute without
    // shifting later draws.
    if (chance(2) && o_.rapidBlink) add("6");
    if (chance(2)) add("8");
    if (chance(10)) {
      static constexpr const char* ul[] = {"4", "4:2", "4:3", "4:4", "4:5", "21"};
      add(pick(ul));
      if (chance(50)) add(chance(50) ? fmt::format("58;5;{}", below(256))
                                     : fmt::format("58:2::{}:{}:{}", below(256), below(256), below(256)));
    }
    // When no attribute was drawn, the result is a plain reset.
    if (groups.empty()) add("0");
    std::string out, seq;
    int numbers = 0;
    for (const std::string& g : groups) {
      // A group has one number more than it has separators, empty slots included: 38;2;1;2;3
      // counts 5 and 58:2::1:2:3 counts 6.
      int n = 1 + static_cast<int>(std::count(g.begin(), g.end(), ';') + std::count(g.begin(), g.end(), ':'));
      // With 12 numbers collected, a group of 5 would make 17, so the sequence is closed and the
      // group opens a new one. No group exceeds 6, so seq is not empty here.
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
    // The option is tested before the draw, so switching clusters or wide changes how many draws a
    // word takes and with it the rest of the stream.
    if (o_.clusters && chance(4)) return pick(clusters);
    if (o_.wide && chance(12)) return pick(wide);
    return pick(ascii);
  }

  // Wraps text in an OSC 8 hyperlink. The second OSC 8, with an empty target, ends the link; it
  // closes with either BEL or ESC backslash, as terminals accept both.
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
        // The reset after a styled word also clears any style the caller set, so a colour opened
        // by textLine lasts only up to the first such word.
        out += sgr() + w + "\x1b[m";
      } else if (o_.links && chance(4)) {
        out += link(w);
      } else {
        out += w;
      }
    }
  }

  void textLine(std::string& out) {
    // Gives 20 to 59 words in 15 percent of lines, otherwise 2 to 13.
    int n = chance(15) ? 20 + below(40) : 2 + below(12);  // sometimes longer than the line
    if (chance(30)) out += sgr();
    words(out, n);
    out += "\x1b[m\r\n";
  }

  // Redraws one status line up to six times: each round returns to column 1 and erases the line
  // first. Half the time no newline follows, so the next piece goes on from the same line.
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
    // The start and end of a synchronized update are drawn separately, so a frame can carry either
    // one without the other.
    if (chance(30)) out += "\x1b[?2026h";
    // Needs at least 2 rows, or below would get 0. With 24 rows a frame has 1 to 8 inner lines.
    int lines = 1 + below(std::min(8, o_.rows - 1));
    if (prev_ > 0) {
      // Erases upwards from the cursor's line. For prev_ of 5 it clears five lines but moves up
      // only four times, ending on the topmost; the column is then set to 1.
      for (int i = 0; i < prev_; i++) out += i + 1 < prev_ ? "\x1b[2K\x1b[1A" : "\x1b[2K";
      out += "\x1b[G";
    }
    // Keeps the box within cols - 2 but at least 4 wide. At 80 columns the draw of 20 to 79 is cut
    // to 78.
    int w = std::max(4, std::min(o_.cols - 2, 20 + below(60)));
    std::string bar;
    for (int i = 0; i < w - 2; i++) bar += "─";
    out += "\x1b[38;5;244m╭" + bar + "╮\x1b[39m\r\n";
    for (int i = 0; i < lines; i++) {
      out += "\x1b[38;5;244m│\x1b[39m ";
      if (i == 0) out += "\x1b[1m>\x1b[22m ";
      words(out, 1 + below(4));
      // The right border goes to the absolute column w, whatever width the words took, and
      // overwrites what stands there.
      out += fmt::format("\x1b[{}G\x1b[38;5;244m│\x1b[39m\r\n", w);
    }
    out += "\x1b[38;5;244m╰" + bar + "╯\x1b[39m";
    out += chance(30) ? "\r\n" : "";
    // The two border lines count too, so a frame with 3 inner lines stores 5.
    prev_ = lines + 2;
    if (chance(30)) out += "\x1b[?2026l";
    if (chance(20)) {
      out += "\r\n";
      // Forgetting the height leaves this frame on the screen, and the next is drawn below it.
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

  // Makes one cursor move or edit, then writes words at that spot, so existing cells are
  // overwritten or shifted.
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
      // Counts may be 0 here, which terminals treat as 1 for cursor moves.
      default: out += fmt::format("\x1b[{}A\x1b[{}C", below(5), below(20)); break;
    }
    words(out, 1 + below(5));
  }

  void fullScreen(std::string& out) {
    prev_ = 0;
    out += "\x1b[?1049h\x1b[H\x1b[2J\x1b[?25l";
    if (chance(50)) out += fmt::format("\x1b[?{}h\x1b[?1006h", chance(50) ? 1000 : 1002);
    out += sgr() + "\x1b[K" + " editor" + "\x1b[m";
    // Rows 2 to rows - 1 scroll, which keeps the title in row 1 and the status in the last row
    // still. The cursor then goes to the bottom margin, so each newline below scrolls the region.
    out += fmt::format("\x1b[2;{}r", o_.rows - 1);
    int n = 3 + below(o_.rows * 2);
    out += fmt::format("\x1b[{};1H", o_.rows - 1);
    for (int i = 0; i < n; i++) {
      out += "\r\n";
      words(out, 1 + below(6));
    }
    out += fmt::format("\x1b[r\x1b[{};1H\x1b[7m-- INSERT --\x1b[27m", o_.rows);
    // In one case of five the program does not leave: later pieces are then drawn on the alternate
    // screen, with the cursor hidden until some mode change shows it.
    if (chance(80)) {
      out += "\x1b[?1000l\x1b[?1002l\x1b[?1006l\x1b[?1049l\x1b[?25h";
    }
  }

  void region(std::string& out) {
    prev_ = 0;
    // The bottom lies between top + 1 and the last row, so the region has at least two lines: with
    // 24 rows and top 12, it is 13 to 24. This too needs at least 2 rows.
    int top = 1 + below(o_.rows / 2), bottom = top + 1 + below(o_.rows - top);
    out += fmt::format("\x1b[{};{}r\x1b[{};1H", top, bottom, bottom);
    int n = 1 + below(5);
    for (int i = 0; i < n; i++) {
      words(out, 2 + below(5));
      out += "\r\n";
    }
    // Reverse index on the top margin scrolls the region down, the opposite of the newlines above.
    if (chance(30)) out += fmt::format("\x1b[{};1H\x1bM\x1bM", top);
    // Resetting the margins also homes the cursor, so the next piece starts at the top left.
    out += "\x1b[r";
  }

  void modes(std::string& out) {
    static constexpr const char* m[] = {"\x1b[?25l", "\x1b[?25h", "\x1b[?2004l", "\x1b[?2004h", "\x1b[?1h",
                                        "\x1b[?1l",  "\x1b[5 q",  "\x1b[2 q",   "\x1b[0 q",   "\x1b]0;title\x07",
                                        "\x1b[?12l", "\x1b=",     "\x1b>"};
    out += pick(m);
  }

  // A copy, so the caller's options need not outlive the constructor call.
  Options o_;
  int prev_ = 0;  // lines of the last frame, erased before the next
};

}  // namespace

std::string Generate(uint64_t seed, size_t bytes, const Options& o) {
  std::string out;
  // The extra 4096 leaves room for the last piece to run past bytes; a longer one just makes the
  // string grow.
  out.reserve(bytes + 4096);
  gen(seed, o).run(out, bytes);
  return out;
}

}  // namespace dovrel::agentstream

namespace dovrel::agentstream {
namespace {

class edgy : public splitmix {
 public:
  // The multiplier and offset differ from those of gen, so one seed starts the two generators in
  // different states.
  edgy(uint64_t seed, int cols, int rows) : splitmix(seed * 0xD1B54A32D192ED03ull + 7), cols_(cols), rows_(rows) {}
  // A count for a move or an edit: mostly small, sometimes 0, past the screen or huge. Where
  // terminals repeat an operation that many times (lines), huge stays in the thousands.
  int count(int span, bool repeated = false) {
    // One draw in twenty each gives 0, the span or slightly more, and a huge value. The other 85
    // percent give 1 to 4, or 1 to span on a smaller span.
    int k = below(20);
    if (k == 0) return 0;
    if (k == 1) return span + below(3);
    if (k == 2) {
      if (repeated) return 1000 + below(2000);
      return chance(80) ? 1000 + below(100000) : 2147483647;
    }
    return 1 + below(std::max(1, std::min(span, 4)));
  }
  // An empty parameter stands for the default, so a zero move comes out as either CSI A or CSI 0
  // A. Only a zero costs the extra draw.
  std::string num(int n) { return n == 0 && chance(50) ? "" : std::to_string(n); }

  // Appends one piece of the named kind. An unknown name appends nothing, so each entry of
  // kEdgyKinds needs a branch here.
  void emit(std::string_view kind, std::string& out) {
    if (kind == "text") return text(out);
    if (kind == "wide") return wide(out);
    if (kind == "emoji") return emoji(out);
    if (kind == "marks") return marks(out);
    if (kind == "moves") return moves(out);
    if (kind == "edits") return edits(out);
    if (kind == "columns") return columns(out);
    if (kind == "protect") return protect(out);
    if (kind == "modes") return modes(out);
    if (kind == "align") {
      out += "\x1b#8";
      return;
    }
    if (kind == "sgr") return sgr(out);
    if (kind == "region") return region(out);
    if (kind == "links") return links(out);
    if (kind == "charset") return charset(out);
    if (kind == "tabs") return tabs(out);
    if (kind == "resets") {
      // The literal is split because a hex escape swallows all hex digits after it: c would become
      // part of the escape. The same goes for the 7, 8, D and E sequences elsewhere.
      out += chance(50) ? "\x1b[!p" : "\x1b" "c";
      return;
    }
    if (kind == "junk") return junk(out);
    if (kind == "origin") {
      out += chance(60) ? "\x1b[?6h" : "\x1b[?6l";
      return;
    }
    if (kind == "restore") {
      // These may come with no save before them, which tests what a terminal restores by default.
      static constexpr const char* rs[] = {"\x1b" "8", "\x1b[u", "\x1b[?1048l", "\x1b[?1049l"};
      out += pick(rs);
      return;
    }
  }

 private:
  void text(std::string& out) {
    static constexpr const char* words[] = {"a", "ok", "xyz", "hello", "0123456789", " ", "  ", "-", "|", "é", "ß",
                                            "Ω", "→", "…", "✓", "│", "─", "░", "\xc2\xa0", "\xc2\xad"};
    int n = 1 + below(4);
    for (int i = 0; i < n; i++) out += pick(words);
    if (chance(20)) out += "\r\n";
  }

  void wide(std::string& out) {
    static constexpr const char* cs[] = {"世", "界", "日本", "한글", "ｗ", "漢字", "🀄", "ア", "ｱ", "〇", "가"};
    int n = 1 + below(4);
    for (int i = 0; i < n; i++) {
      out += pick(cs);
      // A narrow x moves the wide characters after it by one column, so they meet the right margin
      // and later edits at both even and odd positions.
      if (chance(25)) out += "x";
    }
  }

  void emoji(std::string& out) {
    static constexpr const char* es[] = {
        "😀", "🚀", "✨", "👍🏽", "🇯🇵", "🇺🇸", "👨‍👩‍👧", "🧑‍💻", "🏳️‍🌈", "❤️", "☺", "☺️", "1️⃣", "#️⃣",
        "🏴󠁧󠁢󠁳󠁣󠁴󠁿", "🇯", "🏽", "👩🏾‍🚀", "⚠", "⚠️", "✋🏿", "🫠", "🦀",
    };
    int n = 1 + below(3);
    for (int i = 0; i < n; i++) out += pick(es);
  }

  void marks(std::string& out) {
    static constexpr const char* ms[] = {
        "\u0301", "\u0302\u0303", "\u200d", "\u200c", "\u200b", "\ufe0f", "\ufe0e", "\u20dd", "\u0e31",
        "\u1161", "\u11a8", "\u093f", "\u094d", "\u0654", "\U000e0041", "\u0488", "\u302a",
    };
    static constexpr const char* bases[] = {"e", "a", "世", "😀", "ᄀ", "क", "ก", " ", "🇯"};
    static constexpr const char* before[] = {"", "\r", "\r\n", "\x1b[m", "\x1b[C", "\x1b[D", "\b", "\t", "\x1b[?1048h",
                                             "\x1b]0;t\x07", "\x1b[H", "\x1b" "7", "\x1b[1;31m", "\x1bP1$r\x1b\\", "\x1b[A"};
    // A third of the pieces give the marks a base, a third put a control or a move first, and the
    // rest attach them to whatever the previous piece left.
    int k = below(3);
    if (k == 0) out += pick(bases);
    else if (k == 1) out += pick(before);
    int n = 1 + below(3);
    for (int i = 0; i < n; i++) out += pick(ms);
  }

  void moves(std::string& out) {
    switch (below(17)) {
      // Rows run from 0 to rows + 2, so on 24 rows the targets 0, 25 and 26 fall outside the
      // screen; columns work the same way.
      case 0: out += "\x1b[" + num(below(rows_ + 3)) + ";" + num(below(cols_ + 3)) + "H"; break;
      case 1: out += "\x1b[" + num(count(rows_)) + "A"; break;
      case 2: out += "\x1b[" + num(count(rows_)) + "B"; break;
      case 3: out += "\x1b[" + num(count(cols_)) + "C"; break;
      case 4: out += "\x1b[" + num(count(cols_)) + "D"; break;
      case 5: out += "\x1b[" + num(below(cols_ + 3)) + "G"; break;
      case 6: out += "\x1b[" + num(below(rows_ + 3)) + "d"; break;
      case 7: out += "\x1b[" + num(count(cols_)) + (chance(50) ? "`" : "a"); break;
      case 8: out += "\x1b[" + num(count(rows_)) + (chance(50) ? "E" : "F"); break;
      case 9: out += "\b"; break;
      case 10: out += "\r"; break;
      case 11: out += chance(70) ? "\n" : (chance(50) ? "\v" : "\f"); break;
      case 12: out += chance(50) ? "\x1b" "D" : "\x1b" "E"; break;
      case 13: out += "\x1bM"; break;
      case 14: out += "\x1b" "7"; break;
      case 15: out += "\x1b[s"; break;
      default: out += "\x1b[" + num(below(rows_ + 2)) + ";" + num(below(cols_ + 2)) + "f"; break;
    }
  }

  void edits(std::string& out) {
    switch (below(10)) {
      case 0: out += "\x1b[" + num(count(cols_)) + "@"; break;
      case 1: out += "\x1b[" + num(count(cols_)) + "P"; break;
      case 2: out += "\x1b[" + num(count(cols_)) + "X"; break;
      case 3: out += "\x1b[" + num(below(3)) + "K"; break;
      case 4: out += "\x1b[" + num(below(4)) + "J"; break;
      // Unlike the line erase above, this reaches 3, which xterm-like terminals take as erasing
      // the scrollback.
      case 5: out += "\x1b[" + num(count(rows_, true)) + "L"; break;
      // Line operations pass repeated, which caps the count at 2999; the column edits above can
      // get 2147483647.
      case 6: out += "\x1b[" + num(count(rows_, true)) + "M"; break;
      case 7: out += "\x1b[" + num(count(rows_, true)) + "S"; break;
      case 8: out += "\x1b[" + num(count(rows_, true)) + "T"; break;
      // Repeats the last character up to cols + 2 times, enough to wrap past a full line.
      default: out += "\x1b[" + num(1 + below(cols_ + 2)) + "b"; break;
    }
  }

  void modes(std::string& out) {
    // An entry listed twice has twice the weight, as autowrap off does here. Nothing is undone
    // afterwards, so a mode stays until another piece changes it.
    static constexpr const char* ms[] = {
        "\x1b[?7l",    "\x1b[?7h",    "\x1b[?7l",    "\x1b[4h",     "\x1b[4l",     "\x1b[?25l",   "\x1b[?25h",
        "\x1b[?1049h", "\x1b[?1047h", "\x1b[?1047l", "\x1b[?47h",   "\x1b[?47l",   "\x1b[?2004h", "\x1b[?2004l",
        "\x1b[?1h",    "\x1b[?1l",    "\x1b=",       "\x1b>",       "\x1b[?1000h", "\x1b[?1002h", "\x1b[?1003h",
        "\x1b[?9h",    "\x1b[?1000l", "\x1b[?1006h", "\x1b[?1006l", "\x1b[?1016h", "\x1b[?1016l", "\x1b[?1004h",
        "\x1b[20h",    "\x1b[20l",    "\x1b[?1048h", "\x1b[3 q",    "\x1b[6 q",    "\x1b[0 q",    "\x1b[9 q",
        "\x1b[?45h",   "\x1b[?45l",   "\x1b[?45h\b\b", "\x1b[?12h", "\x1b[?12l",  "\x1b[?2h",    "\x1b[?2026h",
        "\x1b[?2026l", "\x1b[?1;2004;7l", "\x1b[?3h",
    };
    out += pick(ms);
  }

  void columns(std::string& out) {
    // The character before the final byte is an intermediate and belongs to the sequence: it makes
    // these scroll, insert or delete columns instead of acting as the plain finals.
    static constexpr const char* finals[] = {" @", " A", "'}", "'~"};
    out += "\x1b[" + num(count(cols_)) + pick(finals);
  }

  void protect(std::string& out) {
    static constexpr const char* ps[] = {"\x1b[1\"q", "\x1b[1\"q", "\x1b[2\"q", "\x1b[0\"q", "\x1b[\"q",
                                         "\x1b[?J",    "\x1b[?1J",   "\x1b[?2J",   "\x1b[?K",   "\x1b[?1K",
                                         "\x1b[?2K",   "\x1b[?0J",   "\x1b[1\"qP\x1b[0\"q"};
    out += pick(ps);
  }

  // base is 38, 48 or 58 for foreground, background or underline. The cases cover semicolon and
  // colon forms, the latter with and without the empty colour space slot.
  std::string colour(int base) {
    switch (below(9)) {
      case 0: return fmt::format("{};5;{}", base, below(256));
      case 1: return fmt::format("{};2;{};{};{}", base, below(256), below(256), below(256));
      case 2: return fmt::format("{};2;{};{}", base, below(256), below(256));  // short forms
      // A reader that expects three components takes the next code as the missing one: in
      // 38;2;10;20;1 the 1 becomes blue instead of bold.
      case 3: return fmt::format("{};2;{}", base, below(256));
      case 4: return fmt::format("{}:5:{}", base, below(256));
      case 5: return fmt::format("{}:2::{}:{}:{}", base, below(256), below(256), below(256));
      case 6: return fmt::format("{}:2:{}:{}:{}", base, below(256), below(256), below(256));
      case 7: return fmt::format("{};5;{}", base, 256 + below(2000));  // out of range
      // Gives indexes 256 to 2255, all beyond the palette.
      default: return fmt::format("{};2;{};{};{}", base, below(300), below(300), below(300));
    }
  }

  void sgr(std::string& out) {
    static constexpr const char* codes[] = {"0",  "1",   "2",   "3",   "4",   "4:0", "4:2", "4:3", "4:5", "4:7", "5",
                                            "6",  "7",   "8",   "9",   "21",  "22",  "23",  "24",  "25",  "27",  "28",
                                            "29", "39",  "49",  "59",  "",    "31",  "37",  "42",  "47",  "90",  "97",
                                            "100", "107", "35", "44",  "53",  "55",  "4:",  "1:2"};
    // Joins up to four codes in one sequence without the limit of 16 that gen keeps; four
    // colon-form colours make 24 numbers.
    int n = 1 + below(4);
    std::string seq;
    for (int i = 0; i < n; i++) {
      if (i > 0) seq += ';';
      int k = below(10);
      if (k < 2) seq += colour(chance(50) ? 38 : 48);
      else if (k == 2) seq += colour(58);
      else seq += pick(codes);
    }
    out += "\x1b[" + seq + "m";
  }

  void region(std::string& out) {
    // The margins are drawn independently, so top can lie at or below bottom, as in 20;5, which
    // terminals ignore.
    int top = below(rows_ + 1), bottom = below(rows_ + 2);
    out += "\x1b[" + num(top) + ";" + num(bottom) + "r";
    int n = below(4);
    for (int i = 0; i < n; i++) out += chance(50) ? "\n" : "\x1bM";
    // Otherwise the margins stay set, and later pieces write and scroll inside them.
    if (chance(30)) out += "\x1b[r";
  }

  void links(std::string& out) {
    static constexpr const char* urls[] = {"http://example.test/a", "file:///tmp/x", "https://example.test/?q=1&b=2"};
    if (chance(40)) {
      out += chance(50) ? "\x1b]8;;\x07" : "\x1b]8;;\x1b\\";
    } else {
      // The link is left open, so later text belongs to it until another links piece closes or
      // replaces it. Ids come from only five values, so separate runs often share one.
      out += fmt::format("\x1b]8;{};{}\x07", chance(40) ? fmt::format("id={}", below(5)) : "", pick(urls));
    }
  }

  void charset(std::string& out) {
    // Designations and shifts persist, so plain letters from later pieces can come out as line
    // drawing.
    static constexpr const char* cs[] = {
        "\x1b(0", "\x1b(B", "\x1b)0", "\x0e",  "\x0f",  "lqk",    "x~a`",   "\x1b(A", "\x1b(K", "\x1b)4",
        "\x1b*0", "\x1b+=", "\x1b-R", "\x1b.Y", "\x1b/A", "\x1bn",  "\x1bo",  "\x1b|",  "\x1b}",  "\x1b~",
        "\x1b%G", "\x1b(Z", "#@[\\]^_`{|}~", "\x1b(6", "\x1b(X",
    };
    out += pick(cs);
  }

  void tabs(std::string& out) {
    static constexpr const char* ts[] = {"\t", "\t\t", "\x1bH", "\x1b[g", "\x1b[3g", "\x1b[2I", "\x1b[Z", "\x1b[3Z"};
    out += pick(ts);
  }

  void junk(std::string& out) {
    // Some entries stop in the middle of a character, so the bytes of the next piece decide how
    // they are decoded. Others are queries, such as CSI 6 n, which a terminal answers.
    static constexpr const char* js[] = {
        "\xff",     "\xc3",          "\xe4\xb8",     "\x80",      "\xc2\x85",        "\xc2\x9b" "1m", "\x7f",
        "\x1b[?$p", "\x1b[1;2;3$z",  "\x1b[5\x18x", "\x1b[3\x1a", "\x1b]0;title\x1b\\", "\x1bP0;1|17/ab\x1b\\",
        "\x1b_apc\x1b\\", "\x1b^pm\x07\x1b\\", "\x1b[>c",   "\x1b[c",         "\x1b[6n",  "\x00",
        "\x07",     "\x1b%G",        "\x1b#3",       "\x1b[=1c",  "\x1b[?1;2r",      "\x1b\x1b[m",
        "a\x7f\xcc\x81", "\xef\xbb\xbf", "\x1b\xc3\xa9", "\x1b[1\xc3\xa9m", "\x1b_a\xc3\xa9" "b\x1b\\",
        "\x1b]8;;http://x/\x18y", "\x1b]8;id=1;\x07", "\x1b]08;;http://y/\x07", "\x1b]8;;\xc2\x85",
        "\x1bP1$q\xc2\x85m", "\xc2\x8d", "\xc2\x84", "\xc2\x88", "\x1b[1;2;3;4;5T", "\x1b[18t", "\x1b[?6n",
        "\x1b[2;3\x7f" "H", "\x1bZ", "\x1b[?1$p", "\x1b[4$p", "\x1b[>0c", "\x1b[?25$p",
    };
    out += pick(js);
  }

  int cols_, rows_;
};

}  // namespace

std::string Edgy(uint64_t seed, size_t bytes, int cols, int rows) {
  const std::vector<std::string_view> kinds(std::begin(kEdgyKinds), std::end(kEdgyKinds));
  std::string out;
  edgy g(seed, cols, rows);
  // Each stream leans on a few kinds, so that their interplay shows.
  std::vector<std::string_view> favourites;
  // Favourites are drawn with replacement, so the same kind can come up twice and weigh more.
  for (int i = 0; i < 3; i++) favourites.push_back(kinds[g.below(static_cast<int>(kinds.size()))]);
  while (out.size() < bytes) {
    // Half the pieces come from the favourites. With 19 kinds and three different favourites, each
    // favourite gets about 19 percent of the pieces and each other kind under 3.
    std::string_view k = g.chance(50) ? favourites[g.below(3)] : kinds[g.below(static_cast<int>(kinds.size()))];
    g.emit(k, out);
  }
  return out;
}

}  // namespace dovrel::agentstream
