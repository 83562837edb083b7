/*
 * Builds error chains: each new error gets its own record, and a wrapped cause is stored as const,
 * so existing copies never change.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message, std::string code) : rep_(std::make_shared<Rep>()) {
  rep_->text = std::move(message);
  rep_->code = std::move(code);
}

Error Error::Wrap(Error cause, std::string context) {
  Error e(context.empty() ? cause.message() : context + ": " + cause.message());
  e.rep_->cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithCause(Error cause) const {
  Error e = *this;
  // Copies the record first, since writing through the shared pointer would change other copies
  // too.
  e.rep_ = std::make_shared<Rep>(*rep_);
  e.rep_->cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(std::string_view code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!e->code().empty() && e->code() == code) return true;
  }
  return false;
}

}  // namespace base
