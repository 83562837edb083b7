// Run records: ids and directories, manifest files, the outcome of a run, its answer and its index
// row on the platform.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/random.h"
#include "base/record.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/walk.h"
#include "research/cmd/dovreld/runs/runs.h"
#include "research/internal/dovrelapi/run_index.h"
#include "research/internal/fsperm/fsperm.h"
#include "research/internal/workcopy/repo.h"

namespace dovrel::dovreld::runs {

namespace {

// How many fresh ids a new run directory may try.
constexpr int kRunDirTries = 5;

// Names of the signals a run's exit code or wrapper may name; others are "SIG<n>".
std::string signalName(int n) {
  // The numbers are those of Linux on x86 and ARM. One that is not listed keeps its number: 5
  // gives "SIG5".
  switch (n) {
    case 1: return "SIGHUP";
    case 2: return "SIGINT";
    case 3: return "SIGQUIT";
    case 4: return "SIGILL";
    case 6: return "SIGABRT";
    case 7: return "SIGBUS";
    case 8: return "SIGFPE";
    case 9: return "SIGKILL";
    case 10: return "SIGUSR1";
    case 11: return "SIGSEGV";
    case 12: return "SIGUSR2";
    case 13: return "SIGPIPE";
    case 14: return "SIGALRM";
    case 15: return "SIGTERM";
    case 24: return "SIGXCPU";
    default: return fmt::format("SIG{}", n);
  }
}

}  // namespace

// Zero padding keeps the date and time at a fixed width, so ids sort as text in time order as long
// as the local clock moves forward: 5 March 2024, 09:07:02 starts with "20240305-090702-". The
// random tail separates runs started in the same second.
std::string newRunID(base::Time t) {
  base::CivilTime c = base::ToCivil(base::In(t, base::Zone::kLocal));
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     base::RandomHex(2));
}

std::string runTime(base::Time t) { return base::FormatRFC3339(t, base::Zone::kLocal); }

// Draws an id, claims its directory, and starts over with a new id when the name is taken, up to
// kRunDirTries times. Errors other than a taken name end the search at once.
base::Result<runDir> makeRunDir(const workcopy::Layout& layout, const base::Clock& clock, const std::string& project) {
  const std::string outputs = layout.OutputsRoot(project);
  for (int i = 0; i < kRunDirTries; i++) {
    const std::string id = newRunID(clock.Now());
    const std::string dir = layout.OutputsDir(project, id);
    // Lstat does not follow links, so even a dangling link occupies the name. This is a shortcut;
    // the exclusive Mkdir below decides.
    if (base::Lstat(dir)) continue;
    workcopy::MkdirResult made = workcopy::MkdirPersonal(layout.ProjectDir(project), outputs);
    // Another start may make the outputs folder at the same moment; only the run's own level
    // must be new.
    if (made.error && !(made.error->Is(base::kExist) && base::IsDir(outputs))) return base::Fail(*made.error);
    // The last level is made exclusively: two starts that drew the same id in the same second
    // must not share a directory.
    if (base::Status st = base::Mkdir(dir, 0700); !st) {
      if (st.error().Is(base::kExist)) continue;
      return base::Fail(st.error());
    }
    // The directory starts with mode 0700 and gets the group's access only in this step.
    if (base::Result<bool> ok = fsperm::Applier{}.EnsureDir(dir, fsperm::Kind::Personal); !ok) {
      return base::Fail(ok.error());
    }
    return runDir{id, dir};
  }
  return base::Fail("no free run id");
}

// Writes the known fields first, then the leftover keys of previous. An empty previous, or one
// that is not a JSON object, adds nothing.
base::Result<std::string> marshalManifest(const dovrelapi::Manifest& m, std::string_view previous) {
  nlohmann::ordered_json out = base::WriteRecord(m);
  if (!previous.empty()) {
    base::Result<nlohmann::ordered_json> old =
        base::ParseJSON<nlohmann::ordered_json>(previous, {.keep_number_text = true});
    if (old && old->is_object()) {
      // Keys this version does not know keep their values and stand behind the known ones,
      // sorted, so that a newer writer's record survives our rewrite.
      std::map<std::string, const nlohmann::ordered_json*> unknown;
      // The map sorts the keys and holds pointers into old, which therefore has to outlive the
      // copying below.
      for (auto it = old->begin(); it != old->end(); ++it) {
        if (!out.contains(it.key())) unknown[it.key()] = &it.value();
      }
      for (const auto& [k, v] : unknown) out[k] = *v;
    }
  }
  return base::MarshalJSON(out, base::kJSONFile);
}

