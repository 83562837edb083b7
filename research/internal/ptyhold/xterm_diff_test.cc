// Differential test of the screen model against the browser terminal's emulator, which runs under
// Node (testkit/xtermdiff, installed by scripts/install-deps.sh). For every stream the browser fed
// the output must show what our model holds (cells, cursor, modes, scrollback), what a fresh
// browser fed our snapshot shows, and what it shows when fed our history lines.
//
// Streams: handmade cases, agent-like output, edge-case streams at many sizes down to 2x1, and a
// corpus of real programs' output (testkit/xtermdiff/corpus). DOVREL_XTERMDIFF_SEEDS=N (or
// =FROM-TO) runs other edge-case streams than the usual three thousand. Streams on which the
// browser's emulator itself throws are counted and skipped: in the release the page loads, an
// erase to the cursor (CSI 1 J) on the last column of the last row, before anything has scrolled
// off, throws.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "research/internal/ptyhold/screen.h"
#include "research/internal/vt/terminal.h"
#include "testkit/agentstream/agentstream.h"

namespace dovrel::ptyhold {
namespace {

struct diffCase {
  std::string name;
  int cols, rows;
  std::string output;
  // Output that follows the snapshot: a fresh browser fed the snapshot must go on the same way.
  std::string after;
};

std::vector<diffCase> handmade() {
  std::string colours;
  for (int i = 0; i < 8; i++) colours += "\x1b[" + std::to_string(30 + i) + ";" + std::to_string(100 + i) + "mc";
  colours += "\x1b[m\r\n\x1b[38;5;208mi\x1b[48;5;17mj\x1b[38;2;1;2;3mr\x1b[48:2::250:0:9ms\x1b[39;49m-"
             "\x1b[1mb\x1b[2mf\x1b[22;3mi\x1b[23;4mu\x1b[4:2md\x1b[4:3mc\x1b[4:4md\x1b[4:5md\x1b[24;5mb\x1b[25;7mr"
             "\x1b[27;8mh\x1b[28;9ms\x1b[m\r\n\x1b[4;58;5;196mU\x1b[58:2::1:2:3mV\x1b[59mW\x1b[1;2mBF\x1b[22m\x1b[2mF"
             "\x1b[m\x1b[41m\x1b[K\x1b[m\r\n\x1b[7m   \x1b[m   \x1b[44m \x1b[m";
  std::string wrap;
  for (int i = 0; i < 7; i++) wrap += "0123456789";
  wrap += "\r\nabcdefghi\xe4\xb8\x96tail\r\n\xe4\xb8\x96\xe7\x95\x8c\xe4\xb8\x96\xe7\x95\x8c\xe4\xb8\x96" "e\xcc\x81";
  std::string scrolled;
  for (int i = 0; i < 40; i++) scrolled += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b[m\r\n";
  return {
      {"colours and attributes", 40, 6, colours},
      {"wide, combining and emoji", 30, 5,
       "\xe4\xb8\x96\xe7\x95\x8c|e\xcc\x81|n\xcc\x83|\xf0\x9f\x98\x80|\xf0\x9f\x9a\x80x\r\n"
       "\xe4\xb8\x96\xe7\x95\x8c\r\x1b[Cy\r\n\xef\xbd\x97\xef\xbd\x89\xef\xbd\x84\xef\xbd\x85 \xea\xb0\x80\xeb\x82\x98"},
      {"emoji sequences", 20, 4, "👍🏽\t|\r\n🇯🇵\t|\r\n👨‍👩‍👧\t|\r\n🏳️‍🌈 ❤️ 1️⃣ 🧑‍💻"},
      {"orphan marks", 20, 4, "ab\r\n\u0301start\r\n┐\x1b[?1048h\u0323q\r\nab\x1b[Cc\x1b[D\u0301"},
      {"screen alignment", 6, 3, "\x1b[1;31;44mx\x1b#8\x1b[2;2Hy"},
      {"short rgb", 10, 2, "\x1b[38;2;1;2mX\x1b[38;2;7mY\x1b[48;2mZ\x1b[38:2:1:2:3mW"},
      {"halves of wide characters", 10, 5,
       "世界世界\x1b[1;2H\x1b[@\r\n\x1b[?7labcdefgh世界\x1b[?7h\r\n世界世界\x1b[3;3H\x1b[4hx\x1b[4l\r\n"
       "世界世界\x1b[4;2H\x1b[P\x1b[4;5H\x1b[2X\r\n\x1b[32m世\x1b[m界\x1b[1G\x1b[P"},
      {"hyperlinks", 40, 4,
       "see \x1b]8;id=a;file:///tmp/x.txt\x07x.txt\x1b]8;;\x07 and \x1b]8;;https://example.test/?a=1&b=2\x1b\\"
       "\x1b[4mdocs\x1b[24m\x1b]8;;\x1b\\.\r\n\x1b]8;;https://example.test/\x07linked    gap\x1b]8;;\x07"},
      {"alternate screen kept", 20, 5,
       "main text\x1b[?1049h\x1b[H\x1b[2J\x1b[?25l\x1b[?1000h\x1b[?1006h\x1b[2;3Halt\x1b[5;1H\x1b[7mstatus\x1b[m"},
      {"alternate screen left", 20, 5, "main\r\n\x1b[?1049h\x1b[Hgone\x1b[?1049lback\x1b[?2004h\x1b[?1h"},
      {"scroll region", 20, 6,
       "top\x1b[6;1Hbottom\x1b[2;5r\x1b[5;1H1\r\n2\r\n3\r\n4\r\n5\x1b[2;1H\x1bMr\x1b[r\x1b[4;1H\x1b[2L\x1b[1M"},
      {"long lines that wrap", 10, 8, wrap},
      {"scrollback", 12, 5, scrolled + "\x1b[3Jafter"},
      {"erase with background", 12, 4,
       "abcdefghijkl\r\nabcdefghijkl\x1b[1;4H\x1b[42m\x1b[K\x1b[2;6H\x1b[1K\x1b[m\x1b[3;1H\x1b[45m\x1b[J\x1b[m"},
      {"cursor shape", 10, 3, "ab\x1b[4 q\x1b[2;2H"},
      {"tabs and insert", 30, 3, "a\tb\tc\r\n\x1b[4hxyz\rQ\x1b[4l\x1b[2;2H\x1b[2@\x1b[P"},
      // The pen a cursor restore leaves: colours and attributes come back, the underline style and
      // colour and the link stay, shown only when the saved pen had any of them.
      {"restore keeps underline and link", 24, 3,
       "\x1b[31m\x1b" "7\x1b[4:3;58;5;2m\x1b]8;;http://x.test/\x07" "ab\x1b" "8cd\x1b[1mef\x1b[24mgh\x1b]8;;\x07ij\r\n"
       "\x1b[4m\x1b[s\x1b[m\x1b]8;id=2;http://y.test/\x07kl\x1b[u\x1b[2;9Hmn\x1b[?1048h\x1b[m\x1b[?1048lop"},
      // A saved cursor keeps its line while lines scroll off, until the scrollback is full.
      {"saved cursor and scrolling", 10, 4, "\x1b[3;2H\x1b" "7\r\n\r\n\r\nab\x1b" "8X\x1b[4;5H\x1b" "7\x1b[2S\x1b" "8Y"},
      // Origin mode counts relative moves from the region's top once more, as the browser does.
      {"origin mode", 12, 8,
       "\x1b[3;6r\x1b[?6hA\x1b[2BB\x1b[AC\x1b[5GD\x1b[2dE\x1b[3eF\x1b" "8G\x1b[?6l\x1b[8;1H\x1b[?6h\bH\x1b#8"},
      {"character sets", 20, 3,
       "\x1b(A#\x1b(K@[\\]{|}~\x1b(B#\r\n\x1b)0\x0elqk\x0f\x1b*4\x1bn[|\x1bo\x1b+=#_\x1b%Gq\r\n"
       "\x1b(0\x1b" "7\x1b(Bx\x1b" "8x\x0fx\x1b[2bx"},
      {"protected cells", 12, 3,
       "ab\x1b[1\"qCD\x1b[0\"qef\x1b[?1K\x1b[2Kg\r\n\x1b[1\"q\xe4\xb8\x96\x1b[m\xe7\x95\x8cx\x1b[2;3H\x1b[?K\r\n"
       "\x1b[1\"q\x1b#8\x1b[?2J"},
      {"column shifts", 10, 4,
       "\xe4\xb8\x96\xe7\x95\x8c" "abcdef\r\n0123456789\r\n\xe4\xb8\x96\xe7\x95\x8c\xe4\xb8\x96\xe7\x95\x8cxy\x1b[2;4r\x1b[2;3H"
       "\x1b[2 @\x1b[3 A\x1b[2'}\x1b[r\x1b[1;2H\x1b['~\x1b[4;10Hz\x1b[3'}"},
      {"reverse wraparound", 6, 4, "\x1b[?45habcdefgh\b\b\bX\r\nij\b\b\bY\x1b[2J\x1b[Habcdef\x1b[2;1H\bZ"},
      // Cells of width 2 that are no wide character, made at the right margin with autowrap off,
      // and moved; a second half left alone on the last column.
      {"widened cells", 8, 8,
       "\x1b[?7l\x1b[7Gx\xe4\xb8\x96\u0301\r\n"                              // a narrow character
       "\x1b[7G\xe4\xb8\x96\x1b[8G\x1b[32m \x1b[m\xe4\xb8\x96\u200d\r\n"  // an empty cell
       "\x1b[7G\xe4\xb8\x96\x1b[31m~\r\n"                                     // a wide character
       "\x1b[7G\xe4\xb8\x96\x1b[m\u0301\u0302\r\n"                          // with a mark after it
       "\x1b[5G\xe4\xb8\x96\x1b[6G\x1b[44m\x1b[@\x1b[m\x1b[8G\xe4\xb8\x96\u0301\r\n"  // before a lone half
       "\x1b[7Gy\xe4\xb8\x96\u0301\x1b[2G\x1b[3P\r\n"                      // moved left
       "\x1b[6G\xe4\xb8\x96\x1b[7G\x1b[@\r\n"                                // a half on the last column
       "ab\x1b[7G\xe4\xb8\x96\x1b[2G\x1b[2P\x1b[?7h"},
      // The snapshot leaves what the next output depends on: a pending wrap, insert mode, origin
      // mode with its region.
      {"pending wrap", 10, 3, "0123456789", "X"},
      {"pending wrap after a wide character", 10, 3, "abcdefgh\xe4\xb8\x96", "X\xe4\xb8\x96"},
      {"pending wrap after a widened cell", 8, 3, "\x1b[?7l\x1b[7Gx\x1b[8Gz\xe4\xb8\x96\u0301w", "\x1b[?7hQ"},
      {"insert mode", 10, 3, "abcdef\x1b[4h\x1b[3G", "XY"},
      {"origin mode and region", 10, 6, "top\x1b[6;1Hbottom\x1b[2;4r\x1b[?6h\x1b[2;3H", "x\x1b[Hy\r\n\n\n\nz\x1bM"},
      {"region without origin mode", 10, 6, "a\r\nb\r\nc\x1b[2;4r\x1b[4;1H", "\r\nd\r\ne"},
  };
}

// The real programs' output in testkit/xtermdiff/corpus: <program>-<cols>x<rows>.raw.
std::vector<diffCase> corpus(const std::string& dir) {
  std::vector<diffCase> out;
  auto names = base::ReadDirNames(dir);
  if (!names) return out;
  std::vector<std::string> sorted = *names;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) {
    int cols = 0, rows = 0;
    size_t dash = name.rfind('-');
    if (!name.ends_with(".raw") || dash == std::string::npos ||
        std::sscanf(name.c_str() + dash + 1, "%dx%d", &cols, &rows) != 2) {
      continue;
    }
    auto data = base::ReadRegularFile(dir + "/" + name);
    if (data) out.push_back({"corpus " + name, cols, rows, *data});
  }
  return out;
}

class pieces {
 public:
  explicit pieces(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 11) {}
  size_t below(size_t n) {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return (z ^ (z >> 31)) % n;
  }
  // Cuts s into pieces of random length, mostly small, anywhere (inside characters and sequences).
  template <typename Fn>
  void each(std::string_view s, Fn fn) {
    while (!s.empty()) {
      size_t n = std::min(s.size(), 1 + (below(4) == 0 ? below(2000) : below(24)));
      fn(s.substr(0, n));
      s.remove_prefix(n);
    }
  }

