// The block of addresses that start and status show.
#include <ostream>

#include "base/strings.h"
#include "selfhost/cmd/lumbrant/frame.h"

namespace lumbrant::cli {

namespace {

// Returns s padded with blanks to width characters (not bytes).
std::string pad(std::string_view s, size_t width) {
  std::string out(s);
  // Counts characters because Chinese text takes several bytes each: "已连上" is 9 bytes but 3
  // characters, so a width of 8 adds 5 blanks. Longer text is returned whole, never cut.
  for (size_t n = base::RuneCount(s); n < width; ++n) out.push_back(' ');
  return out;
}

std::string relayState(std::string_view state) {
  if (state == "on") return "已连上";
  if (state == "starting") return "正在连接";
  if (state == "error") return "连不上";
  // An unknown state becomes blanks once padded, so the columns after it stay in place.
  return "";
}

constexpr std::string_view kLostCredentials =
    "这台机器的凭据已失效（被吊销或凭据文件不在了），远程地址用不了：lumbrant remote off 恢复本机免登录，或 lumbrant link 重新绑定";

}  // namespace

// A null status means there is no live report to show; null credentials mean the installed file is
// tried instead.
void printAddresses(std::ostream& out, const product::Layout& layout, const product::Config& config,
                    const account::Credentials* credentials, const control::Status* status) {
  product::Addresses addr = product::AddressesOf(config);
  // The credentials given, else those of the install; a file that cannot be loaded is none.
  std::optional<account::Credentials> held;
  if (credentials != nullptr) {
    held = *credentials;
  } else if (auto loaded = account::LoadCredentials(layout.CredentialsPath())) {
    held = std::move(*loaded);
  }

  if (config.remote) {
    // Cleaned before padding, so that the width counts only characters that are really printed.
    std::string remote = "  远程地址   " + pad(Printable(config.remote_url), 32) + " ";
    // A reported error comes first. Lost credentials are assumed only when there is no status,
    // none were passed in and none could be loaded.
    if (status != nullptr && status->remote.state == "error") {
      out << remote << "用不了：" << Printable(status->remote.error) << "\n";
    } else if (status == nullptr && credentials == nullptr && !held) {
      out << remote << "用不了：" << kLostCredentials << "\n";
    } else {
      out << remote << "任何地方可开（用 lumbrant 账号登录）；"
          << (addr.LanURL.empty() ? "大文件（50 MB 以上）不经远程地址传，见手册 3.2" : "大文件请用本机或内网地址") << "\n";
    }
    if (status != nullptr && status->remote.relays.size() > 1) {
      for (const auto& r : status->remote.relays) {
        out << "    中继 " << pad(Printable(r.name), 10) << " " << pad(relayState(r.state), 8) << " " << Printable(r.url)
            << (r.error.empty() ? "" : "：" + Printable(r.error)) << "\n";
      }
    }
    out << "  本机地址   " << pad(addr.LocalURL, 32) << " 只在这台机器上用（远程开着时这里也要登录）\n";
  } else {
    out << "  本机地址   " << pad(addr.LocalURL, 32) << " 只在这台机器上用（免登录）\n";
    if (held) {
      out << "  远程地址   未打开  想在别的电脑上用网页打开这台机器：lumbrant remote on\n";
    } else {
      out << "  远程地址   未打开  lumbrant link 绑定账号后，就能在 " << Printable(config.site) << " 的“机器”页打开这台机器\n";
    }
  }

  if (!addr.LanURL.empty()) {
    out << "  内网地址   " << pad(addr.LanURL, 32) << " 同一内网可开（用 lumbrant 账号登录";
    // LanURLs includes the address already shown, so three entries are announced as 2 more.
    if (addr.LanURLs.size() >= 2) {
      out << "；另有 " << addr.LanURLs.size() - 1 << " 个地址也可开，见 lumbrant status --json 的 addresses";
    }
    out << "）\n";
  }
  if (held) {
    // The name stands in only when the account has no email.
    out << "  账号       已绑定 " << Printable(held->user.email.empty() ? held->user.name : held->user.email) << "（"
        << Printable(held->site) << "）\n";
  } else {
    out << "  账号       未绑定：lumbrant link 绑定后可用账号登录\n";
  }
}

}  // namespace lumbrant::cli
