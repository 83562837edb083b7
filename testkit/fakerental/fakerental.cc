/*
 * Answers a GPU rental API from memory, so a client can be driven through machine, image and
 * wallet changes without a real account. Requests pass through a shared wrapper that takes a
 * request number, compares the token and parses the body, then runs the route's own handler.
 * Handlers and the public setters work on one State behind one mutex, so a test can change stock,
 * SSH targets or list shape between requests. Machine states move on when the status route is
 * read, not with time, so a client has to poll to see a machine become running or shutdown.
 */
#include "testkit/fakerental/fakerental.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json.h"
#include "base/random.h"

namespace testkit::fakerental {

using nlohmann::json;

struct Rental::State {
  mutable std::mutex mu;
  std::vector<Instance> instances;  // guarded by mu, in the order made
  std::vector<Image> images;        // guarded by mu
  // Holds only the specs that are sold out, so a spec not named here counts as in stock.
  std::set<std::string, std::less<>> noStock;
  std::set<std::string, std::less<>> unusableImages;
  json balance = {{"assets", 1234560}};
  ListShape shape = ListShape::kTotal;
  // Create copies host, port and password into the new machine, so changing them later leaves
  // existing machines as they were.
  std::string host = "127.0.0.1";
  int port = 22;
  std::string password = "rental-root";
  int64_t requests = 0;

  // The caller must hold mu and keep it while using the result: the pointer goes into the vector,
  // and a push_back or erase can leave it dangling. If two machines share a uuid, the first one
  // added is found.
  Instance* find(std::string_view uuid) {
    for (Instance& i : instances) {
      if (i.uuid == uuid) return &i;
    }
    return nullptr;
  }
};

namespace {

// Writes one envelope; every answer of the service has this shape.
void answer(base::http::ResponseWriter& w, int64_t id, std::string_view code, std::string_view msg,
            const json& data = nullptr, int status = 200) {
  json env = {{"code", code}, {"msg", msg}, {"request_id", fmt::format("req-{}", id)}};
  // A null data leaves the key out of the envelope altogether instead of sending "data":null.
  if (!data.is_null()) env["data"] = data;
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::MarshalJSON(env, base::kJSONLine).value_or("{}\n"));
}

// Text that does not parse, or parses to something other than an object, becomes an empty object.
// Handlers can therefore look up keys without checking, and fall to their defaults or to "not
// found" answers.
json bodyOf(const std::string& body) {
  base::Result<json> v = base::ParseJSON<json>(body);
  return v && v->is_object() ? *v : json::object();
}

// A missing key and a value of another type both give an empty string, so a numeric uuid, say, is
// treated like an absent one.
std::string textAt(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Advances a machine's passing state by one status read: it answers init (or stopping) for as
// many reads as passing says, then moves on.
void step(Instance& i) {
  // With passing at 1 and status init, the first read lowers it to 0 and leaves init; the second
  // finds 0 and moves to running.
  if (i.passing > 0) {
    --i.passing;
    return;
  }
  if (i.status == "init") i.status = "running";
  if (i.status == "stopping") i.status = "shutdown";
}

// Pages count from 1. With 25 items, page_index 3 and page_size 10, k starts at 20 and the page
// holds the last 5 items; max_page is (25 + 9) / 10 = 3. An index past the end gives an empty
// page, not an error. The kBare shape matches none of the tests below and so carries no total.
json pageOf(const std::vector<json>& all, const json& body, ListShape shape) {
  int64_t index = body.value("page_index", 1), size = body.value("page_size", 10);
  if (index < 1) index = 1;
  if (size < 1) size = 10;
  std::vector<json> page;
  for (size_t k = (index - 1) * size; k < all.size() && page.size() < static_cast<size_t>(size); ++k) {
    page.push_back(all[k]);
  }
  if (shape == ListShape::kArray) return page;
  json out = {{"list", page}, {"page_index", index}, {"page_size", size}};
  if (shape == ListShape::kTotal) out["result_total"] = all.size();
  // Rounds up, and reports 1 page even for an empty list.
  if (shape == ListShape::kMaxPage) out["max_page"] = std::max<int64_t>(1, (all.size() + size - 1) / size);
  return out;
}

}  // namespace

Rental::Rental(Options options, std::string_view addr)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
  // Fallback for paths without a route. It does not touch the request counter, hence the fixed id
  // 0.
  server_ = std::make_unique<stubserver::Server>([](base::http::ResponseWriter& w) {
    answer(w, 0, "NotFound", "no such api", nullptr, 404);
  });
  // The handlers capture the shared pointer and a copy of the options rather than the Rental
  // itself, so the state lives as long as any handler does.
  auto st = state_;
  auto opts = options_;
  // Every route: the token check first, under the state's lock, then the route's own work.
  auto route = [this, st, opts](std::string_view pattern,
                                std::function<void(base::http::Request&, base::http::ResponseWriter&, const json&,
                                                   int64_t)>
                                    fn) {
    server_->Route(std::string(pattern), [st, opts, fn](base::http::Request& r, base::http::ResponseWriter& w,
                                                        const std::string& body) {
      int64_t id;
      {
        // The lock must end before fn runs, since the handlers lock the same non-recursive mutex
        // themselves. The number is taken before the token comparison, so refused requests use one
        // up too.
        std::lock_guard lock(st->mu);
        id = ++st->requests;
      }
      if (r.Header("Authorization") != opts.token) {
        return answer(w, id, "AuthFailed", "token invalid, please login again", nullptr, 401);
      }
      fn(r, w, bodyOf(body), id);
    });
  };

