// Instance files for the real lumbrantd in tests and benchmarks: stand-in upstreams and the
// account binding of the entry's gate. Free of the test framework, so that a benchmark sets an
// instance up the way the tests do.
#pragma once

#include <string>

#include "base/error.h"
#include "base/files.h"
#include "selfhost/internal/instance/instance.h"
#include "testkit/accountsite/accountsite.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace lumbrant::lumbrantd::testing {

// Adds to f a stand-in upstream named name (fakeupstream of the programs in binDir) listening on
// addr, ready once probe answers there; returns addr.
inline std::string addUpstream(instance::File& f, const std::string& binDir, const std::string& name,
                               const std::string& addr, const std::string& probe) {
  super::Component c;
  c.name = name;
  c.argv = {binDir + "/fakeupstream", "--name=" + name, "--listen=" + addr};
  c.ready.http = "http://" + addr + probe;
  f.components.push_back(c);
  return addr;
}

// Binds the instance of f, whose entry listens on entry, to an account: the gate checks machine
// tokens signed by site for machine-1 of account-1, and gated requests travel as platform's
// instance owner, made ownerID here. The service key goes to dir/service-key.
inline base::Status bindInstance(instance::File& f, const std::string& dir, const std::string& entry,
                                 const testkit::accountsite::Site& site, testkit::fakeplatform::Platform& platform,
                                 const std::string& ownerID) {
  platform.SetInstanceOwner(ownerID);
  if (base::Status st = base::WriteFileAtomic(dir + "/service-key", platform.service_key() + "\n", 0600); !st) return st;
  f.gate = instance::Gate{.issuer = site.URL(),
                          .audience = "machine-1",
                          .subject = "account-1",
                          .origins = {"https://app.example.test"},
                          .local_origin = "http://" + entry,
                          .service_key_file = dir + "/service-key"};
  return {};
}

}  // namespace lumbrant::lumbrantd::testing
