// `lab data push` through the real dovreld against plain rsync, both over ssh to the same machine
// (a real sshd standing in for a GPU machine, its shared disk a tmpfs):
//
//   first   one directory object of --files files (--mib MiB in all) and 20 file objects of 4 MiB,
//           pushed by `lab data push` into an empty data root, against `rsync -az -L` of a tree of
//           links to the same cache files into an empty folder of the same disk;
//   no-op   a second push that finds every object there, against rsync finding nothing changed.
//
// Each round starts from empty places on the machine; the figures are seconds per case, medians of
// --rounds, and the ratio push / rsync.
//
//   data_push_bench [--files=2000] [--mib=1024] [--rounds=2]
//
// Needs root (the machine runs in a private mount namespace); says why and exits 0 otherwise.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "base/process.h"
#include "base/random.h"
#include "bench/benchkit.h"
#include "research/internal/sshx/rsync.h"
#include "research/internal/sshx/sshx.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/fakerental/fakerental.h"
#include "testkit/sshmachine/sshmachine.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// 32 hex digits from n, so every object has a valid, distinct name.
std::string name(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

void writeRandom(const std::string& path, size_t bytes, std::mt19937_64& rng) {
  (void)base::MkdirAll(base::Dir(path), 0755);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> buf(std::min<size_t>(bytes, 1 << 20) / 8 + 1);
  while (bytes > 0) {
    for (auto& w : buf) w = rng();
    size_t n = std::min(bytes, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

std::string objectPath(const std::string& cache, const std::string& obj) {
  return cache + "/files/md5/" + obj.substr(0, 2) + "/" + obj.substr(2);
}

}  // namespace

int main(int argc, char** argv) {
  long files = 2000, mib = 1024;
  int rounds = 2;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!benchkit::Flag(a, "--files=", &files) && !benchkit::Flag(a, "--mib=", &mib) &&
        !benchkit::Flag(a, "--rounds=", &rounds)) {
      std::printf("usage: data_push_bench [--files=2000] [--mib=1024] [--rounds=2]\n");
      return 2;
    }
  }
  if (std::string why = testkit::sshmachine::Unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  auto dir = base::MakeTempDir("", "data-push-bench-");
  if (!dir) return 1;
  struct cleanup {
    std::string d;
    ~cleanup() { (void)base::RemoveAll(d); }
  } clean{*dir};
  const std::string root = *dir + "/root", home = *dir + "/home", cache = root + "/dvc";
  const std::string copy = root + "/projects/alpha/code/dev-1";
  (void)base::MkdirAll(home, 0755);
  (void)base::MkdirAll(root + "/projects/alpha/code/main", 0755);
  (void)base::MkdirAll(root + "/etc", 0755);
  std::ofstream(root + "/projects/alpha/project.yaml")
      << "version: 1\nname: alpha\ntalvora_project: Alpha\ngpu:\n  spec: 4090D\n";
  (void)base::MkdirAll(copy + "/.dvc", 0755);
  std::ofstream(copy + "/.dvc/config") << "[cache]\n    dir = " + cache + "\n";

  // The cache: the directory object's files, its listing, and the 20 file objects; a tree of
  // links to all of them for plain rsync.
  std::printf("making %ld files (%ld MiB) and 20 file objects of 4 MiB…\n", files, mib);
  std::mt19937_64 rng(42);
  const std::string plain = *dir + "/plain";
  std::string listing = "[";
  const size_t each = static_cast<size_t>(mib) * (1 << 20) / static_cast<size_t>(files);
  for (long i = 0; i < files; ++i) {
    const std::string obj = name(static_cast<int>(i) + 1);
    writeRandom(objectPath(cache, obj), each, rng);
    const std::string rel = "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin";
    listing += std::string(i ? ", " : "") + R"({"md5": ")" + obj + R"(", "relpath": ")" + rel + R"("})";
    (void)base::MkdirAll(base::Dir(plain + "/dir/" + rel), 0755);
    (void)::symlink(objectPath(cache, obj).c_str(), (plain + "/dir/" + rel).c_str());
  }
  const std::string dirObj = name(0x7fffffff) + ".dir";
  std::ofstream(objectPath(cache, dirObj)) << listing + "]";
  std::ofstream(copy + "/data.dvc") << "outs:\n- md5: " + dirObj + "\n  size: " + std::to_string(each * files) +
                                           "\n  nfiles: " + std::to_string(files) + "\n  path: data\n";
  for (int i = 0; i < 20; ++i) {
    const std::string obj = name(0x100000 + i);
    writeRandom(objectPath(cache, obj), 4 << 20, rng);
    (void)base::MkdirAll(copy + "/files", 0755);
    std::ofstream(copy + "/files/f" + std::to_string(i) + ".dvc")
        << "outs:\n- md5: " + obj + "\n  size: " + std::to_string(4 << 20) + "\n  path: f" + std::to_string(i) + ".bin\n";
    (void)::symlink(objectPath(cache, obj).c_str(), (plain + "/" + obj).c_str());
  }

  testkit::fakeplatform::Platform fake;
  if (!fake.Start()) return 1;
  auto seed = testkit::fakeplatform::SeedLocal(fake, "lab", "DEV");
  testkit::fakerental::Rental rental;
  std::ofstream(root + "/etc/autodl-token") << rental.Token() << "\n";
  auto m = testkit::sshmachine::Machine::Start({.autodl_fs = true});
  if (!m) {
    std::printf("machine: %s\n", m.error().message().c_str());
    return 1;
  }
  const std::string uuid = rental.AddInstance({.name = "kq-gpu", .spec = "4090D"});
  rental.SetSSH(uuid, (*m)->Host(), (*m)->Port(), (*m)->Password());
  fake.PutRow("gpu_instances", {{"id", base::NewUUID()}, {"workspace_id", seed.workspace.id}, {"name", "kq-gpu"},
                                {"platform_uuid", uuid}, {"region", "westDC3"}, {"spec", "4090D"},
                                {"spec_display", "4090D-24G"}, {"gpu_amount", 1}, {"base_image", "base-image"},
                                {"state", "ready"}, {"platform_status", "running"}});
  fake.PutWorkCopy({{"id", base::NewUUID()}, {"workspace_id", seed.workspace.id}, {"issue_id", seed.issues[0].id},
                    {"issue_identifier", seed.issues[0].identifier}, {"project", "alpha"},
                    {"owner_user_id", seed.owner.id}, {"owner_name", "zhang"}, {"dir_name", "dev-1"},
                    {"path", copy}, {"repos", {{{"name", "alpha"}, {"dir", "."}}}}, {"status", "active"}});

  const std::string addr = "127.0.0.1:" + std::to_string(benchkit::FreePort());
  std::vector<std::string> env = benchkit::DovreldEnv(addr, fake.URL(), fake.service_key(), root, home);
  for (std::string v : {"DOVREL_AUTODL_BASE_URL=" + rental.URL(), std::string("DOVREL_AUTODL_REGION=westDC3"),
                        std::string("DOVREL_GPU_NAME_PREFIX=kq-"), std::string("DOVREL_GPU_DEFAULT_IMAGE=base-image")}) {
    env.push_back(v);
  }
  auto d = benchkit::StartPinned("2-7", {DOVREL_BIN_DIR "/dovreld"}, env);
  if (!d) return 1;
  base::http::Client client(base::http::ClientOptions{.timeout = 10s, .env_proxy = false});
  const bool up = benchkit::WaitHealthy(client, addr, std::chrono::seconds(20));
  if (!up) {
    std::printf("dovreld did not come up\n");
    benchkit::Stop(d);
    return 1;
  }

  auto push = [&]() -> double {
    base::ProcessSpec spec{.argv = {"lab", "data", "push"},
                           .program = DOVREL_BIN_DIR "/lab",
                           .env = {"DOVRELD_URL=http://" + addr, "TALVORA_TOKEN=" + seed.owner_token, "HOME=" + home,
                                   "PATH=/usr/bin:/bin"},
                           .dir = copy};
    spec.stdout_to = base::Output::Combined();
    spec.stderr_to = base::Output::Combined();
    Clock::time_point t0 = Clock::now();
    auto r = base::Run(base::Context::Background(), spec);
    double s = seconds(Clock::now() - t0);
    const base::ProcessResult* pr = r ? &*r : r.error().As<base::ProcessResult>();
    if (pr == nullptr || pr->exit.code != 0) {
      std::printf("lab data push failed:\n%s\n", pr ? pr->combined.c_str() : r.error().message().c_str());
      return -1;
    }
    return s;
  };

  // Plain rsync with a key of its own, over the same ssh to the same machine.
  auto keys = dovrel::sshx::EnsureKeypair(*dir + "/keys");
  if (!keys || !(*m)->Authorize(keys->public_line)) return 1;
  const std::string known = *dir + "/keys/known_hosts";
  if (!dovrel::sshx::WriteKnownHosts(known, (*m)->Host(), (*m)->Port(), (*m)->HostKey())) return 1;
  dovrel::sshx::RsyncOpts opts{.SSHBin = "/usr/bin/ssh",
                               .RsyncBin = "/usr/bin/rsync",
                               .IdentityFile = *dir + "/keys/id_ed25519",
                               .KnownHostsFile = known,
                               .Target = {.Host = (*m)->Host(), .Port = (*m)->Port()},
                               .Src = plain,
                               .Dst = "/root/autodl-fs/plain",
                               .CopyLinks = true};
  auto rsync = [&]() -> double {
    Clock::time_point t0 = Clock::now();
    auto r = dovrel::sshx::Rsync(base::Context::Background(), opts);
    double s = seconds(Clock::now() - t0);
    if (!r) {
      std::printf("rsync failed: %s\n", r.error().message().c_str());
      return -1;
    }
    return s;
  };
  auto empty = [&] {
    (void)(*m)->Run(base::Context::Background(),
                    "rm -rf /root/autodl-fs/dovrel /root/autodl-fs/plain /root/workspace; sync");
  };

  std::vector<double> t[4];  // push, rsync, push no-op, rsync no-op
  for (int r = 0; r < rounds; ++r) {
    empty();
    double a = push(), b = push();
    empty();
    double c = rsync(), e = rsync();
    if (a < 0 || b < 0 || c < 0 || e < 0) {
      benchkit::Stop(d);
      return 1;
    }
    t[0].push_back(a), t[2].push_back(b), t[1].push_back(c), t[3].push_back(e);
    std::printf("round %d: push %.2fs, rsync %.2fs (%.2f); no-op push %.3fs, rsync %.3fs (%.2f)\n", r + 1, a, c, a / c,
                b, e, b / e);
  }
  benchkit::Stop(d);
  std::printf("median of %d: first push %.2fs vs rsync -az -L %.2fs: %.2f; no-op %.3fs vs %.3fs: %.2f\n", rounds,
              benchkit::Median(t[0]), benchkit::Median(t[1]), benchkit::Median(t[0]) / benchkit::Median(t[1]),
              benchkit::Median(t[2]), benchkit::Median(t[3]), benchkit::Median(t[2]) / benchkit::Median(t[3]));
  return 0;
}