  route(kCreate, [st, opts](auto&, auto& w, const json& b, int64_t id) {
    std::lock_guard lock(st->mu);
    // Stopped machines count towards the limit as well; only a release makes room.
    if (static_cast<int64_t>(st->instances.size()) >= opts.max_instances) return answer(w, id, "InstanceLimit", "实例数量已达上限");
    Instance in;
    in.spec = textAt(b, "gpu_spec_uuid");
    in.image = textAt(b, "image_uuid");
    // Stock is tested before the image, so a request that fails on both gets NoStock. Nothing is
    // stored until both have passed.
    if (st->noStock.contains(in.spec)) return answer(w, id, "NoStock", "暂无库存");
    if (st->unusableImages.contains(in.image)) return answer(w, id, "ImageNotFound", "镜像不存在或不可用");
    in.uuid = base::RandomHex(6);
    in.name = textAt(b, "instance_name");
    in.gpus = b.value("req_gpu_amount", 1);
    // Only the first listed data center is used; without a usable one the region keeps the default
    // from Instance.
    if (auto dc = b.find("data_center_list"); dc != b.end() && dc->is_array() && !dc->empty() &&
                                               dc->front().is_string()) {
      in.region = dc->front().get<std::string>();
    }
    in.status = "init";
    in.passing = opts.boot_reads;
    in.host = st->host;
    in.port = st->port;
    in.password = st->password;
    st->instances.push_back(in);
    answer(w, id, "Success", "", json{{"instance_uuid", in.uuid}});
  });

  // Runs fn with the lock still held, so fn may read and change the machine and the rest of the
  // state, but must not lock mu again.
  auto withInstance = [st](base::http::ResponseWriter& w, int64_t id, const std::string& uuid, auto fn) {
    std::lock_guard lock(st->mu);
    Instance* i = st->find(uuid);
    if (i == nullptr) return answer(w, id, "InstanceNotFound", "实例不存在");
    fn(*i);
  };

  route(kSnapshot, [withInstance](base::http::Request& r, auto& w, const json&, int64_t id) {
    withInstance(w, id, r.Query("instance_uuid"), [&](Instance& i) {
      answer(w, id, "Success", "",
             json{{"instance_uuid", i.uuid}, {"proxy_host", i.host}, {"ssh_port", i.port},
                  {"root_password", i.password}, {"region_sign", i.region}, {"gpu_alias_name", "RTX 4090"},
                  {"payg_price", 2180}, {"ssh_command", fmt::format("ssh -p {} root@{}", i.port, i.host)}});
    });
  });

