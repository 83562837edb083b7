// The card routes: open a card and hand out its writing instructions, check it, list an
// experiment's cards, take probe results, mark a card reviewed and append review notes.
#include "research/cmd/dovreld/lineage/cards.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/lineage/card_check.h"
#include "research/cmd/dovreld/lineage/card_page.h"
#include "research/cmd/dovreld/lineage/internal.h"
#include "research/internal/templates/template.h"
#include "research/internal/transcript/redact.h"

namespace dovrel::dovreld::lineage {

namespace {

// Counted in bytes after trimming, not in characters: a Chinese character takes three bytes in
// UTF-8, so about 1333 of them fit.
constexpr size_t kMaxNoteBody = 4000;

// A shorter input comes back whole, because substr cuts at the end of the string. That matters for
// the commit in posted probe results, which may be empty.
std::string short8(std::string_view sha) { return std::string(sha.substr(0, 8)); }

// The card-writing instructions for the author, as a rule the experiment's agent.
constexpr std::string_view kCardSkill = R"(# 方法卡：{{.Slug}} @ {{.Sha8}}

你要为实验 {{.Slug}}（{{.Identifier}}）在提交 {{.Sha}} 写一张方法卡：相当于论文的"方法"一节加一张附录的实验细节表。读卡的人不读代码，只读这张卡、抽查卡上的锚，就要知道代码实际做了什么。

## 只读这个提交

- 只读这个提交的代码和配置：`git -C {{.WorkCopy}} show {{.Sha}}:<路径>`，`git -C {{.WorkCopy}} ls-tree -r --name-only {{.Sha}}`。
- 工作副本 {{.WorkCopy}} 就在这个提交上（{{if .Clean}}没有未提交的改动{{else}}它有未提交的改动，但以这个提交为准{{end}}）。
- 不要读文档空间里 `threads/` 下的线文档、别的卡目录（`exp/*/card/`），也不要读实验 issue 的描述和评论。上一张卡的批注可以读：`lab card notes`。
- 绝不要把环境变量、密钥、令牌或仓库以外的任何东西写进卡或探针。

## 写到哪里

目录 {{.Dir}}（文档空间里的 {{.DirRel}}，会自动提交，不用管 Git）。四样东西：

1. `card.md`：第一行是标题（{{.Slug}} 和 {{.Sha8}}），然后是方法一节，按代码里有的写小节：数据、模型、损失、优化和学习率计划、训练循环、评测。句子短，用中文，术语前后一致，不用形容词，公式写在 `$…$` 里。每个正文段落至少有一个锚：`[文字](code:路径:起-止)`，行号是这个提交的行号。
2. 方法图：优先 `figure.mmd`（Mermaid flowchart，每个节点一行 `click 节点 "code:路径:起-止"`）；或者 `figure.svg`，每个模块元素带 `data-anchor="路径:起-止"`。
3. `details.json`：实验细节表，例如
   ```json
   {"rows": [
     {"key": "optimizer", "label": "优化器", "value": "AdamW", "source": "code:train.py:40-42"},
     {"key": "lr", "label": "学习率", "value": 0.0003, "source": "config:configs/base.yaml#optim.lr"},
     {"key": "params", "label": "参数量", "value": 124000000, "source": "probe:shape.py#params"},
     {"key": "eval", "label": "评测", "value": "val top-1", "source": "code:eval.py:10-30", "tag": "evaluation"}
   ]}
   ```
   推荐的 key：model、params、optimizer、lr、schedule、batch_size、epochs 或 steps、data、augmentation、loss、seed、eval、hardware。只写代码或配置里确实写着的设置，每一格都要有来源（config:、code: 或 probe:）。让结果不可比的行加 tag：evaluation、data、seeds；key 为 eval、data、seed 或以它们加 `_`、`.`、`-` 开头的行自动算作这些 tag，所以别的 key 不要用这些开头。值要短、只写事实。两张卡按 key 对比：配置和探针的值按值比，code 来源按锚住的代码比。
4. `probes/`：一次性的英文 Python 脚本，在这个提交的干净检出里用 CPU 运行。要有一个 `shape.py`：建好模型，用假数据跑一步前向，打印参数量和各层输出形状，检查损失是有限数。每条关键陈述一个断言式检查。退出码 0 通过、1 失败、2 没法自动检查；给细节表的值以 JSON 对象写在标准输出的最后一行。不联网，数据用随机张量，每个探针最多 5 分钟。

## 写完以后

1. `lab probe`：运行全部探针，写 `probes/results.json`。
2. `lab card check`：服务检查锚、配置值、来源、段落和节点的锚、探针量出的值和表里的值。
3. 有问题就改，再重复，直到检查通过。探针失败说明卡或探针有错，绝不要为了通过而删掉断言。
4. 告诉用户：方法卡写好了，在节点页面的"卡"标签里等他核对。
)";

// The template is parsed on the first call and shared from then on; C++ makes this initialisation
// run once even with several threads. The names in its placeholders must match the keys that
// handleCardOpen puts into its values.
const templates::Template& cardSkill() {
  static const templates::Template t = [] {
    base::Result<templates::Template> parsed = templates::Template::Parse("cardskill", kCardSkill);
    if (!parsed) {
      fmt::print(stderr, "cardskill: {}\n", parsed.error().message());
      // The text is compiled into the program, so a parse error would come back on every try; the
      // process stops with the message instead.
      std::abort();
    }
    return std::move(*parsed);
  }();
  return t;
}

// The local time of a note line: "2026-12-15 09:30".
std::string noteTime(base::Time now) {
  base::CivilTime t = base::ToCivil(base::In(now, base::Zone::kLocal));
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", t.year, t.month, t.day, t.hour, t.minute);
}

// Writes data as one append to the file rel below docs, creating it (0664) through no link. With
// headingIfEmpty, the heading is put first when the file is empty.
base::Status appendBelow(const std::string& docs, const std::string& rel, const std::string& heading,
                         const std::string& line) {
  const std::string path = base::Join(docs, rel);
  // The last argument leaves a missing folder an error here, where writeBelow has it created: a
  // note belongs to a card whose folder was made when the card was opened.
  base::Result<base::UniqueFd> dir = openBelow(docs, base::Dir(rel), false);
  if (!dir) return base::Fail(dir.error());
  // Opening relative to the folder's descriptor keeps the path from being resolved a second time.
  // O_NOFOLLOW refuses a link as the last name, O_NONBLOCK keeps a pipe of that name from blocking
  // the open, and O_APPEND puts the data at the current end of the file.
  int fd = openat(dir->get(), base::Base(rel).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0664);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  base::UniqueFd file(fd);
  struct stat st {};
  std::string data = line;
  if (fstat(fd, &st) == 0) {
    if (!S_ISREG(st.st_mode)) return base::Fail(base::Error("write " + path + ": not a regular file"));
    // Heading and first line go out in one buffer. If fstat fails, the line is still written, just
    // without a heading.
    if (st.st_size == 0) data = heading + line;
  }
  if (base::Status w = base::WriteAll(fd, data); !w) return w;
  // release comes first so that the guard doesn't close the descriptor again. The close is done by
  // hand because some file systems report a failed write only then.
  if (::close(file.release()) != 0) return base::Fail(base::PathError("close", path, errno));
  return base::Ok();
}

// Writes data over the file rel below docs in place (0664 when new), through no link; its folder
// is made (0775) when missing.
base::Status writeBelow(const std::string& docs, const std::string& rel, std::string_view data) {
  const std::string path = base::Join(docs, rel);
  base::Result<base::UniqueFd> dir = openBelow(docs, base::Dir(rel), true);
  if (!dir) return base::Fail(dir.error());
  // O_TRUNC is left out on purpose of order: the file is emptied further down, after it has proved
  // to be a regular file.
  int fd = openat(dir->get(), base::Base(rel).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0664);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  base::UniqueFd file(fd);
  struct stat st {};
  // Unlike in appendBelow, a failed fstat ends the write, because the type has to be known before
  // anything is cut off.
  if (fstat(fd, &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error("write " + path + ": not a regular file"));
  // Without this, a result shorter than the one before would leave the old tail behind and the
  // JSON would no longer parse.
  if (ftruncate(fd, 0) != 0) return base::Fail(base::PathError("truncate", path, errno));
  if (base::Status w = base::WriteAll(fd, data); !w) return w;
  if (::close(file.release()) != 0) return base::Fail(base::PathError("close", path, errno));
  return base::Ok();
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
nlohmann::ordered_json problemList(const std::vector<cardProblem>& problems) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const cardProblem& p : problems) out.push_back(problemJSON(p));
  return out;
}

}  // namespace

