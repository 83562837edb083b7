// Package dovrelapi: the records shared by dovreld and lab, and the client of the Talvora platform
// server, which keeps every durable record of the service.
//
// Client is the one way dovreld reaches the platform. A caller call is made on behalf of whoever
// called dovreld: it carries that caller's Credential and X-Workspace-Slug, and the platform
// answers with the caller's rights (paths under /api/dovrel/ but not /api/dovrel/internal/, and
// the platform's own /api/issues, /api/projects, /api/inbox). A service call is dovreld's own: it
// carries only the shared service key in X-Dovrel-Service-Key (paths under /api/dovrel/internal/).
//
// Every call goes through Do: path parameters are escaped as one path segment, queries are built
// with their keys in ascending order and empty values left out, a non-2xx answer becomes an
// APIError, and nothing is retried, cached or redirected.
//
// Client holds no mutable state: one instance is shared by every thread without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/url.h"
#include "research/internal/dovrelapi/caller.h"
#include "research/internal/dovrelapi/data.h"
#include "research/internal/dovrelapi/gpu.h"
#include "research/internal/dovrelapi/lineage.h"
#include "research/internal/dovrelapi/run_index.h"
#include "research/internal/dovrelapi/session.h"
#include "research/internal/dovrelapi/work_copy.h"

namespace dovrel::dovrelapi {

// The platform's browser login cookie.
inline constexpr std::string_view kAuthCookie = "talvora_auth";

// Largest platform answer read; the rest is not read.
inline constexpr size_t kMaxAnswerBytes = 8 << 20;

// Longest platform message kept in an APIError, in bytes (cut at a character boundary).
inline constexpr size_t kMaxMessageBytes = 300;

// The caller's proof of identity as it reached dovreld. A value type, copied freely.
struct Credential {
  std::string Bearer;  // bearer token from the caller's Authorization header
  std::string Cookie;  // value of the login cookie; used only when Bearer is empty
  std::string CSRF;    // the CSRF value that belongs to the cookie; sent only with it

  // Returns true iff a bearer token is set.
  bool IsBearer() const { return !Bearer.empty(); }
  // Returns true iff the platform's own write routes accept this credential: a bearer token, or
  // a cookie together with its CSRF value.
  bool canWrite() const { return !Bearer.empty() || (!Cookie.empty() && !CSRF.empty()); }
  // Puts the credential on a request: the bearer token, else the cookie and its CSRF header; an
  // empty credential adds nothing.
  void Apply(base::http::ClientRequest& request) const;
};

// A platform answer whose status is not 2xx.
struct APIError {
  std::string Method;
  std::string Path;     // the call's path, decoded, without base path and query
  int Status = 0;
  std::string Message;  // the platform's message, at most kMaxMessageBytes
  std::string Code;     // the platform's code; empty unless Message came from its error body

  // Returns "talvora <method> <path>: <status> <message>".
  std::string Error() const;
  // Returns an error with this text that carries this APIError (found again by FindAPIError).
  base::Error AsError() const;
};

// Returns the APIError anywhere in err's chain, or nullptr.
const APIError* FindAPIError(const base::Error& err);

// Returns path with the query appended after "?", or path alone when the query is empty.
std::string WithQuery(std::string path, const base::Values& query);

class Client {
 public:
  base::URL Base;  // scheme, host and a path prefix without trailing slash (often empty)
  // The HTTP client of every call; its time limit is the service's upstream time limit.
  std::shared_ptr<const base::http::Client> HTTP;
  std::string ServiceKey;     // secret: sent on service calls only, never logged
  std::string WorkspaceSlug;  // the workspace this instance serves

  // Decodes a 2xx answer's JSON into the caller's record.
  using Decoder = std::function<base::Status(const nlohmann::json&)>;

  // Makes one call and returns the answer's status. path is relative to Base and may carry a
  // query; with a credential the call is a caller call, without one a service call. body, when
  // given, is sent as JSON; decode, when given, receives a non-empty 2xx answer. A non-2xx answer
  // is an APIError; transport and decode failures are plain errors "talvora <method> <path>: …".
  base::Result<int> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                       const Credential* credential, const nlohmann::ordered_json* body,
                       const Decoder& decode) const;

