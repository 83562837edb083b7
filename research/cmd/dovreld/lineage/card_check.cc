/*
 * Checks a method card's folder against the code at one commit and gathers what is wrong with it,
 * going on after a finding so that one run can report many. checkCard passes a single checker
 * through the text, the figure and the details table, and their anchors all go through resolve,
 * which reads the code by way of codeAt. Faults in the card are entries in the result, whereas a
 * returned error means that the code could not be read, and the findings so far are then dropped.
 * Detail rows are also compared with configuration files of that commit and with probe
 * measurements; a row whose measurement is not at hand is listed as unverified, not as a problem.
 */
#include "research/cmd/dovreld/lineage/card_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "research/cmd/dovreld/lineage/internal.h"

namespace dovrel::dovreld::lineage {

namespace {

// Every failure to read gives nullopt, so callers report an unreadable file in the same way as a
// missing one.
std::optional<std::string> readCardFile(const std::string& docs, std::string_view rel, std::string_view name) {
  base::Result<std::string> text = readBelow(docs, std::string(rel) + "/" + std::string(name), kCardFileMax);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// Returns bare file names, not paths, because probe sources and probe results are matched against
// them by name. A missing or unreadable folder gives an empty set.
std::set<std::string> probeSet(const std::string& docs, std::string_view rel) {
  std::set<std::string> out;
  base::Result<base::UniqueFd> dir = openBelow(docs, std::string(rel) + "/probes", false);
  if (!dir) return out;
  // After fdopendir succeeds, closedir closes the descriptor, so the UniqueFd must give it up
  // first or it would be closed twice. When fdopendir fails, the descriptor is still ours and is
  // closed by hand.
  int fd = dir->release();
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return out;
  }
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".py")) continue;
    struct stat st {};
    // The entry itself is examined, not the target of a link. A folder named like x.py is not a
    // probe.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    out.emplace(name);
  }
  closedir(d);
  return out;
}

namespace {

// Collects the problems of one check; an anchor whose reading failed stops it.
class checker {
 public:
  // Only a view of commit and a reference to code are kept, so both must outlive the checker.
  checker(std::string_view commit, codeAt& code) : commit_(commit), code_(code) {}

  void add(std::string file, std::string where, std::string message) {
    out.problems.push_back({std::move(file), std::move(where), std::move(message)});
  }

  // Resolves a and adds its message at (file, where); fails when the code could not be read.
  base::Status resolve(const std::string& file, const std::string& where, const anchor& a) {
    base::Result<std::string> msg = resolveAnchor(code_, commit_, a);
    if (!msg) return base::Fail(msg.error());
    // An empty text from resolveAnchor means that the anchor holds.
    if (!msg->empty()) add(file, where, std::move(*msg));
    return {};
  }

  base::Status cardText(const std::string& docs, std::string_view rel);
  base::Status figure(const std::string& docs, std::string_view rel);
  base::Status details(const std::string& docs, std::string_view rel, const std::set<std::string>& probes,
                       const std::optional<probeResults>& results);

  // Shared by the three steps, which only append to it; checkCard moves it out at the end.
  cardCheck out;

