// Redaction of secrets in texts taken from agent transcripts.
//
// Every text the conversation record passes on (prompts, agent texts, thinking, tool outputs and
// the strings inside tool inputs) goes through an ordered table of 21 rules: tokens of the
// platform and of well-known vendors, credentials in addresses and headers, labelled passwords,
// private keys, JSON Web Tokens and secret-looking settings. Each rule works on the result of the
// one before and replaces every match with a fixed mark ("[REDACTED GITHUB TOKEN]").
//
// The rules are compiled once, on first use. Redact is pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace dovrel::transcript {

// Returns text with every secret the rules find replaced by its mark.
std::string Redact(std::string_view text);

// For tests: Redact running every rule over the text, without first asking which rules match.
std::string redactAllRules(std::string_view text);

}  // namespace dovrel::transcript