// Turns a given commit id, possibly a short one, into the full id; a blank one means the head of
// the experiment's repository. Callers rely on the full form, because cards are matched by
// comparing whole ids.
base::Result<std::string> cardTarget::commit(const base::Context& ctx, std::string_view sha) const {
  const std::string given(base::TrimSpace(sha));
  // The check runs before Git sees the text, so a branch name or something that starts like an
  // option can't pass as a revision.
  if (!given.empty() && !validCommit(given)) {
    return base::Fail(apiErr(400, "invalid_request", "提交号 {} 无效。", base::Quote(given)));
  }
  const std::string rev = given.empty() ? repo.head : given;
  // The ^{commit} suffix makes Git accept a commit, or a tag that leads to one, and refuse the id
  // of a file or folder.
  base::Result<std::string> full = repo.git.Run(ctx, repo.dir, {"rev-parse", "--verify", "--quiet", rev + "^{commit}"});
  if (full && !full->empty()) return *full;
  return base::Fail(apiErr(404, "not_found", "实验 {} 的仓库里没有提交 {}。", node.slug, rev));
}

// Gives the number of commits the head has on top of this one. With a history A, B, C and the head
// at C, A gives 2 and C gives 0. The answer is -1 when the commit is not on the branch or can't be
// counted, so callers must test for a negative number before they use it as a distance.
int64_t cardTarget::behind(const base::Context& ctx, std::string_view sha) const {
  // The commit comes from the platform: only a commit id reaches Git.
  if (!validCommit(sha)) return -1;
  const std::string s(sha);
  // A commit counts as its own ancestor, so the head passes. The range count below would also give
  // a plausible number for a commit on another branch, which is why ancestry is settled first.
  if (!repo.git.Run(ctx, repo.dir, {"merge-base", "--is-ancestor", s, repo.head})) return -1;
  base::Result<long long> n = repo.git.count(ctx, repo.dir, {s + ".." + repo.head});
  return n ? *n : -1;
}