// Replaces the whole file with value; whatever the file held before is not looked at.
base::Status writeRunFile(const std::string& path, const nlohmann::ordered_json& value, fsperm::Kind kind) {
  base::Result<std::string> text = base::MarshalJSON(value, base::kJSONFile);
  if (!text) return base::Fail(text.error());
  base::Result<bool> ok = fsperm::Applier{}.WriteFile(path, *text, kind);
  if (!ok) return base::Fail(ok.error());
  return base::Ok();
}

// Returns nothing while the outcome is open. A recorded success wins over all else, and a lost run
// has failed. Otherwise a finished run needs exit status 0 and no signal, and a remote one also a
// complete pull: exit 0 with the pull at "partial" gives false.
std::optional<bool> outcomeOf(const dovrelapi::Manifest& m, std::string_view state) {
  if (m.success) return m.success;
  if (state == "lost") return false;
  if (state != "finished") return std::nullopt;
  bool ok = m.exit_status && *m.exit_status == 0 && m.signal.empty();
  if (m.IsRemote()) ok = ok && m.pull && m.pull->state == "complete";
  return ok;
}

// The state is a parameter because callers may have worked out a newer one than the manifest
// holds. The outcome is derived from that state when the record has none.
dovrelapi::Run runOf(const dovrelapi::Manifest& m, const std::string& dir, const std::string& state) {
  dovrelapi::Run r = dovrelapi::RunFromManifest(m, dir, state);
  if (!r.success) r.success = outcomeOf(m, state);
  return r;
}

