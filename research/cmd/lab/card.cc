// `lab card`: open a method card for an experiment commit (and print the writing instructions),
// check it, list the experiment's cards and read a reviewer's notes on the newest one.
#include "research/cmd/lab/card.h"

#include <ostream>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "research/cmd/lab/cli.h"
#include "research/cmd/lab/lineage.h"

namespace dovrel::lab {

const base::Record& recordOf(const cardItem*) {
  // The empty key with kEmbed puts the card's own keys on the same level as abs_dir and behind:
  // {"sha": ..., "behind": 3}, with no nested "card" object.
  static const base::Record r("card item", {{"", &cardItem::card, base::kEmbed},
                                            {"abs_dir", &cardItem::abs_dir},
                                            {"behind", &cardItem::behind}});
  return r;
}
const base::Record& recordOf(const cardListAnswer*) {
  using T = cardListAnswer;
  static const base::Record r("card list", {{"experiment", &T::experiment}, {"card_mode", &T::card_mode},
                                            {"work_copy", &T::work_copy}, {"source", &T::source},
                                            {"cards", &T::cards}});
  return r;
}
const base::Record& recordOf(const cardProblem*) {
  static const base::Record r("card problem", {{"file", &cardProblem::file}, {"where", &cardProblem::where},
                                               {"message", &cardProblem::message}});
  return r;
}
const base::Record& recordOf(const cardChecked*) {
  static const base::Record r("card check", {{"card", &cardChecked::card}, {"problems", &cardChecked::problems},
                                             {"unverified", &cardChecked::unverified}});
  return r;
}

// {"skill": ...}
struct cardOpenAnswer {
  // The whole text for the user, which cardOpen prints unchanged.
  std::string skill;
};
const base::Record& recordOf(const cardOpenAnswer*) {
  static const base::Record r("card open", {{"skill", &cardOpenAnswer::skill}});
  return r;
}

// An empty list fails first, even when a sha was given, because the advice to open a card fits
// both cases. The result is a copy, so it stays valid after the list is gone.
base::Result<cardItem> cardListAnswer::pick(const std::string& sha) const {
  if (cards.empty()) return base::Fail(fmt::format("实验 {} 还没有方法卡，先 lab card。", experiment.slug));
  if (sha.empty()) return cards[0];
  // The list order decides between several matches: with abcdef0123 before abcdef9999, the prefix
  // abcdef picks the first and abcdef9 the second. A sha longer than the stored one matches
  // nothing.
  for (const cardItem& c : cards) {
    if (c.card.sha.starts_with(sha)) return c;
  }
  return base::Fail(fmt::format("实验 {} 在提交 {} 没有方法卡。", experiment.slug, sha));
}

const std::string& cardUsage() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::string text = [] {
    const std::pair<std::string_view, std::string_view> entries[] = {
        {"lab card [--sha 提交]", "为实验的当前提交（或指定提交）开一张方法卡，打印写卡说明（Claude 照着写）"},
        {"lab card check [--sha 提交]", "检查卡：锚、配置值、来源、探针结果；通过后卡\"待核\""},
        {"lab card list", "这个实验的卡（提交、状态、是否已核、落后几个提交）"},
        {"lab card notes", "人在最新一张卡上留的批注"},
        {"lab probe [--sha 提交]", "在那个提交的干净检出里跑卡的探针，结果写进 probes/results.json"},
    };
    // Help starts at display column 34.
    std::string out = "用法：\n";
    for (const auto& [synopsis, help] : entries) {
      std::string line = "  " + std::string(synopsis);
      // Width is counted in display columns, not bytes, because the synopses contain Chinese. "
      // lab card list" takes 15 columns and gets 18 spaces, which makes 33. A synopsis of 33
      // columns or more still gets one space before its help.
      const size_t used = displayColumns(line);
      line += std::string(used < 33 ? 33 - used : 1, ' ');
      out += line + std::string(help) + "\n";
    }
    return out + "不给 --issue 时按当前目录（实验的工作副本）判断。\n";
  }();
  return text;
}