  // Hands a 2xx answer's text to the caller undecoded.
  using TextDecoder = std::function<base::Status(std::string_view body)>;
  // Do for a caller that reads the answer's text itself (decode gets a non-empty 2xx answer).
  base::Result<int> DoText(const base::Context& ctx, std::string_view method, std::string_view path,
                           const Credential* credential, const nlohmann::ordered_json* body,
                           const TextDecoder& decode) const;

  // Do without a thread waiting for the answer, for calls without a body: done gets what Do
  // would return, on one of the HTTP layer's loop threads, and must not block (see
  // base::http::Client::Start).
  void Start(const base::Context& ctx, std::string_view method, std::string_view path,
             const Credential* credential, Decoder decode, std::function<void(base::Result<int>)> done) const;

  // Caller calls.

  // Returns who the caller is.
  base::Result<Caller> Whoami(const base::Context& ctx, const Credential& cred) const;
  // Whoami without a thread waiting (see Start).
  void StartWhoami(const base::Context& ctx, const Credential& cred,
                   std::function<void(base::Result<Caller>)> done) const;
  // Registers a member's short name and Gitea user name for this service.
  base::Status SetMemberName(const base::Context& ctx, const Credential& cred,
                             std::string_view userID, std::string_view name,
                             std::string_view giteaUser) const;
  // Returns the caller together with the issue named by ref (an id or an identifier).
  base::Result<dovrelapi::IssueContext> IssueContext(const base::Context& ctx,
                                                     const Credential& cred,
                                                     std::string_view ref) const;
  // IssueContext without a thread waiting (see Start).
  void StartIssueContext(const base::Context& ctx, const Credential& cred, std::string_view ref,
                         std::function<void(base::Result<dovrelapi::IssueContext>)> done) const;
  // Returns the work copies the caller may see, of one issue when issueID is not empty, removed
  // ones too when asked.
  base::Result<std::vector<WorkCopy>> WorkCopies(const base::Context& ctx, const Credential& cred,
                                                 std::string_view issueID,
                                                 bool includeRemoved) const;
  // Sets an issue's status through the platform's own issue route, which takes writes only from a
  // credential that canWrite(); others fail before anything is sent.
  base::Status SetIssueStatus(const base::Context& ctx, const Credential& cred,
                              std::string_view issueID, std::string_view status) const;

  // Service calls.

  // Returns every active work copy, or every one when all.
  base::Result<std::vector<WorkCopy>> ListWorkCopies(const base::Context& ctx, bool all) const;
  // Returns one work copy.
  base::Result<WorkCopy> GetWorkCopy(const base::Context& ctx, std::string_view id) const;
  // Registers a work copy; returns it and whether the platform created it (status 201).
  base::Result<std::pair<WorkCopy, bool>> RegisterWorkCopy(const base::Context& ctx,
                                                          const RegisterRequest& req) const;
  // Changes a work copy and returns it.
  base::Result<WorkCopy> PatchWorkCopy(const base::Context& ctx, std::string_view id,
                                       const Patch& patch) const;
  // Returns the issues of a workspace named by their identifiers; asks nothing for none.
  base::Result<std::vector<IssueRef>> LookupIssues(const base::Context& ctx,
                                                   std::string_view workspaceSlug,
                                                   const std::vector<std::string>& identifiers) const;

  // Sessions (session.cc). Every session answered is normalised.

  // Returns the caller's view of sessions: of one issue, the caller's own, of one status (each
  // when given).
  base::Result<std::vector<dovrelapi::Session>> Sessions(const base::Context& ctx, const Credential& cred,
                                                         std::string_view issueID, bool mine,
                                                         std::string_view status) const;
  // Returns one session as the caller sees it.
  base::Result<dovrelapi::Session> Session(const base::Context& ctx, const Credential& cred,
                                           std::string_view id) const;
  // Returns the running sessions, or every one when all.
  base::Result<std::vector<dovrelapi::Session>> ListSessions(const base::Context& ctx, bool all) const;
  base::Result<dovrelapi::Session> GetSession(const base::Context& ctx, std::string_view id) const;
  // Creates a session's row; the answer carries its new id.
  base::Result<dovrelapi::Session> CreateSession(const base::Context& ctx,
                                                 const CreateSessionRequest& req) const;
  base::Result<dovrelapi::Session> PatchSession(const base::Context& ctx, std::string_view id,
                                                const SessionPatch& patch) const;