// Lets through a relative path in its shortest form, such as exp/e/card/12345678, and refuses an
// empty one, /x, a//b or a/../b. Since a cleaned relative path can have .. only at its front, the
// two tests for .. and ../ are enough. Callers join the result to the docs folder, so it has to
// pass here first.
base::Result<std::string> cardTarget::cardDir(const dovrelapi::Card& card) const {
  const std::string& dir = card.dir;
  bool clean = !dir.empty() && !base::IsAbs(dir) && base::Clean(dir) == dir && dir != "." && dir != ".." &&
               !dir.starts_with("../");
  if (!clean) return base::Fail(apiErr(500, "internal_error", "卡 {} 的目录 {} 不在文档空间里。", card.id, base::Quote(dir)));
  return dir;
}

// Has three outcomes: the text, an empty optional when the commit has no such file, and an error
// when the commit id is bad or Git fails on a file that exists. checkCard and the comparisons read
// code through this class, so a missing file is an ordinary answer for them.
base::Result<std::optional<std::string>> gitCode::blob(const std::string& path) {
  // The card's commit comes from the platform: anything but a commit id never reaches Git.
  if (!validCommit(sha_)) return base::Fail(base::Error(fmt::format("{} is not a commit id", base::Quote(sha_))));
  const std::string object = sha_ + ":" + path;
  base::Result<std::string> type = repo_.git.Run(ctx_, repo_.dir, {"cat-file", "-t", object});
  // A folder has the type tree, so a path that names one is treated like a missing file.
  if (!type || *type != "blob") return std::optional<std::string>();
  // Sized first: a file the agent committed is read only when it fits.
  base::Result<std::string> size = repo_.git.Run(ctx_, repo_.dir, {"cat-file", "-s", object});
  if (!size) return base::Fail(size.error());
  base::Result<int64_t> bytes = base::Atoi(base::TrimSpace(*size));
  if (!bytes) return base::Fail(base::Error::Wrap(bytes.error(), "git cat-file -s " + object));
  // A file of exactly the limit is still read. The object name contains the commit id, so the
  // content can't change between the size query and the read.
  if (*bytes > static_cast<int64_t>(kGitOutputMax)) {
    return base::Fail(fmt::format("{} at {} is larger than {} bytes", path, sha_.substr(0, 8), kGitOutputMax));
  }
  // One byte above the limit, so that a file of exactly the permitted size still fits.
  base::Result<std::string> text = repo_.git.Run(ctx_, repo_.dir, {"cat-file", "blob", object}, kGitOutputMax + 1);
  if (!text) return base::Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Forces the parse, so that a broken template stops the process at this call and not at the first
// card someone opens.
void loadCardSkill() { (void)cardSkill(); }

base::Result<std::string> renderCardSkill(const nlohmann::json& values) { return cardSkill().Execute(values); }

// An empty target is valid and means no particular place. para:12, row:lr and node:A pass;
// para:12345 has too many digits and row:LR has capitals. None of the permitted characters is a
// line break or a bracket, so a target can't break up the line that handleCardNote writes.
bool validNoteTarget(std::string_view target) {
  static const RE2 re(R"(^((para:\d{1,4})|(row:[a-z0-9][a-z0-9_.-]{0,63})|(node:[A-Za-z][\w]{0,63}))?$)");
  return RE2::FullMatch(target, re);
}

// para:3 becomes "第 3 段 "; the space at the end separates it from the time that follows in the
// note line. A target without a colon, the empty one included, adds nothing.
std::string notePlace(std::string_view target) {
  auto [kind, rest, found] = base::Cut(target, ":");
  if (!found) return "";
  if (kind == "para") return "第 " + std::string(rest) + " 段 ";
  if (kind == "row") return "细节表 " + std::string(rest) + " ";
  if (kind == "node") return "图 " + std::string(rest) + " ";
  return "";
}

// Gathers what the card routes need: the lineage, the experiment's node, its project's scope, its
// repository and its docs folder. Each step uses the result of the one before and the first
// failure is returned. Something other than an experiment is refused by requireKind before any
// repository is looked up.
base::Result<cardTarget> lineageService::cardTargetOf(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                      const dovrelapi::Caller& who, const std::string& issue,
                                                      const std::string& cwd) const {
  // With false as the last argument, a directory that belongs to no project gives an empty
  // optional and not an error, since the issue alone may lead to the experiment.
  auto sc = scope(ctx, cred, "", cwd, false);
  if (!sc) return base::Fail(sc.error());
  auto l = lineageOf(ctx, cred, who, issue, cwd, *sc);
  if (!l) return base::Fail(l.error());
  auto node = requireKind(*l, "experiment", issue);
  if (!node) return base::Fail(node.error());
  std::optional<lineageScope> own = *sc;
  // The caller may stand in another project's directory, or in none. The repository and docs
  // folder must come from the experiment's own project, so its scope is fetched by id in that
  // case, and this time it is required.
  if (!own || !base::EqualFold(own->talvoraID, node->project_id)) {
    auto found = scope(ctx, cred, node->project_id, "", true);
    if (!found) return base::Fail(found.error());
    own = **found;
  }
  auto repo = repoOfExperiment(ctx, cred, who, *node, own);
  if (!repo) return base::Fail(repo.error());
  // Worked out before the return, because the scope it reads from is moved into the target there.
  std::string docs = lineageDocsDir(ctx, *own->p);
  return cardTarget{.cred = cred, .c = who, .il = std::move(*l), .node = std::move(*node), .sc = std::move(*own),
                    .repo = std::move(*repo), .docs = std::move(docs)};
}

// No working directory is passed on, so the card's issue alone decides which project and
// repository are used.
base::Result<std::pair<dovrelapi::CardWithNotes, cardTarget>> lineageService::cardByID(
    const base::Context& ctx, const dovrelapi::Credential& cred, const dovrelapi::Caller& who,
    const std::string& id) const {
  auto card = core_->api().CardOf(ctx, cred, id);
  if (!card) return base::Fail(lineageServerErr(card.error(), "没有这张卡。"));
  auto t = cardTargetOf(ctx, cred, who, card->card.issue_id, "");
  if (!t) return base::Fail(t.error());
  return std::pair{std::move(*card), std::move(*t)};
}

// With a commit given, the card must be for exactly that commit; a blank one takes the first card
// the platform lists. The workspace's card mode comes from the same answer and is handed back with
// the card.
base::Result<std::pair<dovrelapi::Card, std::string>> lineageService::cardOfSha(const base::Context& ctx,
                                                                                const cardTarget& t,
                                                                                const std::string& sha) const {
  auto cards = core_->api().IssueCardsOf(ctx, t.cred, t.node.issue_id);
  if (!cards) return base::Fail(lineageServerErr(cards.error()));
  if (!base::TrimSpace(sha).empty()) {
    auto full = t.commit(ctx, sha);
    if (!full) return base::Fail(full.error());
    for (const dovrelapi::Card& c : cards->cards) {
      // Both sides are full ids here, since commit has expanded whatever short form the caller
      // gave.
      if (c.sha == *full) return std::pair{c, cards->card_mode};
    }
    return base::Fail(apiErr(404, "no_card", "实验 {} 在提交 {} 没有方法卡，先 lab card。", t.node.slug, short8(*full)));
  }
  if (cards->cards.empty()) return base::Fail(apiErr(404, "no_card", "实验 {} 还没有方法卡，先 lab card。", t.node.slug));
  return std::pair{cards->cards.front(), cards->card_mode};
}

// Checks the card's folder against its own commit, not against the head, and stores the outcome.
// Problems in the card are part of a successful result; an error means that the check itself
// couldn't be done or stored.
base::Result<cardChecked> lineageService::recheck(const base::Context& ctx, const cardTarget& t,
                                                  const dovrelapi::Card& card) const {
  auto rel = t.cardDir(card);
  if (!rel) return base::Fail(rel.error());
  gitCode code(ctx, t.repo, card.sha);
  auto found = checkCard(t.docs, *rel, card.sha, code);
  if (!found) {
    return base::Fail(apiErr(500, "internal_error", "读不了提交 {} 的代码。", short8(card.sha)).because(found.error()));
  }
  // This works in both directions: a card that was ready goes back to drafting when a new check
  // finds a problem.
  const std::string state = found->problems.empty() ? "ready" : "drafting";
  // verified is set to false on each check, because the content a person approved may have changed
  // since. The probe summary is left unset; handleCardProbes sends that in a patch of its own.
  dovrelapi::CardPatch patch{.state = state, .problems = problemList(found->problems), .probe_summary = std::nullopt,
                             .verified = false, .stale_noticed = std::nullopt};
  auto patched = core_->api().PatchCard(ctx, card.id, patch);
  if (!patched) return base::Fail(lineageServerErr(patched.error()));
  // card is the copy loaded before the patch, so this compares the old state with the new one. The
  // message goes out on the step from another state to ready, and checking a ready card again
  // doesn't repeat it.
  if (state == "ready" && card.state != "ready") {
    cardInbox(ctx, t, card, "卡待核",
              fmt::format("实验 {} 在提交 {} 的方法卡写好了，等你核对。", t.node.slug, short8(card.sha)));
  }
  return cardChecked{.card = std::move(*patched), .problems = problemList(found->problems),
                     .unverified = std::move(found->unverified)};
}

void lineageService::cardInbox(const base::Context& ctx, const cardTarget& t, const dovrelapi::Card& card,
                               const std::string& title, const std::string& body) const {
  dovrelapi::InboxRequest req{.workspace_id = t.c.workspace.id, .type = "dovrel_card", .severity = "attention",
                              .title = title, .body = body, .details = nlohmann::ordered_json::object(),
                              .member = "", .issue_id = card.issue_id, .read = false};
  // A failure is logged and not returned: the card's new state is already stored by then, and the
  // check shouldn't look failed because a message was lost.
  if (auto n = core_->api().CreateInbox(ctx, req); !n) {
    log_.Warn("cards: inbox item not written", {{"card", card.id}, {"err", n.error()}});
  }
}

// Settles the commit first, then makes the folder, registers the card and renders the
// instructions. Everything that can refuse the request on account of the commit comes before the
// first write.
base::Result<cardOpened> lineageService::handleCardOpen(const base::Context& reqCtx, const caller& c, const cardIn& in) {
  cancelOnExit op(core_->opContext(reqCtx));
  // ctx refers into op, so op has to stay in scope until the handler returns. The handlers that
  // change something work this way, while the list and the page use the request's own context.
  const base::Context& ctx = op.ctx;
  auto t = cardTargetOf(ctx, c.Credential, c.Caller, in.issue, in.cwd);
  if (!t) return base::Fail(t.error());
  bool clean = true;
  // Uncommitted changes matter for a work copy and not for other sources. Without a named commit
  // they stop the request, since the head would not contain what the author sees. With one, the
  // work goes on and the instructions mention the changes. If the state can't be read, it counts
  // as unchanged.
  if (t->repo.source == "work_copy" && t->repo.git.Dirty(ctx, t->repo.dir).value_or(false)) {
    if (base::TrimSpace(in.sha).empty()) {
      return base::Fail(apiErr(409, "dirty_work_copy",
                               "工作副本 {} 有没提交的改动。方法卡钉在提交上：先提交（git commit），再 lab card。", t->repo.dir));
    }
    clean = false;
  }
  auto sha = t->commit(ctx, in.sha);
  if (!sha) return base::Fail(sha.error());
  // Being behind is fine here: an older commit of the branch gives a positive number and passes.
  // handleCardVerify is stricter and wants 0.
  if (t->behind(ctx, *sha) < 0) {
    return base::Fail(apiErr(422, "invalid_request", "提交 {} 不在实验 {} 的分支上。", short8(*sha), t->node.slug));
  }
  // The folder carries the first eight characters of the commit, for example
  // exp/myexp/card/12345678; the full id is kept in the card record.
  const std::string rel = "exp/" + t->node.slug + "/card/" + short8(*sha);
  const std::string dir = base::Join(t->docs, rel);
  // Asking for the probes folder creates the card's folder on the way. It happens before PutCard,
  // so that the platform isn't told of a folder that couldn't be made.
  if (auto made = openBelow(t->docs, rel + "/probes", true); !made) {
    return base::Fail(apiErr(500, "internal_error", "建不了卡目录 {}。", dir).because(made.error()));
  }
  dovrelapi::PutCardRequest put{.issue_id = t->node.issue_id, .sha = *sha, .dir = rel, .state = "drafting",
                                .problems = nlohmann::ordered_json::array()};
  auto card = core_->api().PutCard(ctx, put);
  if (!card) return base::Fail(lineageServerErr(card.error()));
  // Sha is for the Git commands in the text and Sha8 for its titles. Dir is the absolute path to
  // write to, DirRel the same place inside the docs folder.
  nlohmann::json values = {{"Slug", t->node.slug}, {"Identifier", t->node.identifier}, {"Sha", *sha},
                           {"Sha8", short8(*sha)}, {"Dir", dir}, {"DirRel", rel},
                           {"WorkCopy", t->repo.dir}, {"Clean", clean}};
  auto skill = renderCardSkill(values);
  if (!skill) return base::Fail(apiErr(500, "internal_error", "写卡说明生成失败。").because(skill.error()));
  return cardOpened{.card = std::move(*card), .sha = *sha, .dir = dir, .dir_rel = rel, .skill = std::move(*skill)};
}

base::Result<cardChecked> lineageService::handleCardCheck(const base::Context& reqCtx, const caller& c,
                                                          const cardIn& in) {
  cancelOnExit op(core_->opContext(reqCtx));
  const base::Context& ctx = op.ctx;
  auto t = cardTargetOf(ctx, c.Credential, c.Caller, in.issue, in.cwd);
  if (!t) return base::Fail(t.error());
  // A blank commit checks the first listed card, which need not be the card of the current head.
  auto card = cardOfSha(ctx, *t, in.sha);
  if (!card) return base::Fail(card.error());
  return recheck(ctx, *t, card->first);
}

base::Result<cardList> lineageService::handleCardList(const base::Context& ctx, const caller& c,
                                                      const cardsQuery& in) {
  auto t = cardTargetOf(ctx, c.Credential, c.Caller, in.issue, in.cwd);
  if (!t) return base::Fail(t.error());
  auto cards = core_->api().IssueCardsOf(ctx, t->cred, t->node.issue_id);
  if (!cards) return base::Fail(lineageServerErr(cards.error()));
  cardList out{.experiment = t->node, .card_mode = cards->card_mode, .work_copy = t->repo.dir,
               .source = t->repo.source, .cards = nlohmann::ordered_json::array()};
  // abs_dir depends on this machine and behind on where the branch stands now, so both are worked
  // out for each request and added to the stored record. A directory that cardDir refuses fails
  // the whole list.
  for (const dovrelapi::Card& card : cards->cards) {
    auto rel = t->cardDir(card);
    if (!rel) return base::Fail(rel.error());
    nlohmann::ordered_json item = base::WriteRecord(card);
    item["abs_dir"] = base::Join(t->docs, *rel);
    item["behind"] = t->behind(ctx, card.sha);
    out.cards.push_back(std::move(item));
  }
  return out;
}

// Takes the raw request because it limits and reads the body itself. The results go into the
// card's folder, their counts to the platform, and then the card is checked again with them. The
// file stands first in that order because the check works from the folder.
Answer lineageService::handleCardProbes(Request& r) {
  // A write like the other card routes: a browser's cookie needs its CSRF value.
  auto who = core::writingCaller(*core_, r);
  if (!who) return base::Fail(who.error());
  cancelOnExit op(core_->opContext(r.context()));
  const base::Context& ctx = op.ctx;
  // A body that says it is too long is not read.
  const bool tooLong = r.content_length() > 0 && static_cast<uint64_t>(r.content_length()) > kMaxProbeBody;
  // One byte more than permitted is requested, so a body of exactly the limit can be told from one
  // that goes over it.
  base::Result<std::string> body = tooLong ? base::Result<std::string>(std::string()) : r.ReadBody(kMaxProbeBody + 1);
  if (tooLong || !body || body->size() > kMaxProbeBody) {
    return base::Fail(apiErr(400, "invalid_request", "探针结果读不了或超过 1 MiB。"));
  }
  base::Result<probeResults> results = parseProbeResults(*body);
  if (!results) return base::Fail(apiErr(400, "invalid_request", "探针结果不是有效的 JSON。"));
  auto loaded = cardByID(ctx, who->Credential, who->Caller, r.PathValue("id"));
  if (!loaded) return base::Fail(loaded.error());
  const dovrelapi::Card& card = loaded->first.card;
  const cardTarget& t = loaded->second;
  // Values measured on one commit say nothing about another, so results are accepted only for the
  // card's own commit, compared by full id.
  if (results->sha != card.sha) {
    return base::Fail(apiErr(400, "invalid_request", "探针结果是提交 {} 的，卡是 {} 的。", short8(results->sha),
                             short8(card.sha)));
  }
  auto rel = t.cardDir(card);
  if (!rel) return base::Fail(rel.error());

  int64_t pass = 0, fail = 0, unknown = 0, error = 0;
  // The loop holds references because it rewrites status and output in place; the file written
  // below contains the changed values.
  for (probeResult& p : results->probes) {
    if (p.status == "pass") {
      pass++;
    } else if (p.status == "fail") {
      fail++;
    } else if (p.status == "unknown") {
      unknown++;
    } else {
      // A status outside the three known ones, an empty one too, is stored as error. The file and
      // the counts therefore agree, and the four counts add up to the number of probes.
      p.status = "error";
      error++;
    }
    // The docs space is committed and pushed: a probe that printed a secret must not carry it there.
    p.output = transcript::Redact(p.output);
  }
  const std::string file = *rel + "/probes/results.json";
  if (auto st = writeBelow(t.docs, file, encodeProbeResults(*results)); !st) {
    return base::Fail(apiErr(500, "internal_error", "写不了 {}。", base::Join(t.docs, file)).because(st.error()));
  }
  nlohmann::ordered_json summary = {{"pass", pass}, {"fail", fail}, {"unknown", unknown}, {"error", error},
                                    {"ran_at", results->ran_at}};
  // Carries the summary and nothing else; state, problems and the verified mark are set by the
  // recheck that follows.
  dovrelapi::CardPatch patch{.state = std::nullopt, .problems = std::nullopt, .probe_summary = std::move(summary),
                             .verified = std::nullopt, .stale_noticed = std::nullopt};
  if (auto patched = core_->api().PatchCard(ctx, card.id, patch); !patched) {
    return base::Fail(lineageServerErr(patched.error()));
  }
  // card still has the state from before this request, which recheck needs to notice that the card
  // has just become ready. New results also clear an earlier verified mark, as any recheck does.
  auto checked = recheck(ctx, t, card);
  if (!checked) return base::Fail(checked.error());
  return Reply{.Status = 200, .Value = base::WriteRecord(*checked)};
}

// Setting the mark needs a person, the right role and a card on the newest commit. Taking it back
// skips these three tests, so an agent may do that.
base::Result<dovrelapi::Card> lineageService::handleCardVerify(const base::Context& reqCtx, const caller& c,
                                                               const cardVerifyIn& in) {
  // "Checked by a person" is what a hard thread's runs wait for: an agent may not say it of any
  // card, its own least of all.
  if (in.verified && c.Caller.IsAgent()) {
    return base::Fail(apiErr(403, "agent_not_supported", "方法卡只能由人标为已核，agent 不能。"));
  }
  cancelOnExit op(core_->opContext(reqCtx));
  const base::Context& ctx = op.ctx;
  auto loaded = cardByID(ctx, c.Credential, c.Caller, in.id);
  if (!loaded) return base::Fail(loaded.error());
  const dovrelapi::Card& card = loaded->first.card;
  if (in.verified) {
    // The experiment's member (a person with a work copy of it) or the workspace's owner.
    if (c.Caller.role != "owner" && !experimentMember(ctx, c.Credential, c.Caller, loaded->second.node.issue_id)) {
      return base::Fail(apiErr(403, "not_owner", "只有实验 {} 的成员或工作区的所有者能把它的方法卡标为已核。",
                               loaded->second.node.slug));
    }
    int64_t n = loaded->second.behind(ctx, card.sha);
    // Only 0 passes. With three newer commits the message names that number, and with -1 it says
    // that the commit has left the branch.
    if (n != 0) {
      std::string lag = n < 0 ? "（提交已不在分支上）" : fmt::format("{} 个提交", n);
      return base::Fail(apiErr(409, "card_stale", "这张卡落后分支 {}，已核只能标在最新提交的卡上；先重新生成。", lag));
    }
  }
  dovrelapi::CardPatch patch{.state = std::nullopt, .problems = std::nullopt, .probe_summary = std::nullopt,
                             .verified = in.verified, .stale_noticed = std::nullopt};
  auto patched = core_->api().PatchCard(ctx, card.id, patch);
  if (!patched) return base::Fail(lineageServerErr(patched.error()));
  return std::move(*patched);
}

// Text and target are checked before anything is loaded. The note is then kept twice: as a line in
// the folder's notes.md for whoever writes the next card, and as a record on the platform.
base::Result<dovrelapi::CardNote> lineageService::handleCardNote(const base::Context& reqCtx, const caller& c,
                                                                 const cardNoteIn& in) {
  const std::string target(base::TrimSpace(in.target));
  const std::string body(base::TrimSpace(in.body));
  // The body is trimmed already, so one made of blanks counts as empty.
  if (body.empty() || body.size() > kMaxNoteBody) {
    return base::Fail(apiErr(400, "invalid_request", "批注不能是空的，也不能超过 4000 字节。"));
  }
  if (!validNoteTarget(target)) return base::Fail(apiErr(400, "invalid_request", "批注的位置 {} 无效。", base::Quote(target)));
  cancelOnExit op(core_->opContext(reqCtx));
  const base::Context& ctx = op.ctx;
  auto loaded = cardByID(ctx, c.Credential, c.Caller, in.id);
  if (!loaded) return base::Fail(loaded.error());
  const dovrelapi::Card& card = loaded->first.card;
  const cardTarget& t = loaded->second;
  auto rel = t.cardDir(card);
  if (!rel) return base::Fail(rel.error());

  // One line per note: line breaks of any kind become one space each.
  std::string oneLine = base::ReplaceAll(base::ReplaceAll(base::ReplaceAll(body, "\r\n", " "), "\r", " "), "\n", " ");
  // appendBelow uses this for an empty or new file, so it appears once above the first note.
  const std::string heading = fmt::format("# 批注：{} 方法卡（{}）\n\n", t.node.slug, short8(card.sha));
  // A note on paragraph 3 reads "- 第 3 段 [2026-12-15 09:30] text（name）". CRLF pairs were replaced
  // before single breaks, so a Windows line end leaves one space and not two.
  const std::string line =
      fmt::format("- {}[{}] {}（{}）\n", notePlace(target), noteTime(core_->now()), oneLine, c.Caller.user.name);
  const std::string file = *rel + "/notes.md";
  // The file comes first: if it can't be written, no note is recorded on the platform.
  if (auto st = appendBelow(t.docs, file, heading, line); !st) {
    return base::Fail(apiErr(500, "internal_error", "写不了 {}。", base::Join(t.docs, file)).because(st.error()));
  }
  // The platform gets the body with its line breaks; the flattened form is for the file.
  auto note = core_->api().CreateCardNote(ctx, card.id, target, body, c.Caller.user.id);
  if (!note) return base::Fail(lineageServerErr(note.error()));
  return std::move(*note);
}

namespace {

// The card a page compares with, and its files.
struct compared {
  nlohmann::ordered_json view;  // compareView
  dovrelapi::Card card;
  // Stays empty while the card is being chosen and is filled once cardDir has accepted its path.
  cardFiles files;
};

}  // namespace

// Builds the page from three sources: the card's record and notes on the platform, the files in
// its folder, and the code at its commit. The compared card is chosen first, because the detail
// rows and the figure differences depend on it. Nothing is written.
base::Result<core::reply> lineageService::handleCardView(const base::Context& ctx, const caller& c, const cardRef& in) {
  auto loaded = cardByID(ctx, c.Credential, c.Caller, in.id);
  if (!loaded) return base::Fail(loaded.error());
  const dovrelapi::CardWithNotes& withNotes = loaded->first;
  const dovrelapi::Card& card = withNotes.card;
  const cardTarget& t = loaded->second;
  // Supplies the history, which includes the card being shown, and the card mode.
  auto list = core_->api().IssueCardsOf(ctx, c.Credential, t.node.issue_id);
  if (!list) return base::Fail(lineageServerErr(list.error()));
  auto rel = t.cardDir(card);
  if (!rel) return base::Fail(rel.error());
  // The folder is read as it is now, so the page can show text that is newer than the last check.
  cardFiles files = readCardFiles(t.docs, *rel, card.sha);
  const int64_t behind = t.behind(ctx, card.sha);

  // The compared card: the parent experiment's by default, none, or another card of this one.
  std::optional<compared> other;
  const std::string against(base::TrimSpace(in.against));
  if (against == "parent" || against.empty()) {
    const dovrelapi::LineageNode* parent = nullptr;
    for (const dovrelapi::LineageEdge& e : t.il.edges) {
      // The edge runs from the derived experiment to its parent, so this experiment must be at the
      // from end.
      if (e.kind != "derived_from" || e.from_issue != t.node.issue_id) continue;
      for (const dovrelapi::LineageNode& x : t.il.experiments) {
        if (x.issue_id == e.to_issue) parent = &x;
      }
      // The first edge whose parent is among the loaded experiments wins. An edge that leads to an
      // experiment not in the list is passed over and the search goes on.
      if (parent != nullptr) break;
    }
    if (parent != nullptr) {
      auto cards = core_->api().IssueCardsOf(ctx, c.Credential, parent->issue_id);
      if (!cards) return base::Fail(lineageServerErr(cards.error()));
      const dovrelapi::Card* pick = nullptr;
      for (const dovrelapi::Card& pc : cards->cards) {
        if (pc.state == "ready") {
          pick = &pc;
          break;
        }
      }
      // The first ready card is preferred; if there is none, the first listed one serves in
      // whatever state it is. A parent without cards leaves the page without a comparison.
      if (pick == nullptr && !cards->cards.empty()) pick = &cards->cards.front();
      if (pick != nullptr) {
        // pick points into the list fetched in this block, so the card is copied before the list
        // goes out of scope.
        other = compared{.view = {{"kind", "parent"}, {"card_id", pick->id}, {"sha", pick->sha},
                                  {"slug", parent->slug}, {"identifier", parent->identifier}},
                         .card = *pick, .files = {}};
      }
    }
  } else if (against != "none") {
    // Any other text is taken as a card id. Its issue is compared below, so an id from another
    // experiment is refused, even from the parent, whose card is reached through "parent".
    auto oc = core_->api().CardOf(ctx, c.Credential, against);
    if (!oc) return base::Fail(lineageServerErr(oc.error(), "没有这张卡。"));
    if (oc->card.issue_id != card.issue_id) {
      return base::Fail(apiErr(400, "invalid_request", "只能和同一个实验的卡比（父实验的卡用 against=parent）。"));
    }
    other = compared{.view = {{"kind", "card"}, {"card_id", oc->card.id}, {"sha", oc->card.sha},
                              {"slug", t.node.slug}, {"identifier", t.node.identifier}},
                     .card = oc->card, .files = {}};
  }

  nlohmann::ordered_json details = nlohmann::ordered_json::array();
  // Stays null when no card is compared, which tells the reader of the page apart from a
  // comparison that found nothing.
  nlohmann::ordered_json compareJSON = nullptr;
  if (other) {
    // The compared card's folder is read from the same doc space, and only through a clean path.
    auto orel = t.cardDir(other->card);
    if (!orel) return base::Fail(orel.error());
    other->files = readCardFiles(t.docs, *orel, other->card.sha);
    // This card's figure goes first, so added means present here and absent in the compared card.
    auto [added, removed] = figureNodeDiff(files.figure, other->files.figure);
    compareJSON = other->view;
    compareJSON["card_md"] = other->files.text;
    compareJSON["figure_added"] = added;
    compareJSON["figure_removed"] = removed;
    // Both sides read from this experiment's repository, each at its own commit. The functions
    // below hold references to them, so the comparer must not outlive this block.
    gitCode mine(ctx, t.repo, card.sha), theirs(ctx, t.repo, other->card.sha);
    codeComparer cmp{
        .matches = [&](const std::string& a, const std::string& b) { return sameCode(mine, theirs, a, b); },
        .holds =
            [&](const std::string& s, const std::string& v, bool own) {
              // own is true for a source of this card, which is then looked up in the other
              // commit; otherwise the two change places.
              return own ? holdsIn(mine, theirs, s, v) : holdsIn(theirs, mine, s, v);
            },
    };
    for (const detailView& v : detailViews(files.details, files.probes, other->files.details, &cmp)) {
      details.push_back(detailJSON(v));
    }
  } else {
    // The missing list matters: with nullopt the rows get no difference at all, while an empty
    // list would count as a card without rows and mark them as added.
    for (const detailView& v : detailViews(files.details, files.probes, std::nullopt, nullptr)) {
      details.push_back(detailJSON(v));
    }
  }

  nlohmann::ordered_json notes = nlohmann::ordered_json::array();
  for (const dovrelapi::CardNote& n : withNotes.notes) notes.push_back(base::WriteRecord(n));
  nlohmann::ordered_json paragraphs = nlohmann::ordered_json::array();
  for (const cardParagraph& p : paragraphsOf(files.text)) paragraphs.push_back({{"n", p.n}, {"text", p.text}});
  nlohmann::ordered_json history = nlohmann::ordered_json::array();
  for (const dovrelapi::Card& h : list->cards) history.push_back(base::WriteRecord(h));

  nlohmann::ordered_json page;
  page["card"] = base::WriteRecord(card);
  page["notes"] = std::move(notes);
  page["slug"] = t.node.slug;
  page["behind"] = behind;
  page["card_md"] = files.text;
  page["paragraphs"] = std::move(paragraphs);
  page["figure"] = figureJSON(files.figure);
  page["details"] = std::move(details);
  // The results are encoded and parsed again so that the page has the same form as results.json.
  // Without results, or if the parsing fails, the field is null.
  page["probes"] = files.probes ? base::ParseJSON<nlohmann::ordered_json>(encodeProbeResults(*files.probes))
                                      .value_or(nlohmann::ordered_json(nullptr))
                                : nlohmann::ordered_json(nullptr);
  page["probe_files"] = files.probeFiles;
  page["notes_md"] = files.notes;
  page["compare"] = std::move(compareJSON);
  page["history"] = std::move(history);
  page["card_mode"] = list->card_mode;
  return core::reply{.Status = 200, .Value = std::move(page)};
}

}  // namespace dovrel::dovreld::lineage
