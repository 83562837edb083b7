// A stage for `lab remote` end to end, shared by its tests and its benchmark: the real dovreld
// against the stand-in platform and rental service, with one ready machine of the GPU pool that a
// real SSH server plays, and the owner's work copy of project alpha whose gpu section names it.
// Header-only and free of the test framework, so a benchmark links only the stand-ins.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/process.h"
#include "base/random.h"
#include "research/cmd/lab/program_testing.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/fakerental/fakerental.h"
#include "testkit/sshmachine/sshmachine.h"

namespace dovrel::lab::testing {

class remoteStage {
 public:
  ~remoteStage() {
    if (dovreld_) {
      (void)dovreld_->SignalGroup(SIGKILL);
      (void)dovreld_->Wait();
    }
  }

  // Sets everything up under dir (which must exist) and starts dovreld at addr; bin is the folder
  // of the built programs. Each NAME=value of more replaces dovreld's setting of that name or adds it.
  base::Status Start(const std::string& dir, const std::string& addr, const std::string& bin,
                     const std::vector<std::string>& more = {}) {
    dir_ = dir;
    addr_ = addr;
    bin_ = bin;
    auto m = testkit::sshmachine::Machine::Start({.gpus = {"NVIDIA A100"}});
    if (!m) return base::Fail(m.error());
    machine = std::move(*m);
    if (base::Status st = platform.Start(); !st) return st;
    seed = testkit::fakeplatform::SeedLocal(platform, "lab", "DEV");
    const std::string root = dir + "/root", home = dir + "/home";
    copy = root + "/projects/alpha/code/dev-1";
    for (const std::string& d : {root + "/etc", root + "/projects/alpha/code/main", copy, home}) {
      if (base::Status st = base::MkdirAll(d, 0755); !st) return st;
    }
    const std::pair<std::string, std::string> files[] = {
        {root + "/projects/alpha/project.yaml",
         "version: 1\nname: alpha\ntalvora_project: Alpha\ngpu:\n  spec: 4090-48G\n"},
        {root + "/etc/autodl-token", rental.Token() + "\n"},
        {copy + "/train.py", "print(1)\n"},
    };
    for (const auto& [path, text] : files) {
      if (base::Status st = base::WriteFileAtomic(path, text, 0644); !st) return st;
    }
    putOwnerCopy(platform, seed, "wc-1", "alpha", copy);
    const std::string uuid = rental.AddInstance({.name = "kq-gpu", .status = "running", .spec = "v-48g"});
    rental.SetSSH(uuid, machine->Host(), machine->Port(), machine->Password());
    platform.PutRow("gpu_instances", {{"id", base::NewUUID()},
                                      {"workspace_id", seed.workspace.id},
                                      {"name", "kq-gpu"},
                                      {"platform_uuid", uuid},
                                      {"region", "westDC3"},
                                      {"spec", "v-48g"},
                                      {"spec_display", "4090-48G"},
                                      {"gpu_amount", 1},
                                      {"base_image", "base-image"},
                                      {"state", "ready"},
                                      {"platform_status", "running"}});
    home_ = home;
    std::vector<std::string> env = {
        "DOVRELD_ADDR=" + addr, "TALVORA_BACKEND=" + platform.URL(), "PATH=/usr/bin:/bin", "LUMBRANT_ROOT=" + root,
        "DOVREL_SERVICE_KEY=" + platform.service_key(), "DOVREL_WORKSPACE_SLUG=lab", "DOVREL_OWNER=zhang",
        "HOME=" + home, "DOVREL_ENTRY_URL=http://127.0.0.1:9", "DOVREL_BIN_DIR=" + bin, "DOVRELD_SPACE_SWEEP=0",
        "DOVRELD_AUTOPUSH_INTERVAL=1h", "DOVRELD_CLEANUP_INTERVAL=1h", "DOVREL_UNITS=proc",
        "DOVREL_RUNS_ENABLED=false", "DOVREL_SESSION_SOCKET_DIR=" + dir, "DOVREL_AUTODL_BASE_URL=" + rental.URL(),
        "DOVREL_GPU_NAME_PREFIX=kq-", "DOVREL_GPU_DEFAULT_IMAGE=base-image", "DOVREL_GPU_SSH_TIMEOUT=20s"};
    for (const std::string& kv : more) {
      const std::string name = kv.substr(0, kv.find('=') + 1);
      auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
      if (same != env.end()) {
        *same = kv;
      } else {
        env.push_back(kv);
      }
    }
    env_ = std::move(env);
    return Launch();
  }

