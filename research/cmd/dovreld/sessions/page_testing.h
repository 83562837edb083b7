// A browser terminal as the page keeps it, for the tests of the terminal routes.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/request.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "research/internal/vt/terminal.h"

namespace dovrel::dovreld::sessions {

// A version 2 connection as the page holds it: a screen model fed with the snapshots and output,
// every output message acknowledged as soon as it is read (as the page does once it has drawn
// it), and the output position it reattaches from. Flow control may replace output the page
// missed by a snapshot, so tests look at the screen, not at the bytes.
struct page {
  std::unique_ptr<base::http::WebSocket> ws;
  std::unique_ptr<vt::Terminal> term;
  std::string epoch;
  uint64_t pos = 0;       // the holder's output position the screen stands at
  uint64_t received = 0;  // what the acknowledgements count
  bool ready = false;

  // Reads one message within 10 s and takes it into the page.
  base::Result<base::http::Message> read() {
    ws->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    base::Result<base::http::Message> m = ws->Read();
    if (!m) return m;
    if (m->type == base::http::MessageType::kBinary) {
      EXPECT_TRUE(term) << "output before any screen";
      if (term) term->Feed(m->data);
      pos += m->data.size();
      received += m->data.size();
      // The connection may be closing under the test: a lost acknowledgement changes nothing.
      (void)ws->WriteText(R"({"type":"ack","bytes":)" + std::to_string(received) + "}", std::chrono::seconds(10));
      return m;
    }
    const nlohmann::json j = base::ParseJSON(m->data).value_or(nullptr);
    const std::string type = j.is_object() ? j.value("type", "") : "";
    if (type == "hello") {
      epoch = j.value("epoch", "");
      if (j.value("delta", false)) pos = j["seq"].get<uint64_t>();
    } else if (type == "snapshot") {
      if (j.value("reset", false) || !term) term = std::make_unique<vt::Terminal>(j["cols"].get<int>(), j["rows"].get<int>());
      term->Feed(j["data"].get<std::string>());
      pos = j["seq"].get<uint64_t>();
      received = j.value("sent", uint64_t{0});
    } else if (type == "ready") {
      ready = true;
    }
    return m;
  }

  // Takes messages until done holds; false when the connection ends, is silent for 10 s, or
  // reports an error or the session's exit first.
  bool until(const std::function<bool()>& done, std::string* why = nullptr) {
    while (!done()) {
      base::Result<base::http::Message> m = read();
      if (!m) {
        if (why != nullptr) *why = m.error().message();
        return false;
      }
      if (m->type == base::http::MessageType::kText &&
          (m->data.find(R"("type":"error")") != std::string::npos || m->data.find(R"("type":"exit")") != std::string::npos)) {
        ADD_FAILURE() << m->data;
        return false;
      }
    }
    return true;
  }
};

// Makes r a browser's WebSocket upgrade request, with the caller's credentials and Origin when
// given (empty: left out).
inline void askUpgrade(base::http::Request& r, const std::string& token, const std::string& cookie,
                       const std::string& origin) {
  r.headers().Set("Connection", "Upgrade");
  r.headers().Set("Upgrade", "websocket");
  r.headers().Set("Sec-WebSocket-Version", "13");
  r.headers().Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  if (!token.empty()) r.headers().Set("Authorization", "Bearer " + token);
  if (!cookie.empty()) r.headers().Set("Cookie", cookie);
  if (!origin.empty()) r.headers().Set("Origin", origin);
}

// The visible screen of a terminal: its rows as text, then the cursor.
inline std::vector<std::string> screenOf(const vt::Terminal& t) {
  std::vector<std::string> out;
  for (int y = 0; y < t.Rows(); ++y) {
    const vt::Line& l = t.Row(y);
    std::string row;
    for (const vt::Cell& c : l.cells) row += l.HasContent(c) ? l.Content(c) : std::string(" ");
    out.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
  }
  const vt::Cursor c = t.GetCursor();
  out.push_back("cursor " + std::to_string(c.x) + "," + std::to_string(c.y));
  return out;
}

// Returns true when a row of the screen holds text.
inline bool shows(const vt::Terminal* t, std::string_view text) {
  if (t == nullptr) return false;
  for (const std::string& row : screenOf(*t)) {
    if (row.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace dovrel::dovreld::sessions