  // GPU machines, leases, images and the inbox (gpu.cc). All but InboxItems are service calls.

  // Returns the machines, released ones too when asked.
  base::Result<std::vector<GpuInstance>> ListGpuInstances(const base::Context& ctx,
                                                          bool includeReleased) const;
  base::Result<GpuInstance> CreateGpuInstance(const base::Context& ctx, const GpuInstance& row) const;
  base::Result<GpuInstance> PatchGpuInstance(const base::Context& ctx, std::string_view id,
                                             const GpuInstancePatch& patch) const;
  // Returns the open leases, or the closed ones.
  base::Result<std::vector<GpuLease>> ListGpuLeases(const base::Context& ctx, bool open) const;
  // Creates a lease; (nothing, true) when the machine has an open lease already (409).
  base::Result<std::pair<std::optional<GpuLease>, bool>> CreateGpuLease(const base::Context& ctx,
                                                                        const GpuLease& lease) const;
  base::Result<GpuLease> PatchGpuLease(const base::Context& ctx, std::string_view id,
                                       const GpuLeasePatch& patch) const;
  // Returns the images, deleted ones too when asked.
  base::Result<std::vector<GpuImage>> ListGpuImages(const base::Context& ctx, bool includeDeleted) const;
  // Creates an image row; (nothing, true) when another image of the same recipe exists (409).
  base::Result<std::pair<std::optional<GpuImage>, bool>> CreateGpuImage(const base::Context& ctx,
                                                                        const GpuImage& image) const;
  base::Result<GpuImage> PatchGpuImage(const base::Context& ctx, std::string_view id,
                                       const GpuImagePatch& patch) const;
  // Sends a notice to members; returns the number of inbox items made.
  base::Result<int64_t> CreateInbox(const base::Context& ctx, const InboxRequest& req) const;
  // Returns the caller's inbox.
  base::Result<std::vector<InboxItem>> InboxItems(const base::Context& ctx, const Credential& cred) const;

  // Data pushes and publish requests (data.cc).

  // Returns the pushes of a region (when given) and of the listed objects; no list asks for
  // every object, an empty list asks nothing and answers none.
  base::Result<std::vector<DataPush>> ListDataPushes(
      const base::Context& ctx, std::string_view region,
      const std::optional<std::vector<std::string>>& objects) const;
  // Stores a push; returns the stored row and whether it is new.
  base::Result<std::pair<DataPush, bool>> UpsertDataPush(const base::Context& ctx, const DataPush& row) const;
  base::Result<DataPush> PatchDataPush(const base::Context& ctx, std::string_view id,
                                       const DataPushPatch& patch) const;
  // Returns the pushes the caller may see, of a region and a state (each when given).
  base::Result<std::vector<DataPush>> DataPushes(const base::Context& ctx, const Credential& cred,
                                                 std::string_view region, std::string_view state) const;
  // Registers a publish request; an empty workspace slug is this instance's.
  base::Result<PublishRequest> RegisterPublishRequest(const base::Context& ctx,
                                                      PublishRegisterRequest req) const;
  // Returns this workspace's publish requests of a status (when given), at most limit (when > 0).
  base::Result<std::vector<PublishRequest>> ListPublishRequests(const base::Context& ctx,
                                                                std::string_view status, int64_t limit) const;
  // Returns the publish requests the caller may see.
  base::Result<std::vector<PublishRequest>> PublishRequests(const base::Context& ctx, const Credential& cred,
                                                            const PublishFilter& filter) const;
  // Sets a publish request's status, message and (when given) result; the answer is read as the
  // row inside "request" or as the bare row.
  base::Result<PublishRequest> PatchPublishRequest(const base::Context& ctx, std::string_view id,
                                                   std::string_view status, std::string_view message,
                                                   const std::optional<PublishResult>& result) const;

  // Lineage, cards, notes, issues, projects and previews (lineage.cc).

