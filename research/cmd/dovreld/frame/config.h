// Package dovreld: the research-workspace service.
//
// dovreld serves one member through one HTTP API on a loopback address. This file holds its
// configuration: the service's own variables and, through the feature loaders, every feature's
// settings or the reason it is off. The record is read from the environment once at start and
// never changed afterwards, so every thread may read it without a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/url.h"
#include "research/cmd/dovreld/frame/gpu_config.h"
#include "research/cmd/dovreld/frame/home_config.h"
#include "research/cmd/dovreld/frame/preview_config.h"
#include "research/cmd/dovreld/frame/run_config.h"
#include "research/cmd/dovreld/frame/settings.h"
#include "research/cmd/dovreld/frame/term_config.h"
#include "research/cmd/dovreld/frame/work_config.h"

namespace dovrel::dovreld {

struct config {
  std::string Addr;               // listen address, a loopback IP and a port
  base::URL TalvoraBackend;       // the platform server: http(s), a host, no trailing slashes
  std::string LoginPath = "/login";
  base::Duration UpstreamTimeout{};
  // Longest a client may leave an answer's bytes untaken, and the head start of the answers'
  // least pace (DOVRELD_WRITE_TIMEOUT, a positive duration; 60s).
  base::Duration WriteTimeout{};
  // Connections one caller may have sending a request body at once (DOVRELD_BODY_SHARE, a
  // positive whole number); 0: the HTTP server's own share.
  size_t BodyShare = 0;
  // Requests one caller may have in progress at once (DOVRELD_HANDLER_SHARE, a positive whole
  // number); 0: half of the HTTP server's handler bound.
  size_t HandlerShare = 0;
  // Connections open at once (DOVRELD_MAX_CONNECTIONS, a positive whole number); past it the
  // oldest idle ones are closed for new ones. 0: the HTTP server's own cap.
  size_t MaxConnections = 0;
  std::optional<workConfig> Work;
  std::string WorkDisabled;       // why work copies are off; empty when on
  std::optional<termConfig> Term;
  std::string TermDisabled;
  std::optional<runConfig> Runs;
  std::string RunsDisabled;
  std::optional<gpuConfig> Gpu;
  std::string GpuDisabled;
  std::string RunsModeNote;       // a warning about the run mode; usually empty
  std::optional<previewConfig> Preview;
  std::string PreviewDisabled;
  homeConfig Home;
};

// Reads the whole configuration through lookup. The first bad value ends it with an error that
// names the variable; later variables are not checked.
base::Result<config> loadConfig(const Lookup& lookup);

// Returns the level named by text (debug, info, warn, error in any case, with an optional signed
// offset); info for anything else.
base::Level logLevel(std::string_view text);

}  // namespace dovrel::dovreld
