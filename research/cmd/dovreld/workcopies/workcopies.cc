/*
 * Constructors that hand each object its dependencies; the settings, the Talvora client and the
 * work service are kept by address, so each must outlive the object built on it.
 */
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::workcopies {

// A temporary cfg would bind to this const reference and leave cfg_ dangling.
workService::workService(const workConfig& cfg, const base::URL& platform,
                         std::shared_ptr<const base::http::Client> http, base::Logger log)
    : cfg_(&cfg),
      api_{.Base = platform, .HTTP = std::move(http), .ServiceKey = cfg.ServiceKey, .WorkspaceSlug = cfg.WorkspaceSlug},
      credentials_(cfg.AllowedOrigins),
      log_(std::move(log)) {}

giteaAuth::giteaAuth(const talvoraClient& talvora, std::string loginPath, base::Logger log)
    : talvora_(&talvora), loginPath_(std::move(loginPath)), log_(std::move(log)) {}

jobs::jobs(workService& work, std::function<void()> uploadCleanup, base::Logger log)
    : work_(&work), uploadCleanup_(std::move(uploadCleanup)), log_(std::move(log)) {}

}  // namespace dovrel::dovreld::workcopies