// The flags write through o during Parse, so o must live at least that long. The usage callback
// copies the stream pointer rather than holding a reference to e.
void cardFlags(base::FlagSet& flags, cardOpts* o, const env& e) {
  flags.SetOutput(e.err);
  flags.SetUsage([err = e.err] { *err << cardUsage(); });
  flags.BoolVar(&o->common.json, "json", false, "输出协作服务的原始响应");
  flags.StringVar(&o->common.issue, "issue", "", "实验（issue 编号或 id）");
  flags.StringVar(&o->sha, "sha", "", "提交");
}

base::Result<cardListAnswer> cards(const client& c, const cardOpts& o) {
  // Both values are sent even when empty. Escaping keeps a directory or issue containing & or =
  // from being read as further parameters.
  base::Result<std::string> answer =
      c.call("GET", "/dovrel/api/cards?cwd=" + base::QueryEscape(cwdOrEmpty(c)) + "&issue=" + base::QueryEscape(o.common.issue),
             nullptr, o.common);
  if (!answer) return base::Fail(answer.error());
  return decode<cardListAnswer>(*answer);
}

// Problems and open probes are treated differently: problems make the status a failure, so the
// command exits with 1 after the report, while unverified cells add just a note to a passing
// check. When there are problems, the unverified cells are not listed at all.
base::Status printChecked(std::ostream& out, const cardChecked& checked) {
  const std::string sha = shortSHA(checked.card.sha);
  if (!checked.problems.empty()) {
    out << fmt::format("方法卡（{}）没通过检查，{} 处要改：\n", sha, checked.problems.size());
    for (const cardProblem& p : checked.problems) {
      // The place is optional, and its leading space goes with it: "card.md：缺图" but "config.md 第 3
      // 行：来源不明".
      out << "  - " << p.file << (p.where.empty() ? "" : " " + p.where) << "：" << p.message << '\n';
    }
    return base::Fail("改完再 lab card check（改了探针先 lab probe）。");
  }
  out << fmt::format("方法卡（{}）通过检查，现在待核：请用户在网页节点页的\"卡\"标签核对。\n", sha);
  if (!checked.unverified.empty()) {
    out << "注意：这些格子的探针还没有结果，显示\"未核\"：" << base::Join(checked.unverified, "、") << "（lab probe）\n";
  }
  return base::Ok();
}

