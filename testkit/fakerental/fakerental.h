// Package testkit::fakerental: our stand-in for the GPU rental service's HTTP API.
//
// Rental is a loopback server that answers the paths the rental client uses, inside the
// service's envelope {"code","msg","request_id","data"}, and keeps the account's state: machines
// with their state machine (create -> init -> running; power_off -> stopping -> shutdown;
// power_on -> init -> running; release -> gone), stock per spec, an instance limit, private images
// (saving for a few reads, then ready or failed), and the wallet. How many status reads a
// machine stays in a passing state is set per test (Options), so nothing waits on the clock.
//
// Every request is logged (Requests), and any route can be made to misbehave through SetFault:
// an HTML page with a 502, a Success envelope under an error status, a numeric code, a delay,
// or a connection closed without an answer. A request whose Authorization header is not exactly
// the token is refused with the code AuthFailed.
//
// All methods may be called from several threads, also while the server runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "testkit/stubserver/stubserver.h"

namespace testkit::fakerental {

using stubserver::Fault;
using stubserver::LoggedRequest;

// The route patterns, as SetFault and RequestsTo name them.
inline constexpr std::string_view kCreate = "POST /api/v1/dev/instance/pro/create";
inline constexpr std::string_view kSnapshot = "GET /api/v1/dev/instance/pro/snapshot";
inline constexpr std::string_view kStatus = "GET /api/v1/dev/instance/pro/status";
inline constexpr std::string_view kList = "POST /api/v1/dev/instance/pro/list";
inline constexpr std::string_view kPowerOn = "POST /api/v1/dev/instance/pro/power_on";
inline constexpr std::string_view kPowerOff = "POST /api/v1/dev/instance/pro/power_off";
inline constexpr std::string_view kRelease = "POST /api/v1/dev/instance/pro/release";
inline constexpr std::string_view kSaveImage = "POST /api/v1/dev/instance/pro/image/save";
inline constexpr std::string_view kImages = "POST /api/v1/dev/instance/pro/image/private/list";
inline constexpr std::string_view kBalance = "POST /api/v1/dev/wallet/balance";

// One machine of the account.
struct Instance {
  std::string uuid;
  std::string name;
  std::string status = "running";  // the service's word: init, running, stopping, shutdown
  std::string spec;                // gpu_spec_uuid
  int64_t gpus = 1;
  std::string region = "westDC3";
  std::string image;
  std::string host = "127.0.0.1";  // where its SSH port is reached
  int port = 22;
  std::string password;            // root password
  int passing = 0;                 // status reads left in init or stopping
};

// One private image of the account.
struct Image {
  std::string uuid;
  std::string name;
  std::string instance;    // the machine it was saved from
  std::string status = "saving";
  int pending = 0;         // list reads left before it is finished (or failed)
  bool fail = false;       // ends as "failed" instead of "finished"
  int64_t size = 0;
};

// How a list page is shaped.
enum class ListShape {
  kTotal,    // {"list":[…],"result_total":n}
  kMaxPage,  // {"list":[…],"max_page":n}
  kBare,     // {"list":[…]}: the client must read until a short page
  kArray,    // the items alone
};

class Rental {
 public:
  struct Options {
    std::string token = "rental-test-token";
    int boot_reads = 1;   // status reads a new or powered-on machine stays in init
    int stop_reads = 1;   // status reads a powered-off machine stays in stopping
    int save_reads = 1;   // image list reads an image stays saving
    int max_instances = 100;
  };

  // Starts the server on 127.0.0.1 (a free port unless addr names one).
  explicit Rental(Options options, std::string_view addr = "127.0.0.1:0");
  Rental() : Rental(Options{}) {}
  ~Rental();
  Rental(const Rental&) = delete;
  Rental& operator=(const Rental&) = delete;

  // Returns the base URL, "http://127.0.0.1:<port>".
  std::string URL() const;
  // Returns the token the server accepts.
  const std::string& Token() const { return options_.token; }

  // Adds a machine as it stands (a uuid is made when empty); returns its uuid.
  std::string AddInstance(Instance in);
  // Returns a machine, or nullopt when it is gone.
  std::optional<Instance> Get(std::string_view uuid) const;
  // Returns the machines, in the order they were made.
  std::vector<Instance> Instances() const;
  // Points a machine's snapshot at host:port with a root password.
  void SetSSH(std::string_view uuid, std::string host, int port, std::string password);
  // Sets where machines made from now on are reached.
  void SetDefaultSSH(std::string host, int port, std::string password);
  // Sets whether a spec has stock (for create and power-on); every spec has until told.
  void SetStock(std::string_view spec, bool inStock);
  // Makes an image id unusable for create (the saved-image fallback).
  void SetImageUnusable(std::string_view image);
  // Adds a private image; returns its uuid.
  std::string AddImage(Image im);
  // Returns the private images.
  std::vector<Image> Images() const;
  // Sets the wallet's data value as the balance route answers it (an object or a bare value).
  void SetBalance(nlohmann::json data);
  // Sets the shape of list pages (machines and images).
  void SetListShape(ListShape shape);

  // Makes a route (one of the k… patterns, or "*") misbehave.
  void SetFault(std::string_view route, Fault fault);
  // Removes every fault.
  void ClearFaults();
  // Returns every request received so far, oldest first.
  std::vector<LoggedRequest> Requests() const;
  // Returns the requests a route received.
  std::vector<LoggedRequest> RequestsTo(std::string_view route) const;
  // Forgets the requests received so far.
  void ClearRequests();

  struct State;

 private:
  Options options_;
  std::shared_ptr<State> state_;
  std::unique_ptr<stubserver::Server> server_;
};

}  // namespace testkit::fakerental