  route(kStatus, [withInstance](base::http::Request& r, auto& w, const json&, int64_t id) {
    withInstance(w, id, r.Query("instance_uuid"), [&](Instance& i) {
      // Stepping comes before the answer, so the read that ends a passing state already reports
      // the new one. The snapshot and list routes do not step.
      step(i);
      answer(w, id, "Success", "", json{{"status", i.status}});
    });
  });

  route(kPowerOn, [st, withInstance, opts](auto&, auto& w, const json& b, int64_t id) {
    withInstance(w, id, textAt(b, "instance_uuid"), [&](Instance& i) {
      // A machine that is still stopping passes this test and goes straight back to init, with its
      // read count set afresh.
      if (i.status == "running" || i.status == "init") return answer(w, id, "InstanceRunning", "实例已在运行");
      if (st->noStock.contains(i.spec)) return answer(w, id, "NoStock", "GPU库存不足，暂无库存");
      i.status = "init";
      i.passing = opts.boot_reads;
      answer(w, id, "Success", "");
    });
  });

  route(kPowerOff, [withInstance, opts](auto&, auto& w, const json& b, int64_t id) {
    withInstance(w, id, textAt(b, "instance_uuid"), [&](Instance& i) {
      // Only shutdown is refused: a machine in init can be stopped, and repeating the call while
      // stopping restarts the count.
      if (i.status == "shutdown") return answer(w, id, "InstanceStopped", "实例已关机");
      i.status = "stopping";
      i.passing = opts.stop_reads;
      answer(w, id, "Success", "");
    });
  });

  route(kRelease, [st](auto&, auto& w, const json& b, int64_t id) {
    std::lock_guard lock(st->mu);
    std::string uuid = textAt(b, "instance_uuid");
    Instance* i = st->find(uuid);
    if (i == nullptr) return answer(w, id, "InstanceNotFound", "实例不存在");
    // A machine in stopping may be released without first reaching shutdown.
    if (i->status == "running" || i->status == "init") return answer(w, id, "InstanceRunning", "请先关机再释放实例");
    // Compares with the local uuid, not i->uuid, because erasing shifts elements and i may then
    // refer to another machine.
    std::erase_if(st->instances, [&](const Instance& x) { return x.uuid == uuid; });
    answer(w, id, "Success", "");
  });

  route(kList, [st](auto&, auto& w, const json& b, int64_t id) {
    std::lock_guard lock(st->mu);
    std::vector<json> all;
    for (const Instance& i : st->instances) {
      all.push_back({{"instance_uuid", i.uuid}, {"instance_name", i.name}, {"status", i.status},
                     {"req_gpu_amount", i.gpus}, {"gpu_spec_uuid", i.spec}, {"region_sign", i.region},
                     {"root_password", i.password}});
    }
    answer(w, id, "Success", "", pageOf(all, b, st->shape));
  });

  route(kSaveImage, [st, withInstance, opts](auto&, auto& w, const json& b, int64_t id) {
    withInstance(w, id, textAt(b, "instance_uuid"), [&](Instance& i) {
      // Stopping is not enough here: the status route has to be read until the machine reaches
      // shutdown.
      if (i.status != "shutdown") return answer(w, id, "InstanceRunning", "请先关机再保存镜像");
      Image im{.uuid = "image-" + base::RandomHex(5), .name = textAt(b, "image_name"), .instance = i.uuid};
      im.pending = opts.save_reads;
      st->images.push_back(im);
      answer(w, id, "Success", "", json{{"image_uuid", im.uuid}});
    });
  });

  route(kImages, [st](auto&, auto& w, const json& b, int64_t id) {
    std::lock_guard lock(st->mu);
    std::vector<json> all;
    // Walks the whole collection, so a request for any one page also advances images that fall on
    // other pages.
    for (Image& im : st->images) {
      all.push_back({{"image_uuid", im.uuid}, {"image_name", im.name}, {"status", im.status}, {"size", im.size}});
      if (im.status == "saving" && im.pending-- <= 0) im.status = im.fail ? "failed" : "finished";
    }
    answer(w, id, "Success", "", pageOf(all, b, st->shape));
  });