 private:
  uint64_t s_;
};

std::string colourKey(const vt::Color& c) {
  switch (c.kind) {
    case vt::Color::Kind::Basic: return "p16:" + std::to_string(c.r);
    case vt::Color::Kind::Indexed: return "p256:" + std::to_string(c.r);
    case vt::Color::Kind::RGB: return "rgb:" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
    default: return "";
  }
}

// One cell in compare.js's form: content, width, colours, attributes, underline, link.
std::string cellKey(const vt::Terminal& t, const vt::Line& l, const vt::Cell& c) {
  const vt::Style& s = c.style;
  std::string k = l.Content(c) + '\x1f' + std::to_string(c.width) + '\x1f' + colourKey(s.fg) + '\x1f' +
                  colourKey(s.bg) + '\x1f';
  const std::pair<vt::Attr, char> flags[] = {{vt::kBold, 'B'},    {vt::kFaint, 'D'},   {vt::kItalic, 'I'},
                                             {vt::kBlink, 'K'},   {vt::kReverse, 'V'}, {vt::kConceal, 'H'},
                                             {vt::kStrike, 'S'},  {vt::kOverline, 'O'}, {vt::kProtected, 'P'}};
  for (auto [a, ch] : flags) {
    if (s.has(a)) k += ch;
  }
  // As compare.js: a linked cell's underline is the link's, and a white underline is the text colour.
  const vt::Hyperlink* h = t.Link(c.link);
  int ul = static_cast<int>(s.underline);
  k += '\x1f' + (h != nullptr ? std::string("link") : std::to_string(ul)) + '\x1f';
  // An underline colour is sent as 58;5;n, so a basic one reads back as an indexed one.
  if (h != nullptr || ul == 0 || s.ul == vt::Color::rgb(255, 255, 255)) {
  } else if (s.ul.kind == vt::Color::Kind::Basic) {
    k += "p256:" + std::to_string(s.ul.r);
  } else {
    k += colourKey(s.ul);
  }
  k += '\x1f';
  if (h != nullptr) {
    std::string id;
    std::string_view params = h->params;
    while (!params.empty()) {
      size_t colon = params.find(':');
      std::string_view kv = params.substr(0, colon);
      if (kv.starts_with("id=")) id = kv.substr(3);
      if (colon == std::string_view::npos) break;
      params.remove_prefix(colon + 1);
    }
    k += id + ";" + h->url;
  }
  return k;
}

std::string rowKeys(const vt::Terminal& t, const vt::Line& l) {
  std::string r;
  for (size_t x = 0; x < l.cells.size(); x++) {
    if (x > 0) r += '\x1e';
    r += cellKey(t, l, l.cells[x]);
  }
  return r;
}

// The model's state in compare.js's dump form.
std::string dumpOf(const vt::Terminal& t) {
  vt::Cursor cur = t.GetCursor();
  const char* shape = cur.shape == vt::CursorShape::Block ? "block" : cur.shape == vt::CursorShape::Underline ? "underline" : "bar";
  std::string d = "C " + std::to_string(cur.x) + " " + std::to_string(cur.y) + " " + (cur.hidden ? "1" : "0") + " " +
                  (t.AltScreen() ? "1" : "0") + " " + shape + " " + (cur.steady ? "0" : "1") + "\n";
  auto b = [&](int m) { return t.Mode(m) ? "1" : "0"; };
  const char* mouse = t.Mode(1003) ? "any" : t.Mode(1002) ? "drag" : t.Mode(1000) ? "vt200" : t.Mode(9) ? "x10" : "none";
  d += std::string("M ack=") + b(1) + " kp=" + b(66) + " bp=" + b(2004) + " focus=" + b(1004) + " origin=" + b(6) +
       " wrap=" + b(7) + " mouse=" + mouse + "\n";
  for (int y = 0; y < t.Rows(); y++) d += "R " + rowKeys(t, t.Row(y)) + "\n";
  for (size_t i = 0; i < t.ScrollbackSize(); i++) d += "S " + rowKeys(t, t.ScrollbackLine(i)) + "\n";
  return d;
}

struct rendered {
  std::string snapshot, dump, history;
  size_t historyLines = 0;
};

// Renders one case the holder's ways, feeding the output in random pieces: the live screen's
// snapshot (caught up at random points) and a history screen's state and lines.
rendered render(const diffCase& c, uint64_t seed) {
  rendered out;
  pieces p(seed);
  ring r(1 << 21);
  screen live(c.cols, c.rows, false);
  uint64_t seq = 0;
  p.each(c.output, [&](std::string_view piece) {
    r.Write(piece);
    seq += piece.size();
    if (p.below(8) == 0) live.catchUp(r, seq);
  });
  live.catchUp(r, seq);
  out.snapshot = live.snapshotWith(seed % 2 == 0, false, 0).first;

  // A history screen: 5000 lines of scrollback, emptied by ESC[3J.
  vt::Terminal t(c.cols, c.rows);
  t.SetScrollback(kHistoryLines, 1000);
  p.each(c.output, [&](std::string_view piece) { t.Feed(piece); });
  out.dump = dumpOf(t);
  out.historyLines = t.ScrollbackSize();
  for (size_t i = 0; i < t.ScrollbackSize(); i++) {
    if (i > 0) out.history += "\r\n";
    writeLine(out.history, t, t.ScrollbackLine(i));
  }
  return out;
}

const std::string kKit = std::string(DOVREL_SOURCE_DIR) + "/testkit/xtermdiff";

// Renders every case, has compare.js check them, and fails on every difference.
void expectSameAsBrowser(const std::vector<diffCase>& cases) {
  ASSERT_TRUE(base::Stat(kKit + "/node_modules/@xterm/headless/package.json").has_value())
      << "the emulator package is missing: run scripts/install-deps.sh";
  const std::string& kit = kKit;
  auto dir = base::MakeTempDir("", "xtermdiff-*");
  ASSERT_TRUE(dir) << dir.error().message();
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < cases.size(); i++) {
    const diffCase& c = cases[i];
    rendered out = render(c, i + 1);
    std::string n = std::to_string(i);
    std::ofstream(*dir + "/" + n + ".raw", std::ios::binary) << c.output;
    std::ofstream(*dir + "/" + n + ".snap", std::ios::binary) << out.snapshot;
    std::ofstream(*dir + "/" + n + ".dump", std::ios::binary) << out.dump;
    std::ofstream(*dir + "/" + n + ".hist", std::ios::binary) << out.history;
    nlohmann::json item = {{"name", c.name}, {"cols", c.cols}, {"rows", c.rows}, {"seed", i + 1}, {"raw", n + ".raw"},
                           {"snap", n + ".snap"}, {"dump", n + ".dump"}, {"hist", n + ".hist"},
                           {"histLines", out.historyLines}};
    if (!c.after.empty()) {
      std::ofstream(*dir + "/" + n + ".after", std::ios::binary) << c.after;
      item["after"] = n + ".after";
    }
    list.push_back(std::move(item));
  }
  std::ofstream(*dir + "/cases.json") << list.dump();