namespace {

nlohmann::ordered_json cardBody(const client& c, const cardOpts& o) {
  return {{"cwd", cwdOrEmpty(c)}, {"issue", o.common.issue}, {"sha", o.sha}};
}

std::string stateLabel(const dovrelapi::Card& card) {
  // A ready card has two labels: a verified one is named here, an unverified one falls through to
  // the table. A state missing from the table gives an empty label, which leaves its column blank.
  if (card.state == "ready" && card.verified) return "已核";
  auto it = cardStateLabels().find(card.state);
  return it == cardStateLabels().end() ? "" : std::string(it->second);
}

base::Status cardOpen(const client& c, const cardOpts& o) {
  const nlohmann::ordered_json body = cardBody(c, o);
  base::Result<std::string> answer = c.call("POST", "/dovrel/api/cards", &body, o.common);
  if (!answer) return base::Fail(answer.error());
  // With --json the raw answer is already on standard output, and more text after it would spoil
  // it for a JSON reader.
  if (o.common.json) return base::Ok();
  base::Result<cardOpenAnswer> got = decode<cardOpenAnswer>(*answer);
  if (!got) return base::Fail(got.error());
  *c.e().out << got->skill;
  return base::Ok();
}

base::Status cardCheck(const client& c, const cardOpts& o) {
  const nlohmann::ordered_json body = cardBody(c, o);
  base::Result<std::string> answer = c.call("POST", "/dovrel/api/cards/check", &body, o.common);
  if (!answer) return base::Fail(answer.error());
  // With --json the findings are left to the reader of the raw answer, so the exit status then
  // tells whether the call worked and not whether the card passed.
  if (o.common.json) return base::Ok();
  base::Result<cardChecked> got = decode<cardChecked>(*answer);
  if (!got) return base::Fail(got.error());
  return printChecked(*c.e().out, *got);
}

base::Status cardList(const client& c, const cardOpts& o) {
  base::Result<cardListAnswer> list = cards(c, o);
  if (!list) return base::Fail(list.error());
  if (o.common.json) return base::Ok();
  std::ostream& out = *c.e().out;
  // Any mode other than "hard", an empty one included, is shown as the soft one.
  out << fmt::format("实验 {}（{}）的方法卡（{}）：\n", list->experiment.slug, list->experiment.identifier,
                     list->card_mode == "hard" ? "硬档" : "软档");
  if (list->cards.empty()) out << "  （还没有，lab card 开一张）\n";
  for (const cardItem& item : list->cards) {
    const std::string where = item.behind < 0    ? "提交已不在分支上"
                              : item.behind == 0 ? "最新"
                                                 : fmt::format("落后 {} 个提交", item.behind);
    // The padding counts characters, not columns: "落后 3 个提交" has 8 characters and gets 2 spaces to
    // reach 10, plus the separating one. An empty label still fills its 14 places, so the later
    // fields keep their order.
    out << "  " << shortSHA(item.card.sha) << "  " << padRight(stateLabel(item.card), 14) << ' ' << padRight(where, 10)
        << ' ' << item.abs_dir << '\n';
  }
  return base::Ok();
}

// The service supplies just the card's folder; the notes themselves are read from disk, so that
// folder must be readable on this machine. With --json the card list is printed and the notes are
// not read.
base::Status cardNotes(const client& c, const cardOpts& o) {
  base::Result<cardListAnswer> list = cards(c, o);
  if (!list) return base::Fail(list.error());
  if (o.common.json) return base::Ok();
  base::Result<cardItem> item = list->pick(o.sha);
  if (!item) return base::Fail(item.error());
  base::Result<std::string> text = base::ReadRegularFile(base::Join(item->abs_dir, "notes.md"));
  if (!text) {
    // A card nobody has commented on has no notes.md. That is a normal state and exits with 0,
    // unlike a file that exists but can't be read.
    if (text.error().Is(base::kNotExist)) {
      *c.e().out << fmt::format("方法卡 {} 还没有批注。\n", shortSHA(item->card.sha));
      return base::Ok();
    }
    return base::Fail("读不了批注：" + text.error().message());
  }
  *c.e().out << *text;
  // Stream output does not return an error, so a failed write shows up only in the stream's state.
  if (!*c.e().out) return base::Fail("写标准输出失败");
  return base::Ok();
}

}  // namespace

int runCard(const std::vector<std::string>& args, const env& e) {
  std::vector<std::string> rest = args;
  std::string word;
  // The subcommand must come before the flags. In "--sha x check" the word stays empty and "check"
  // is left over after parsing, which ends in the usage text and 1. An empty first argument is
  // consumed too and acts like no subcommand.
  if (!rest.empty() && (rest[0].empty() || !rest[0].starts_with("-"))) {
    word = rest[0];
    rest.erase(rest.begin());
  }
  // Answered before the client is made, so help works without a token or a server.
  if (word == "help") {
    *e.out << cardUsage();
    return 0;
  }
  base::FlagSet flags("lab card " + word);
  cardOpts o;
  cardFlags(flags, &o, e);
  if (base::Status parsed = flags.Parse(rest); !parsed) return parseFailure(parsed);
  if (!flags.Args().empty()) {
    *e.err << cardUsage();
    return 1;
  }
  // Made before the subcommand is looked at, so a broken environment is reported ahead of a
  // misspelled word.
  base::Result<client> c = newClient(e);
  if (!c) {
    *e.err << "lab: " << c.error().message() << '\n';
    return 1;
  }
  base::Status done = base::Ok();
  if (word.empty()) {
    done = cardOpen(*c, o);
  } else if (word == "check") {
    done = cardCheck(*c, o);
  } else if (word == "list") {
    done = cardList(*c, o);
  } else if (word == "notes") {
    done = cardNotes(*c, o);
  } else {
    *e.err << "lab card: 没有 " << base::Quote(word) << " 这个子命令\n\n" << cardUsage();
    return 1;
  }
  // The subcommands return their errors instead of printing them, so the "lab: " prefix and the
  // exit code are set in this one place.
  if (!done) {
    *e.err << "lab: " << done.error().message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace dovrel::lab