  base::Result<LineageTree> LineageTreeOf(const base::Context& ctx, const Credential& cred,
                                          std::string_view projectID) const;
  // Returns the lineage around an issue (id or identifier), within a project when one is given.
  base::Result<IssueLineage> IssueLineageOf(const base::Context& ctx, const Credential& cred,
                                            std::string_view ref, std::string_view projectID) const;
  base::Result<ThreadNotes> ThreadNotesOf(const base::Context& ctx, const Credential& cred,
                                          std::string_view ref, std::string_view projectID) const;
  // Creates an issue through the platform's own issue route.
  base::Result<CreatedIssue> CreateIssue(const base::Context& ctx, const Credential& cred,
                                         const NewIssue& issue) const;
  // Returns the workspace's platform projects.
  base::Result<std::vector<TalvoraProject>> Projects(const base::Context& ctx, const Credential& cred) const;
  base::Result<IssueCards> IssueCardsOf(const base::Context& ctx, const Credential& cred,
                                        std::string_view ref) const;
  base::Result<CardWithNotes> CardOf(const base::Context& ctx, const Credential& cred,
                                     std::string_view cardID) const;
  base::Result<LineageWrite> CreateThread(const base::Context& ctx, const CreateThreadRequest& req) const;
  base::Result<ExperimentCheck> CheckExperiment(const base::Context& ctx,
                                                const ExperimentPlanRequest& req) const;
  base::Result<LineageWrite> CreateExperiment(const base::Context& ctx,
                                              const CreateExperimentRequest& req) const;
  base::Result<LineageWrite> PatchLineage(const base::Context& ctx, std::string_view issueID,
                                          const LineagePatch& patch) const;
  // Tells the platform that a run of the issue started; nothing when the issue has no place in
  // the lineage.
  base::Result<std::optional<LineageWrite>> LineageRunStarted(const base::Context& ctx,
                                                              std::string_view issueID) const;
  base::Result<LineageEdge> CreateEdge(const base::Context& ctx, const CreateEdgeRequest& req) const;
  // Returns the lineage kind and slug of an issue.
  base::Result<std::pair<std::string, std::string>> LineageSlug(const base::Context& ctx,
                                                                std::string_view issueID) const;
  // LineageSlug without a thread waiting (see Start).
  void StartLineageSlug(const base::Context& ctx, std::string_view issueID,
                        std::function<void(base::Result<std::pair<std::string, std::string>>)> done) const;
  base::Result<ThreadNote> CreateThreadNote(const base::Context& ctx, const CreateThreadNoteRequest& req) const;
  base::Status DeleteThreadNote(const base::Context& ctx, std::string_view noteID,
                                std::string_view authorID) const;
  base::Result<Card> PutCard(const base::Context& ctx, const PutCardRequest& req) const;
  base::Result<Card> PatchCard(const base::Context& ctx, std::string_view cardID, const CardPatch& patch) const;
  // Asks whether head, a new head of an experiment's branch, makes its card stale; the platform
  // answers the card whose notice is due and takes the notice as given.
  base::Result<dovrelapi::CardStale> CardStale(const base::Context& ctx, std::string_view issueID,
                                               std::string_view head) const;
  base::Result<CardNote> CreateCardNote(const base::Context& ctx, std::string_view cardID,
                                        std::string_view target, std::string_view body,
                                        std::string_view authorID) const;
  base::Result<std::vector<Preview>> ListPreviews(const base::Context& ctx) const;
  // Stores a preview under its name; the platform sets its creation time.
  base::Result<Preview> PutPreview(const base::Context& ctx, const Preview& preview) const;
  base::Status DeletePreview(const base::Context& ctx, std::string_view name) const;

  // The run index (run_index.cc).

  // Stores a run's row (under its run id) and returns it as stored.
  base::Result<RunIndex> UpsertRunIndex(const base::Context& ctx, const RunIndex& row) const;
  // Returns the rows the filter asks for, as they come.
  base::Result<std::vector<RunIndex>> ListRunIndex(const base::Context& ctx, const RunIndexFilter& filter) const;
  // Gives each row that ListRunIndex would return to row, in order, as the JSON text the platform
  // wrote it in (read it with ReadRunIndex), so that a caller that keeps what it made of earlier
  // answers parses and decodes only the rows whose text changed. An error of row ends the call.
  base::Status EachRunIndexRow(const base::Context& ctx, const RunIndexFilter& filter,
                               const std::function<base::Status(std::string_view row)>& row) const;
};

}  // namespace dovrel::dovrelapi
