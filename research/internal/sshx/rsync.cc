#include "research/internal/sshx/rsync.h"

#include <libssh/libssh.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/internal/sshx/command.h"
#include "research/internal/sshx/keys.h"

namespace dovrel::sshx {

using namespace std::chrono_literals;

namespace {

// How long rsync's output streams may stay open after it was stopped.
constexpr base::Duration kOutputGrace = 5s;

std::string withSlash(const std::string& path) {
  return path.ends_with("/") ? path : path + "/";
}

}  // namespace

std::string RsyncOpts::sshCommand() const {
  return ShellQuote({SSHBin.empty() ? "ssh" : SSHBin, "-i", IdentityFile, "-p",
                     std::to_string(Target.Port), "-o", "StrictHostKeyChecking=yes", "-o",
                     "UserKnownHostsFile=" + KnownHostsFile, "-o", "BatchMode=yes", "-o",
                     "IdentitiesOnly=yes", "-o", "ConnectTimeout=20"});
}

std::vector<std::string> RsyncOpts::argv() const {
  std::vector<std::string> a = {RsyncBin.empty() ? "rsync" : RsyncBin, "-az"};
  if (CopyLinks) a.push_back("-L");
  if (Delete) a.push_back("--delete");
  if (Pull) a.push_back("--safe-links");
  for (const char* s : {"--partial", "--timeout=600", "--stats", "-e"}) a.push_back(s);
  a.push_back(sshCommand());
  for (const std::string& ex : Excludes) a.push_back("--exclude=" + ex);
  std::string remote_prefix = "root@" + Target.Host + ":";
  if (Pull) {
    a.push_back(remote_prefix + withSlash(Src));
    a.push_back(withSlash(Dst));
  } else {
    a.push_back(withSlash(Src));
    a.push_back(remote_prefix + withSlash(Dst));
  }
  return a;
}

base::Error RsyncError::ToError() const {
  std::string text = "sshx: rsync ";
  text += TimedOut ? "timed out (" + Err.message() + ")" : Err.message();
  if (!StderrTail.empty()) text += ":\n" + StderrTail;
  return base::Error(text).WithCause(Err).WithPayload(*this);
}

std::string tailLines(std::string_view text, size_t n) {
  while (text.ends_with("\n")) text.remove_suffix(1);
  auto lines = base::Split(text, "\n");
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::vector<std::string_view> tail(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
  return std::string(base::TrimSpace(base::Join(tail, "\n")));
}

base::Result<std::string> Rsync(const base::Context& ctx, const RsyncOpts& opts) {
  if (opts.Src.empty() || opts.Dst.empty() || opts.Target.Host.empty() || opts.Target.Port <= 0) {
    return base::Fail("sshx: rsync needs Src, Dst, Target.Host and Target.Port");
  }
  if (opts.IdentityFile.empty() || opts.KnownHostsFile.empty()) {
    return base::Fail("sshx: rsync needs IdentityFile and KnownHostsFile");
  }
  // The host reaches ssh's command line through rsync: it must be a plain name or address, never
  // something ssh could read as an option.
  bool plain_host = opts.Target.Host[0] != '-';
  for (char c : opts.Target.Host) {
    plain_host = plain_host && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':');
  }
  if (!plain_host) return base::Fail("sshx: rsync: bad host " + base::Quote(opts.Target.Host));
  base::Duration limit = opts.Timeout > base::Duration::zero() ? opts.Timeout : 30min;
  base::Context limited = ctx.WithTimeout(limit);

  base::ProcessSpec spec;
  spec.argv = opts.argv();
  spec.inherit_env = true;
  // Older rsync versions hand the remote paths to the machine's shell; this keeps them literal
  // there too.
  spec.env = {"RSYNC_PROTECT_ARGS=1"};
  spec.new_group = true;  // stopping it also stops its ssh
  spec.cancel = base::CancelMode::kKillGroup;
  spec.wait_delay = kOutputGrace;
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Capture();
  spec.capture_limit = 16 << 20;

  auto res = base::Run(limited, spec);
  if (res) return std::string(base::TrimSpace(res->stdout_text));

  RsyncError e;
  e.Argv = spec.argv;
  e.Err = res.error();
  if (const auto* pr = res.error().As<base::ProcessResult>()) e.StderrTail = tailLines(pr->stderr_text, 20);
  if (ctx.Done()) {
    e.Err = *ctx.Err();
  } else if (limited.Done()) {
    e.Err = *limited.Err();
    e.TimedOut = true;
  }
  return base::Fail(e.ToError());
}

base::Status WriteKnownHosts(const std::string& path, const std::string& host, int port,
                             const std::string& key) {
  auto fields = base::Fields(key);
  ssh_key parsed = nullptr;
  if (fields.size() < 2) return base::Fail("sshx: known_hosts: bad host key: not a key line");
  std::string type(fields[0]), blob(fields[1]);
  enum ssh_keytypes_e kt = ssh_key_type_from_name(type.c_str());
  if (kt == SSH_KEYTYPE_UNKNOWN || ssh_pki_import_pubkey_base64(blob.c_str(), kt, &parsed) != SSH_OK) {
    return base::Fail("sshx: known_hosts: bad host key: cannot parse " + base::Quote(type) + " key");
  }
  auto text = keyString(parsed);
  ssh_key_free(parsed);
  if (!text) return base::Fail(base::Error::Wrap(text.error(), "sshx: known_hosts: bad host key"));

  std::string pattern = port == 22 ? host : "[" + host + "]:" + std::to_string(port);
  std::string dir = base::Dir(path);
  if (!base::Stat(dir)) {
    if (auto s = base::MkdirAll(dir, 0700); !s) return base::Fail(base::Error::Wrap(s.error(), "sshx: known_hosts"));
  }
  return writeFileAtomic(path, pattern + " " + *text + "\n", 0600);
}

}  // namespace dovrel::sshx
