// Package dovrelapi: the records that cross dovreld's boundary, shared by dovreld and lab.
//
// This file holds the error body that every failing route of dovreld answers,
//   {"error":{"code":"not_found","message":"没有这个接口。","details":{…}}},
// which lab reads back, and which the NDJSON frames of long operations carry as their error.
//
// The records are plain values; the functions are pure and may be called from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace dovrel::dovrelapi {

// One API error as the client sees it.
struct Error {
  std::string Code;
  std::string Message;
  nlohmann::ordered_json Details;  // an object, or null; left out of the JSON when it has no members

  // Returns {"code","message"[,"details"]} in that order.
  nlohmann::ordered_json ToJSON() const;
  // Reads the members present in v (an object); unknown members are ignored.
  static base::Result<Error> FromJSON(const nlohmann::json& v);
};

// The whole body of a failed answer: {"error":{…}}.
struct ErrorBody {
  Error error;

  nlohmann::ordered_json ToJSON() const;
  // Reads a body; a body without an "error" object gives an empty Error.
  static base::Result<ErrorBody> FromJSON(const nlohmann::json& v);
};

class Record;

// The field lists of the records (record.h).
const Record& recordOf(const Error*);
const Record& recordOf(const ErrorBody*);

}  // namespace dovrel::dovrelapi
