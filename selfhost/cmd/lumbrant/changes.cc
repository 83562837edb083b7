// What a start asks for that differs from the running instance, and the ports such a change needs.
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/commands.h"

namespace lumbrant::cli {

// Fills the view from the components' environments and the entry's listen addresses. A file that
// fails to load gives the default View, whose known is false, and startChanges then falls back on
// the saved settings.
View viewInstance(const product::Layout& layout) {
  View v;
  auto f = instance::Load(layout.InstancePath());
  if (!f) return v;
  for (const auto& c : f->components) {
    if (c.name == "backend") {
      v.known = true;
      // Off is assumed until a telemetry URL turns up, so a backend with no environment at all
      // counts as telemetry off.
      v.telemetry_off = true;
      for (const auto& e : c.env.value_or(std::vector<std::string>{})) {
        if (e.starts_with("LUMBRANT_TELEMETRY_URL=")) v.telemetry_off = false;
      }
    }
    if (c.name == "daemon") {
      for (const auto& e : c.env.value_or(std::vector<std::string>{})) {
        // The scan does not stop at a match, so the last entry wins: "/old" followed by "/c" gives
        // "/c".
        if (e.starts_with("TALVORA_CLAUDE_PATH=")) v.claude = e.substr(std::string_view("TALVORA_CLAUDE_PATH=").size());
      }
    }
  }
  v.remote = f->remote.has_value();
  v.lan = f->entry.listen.size() > 1;
  // A file without a backend tells nothing of telemetry.
  if (!v.known) v.telemetry_off = false;
  return v;
}

// Any other word turns tracking off, even "false"; " 0 " trims to "0" and does not.
bool doNotTrack(std::string_view value) {
  value = base::TrimSpace(value);
  return !value.empty() && value != "0";
}

std::vector<std::string> startChanges(const product::Config& saved, const View& view, const StartRequest& r) {
  // What runs takes precedence over what is saved, because the saved settings may not have been
  // applied yet.
  const bool lan_now = view.known ? view.lan : saved.lan;
  const bool telemetry_off_now = view.known ? view.telemetry_off : saved.telemetry_off;
  const std::string claude_now = view.known ? view.claude : saved.claude_bin;
  std::vector<std::string> labels;
  if (!r.name.empty() && r.name != saved.name) labels.push_back("机器名");
  if (r.port != 0 && r.port != saved.port) labels.push_back("端口");
  // Either --lan is asked and is missing from the saved or the running side, or LAN is saved with
  // addresses but not running. Saved LAN without addresses adds no label by itself.
  if ((r.lan && (!saved.lan || !lan_now)) || (saved.lan && !saved.lan_ips.empty() && !lan_now)) {
    labels.push_back("内网地址（--lan）");
  }
  if (view.known && view.remote != saved.remote) labels.push_back("远程访问");
  if (!r.auth.empty() && !r.skip_auth_check) labels.push_back("绑定账号（--auth）");
  // The branches exclude one another, so at most one telemetry label appears, and none when the
  // running state already matches.
  if (doNotTrack(r.do_not_track) && !saved.telemetry_off && !telemetry_off_now) {
    labels.push_back("匿名统计关闭（DO_NOT_TRACK）");
  } else if (saved.telemetry_off && !telemetry_off_now) {
    labels.push_back("匿名统计关闭");
  } else if (!saved.telemetry_off && !doNotTrack(r.do_not_track) && telemetry_off_now) {
    labels.push_back("匿名统计开启");
  }
  // The joined texts are compared, so a different order counts as a change, and a variable set to
  // nothing clears saved origins.
  if (r.entry_origins_set && base::Join(r.entry_origins, ",") != base::Join(saved.entry_origins, ",")) {
    labels.push_back("网页入口来源");
  }
  if (r.no_autostart && !saved.no_autostart) labels.push_back("不加开机自启");
  if (!r.tier.empty() && r.tier != saved.tier) labels.push_back("常驻方式（--tier）");
  // A different path alone is no reason to restart: the running program must be unset or no longer
  // executable.
  if (!r.claude.empty() && r.claude != claude_now && (claude_now.empty() || !product::IsExec(claude_now))) {
    labels.push_back("找到了 claude");
  }
  return labels;
}

std::vector<std::string> portsBusyForChange(int saved_port, int port_flag, bool lan_wanted, bool lan_now) {
  std::vector<std::string> lan;
  if (lan_wanted) lan = product::LanIPs();
  // A group spans six ports. With 18080 saved, 18085 still overlaps 18080-18085, while 18086 is
  // wholly apart and can be checked now. In an overlap the running instance's own ports could show
  // up as busy.
  if (port_flag != 0 && port_flag != saved_port) {
    // An overlapping group is checked whole once the instance has stopped.
    if (port_flag > saved_port + 5 || saved_port > port_flag + 5) return product::BusyPorts(port_flag, lan);
    return {};
  }
  // Limited to the LAN addresses, since the running instance already holds this port on its own
  // address.
  if (lan_wanted && !lan_now) return product::BusyOn(saved_port, lan);
  return {};
}

}  // namespace lumbrant::cli
