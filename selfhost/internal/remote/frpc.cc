/*
 * Builds the frp client's settings as TOML text in memory, line by line. Text values go through
 * TOMLString, so a quote or line feed in a relay's field stays inside its value; numbers and
 * booleans are written bare. Order matters in one place: the general settings come before the
 * proxy table.
 */
#include "selfhost/internal/remote/frpc.h"

#include <cstdio>

#include "base/strings.h"

namespace lumbrant::remote {

std::string TOMLString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    text.remove_prefix(d.size);
    switch (d.rune) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (d.rune < 0x20 || d.rune == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(d.rune));
          out += buf;
        } else {
          base::AppendRune(out, d.rune);  // an invalid byte decoded as U+FFFD
        }
    }
  }
  return out + "\"";
}

std::string FrpcConfig(int local_port, std::string_view log_path, const account::Relay& relay) {
  // A relay that leaves tcp_mux unset counts as one with it off, and so gets the poolCount line.
  const bool mux = relay.tcp_mux.value_or(false);
  std::string s = "# Written by lumbrant from GET /api/machines/me/tunnel; rewritten on every start.\n";
  s += "serverAddr = " + TOMLString(relay.server) + "\n";
  s += "serverPort = " + std::to_string(relay.port) + "\n";
  s += "user = " + TOMLString(relay.user) + "\n";
  s += "loginFailExit = false\n";
  s += std::string("transport.tls.enable = ") + (relay.tls ? "true" : "false") + "\n";
  s += std::string("transport.tcpMux = ") + (mux ? "true" : "false") + "\n";
  if (!mux) s += "transport.poolCount = 5\n";
  s += "metadatas.token = " + TOMLString(relay.token) + "\n";
  s += "log.to = " + TOMLString(log_path) + "\n";
  s += "log.level = \"info\"\n";
  s += "log.maxDays = 7\n";
  // In TOML the keys after this header belong to the proxy table, so general settings must stay
  // above it.
  s += "\n[[proxies]]\n";
  s += "name = \"lumbrant\"\n";
  s += "type = \"https\"\n";
  s += "localIP = \"127.0.0.1\"\n";
  s += "localPort = " + std::to_string(local_port) + "\n";
  s += "subdomain = " + TOMLString(relay.subdomain) + "\n";
  s += "transport.proxyProtocolVersion = \"v2\"\n";
  return s;
}

}  // namespace lumbrant::remote