  // Starts dovreld again after StopDovreld, with the same settings; its log goes on.
  base::Status Launch() {
    base::Result<base::UniqueFd> log = base::Open(Log(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!log) return base::Fail(log.error());
    base::ProcessSpec spec{.argv = {"setpriv", "--pdeathsig", "KILL", "--", bin_ + "/dovreld"},
                           .program = "/usr/bin/setpriv",
                           .env = env_,
                           .new_group = true};
    spec.stderr_to = base::Output::Fd(log->get());
    base::Result<base::Process> p = base::Process::Start(spec);
    if (!p) return base::Fail(p.error());
    dovreld_.emplace(std::move(*p));
    base::http::Client client(base::http::ClientOptions{.timeout = std::chrono::seconds(5), .env_proxy = false,
                                                        .keep_alive = false});
    const bool healthy = base::Eventually([&] {
      base::Result<base::http::ClientResponse> r = client.Get(base::Context::Background(), "http://" + addr_ + "/dovrel/healthz");
      return r && r->status == 200;
    });
    if (!healthy) return base::Fail("dovreld did not become healthy");
    return base::Ok();
  }

  // The process spec of lab with args, run in the work copy as its owner.
  base::ProcessSpec Lab(const std::vector<std::string>& args) const {
    return labSpec({bin_, addr_, seed.owner_token, home_}, copy, args);
  }

  // Sends sig to dovreld and waits for it to end.
  base::Result<base::ExitStatus> StopDovreld(int sig) {
    if (!dovreld_) return base::Fail("dovreld is not running");
    if (base::Status st = dovreld_->Signal(sig); !st) return base::Fail(st.error());
    base::Result<base::ExitStatus> end = dovreld_->Wait();
    dovreld_.reset();
    return end;
  }

  // What one lab call gave back.
  struct ran {
    int code = -1;
    std::string out, err;
  };
  // Runs lab with args to its end. err holds its stderr, or with combined both of its streams.
  ran RunLab(const std::vector<std::string>& args, bool combined) const {
    base::ProcessSpec spec = Lab(args);
    spec.stdout_to = base::Output::Capture();
    spec.stderr_to = combined ? base::Output::Combined() : base::Output::Capture();
    base::Result<base::ProcessResult> r = base::Run(base::Context::Background(), spec);
    const base::ProcessResult* pr = r ? &*r : r.error().As<base::ProcessResult>();
    if (!pr) return ran{};
    return ran{pr->exit.code, pr->stdout_text, combined ? pr->combined : pr->stderr_text};
  }

  // The private key dovreld logs onto machines with (installed on the machine by its first call).
  std::string KeyFile() const { return dir_ + "/root/var/gpu/id_ed25519"; }

  // dovreld's log file.
  std::string Log() const { return dir_ + "/dovreld.log"; }

  std::unique_ptr<testkit::sshmachine::Machine> machine;
  testkit::fakerental::Rental rental;
  testkit::fakeplatform::Platform platform;
  testkit::fakeplatform::Seeded seed;
  std::string copy;  // the work copy

 private:
  std::string dir_, addr_, bin_, home_;
  std::vector<std::string> env_;  // dovreld's
  std::optional<base::Process> dovreld_;
};

}  // namespace dovrel::lab::testing
