// The records read from the rental service's answers, and the tolerant rules they are read by.
//
// The service's answers are not uniform: one fact comes under one of several keys, numbers come
// as numbers or as strings, an object may be wrapped in a list or nest its fields one level down.
// The readers accept all of these and never fail: what cannot be read becomes an empty or zero
// field. They take JSON decoded with numbers kept as their literal text (a number reaches them
// as its text, never as a float).
//
// Everything here is pure and may be used from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dovrel::autodl {

// The normal form of a machine's state on the rental service: "running", "shutdown",
// "power_off", "init", "released", "stopping", or "unknown" for anything else.
using Status = std::string;

// The classes of a saved image's state.
enum ImageClass { ImagePending = 0, ImageReady = 1, ImageFailed = 2 };

// The body of a machine creation.
struct CreateRequest {
  std::string InstanceName;
  std::string GPUSpecUUID;
  std::string ImageUUID;
  int64_t ReqGPUAmount = 0;
  int64_t ExpandSystemDiskGB = 0;           // always sent
  int64_t CUDAVFrom = 0;
  std::vector<std::string> DataCenterList;  // left out when empty
  std::string StartCommand;                 // left out when empty

  // Returns the request body in wire order.
  nlohmann::ordered_json ToJSON() const;
};

// The connection facts of one machine.
struct Snapshot {
  std::string InstanceUUID;
  std::string ProxyHost;
  int64_t SSHPort = 0;
  std::string RootPassword;  // secret: only to reach a new machine before its key is installed
  std::string RegionSign;
  std::string GPUAliasName;
  int64_t PaygPrice = 0;
  std::string Raw;  // the merged object as JSON; holds the root password, so never log it as it is
};

// One machine of the account's machine list.
struct ListItem {
  std::string InstanceUUID;
  std::string Name;
  autodl::Status Status;
  int64_t ReqGPUAmount = 0;
  std::string GPUSpecUUID;
  std::string RegionSign;
  std::string CreatedAt, StartedAt, StoppedAt;  // as the service writes them
  std::string Raw;                              // the item as received
};

// One private image of the account.
struct Image {
  std::string UUID;
  std::string Name;
  std::string Status;  // not normalised: see ClassifyImageStatus
  int64_t Size = 0;    // bytes
  std::string CreatedAt;
};

// The account's wallet.
struct Balance {
  std::optional<double> Amount;  // yuan; absent when no balance could be read
  std::string Raw;
};

// One page of a paged list.
struct Page {
  std::vector<nlohmann::json> items;
  int64_t total = -1;     // -1: not announced
  int64_t lastPage = -1;  // -1: not announced
};

// Returns the text form of a value: a string itself, a number its literal text, true/false as
// words; null, objects and lists the empty text.
std::string textOf(const nlohmann::json& v);
// Returns true for null, false, "", [], {} and a number equal to 0.
bool isFalsy(const nlohmann::json& v);
// Reads a whole number from a number or a string ("42", " 42 ", 1e3, "2.0"); nullopt otherwise.
std::optional<int64_t> toInt(const nlohmann::json& v);
// Reads a finite float from a number or a string; nullopt otherwise.
std::optional<double> toFloat(const nlohmann::json& v);
// Reads a GPU count: a whole number between 1 and 2^31-1, else 0 (booleans too).
int64_t gpuAmount(const nlohmann::json& v);

// Returns the normal form of a state given as a bare word or as an object with status (or,
// when that is falsy, instance_status).
Status ParseStatus(const nlohmann::json& v);
// Returns the class of an image's state text.
ImageClass ClassifyImageStatus(std::string_view text);

// The readers of the client's answers.
Snapshot parseSnapshot(const nlohmann::json& data, std::string_view uuid);
ListItem parseListItem(const nlohmann::json& item);
Image parseImage(const nlohmann::json& item);
Page listPage(const nlohmann::json& data);
Balance parseBalance(const nlohmann::json& data);

}  // namespace dovrel::autodl