  base::ProcessSpec spec;
  spec.argv = {"node", kit + "/compare.js", *dir};
  spec.dir = kit;
  spec.inherit_env = true;
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Capture();
  auto res = base::Run(base::Context::Background().WithTimeout(std::chrono::minutes(20)), spec);
  ASSERT_TRUE(res) << res.error().message();

  size_t seen = 0, threw = 0, differ = 0;
  std::map<std::string, int> why;  // what the browser threw, and how often
  std::istringstream lines(res->stdout_text);
  for (std::string l; std::getline(lines, l);) {
    auto j = nlohmann::json::parse(l);
    seen++;
    if (j.contains("threw")) {
      // The browser's emulator failed on this output itself: nothing to compare with.
      threw++;
      why[j["threw"].get<std::string>()]++;
      continue;
    }
    std::string diffs;
    for (const auto& d : j["diffs"]) diffs += "\n  " + d.get<std::string>();
    if (!j["diffs"].empty()) differ++;
    if (differ <= 20) {
      EXPECT_TRUE(j["diffs"].empty()) << j["name"].get<std::string>() << ":" << diffs;
    }
  }
  EXPECT_EQ(differ, 0u) << "streams that differ";
  EXPECT_EQ(seen, cases.size()) << res->stderr_text;
  std::cout << "xtermdiff: " << seen << " streams compared, " << threw << " skipped (the browser threw), " << differ
            << " differ\n";
  for (const auto& [message, n] : why) std::cout << "  the browser threw " << n << " times: " << message << "\n";
  if (!::testing::Test::HasFailure()) (void)base::RemoveAll(*dir);
}

TEST(xtermDiff, ProgramsAndAgentOutputMatchTheBrowser) {
  std::vector<diffCase> cases = handmade();
  for (diffCase& c : corpus(kKit + "/corpus")) cases.push_back(std::move(c));
  struct size {
    int cols, rows;
  } sizes[] = {{80, 24}, {120, 40}, {50, 12}};
  for (uint64_t seed = 1; seed <= 20; seed++) {
    const size& sz = sizes[seed % 3];
    agentstream::Options o;
    o.cols = sz.cols;
    o.rows = sz.rows;
    o.clusters = true;
    cases.push_back({"agent " + std::to_string(seed), sz.cols, sz.rows,
                     agentstream::Generate(seed, 8000 + 1500 * seed, o)});
  }
  expectSameAsBrowser(cases);
}

// Edge-case streams at sizes down to 2x1, every kind of output mixed in: seeds 1 to 3000, or
// DOVREL_XTERMDIFF_SEEDS=N for 1 to N, or =FROM-TO.
TEST(xtermDiff, EdgeCaseStreamsMatchTheBrowser) {
  uint64_t from = 1, to = 3000;
  if (const char* n = std::getenv("DOVREL_XTERMDIFF_SEEDS")) {
    char* end = nullptr;
    to = std::strtoull(n, &end, 10);
    if (*end == '-') {
      from = to;
      to = std::strtoull(end + 1, nullptr, 10);
    }
  }
  struct size {
    int cols, rows;
  } sizes[] = {{2, 1}, {2, 2}, {3, 3}, {4, 2}, {5, 5}, {7, 3}, {10, 4}, {16, 6}, {24, 8}, {40, 10}, {80, 24}};
  std::vector<diffCase> cases;
  for (uint64_t seed = from; seed <= to; seed++) {
    const size& sz = sizes[seed % std::size(sizes)];
    cases.push_back({"edgy " + std::to_string(seed) + " at " + std::to_string(sz.cols) + "x" + std::to_string(sz.rows),
                     sz.cols, sz.rows, agentstream::Edgy(seed, 100 + seed * 7919 % 1500, sz.cols, sz.rows)});
  }
  expectSameAsBrowser(cases);
}

}  // namespace
}  // namespace dovrel::ptyhold
