#include "testkit/sshmachine/sshmachine.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/io.h"
#include "base/random.h"
#include "base/strings.h"

namespace testkit::sshmachine {

using namespace std::chrono_literals;

namespace {

constexpr char kSshd[] = "/usr/sbin/sshd";
// The search path of root's commands on the machine, as an environment entry; /usr/local/sbin
// holds the stand-ins.
constexpr char kPathEnv[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

base::Result<std::string> run(const std::vector<std::string>& argv) {
  base::ProcessSpec spec;
  spec.argv = argv;
  spec.env = {kPathEnv};
  spec.stdout_to = base::Output::Combined();
  spec.stderr_to = base::Output::Combined();
  auto r = base::Run(base::Context::Background().WithTimeout(30s), spec);
  if (!r) {
    std::string out;
    if (auto* pr = r.error().As<base::ProcessResult>()) out = pr->combined;
    return base::Fail(base::Join(argv, " ") + ": " + r.error().message() + ": " +
                      std::string(base::TrimSpace(out)));
  }
  return r->combined;
}

// Machines take their ports from 10000-14999: below the kernel's ephemeral range (32768 and
// up), which every outgoing connection and every server on port 0 draws from, and apart from the
// ranges the other tests pick from (15000-32767, listed in dovreld_testing.h). Each process
// starts at a place of its own.
constexpr int kFirstPort = 10000;
constexpr int kPorts = 5000;

// Returns a socket that holds a free port of the range for as long as it is open, and the port.
// It is bound and never listens; it allows the address to be reused once bound, so sshd (which
// binds with SO_REUSEADDR) can listen on the port beside it, again after every restart, while
// anyone who asks for the port plainly (another machine looking for one) is refused.
base::Result<std::pair<base::UniqueFd, int>> holdPort() {
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 7919u};
  for (int i = 0; i < kPorts; i++) {
    const int port = kFirstPort + static_cast<int>(next.fetch_add(1) % kPorts);
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return base::Fail(base::ErrnoError("socket", errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Plainly first: a port that anything else holds, listens on or lingers on is refused.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) continue;
    int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      return base::Fail(base::ErrnoError("setsockopt", errno));
    }
    return std::make_pair(std::move(fd), port);
  }
  return base::Fail("no free loopback port in " + std::to_string(kFirstPort) + "-" +
                    std::to_string(kFirstPort + kPorts - 1));
}

// Returns true once something on port sends an SSH greeting.
bool greets(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[8] = {};
    if (::poll(&p, 1, 2000) == 1 && ::read(fd, buf, 7) == 7) ok = std::string_view(buf, 7) == "SSH-2.0";
  }
  ::close(fd);
  return ok;
}

// Returns the crypt(3) SHA-512 hash of password with a fresh salt.
std::string hashPassword(const std::string& password) {
  static const char kSaltChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";
  std::string setting = "$6$";
  for (unsigned char b : base::RandomBytes(16)) setting += kSaltChars[b % 64];
  crypt_data data{};
  const char* h = crypt_r(password.c_str(), setting.c_str(), &data);
  return h != nullptr ? h : "";
}

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    // A process may end between the listing and the read: its file then reads as an error.
    std::string stat = base::ReadFileLimited("/proc/" + std::string(e->d_name) + "/stat", 4096).value_or("");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid) out[pid] = ppid;
  }
  ::closedir(d);
  return out;
}

// Returns the number of pid's mount namespace, or 0 once it has ended.
ino_t mountNamespace(pid_t pid) {
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

std::string Unavailable() {
  static std::once_flag once;
  static std::string why;
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      why = "GPU machine stand-in needs root (for a private mount namespace)";
    } else if (::access(kSshd, X_OK) != 0) {
      why = "GPU machine stand-in needs the OpenSSH server (/usr/sbin/sshd)";
    } else if (auto r = run({"unshare", "-m", "true"}); !r) {
      why = "GPU machine stand-in cannot make a mount namespace: " + r.error().message();
    }
  });
  return why;
}