// Looks for the words anywhere in the name and in any case, so "hf_token" matches and so does
// "MONKEY", through KEY. Hiding a harmless value is the accepted cost.
bool isSecretName(std::string_view name) {
  const std::string upper = base::ToUpper(name);
  for (std::string_view word : {"TOKEN", "KEY", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

// Keeps each name, so a reader can still see that the variable was set.
std::map<std::string, std::string> redactEnv(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : env) out[k] = isSecretName(k) ? "REDACTED" : v;
  return out;
}

// Follows the shell's convention of 128 plus the signal number: 137 gives 9, SIGKILL. The range
// 129 to 192 covers signals 1 to 64; other codes are ordinary exits and give an empty string.
std::string signalOf(int64_t exitCode) {
  if (exitCode < 129 || exitCode > 192) return "";
  return signalName(static_cast<int>(exitCode - 128));
}

// Gives everything below dir the group of dir itself and the modes the group needs. Nothing is
// reported: an entry that cannot be changed is passed over.
void fixPulled(const std::string& dir) {
  // O_PATH is enough to read the directory's owner and group, and needs no read permission on it.
  base::UniqueFd top(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info;
  if (!top || ::fstat(top.get(), &info) != 0) return;
  const gid_t group = info.st_gid;
  (void)base::WalkTree(top.get(), dir, {.visit = [&](const base::WalkEntry& e) -> base::Result<base::WalkStep> {
    struct stat st;
    // Links are skipped, because fchmodat with flags 0 would change the file a link points to.
    if (S_ISLNK(e.type) || ::fstatat(e.dir, e.name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
      return base::WalkStep::kContinue;
    }
    if (st.st_gid != group) {
      // The uid -1 leaves the owner unchanged. Only an interrupted call is repeated; after any
      // other error the walk goes on.
      while (::fchownat(e.dir, e.name->c_str(), static_cast<uid_t>(-1), group, AT_SYMLINK_NOFOLLOW) != 0 &&
             errno == EINTR) {
      }
    }
    // Folders get 2770, so new entries inherit the group, and files get 0660. A pulled script with
    // mode 0755 therefore loses its execute bits.
    const mode_t want = S_ISDIR(st.st_mode) ? (S_ISGID | 0770) : 0660;
    if ((st.st_mode & (S_ISGID | 0777)) != want) (void)::fchmodat(e.dir, e.name->c_str(), want, 0);
    return base::WalkStep::kContinue;
  }});
}

// The way to change an existing manifest. It locks within this process, then locks the file, and
// hands change the content as it is at that moment. If change returns false nothing is written,
// and the manifest is returned as change left it. Both locks are held while change runs, so it
// should be short.
base::Result<dovrelapi::Manifest> runLookup::updateManifest(const std::string& dir,
                                                          const std::function<bool(dovrelapi::Manifest&)>& change) {
  core::pathLock lock = mlocks_.lock(dir);
  const std::string path = base::Join(dir, "manifest.json");
  dovrelapi::Manifest out;
  bool same = false;
  // The file lock is shared with the run wrapper, which rewrites the same file from its process.
  base::Status st = base::RewriteLocked(path, 0660, [&](const std::string& old) -> base::Result<std::optional<std::string>> {
    base::Result<dovrelapi::Manifest> m = decodeManifest(old);
    if (!m) return base::Fail(m.error());
    out = std::move(*m);
    if (!change(out)) return std::optional<std::string>();
    out.Normalize();
    // Passing the old text carries over the keys that the typed record does not know.
    base::Result<std::string> text = marshalManifest(out, old);
    if (!text) return base::Fail(text.error());
    if (*text == old) {
      same = true;
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(*text));
  });
  if (!st) return base::Fail(st.error());
  // No new file was written in this case, so the permissions of the existing one are put right
  // here.
  if (same) {
    if (base::Result<bool> ok = fsperm::Applier{}.FixFile(path, fsperm::Kind::Personal); !ok) {
      return base::Fail(ok.error());
    }
  }
  return out;
}

// Writes the record without reading the file first, so keys the record does not know are lost.
// Changes to an existing manifest go through updateManifest.
base::Status runLookup::writeManifest(const std::string& dir, dovrelapi::Manifest m) {
  core::pathLock lock = mlocks_.lock(dir);
  m.Normalize();
  return writeRunFile(base::Join(dir, "manifest.json"), base::WriteRecord(m));
}

// Uses the id already learned, otherwise asks the platform for the run's work copy and remembers
// the answer for later calls. An empty result means unknown, and index then sends nothing.
std::string runLookup::workspaceID(const base::Context& ctx, const dovrelapi::Manifest& m) const {
  if (std::string id = core_->workspace().get().first; !id.empty()) return id;
  if (m.work_copy.id.empty()) return "";
  base::Result<dovrelapi::WorkCopy> wc = core_->api().GetWorkCopy(ctx, m.work_copy.id);
  if (!wc || wc->workspace_id.empty()) return "";
  core_->workspace().learn(wc->workspace_id, "", "");
  return wc->workspace_id;
}

// Returns true when the platform has the row, whether sent now or unchanged since the last send.
// force skips that comparison. It runs on its own 10 seconds, so a request that ends early does
// not cut it off.
bool runLookup::index(const base::Context& ctx, const dovrelapi::Manifest& m, const std::string& dir,
                      const std::string& state, bool force) {
  base::Context c = ctx.Detached().WithTimeout(std::chrono::seconds(10));
  const std::string ws = workspaceID(c, m);
  if (ws.empty()) {
    log_.Debug("run index: workspace unknown yet", {{"run", m.run_id}});
    c.Cancel();
    return false;
  }
  dovrelapi::RunIndex row = dovrelapi::RunIndexFromManifest(m, ws, dir, state);
  if (!row.success) row.success = outcomeOf(m, state);
  // These values joined as JSON form the key that decides whether a row is sent again. Notes enter
  // by their number alone.
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  values.push_back(row.state);
  // Null stands for unknown, so a run without an exit status differs from one that ended with 0.
  nlohmann::ordered_json success = nullptr, exit = nullptr;
  if (row.success) success = *row.success;
  if (row.exit_status) exit = *row.exit_status;
  values.push_back(success);
  values.push_back(exit);
  values.push_back(row.signal);
  values.push_back(row.stalled);
  values.push_back(row.pull_state);
  values.push_back(row.remote_only);
  values.push_back(row.instance_id.value_or(""));
  values.push_back(row.remote_dir);
  values.push_back(row.lease_id.value_or(""));
  values.push_back(row.notes.size());
  const std::string key = base::MarshalJSON(values).value_or("");
  {
    // The lock covers the map only and is dropped before the network call, so a slow platform does
    // not hold up other runs.
    std::lock_guard l(imu_);
    if (!force) {
      auto it = indexed_.find(m.run_id);
      if (it != indexed_.end() && it->second == key) {
        c.Cancel();
        return true;
      }
    }
  }
  base::Result<dovrelapi::RunIndex> sent = core_->api().UpsertRunIndex(c, row);
  c.Cancel();
  if (!sent) {
    bool was;
    {
      std::lock_guard l(imu_);
      // Only the first failure in a row is a warning; later ones go to debug until a send succeeds
      // and clears the flag.
      was = indexFailing_;
      indexFailing_ = true;
    }
    if (was) {
      log_.Debug("run index: upsert failed", {{"run", m.run_id}, {"err", sent.error()}});
    } else {
      log_.Warn("run index: upsert failed", {{"run", m.run_id}, {"err", sent.error()}});
    }
    return false;
  }
  std::lock_guard l(imu_);
  // Stored only after a successful send, so a failed row is tried again at the next call.
  indexed_[m.run_id] = key;
  indexFailing_ = false;
  return true;
}

// Forgets runs outside the given set so the map does not grow without end. A run that comes back
// is simply sent once more.
void runLookup::keepIndexed(const std::set<std::string, std::less<>>& runIDs) {
  std::lock_guard l(imu_);
  std::erase_if(indexed_, [&](const auto& e) { return !runIDs.contains(e.first); });
}

}  // namespace dovrel::dovreld::runs
