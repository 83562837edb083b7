// A ResponseWriter that records the answer in memory, for tests of handlers.
#pragma once

#include <string>

#include "base/http/response.h"

namespace base::http {

// Records status, headers and body. Not synchronised.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  Result<std::unique_ptr<Conn>> Hijack() override;
  // Returns the status written, 200 after a Write without one, or 0.
  int status() const override { return status_; }

  // Returns the body written so far.
  const std::string& body() const { return body_; }
  // Returns the headers as they stood when the status was written (or now, if not yet).
  const Headers& headers() const { return wrote_ ? sent_headers_ : headers_; }
  // Returns how many times Flush was called.
  int flushes() const { return flushes_; }

 private:
  Headers headers_;
  Headers sent_headers_;  // snapshot taken by WriteHeader
  bool wrote_ = false;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

}  // namespace base::http