base::Result<std::unique_ptr<Machine>> Machine::Start(Options options) {
  if (std::string why = Unavailable(); !why.empty()) return base::Fail(why);
  std::unique_ptr<Machine> m(new Machine());
  m->options_ = std::move(options);
  auto dir = base::MakeTempDir(m->options_.parent_dir, "gpu-machine-*");
  if (!dir) return base::Fail(dir.error());
  m->dir_ = *dir;
  const std::string& d = m->dir_;

  if (auto s = base::MkdirAll(d + "/root/.ssh", 0700); !s) return base::Fail(s.error());
  if (m->options_.autodl_fs) {
    if (auto s = base::Mkdir(d + "/root/autodl-fs", 0755); !s) return base::Fail(s.error());
  }
  if (auto s = base::Mkdir(d + "/bin", 0755); !s) return base::Fail(s.error());

  std::string smi = "#!/bin/sh\n# nvidia-smi stand-in\ncase \"$*\" in\n  *-L*)\n";
  for (size_t i = 0; i < m->options_.gpus.size(); i++) {
    smi += "    echo 'GPU " + std::to_string(i) + ": " + m->options_.gpus[i] + " (UUID: GPU-" +
           std::to_string(i) + "0000000-0000-0000-0000-000000000000)'\n";
  }
  smi += "    ;;\n  *--query-gpu*)\n";
  for (size_t i = 0; i < m->options_.gpus.size(); i++) {
    smi += "    echo '" + std::to_string(i) + ", " + m->options_.gpus[i] + ", 24564 MiB, 0 %'\n";
  }
  smi += "    ;;\n  *)\n    echo 'NVIDIA-SMI stand-in'\n    ;;\nesac\n";
  if (auto s = base::WriteFileAtomic(d + "/bin/nvidia-smi", smi, 0755); !s) return base::Fail(s.error());

  auto shadow = base::ReadRegularFile("/etc/shadow");
  if (!shadow) return base::Fail(shadow.error());
  std::string hash = hashPassword(m->options_.root_password);
  if (hash.empty() || hash[0] == '*') return base::Fail("cannot hash the root password");
  std::string fake;
  bool had_root = false;
  for (std::string_view line : base::Split(base::TrimRight(*shadow, "\n"), "\n")) {
    if (line.starts_with("root:")) {
      auto fields = base::Split(line, ":");
      fields[1] = hash;
      fake += base::Join(fields, ":") + "\n";
      had_root = true;
    } else {
      fake += std::string(line) + "\n";
    }
  }
  if (!had_root) fake += "root:" + hash + ":19000:0:99999:7:::\n";
  if (auto s = base::WriteFileAtomic(d + "/shadow", fake, 0640); !s) return base::Fail(s.error());

  if (auto s = m->makeHostKey(); !s) return base::Fail(s.error());

  std::string script = "set -e\n"
                       "mount -t tmpfs -o mode=0755 tmpfs /run\n"
                       "mkdir -p /run/sshd\n"
                       "mount --bind " + d + "/root /root\n";
  if (m->options_.autodl_fs) script += "mount -t tmpfs tmpfs /root/autodl-fs\n";
  script += "mount --bind " + d + "/shadow /etc/shadow\n"
            "mount --bind " + d + "/bin /usr/local/sbin\n"
            "exec " + kSshd + " -D -e -f " + d + "/sshd_config\n";
  if (auto s = base::WriteFileAtomic(d + "/start.sh", script, 0700); !s) return base::Fail(s.error());

  auto held = holdPort();
  if (!held) return base::Fail(held.error());
  m->port_hold_ = std::move(held->first);
  m->port_ = held->second;
  if (auto s = m->launch(); !s) return base::Fail(s.error());
  return m;
}

Machine::~Machine() {
  (void)Stop();
  if (!dir_.empty()) (void)base::RemoveAll(dir_);
}

std::string Machine::RootDir() const { return dir_ + "/root"; }