  route(kBalance, [st](auto&, auto& w, const json&, int64_t id) {
    std::lock_guard lock(st->mu);
    answer(w, id, "Success", "", st->balance);
  });

  // Started only after the routes are registered, so no request can arrive before its handler
  // exists. A constructor has no status to return, so an address that cannot be bound ends the
  // process with a message.
  if (base::Status s = server_->Start(addr); !s) {
    std::fprintf(stderr, "fakerental: %s\n", s.error().message().c_str());
    std::abort();
  }
}

Rental::~Rental() { server_->Stop(); }

std::string Rental::URL() const { return server_->URL(); }

// Skips the limit, stock and image tests of the create route, so a test can place a machine in any
// status directly.
std::string Rental::AddInstance(Instance in) {
  std::lock_guard lock(state_->mu);
  if (in.uuid.empty()) in.uuid = base::RandomHex(6);
  state_->instances.push_back(in);
  return in.uuid;
}

std::optional<Instance> Rental::Get(std::string_view uuid) const {
  std::lock_guard lock(state_->mu);
  Instance* i = state_->find(uuid);
  // Hands out a copy, which stays valid after the lock is released but does not follow later
  // changes.
  return i != nullptr ? std::optional(*i) : std::nullopt;
}

std::vector<Instance> Rental::Instances() const {
  std::lock_guard lock(state_->mu);
  return state_->instances;
}

void Rental::SetSSH(std::string_view uuid, std::string host, int port, std::string password) {
  std::lock_guard lock(state_->mu);
  // An unknown uuid is ignored without notice.
  if (Instance* i = state_->find(uuid)) {
    i->host = std::move(host);
    i->port = port;
    i->password = std::move(password);
  }
}

void Rental::SetDefaultSSH(std::string host, int port, std::string password) {
  std::lock_guard lock(state_->mu);
  state_->host = std::move(host);
  state_->port = port;
  state_->password = std::move(password);
}

void Rental::SetStock(std::string_view spec, bool inStock) {
  std::lock_guard lock(state_->mu);
  if (inStock) {
    // Erasing by string_view needs C++23, so a string is built for the key.
    state_->noStock.erase(std::string(spec));
  } else {
    state_->noStock.emplace(spec);
  }
}

void Rental::SetImageUnusable(std::string_view image) {
  std::lock_guard lock(state_->mu);
  state_->unusableImages.emplace(image);
}

// Setting fail on the image passed in is how an image comes to end as failed; those made by the
// save route leave it false.
std::string Rental::AddImage(Image im) {
  std::lock_guard lock(state_->mu);
  if (im.uuid.empty()) im.uuid = "image-" + base::RandomHex(5);
  state_->images.push_back(im);
  return im.uuid;
}

std::vector<Image> Rental::Images() const {
  std::lock_guard lock(state_->mu);
  return state_->images;
}

void Rental::SetBalance(json data) {
  std::lock_guard lock(state_->mu);
  // A null value here makes the balance route answer Success with no data key.
  state_->balance = std::move(data);
}

void Rental::SetListShape(ListShape shape) {
  std::lock_guard lock(state_->mu);
  state_->shape = shape;
}

// Faults and the request log belong to the server object, so these calls do not take the state's
// mutex.
void Rental::SetFault(std::string_view route, Fault fault) { server_->SetFault(std::string(route), std::move(fault)); }
void Rental::ClearFaults() { server_->ClearFaults(); }
std::vector<LoggedRequest> Rental::Requests() const { return server_->Requests(); }
std::vector<LoggedRequest> Rental::RequestsTo(std::string_view route) const { return server_->RequestsTo(route); }
void Rental::ClearRequests() { server_->ClearRequests(); }

}  // namespace testkit::fakerental
