/*
 * Constructs the session service around objects owned elsewhere.
 */
#include "research/cmd/dovreld/sessions/sessions.h"

namespace dovrel::dovreld::sessions {

// Keeps the addresses of cfg, work and talvora, so they must outlive the service.
sessionService::sessionService(const termConfig& cfg, workcopies::workService& work, const talvoraClient& talvora,
                               runs::runService* runs, base::Logger log)
    : cfg_(&cfg), work_(&work), talvora_(&talvora), runs_(runs), log_(std::move(log)) {}

}  // namespace dovrel::dovreld::sessions