std::string Machine::Log() const {
  auto text = base::ReadFileLimited(dir_ + "/sshd.log", 1 << 20);
  return text ? *text : "";
}

base::Status Machine::makeHostKey() {
  std::string key = dir_ + "/host_ed25519";
  (void)base::Remove(key);
  (void)base::Remove(key + ".pub");
  if (auto r = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "machine", "-f", key}); !r) {
    return base::Fail(r.error());
  }
  auto pub = base::ReadRegularFile(key + ".pub");
  if (!pub) return base::Fail(pub.error());
  auto fields = base::Fields(*pub);
  if (fields.size() < 2) return base::Fail("bad host key file");
  host_key_ = std::string(fields[0]) + " " + std::string(fields[1]);
  return base::Ok();
}

base::Status Machine::launch() {
  const std::string& d = dir_;
  std::string config = "Port " + std::to_string(port_) + "\n"
                       "ListenAddress 127.0.0.1\n"
                       "HostKey " + d + "/host_ed25519\n"
                       "PidFile none\n"
                       "PermitRootLogin yes\n"
                       "PasswordAuthentication yes\n"
                       "PubkeyAuthentication yes\n"
                       "KbdInteractiveAuthentication no\n"
                       "UsePAM no\n"
                       "AuthorizedKeysFile .ssh/authorized_keys\n"
                       "Subsystem sftp internal-sftp\n"
                       "PrintMotd no\n"
                       "PrintLastLog no\n"
                       "UseDNS no\n"
                       "MaxSessions 100\n"
                       "MaxStartups 100\n"
                       "ClientAliveInterval 0\n"
                       "LogLevel " + options_.log_level + "\n";
  if (auto s = base::WriteFileAtomic(d + "/sshd_config", config, 0600); !s) return s;

  auto log = base::Open(d + "/sshd.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!log) return base::Fail(log.error());
  base::ProcessSpec spec;
  spec.argv = {"unshare", "-m", "--propagation", "private", "/bin/sh", d + "/start.sh"};
  spec.env = {kPathEnv};
  spec.new_group = true;
  spec.stdout_to = base::Output::Fd(log->get());
  spec.stderr_to = base::Output::Fd(log->get());
  auto p = base::Process::Start(spec);
  if (!p) return base::Fail(p.error());
  server_.emplace(std::move(*p));

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!greets(port_)) {
    auto ended = server_->TryWait();
    if ((ended && *ended) || std::chrono::steady_clock::now() > deadline) {
      // How it ended tells a server that could not start from one that something else ended.
      const std::string how = ended && *ended ? (*ended)->String() : "still running at the deadline";
      (void)Stop();
      return base::Fail("sshd did not start on port " + std::to_string(port_) + " (" + how + "): " + Log());
    }
    std::this_thread::sleep_for(20ms);
  }
  // What greets must be this server, not another that took the port.
  if (auto ended = server_->TryWait(); ended && *ended) {
    const std::string how = (*ended)->String();
    (void)Stop();
    return base::Fail("sshd on port " + std::to_string(port_) + " ended (" + how +
                      ") while another server greets there: " + Log());
  }
  // Once sshd greets, unshare has made the namespace and become the server. The namespace is
  // held open until Stop is done with it: the kernel gives a freed namespace's number to the next
  // one made, and another machine's namespace must never pass for this one's.
  base::UniqueFd ns(::open(("/proc/" + std::to_string(server_->pid()) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!ns.valid() || ::fstat(ns.get(), &st) != 0 || st.st_ino == mountNamespace(::getpid())) {
    const std::string why = ns.valid() ? "it is this host's own" : std::strerror(errno);
    (void)Stop();
    return base::Fail("sshd on port " + std::to_string(port_) + " has no mount namespace of its own (" + why +
                      "): " + Log());
  }
  mount_ns_ = std::move(ns);
  mount_ns_ino_ = st.st_ino;
  return base::Ok();
}

std::vector<pid_t> Machine::inNamespace() const {
  std::vector<pid_t> out;
  if (!mount_ns_.valid()) return out;
  for (const auto& [pid, _] : parents()) {
    if (pid != ::getpid() && mountNamespace(pid) == mount_ns_ino_) out.push_back(pid);
  }
  return out;
}

void Machine::signal(pid_t pid, int sig) const {
  // Through a handle taken before the check, so that a process that ended after the listing
  // and whose pid went to another process is never signalled.
  base::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid() || !mount_ns_.valid() || mountNamespace(pid) != mount_ns_ino_) return;
  (void)::syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0);
}