 private:
  std::string_view commit_;
  codeAt& code_;
};

base::Status checker::cardText(const std::string& docs, std::string_view rel) {
  std::optional<std::string> text = readCardFile(docs, rel, "card.md");
  if (!text) {
    add("card.md", "", "没有 card.md（方法描述）");
    return {};
  }
  std::vector<mdBlock> paragraphs = mdParagraphs(*text);
  if (paragraphs.empty()) add("card.md", "", "card.md 没有正文段落");
  for (const mdBlock& b : paragraphs) {
    std::string where = fmt::format("第 {} 行", b.Line);
    std::vector<std::string> links = codeLinks(b.Text);
    if (links.empty()) add("card.md", where, "这一段没有钉到代码上（要有 [文字](code:路径:起-止) 形式的锚）");
    for (const std::string& target : links) {
      std::optional<anchor> a = parseAnchor(target);
      // A malformed anchor does not end the paragraph: with the targets "a.py:3-9" and "a.py", the
      // first is resolved and the second is reported.
      if (!a) {
        add("card.md", where, fmt::format("锚 {} 不是 路径:起-止 的形式", base::Quote(target)));
        continue;
      }
      if (base::Status st = resolve("card.md", where, *a); !st) return st;
    }
  }
  return {};
}

// figure.mmd takes precedence: when it can be read, figure.svg is not opened, so faults in the
// latter go unreported.
base::Status checker::figure(const std::string& docs, std::string_view rel) {
  std::optional<std::string> mmd = readCardFile(docs, rel, "figure.mmd");
  std::optional<std::string> svg = mmd ? std::nullopt : readCardFile(docs, rel, "figure.svg");
  if (!mmd && !svg) {
    add("figure", "", "没有方法图（figure.mmd 或 figure.svg）");
    return {};
  }
  if (mmd) {
    mermaidFigure fig = mermaidNodes(*mmd);
    // A wrong diagram type is noted, but the nodes that were found are still checked.
    if (fig.type != "flowchart" && fig.type != "graph") {
      add("figure.mmd", "", fmt::format("方法图要用 flowchart（现在是 {}）", base::Quote(fig.type)));
    }
    if (fig.nodes.empty()) add("figure.mmd", "", "方法图里没有节点");
    // Each node needs a click entry of its own. With nodes A and B and a click for A alone, B is
    // reported under its own name.
    for (const std::string& node : fig.nodes) {
      auto click = fig.clicks.find(node);
      if (click == fig.clicks.end()) {
        add("figure.mmd", node, fmt::format("节点 {} 没有锚（要一行 click {} \"code:路径:起-止\"）", node, node));
        continue;
      }
      std::optional<anchor> a = parseAnchor(click->second);
      if (!a) {
        add("figure.mmd", node, fmt::format("节点 {} 的锚 {} 不是 路径:起-止 的形式", node, base::Quote(click->second)));
        continue;
      }
      if (base::Status st = resolve("figure.mmd", node, *a); !st) return st;
    }
    return {};
  }
  // The SVG rule is looser than the one for nodes: one anchored element is enough, and elements
  // without an anchor are not reported one by one.
  std::vector<std::string> anchors = svgAnchors(*svg);
  if (anchors.empty()) add("figure.svg", "", "SVG 的元素都没有 data-anchor");
  for (const std::string& value : anchors) {
    std::optional<anchor> a = parseAnchor(value);
    if (!a) {
      add("figure.svg", value, fmt::format("data-anchor {} 不是 路径:起-止 的形式", base::Quote(value)));
      continue;
    }
    if (base::Status st = resolve("figure.svg", value, *a); !st) return st;
  }
  return {};
}

// Checks each row's key, tag, value and source. Only a failed read of the code ends the loop
// early; other faults end at most the row they are in.
base::Status checker::details(const std::string& docs, std::string_view rel, const std::set<std::string>& probes,
                              const std::optional<probeResults>& results) {
  // A key has 1 to 64 characters and starts with a lowercase letter or a digit: "lr.base" passes,
  // "_lr" and "LR" do not.
  static const RE2 keyRE("^[a-z0-9][a-z0-9_.-]{0,63}$");
  std::optional<std::string> text = readCardFile(docs, rel, "details.json");
  if (!text) {
    add("details.json", "", "没有 details.json（实验细节表）");
    return {};
  }
  base::Result<detailsFile> file = parseDetails(*text);
  if (!file) {
    add("details.json", "", fmt::format("details.json 不是合法的 JSON：{}", file.error().message()));
    return {};
  }
  if (file->rows.empty()) add("details.json", "", "细节表是空的");
  std::set<std::string> seen;
  const std::string short8(commit_.substr(0, 8));
  for (size_t i = 0; i < file->rows.size(); i++) {
    const detailRow& row = file->rows[i];
    // A row without a key is located by its position, counted from 1.
    const std::string where = row.key.empty() ? fmt::format("第 {} 行", i + 1) : row.key;
    auto problem = [&](std::string message) { add("details.json", where, std::move(message)); };
    if (!RE2::FullMatch(row.key, keyRE)) {
      problem(fmt::format("key {} 只能用小写字母、数字、_ . -", base::Quote(row.key)));
      continue;
    }
    // A repeated key is noted and the row is still checked in full.
    if (!seen.insert(row.key).second) problem(fmt::format("key {} 重复", row.key));
    if (!row.tag.empty() && row.tag != "evaluation" && row.tag != "data" && row.tag != "seeds") {
      problem(fmt::format("tag {} 只能是 evaluation、data 或 seeds", base::Quote(row.tag)));
    }
    const std::string value = valueText(row.value);
    if (value.empty()) problem(fmt::format("{} 没有值", row.key));

    // Only the first colon splits, so "code:src/a.py:3-9" gives the kind "code" and leaves
    // "src/a.py:3-9" whole for parseAnchor.
    auto [kind, rest, hasColon] = base::Cut(row.source, ":");
    if (kind.empty()) {
      problem(fmt::format("{} 没有来源（config: / code: / probe:）", row.key));
    } else if (kind == "code") {
      std::optional<anchor> a = hasColon ? parseAnchor(rest) : std::nullopt;
      if (!a) {
        problem(fmt::format("来源 {} 要写成 code:路径:起-止", base::Quote(row.source)));
      } else if (base::Status st = resolve("details.json", where, *a); !st) {
        return st;
      }
    } else if (kind == "probe" || kind == "config") {
      // "config:conf/a.yaml#lr" splits into the file conf/a.yaml and the name lr. Both parts must
      // be present.
      auto [file_, name, hasHash] = base::Cut(rest, "#");
      if (!hasColon || !hasHash || file_.empty() || name.empty()) {
        problem(kind == "probe" ? fmt::format("来源 {} 要写成 probe:探针文件#值名", base::Quote(row.source))
                                : fmt::format("来源 {} 要写成 config:文件#键", base::Quote(row.source)));
        continue;
      }
      if (kind == "probe") {
        if (!probes.contains(std::string(file_))) {
          problem(fmt::format("来源 {}：probes/ 里没有 {}", row.source, file_));
          continue;
        }
        std::optional<std::string> measured = results ? results->value(file_, name) : std::nullopt;
        // Missing results, or results without this value, leave the row unverified. Only a
        // measurement that differs from the card is a problem.
        if (!measured) {
          out.unverified.push_back(row.key);
        } else if (!sameValue(*measured, value)) {
          problem(fmt::format("{} 写的是 {}，探针 {} 量出来的 {} 是 {}", row.key, base::Quote(value), file_, name,
                              base::Quote(*measured)));
        }
        continue;
      }
      base::Result<std::optional<std::string>> blob = code_.blob(std::string(file_));
      // Two levels of absence are kept apart: a failed read stops the whole check, while an empty
      // optional means that the commit has no such file, which is a fault of the row.
      if (!blob) return base::Fail(blob.error());
      if (!blob->has_value()) {
        problem(fmt::format("来源 {}：提交 {} 里没有 {}", row.source, short8, file_));
        continue;
      }
      std::optional<std::string> configured = configValue(**blob, name);
      if (!configured) {
        problem(fmt::format("来源 {}：{} 里没有键 {}", row.source, file_, name));
      } else if (!sameValue(*configured, value)) {
        problem(fmt::format("{} 写的是 {}，{} 里的 {} 是 {}", row.key, base::Quote(value), file_, name,
                            base::Quote(*configured)));
      }
    } else {
      problem(fmt::format("来源 {} 的种类只能是 config、code 或 probe", base::Quote(row.source)));
    }
  }
  // Puts the keys in alphabetical instead of table order.
  std::sort(out.unverified.begin(), out.unverified.end());
  return {};
}

}  // namespace

