// Differential test of snapshots: a browser terminal's emulator fed a program's output must show
// the same screen as the same emulator fed our snapshot of that output. The emulator runs under
// Node (testkit/xtermdiff, installed by scripts/install-deps.sh).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "research/internal/ptyhold/screen.h"
#include "testkit/agentstream/agentstream.h"

namespace dovrel::ptyhold {
namespace {

struct diffCase {
  std::string name;
  int cols, rows;
  std::string output;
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
  return {
      {"colours and attributes", 40, 6, colours},
      {"wide, combining and emoji", 30, 5,
       "\xe4\xb8\x96\xe7\x95\x8c|e\xcc\x81|n\xcc\x83|\xf0\x9f\x98\x80|\xf0\x9f\x9a\x80x\r\n"
       "\xe4\xb8\x96\xe7\x95\x8c\r\x1b[Cy\r\n\xef\xbd\x97\xef\xbd\x89\xef\xbd\x84\xef\xbd\x85 \xea\xb0\x80\xeb\x82\x98"},
      {"hyperlinks", 40, 4,
       "see \x1b]8;id=a;file:///tmp/x.txt\x07x.txt\x1b]8;;\x07 and \x1b]8;;https://example.test/?a=1&b=2\x1b\\"
       "\x1b[4mdocs\x1b[24m\x1b]8;;\x1b\\.\r\n\x1b]8;;https://example.test/\x07linked    gap\x1b]8;;\x07"},
      {"alternate screen kept", 20, 5,
       "main text\x1b[?1049h\x1b[H\x1b[2J\x1b[?25l\x1b[?1000h\x1b[?1006h\x1b[2;3Halt\x1b[5;1H\x1b[7mstatus\x1b[m"},
      {"alternate screen left", 20, 5, "main\r\n\x1b[?1049h\x1b[Hgone\x1b[?1049lback\x1b[?2004h\x1b[?1h"},
      {"scroll region", 20, 6,
       "top\x1b[6;1Hbottom\x1b[2;5r\x1b[5;1H1\r\n2\r\n3\r\n4\r\n5\x1b[2;1H\x1bMr\x1b[r\x1b[4;1H\x1b[2L\x1b[1M"},
      {"long lines that wrap", 10, 8, wrap},
      {"erase with background", 12, 4,
       "abcdefghijkl\r\nabcdefghijkl\x1b[1;4H\x1b[42m\x1b[K\x1b[2;6H\x1b[1K\x1b[m\x1b[3;1H\x1b[45m\x1b[J\x1b[m"},
      {"cursor shape", 10, 3, "ab\x1b[4 q\x1b[2;2H"},
      {"tabs and insert", 30, 3, "a\tb\tc\r\n\x1b[4hxyz\rQ\x1b[4l\x1b[2;2H\x1b[2@\x1b[P"},
  };
}

std::string snapshotOf(const diffCase& c) {
  ring r(1 << 20);
  screen s(c.cols, c.rows, false);
  // Feed in pieces, as the holder's model catches up between requests.
  uint64_t seq = 0;
  for (size_t off = 0; off < c.output.size(); off += 4096) {
    std::string_view piece = std::string_view(c.output).substr(off, 4096);
    r.Write(piece);
    seq += piece.size();
    if (off % 3 == 0) s.catchUp(r, seq);
  }
  s.catchUp(r, seq);
  return s.snapshotWith(true, false, 0).first;
}

TEST(xtermDiff, SnapshotsRepaintWhatTheOutputDrew) {
  const std::string kit = std::string(DOVREL_SOURCE_DIR) + "/testkit/xtermdiff";
  ASSERT_TRUE(base::Stat(kit + "/node_modules/@xterm/headless/package.json").has_value())
      << "the emulator package is missing: run scripts/install-deps.sh";

  std::vector<diffCase> cases = handmade();
  struct size {
    int cols, rows;
  } sizes[] = {{80, 24}, {120, 40}, {50, 12}};
  agentstream::Options o;
  o.clusters = false;  // the browser emulator splits ZWJ sequences and flags into several cells
  // DOVREL_XTERMDIFF_SEEDS widens the search for differences beyond what every run checks.
  const char* wide = std::getenv("DOVREL_XTERMDIFF_SEEDS");
  const uint64_t seeds = wide != nullptr ? std::strtoull(wide, nullptr, 10) : 24;
  for (uint64_t seed = 1; seed <= seeds; seed++) {
    const size& sz = sizes[seed % 3];
    o.cols = sz.cols;
    o.rows = sz.rows;
    cases.push_back({"generated " + std::to_string(seed), sz.cols, sz.rows,
                     agentstream::Generate(seed, 20000 + 3000 * seed, o)});
  }

  auto dir = base::MakeTempDir("", "xtermdiff-*");
  ASSERT_TRUE(dir) << dir.error().message();
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < cases.size(); i++) {
    const diffCase& c = cases[i];
    std::string raw = std::to_string(i) + ".raw", snap = std::to_string(i) + ".snap";
    std::ofstream(*dir + "/" + raw, std::ios::binary) << c.output;
    std::ofstream(*dir + "/" + snap, std::ios::binary) << snapshotOf(c);
    list.push_back({{"name", c.name}, {"cols", c.cols}, {"rows", c.rows}, {"raw", raw}, {"snap", snap}});
  }
  std::ofstream(*dir + "/cases.json") << list.dump();

  base::ProcessSpec spec;
  spec.argv = {"node", kit + "/compare.js", *dir};
  spec.dir = kit;
  spec.inherit_env = true;
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Capture();
  auto res = base::Run(base::Context::Background().WithTimeout(std::chrono::minutes(10)), spec);
  ASSERT_TRUE(res) << res.error().message();

  size_t seen = 0;
  std::istringstream lines(res->stdout_text);
  for (std::string l; std::getline(lines, l);) {
    auto j = nlohmann::json::parse(l);
    seen++;
    std::string diffs;
    for (const auto& d : j["diffs"]) diffs += "\n  " + d.get<std::string>();
    EXPECT_TRUE(j["diffs"].empty()) << j["name"].get<std::string>() << ":" << diffs;
  }
  EXPECT_EQ(seen, cases.size()) << res->stderr_text;
  if (!HasFailure()) (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace dovrel::ptyhold