std::vector<pid_t> Machine::processes() const {
  if (!server_) return {};
  std::vector<pid_t> out = {server_->pid()};
  auto tree = parents();
  for (size_t i = 0; i < out.size(); i++) {
    for (const auto& [pid, ppid] : tree) {
      if (ppid == out[i]) out.push_back(pid);
    }
  }
  return out;
}

base::Status Machine::Freeze() {
  // Twice: a process forked while the first pass ran is caught by the second.
  for (int pass = 0; pass < 2; pass++) {
    for (pid_t pid : processes()) signal(pid, SIGSTOP);
  }
  return base::Ok();
}

base::Status Machine::Thaw() {
  for (pid_t pid : processes()) signal(pid, SIGCONT);
  return base::Ok();
}

base::Status Machine::Stop() {
  if (!server_) return base::Ok();
  // The server first, so that it starts nothing more; then everything else in its namespace: a
  // program a session started in the background (a run under nohup) has left the server's tree
  // but not its namespace, and would go on writing into the machine's folder. Killed processes
  // leave the list as their parents reap them; those of a dead parent are reaped by init.
  (void)server_->Signal(SIGKILL);
  for (int pass = 0; pass < 100; pass++) {
    std::vector<pid_t> left = inNamespace();
    if (left.empty()) break;
    for (pid_t pid : left) signal(pid, SIGKILL);
    std::this_thread::sleep_for(20ms);
  }
  auto st = server_->Wait();
  server_.reset();
  mount_ns_.reset();
  mount_ns_ino_ = 0;
  if (!st) return base::Fail(st.error());
  return base::Ok();
}

base::Status Machine::Restart() {
  if (auto s = Stop(); !s) return s;
  return launch();
}

base::Status Machine::Rekey() {
  if (auto s = Stop(); !s) return s;
  if (auto s = makeHostKey(); !s) return s;
  return launch();
}

base::Status Machine::Authorize(std::string_view line) {
  std::string path = RootDir() + "/.ssh/authorized_keys";
  auto old = base::ReadRegularFile(path);
  std::string text = old ? *old : "";
  if (!text.empty() && !text.ends_with("\n")) text += "\n";
  text += std::string(base::TrimSpace(line)) + "\n";
  return base::WriteFileAtomic(path, text, 0600);
}

std::string Machine::AuthorizedKeys() const {
  auto text = base::ReadRegularFile(RootDir() + "/.ssh/authorized_keys");
  return text ? *text : "";
}

base::Result<std::string> Machine::Run(const base::Context& ctx, const std::string& script) const {
  if (!server_) return base::Fail("the machine is stopped");
  base::ProcessSpec spec;
  spec.argv = {"nsenter", "-t", std::to_string(server_->pid()), "-m", "--", "/bin/bash", "-c", script};
  spec.env = {kPathEnv, "HOME=/root", "LANG=C.UTF-8"};
  spec.dir = "/";
  spec.stdout_to = base::Output::Combined();
  spec.stderr_to = base::Output::Combined();
  auto r = base::Run(ctx, spec);
  if (!r) {
    std::string out;
    if (auto* pr = r.error().As<base::ProcessResult>()) out = pr->combined;
    return base::Fail(base::Error::Wrap(r.error(), "machine: " + script + ": " + out));
  }
  return r->combined;
}

}  // namespace testkit::sshmachine