nlohmann::ordered_json problemJSON(const cardProblem& p) {
  nlohmann::ordered_json o;
  o["file"] = p.File;
  o["where"] = p.Where;
  o["message"] = p.Message;
  return o;
}

// The details step comes last because it needs the probe names and results gathered before it. An
// error is returned only when the code could not be read.
base::Result<cardCheck> checkCard(const std::string& docs, std::string_view rel, std::string_view commit,
                                  codeAt& code) {
  checker c(commit, code);
  if (base::Status st = c.cardText(docs, rel); !st) return base::Fail(st.error());
  if (base::Status st = c.figure(docs, rel); !st) return base::Fail(st.error());

  // Results count only when they are of this very commit; stale or broken ones are as none.
  std::optional<probeResults> results;
  if (std::optional<std::string> text = readCardFile(docs, rel, "probes/results.json")) {
    // The whole hash must be equal; a shortened one in results.json does not count.
    if (base::Result<probeResults> r = parseProbeResults(*text); r && r->sha == commit) results = std::move(*r);
  }

  std::set<std::string> probes = probeSet(docs, rel);
  if (probes.empty()) c.add("probes", "", "没有探针（probes/*.py）");
  if (results) {
    for (const probeResult& p : results->probes) {
      // A failure recorded for a probe whose file is no longer in the folder is ignored.
      if (p.status == "fail" && probes.contains(p.name)) {
        c.add("probes", p.name, "探针失败（退出码 1）：卡上的陈述和代码对不上，改卡或改探针后再 lab probe、lab card check");
      }
    }
  }
  if (base::Status st = c.details(docs, rel, probes, results); !st) return base::Fail(st.error());
  return std::move(c.out);
}

}  // namespace dovrel::dovreld::lineage
