// lab's entry: which command the first argument picks, the usage text, the flag conventions
// every command follows and the tables that show states in Chinese.
//
// Every command is a function of the arguments after its command word and the env, returning the
// exit code: 0 for success and asked-for help, 1 for any failure (usage errors included), 2 for
// usage errors of the internal modes. Results go to standard output, problems to standard error
// as "lab: " and the message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "base/timefmt.h"
#include "research/cmd/lab/client.h"
#include "research/internal/dovrelapi/gpu.h"
#include "research/internal/dovrelapi/remote.h"

namespace dovrel::lab {

// Runs the command that args (the words after the program name) name and returns its exit code.
int run(const std::vector<std::string>& args, const env& e);

// Returns lab's usage text (ends with a newline).
const std::string& usageText();

// Makes flags report to e's standard error and show the main usage text.
void reportTo(base::FlagSet& flags, const env& e);

// Returns the exit code of a parse that failed: 0 for a help request, else 1.
int parseFailure(const base::Status& parsed);

// A table from a state word to its Chinese label.
using labels = std::unordered_map<std::string_view, std::string_view>;

// Return the tables of card states, work-copy states, publish request statuses, run states, pull
// states of remote runs and the kinds of a run's use of a project.
const labels& cardStateLabels();
const labels& workCopyStateLabels();
const labels& publishStateLabels();
const labels& runStateLabels();
const labels& pullStateLabels();
const labels& useKindLabels();

// Returns the label of word in table, or the word itself when the table lacks it.
std::string_view labelOf(const labels& table, std::string_view word);

// The rule for the names of environment variables given with --env KEY=VALUE.
inline constexpr std::string_view kEnvNamePattern = "^[A-Za-z_][A-Za-z0-9_]*$";

// Runs `lab hook <event>`; always 0.
int runHook(const std::vector<std::string>& args, const env& e);

// Runs `lab preview <port>|<name>|list|rm <name>`.
int runPreview(const std::vector<std::string>& args, const env& e);

// Runs `lab publish <path>...` and `lab publish list [--issue <ref>]`.
int runPublish(const std::vector<std::string>& args, const env& e);

// Runs `lab data push [--dry-run] [--json] [<path>…]`.
int runData(const std::vector<std::string>& args, const env& e);
// Returns the line of an object frame of a data push, or nullopt for a state that shows none.
std::optional<std::string> objectLine(const dovrelapi::RemoteFrame& f);
// Returns an object name shortened for people: "0123abcd…ef.dir" (names of 12 characters or
// fewer, ".dir" aside, whole).
std::string shortObject(std::string_view hash);

// Runs `lab run [flags] -- <command…>` and `lab run list|status|stop|pull`.
int runRun(const std::vector<std::string>& args, const env& e);

// Runs `lab thread <subcommand>` and `lab exp <subcommand>`.
int runThread(const std::vector<std::string>& args, const env& e);
int runExp(const std::vector<std::string>& args, const env& e);

// Runs `lab results logger|metrics|summary`.
int runResults(const std::vector<std::string>& args, const env& e);

// Runs `lab remote [flags] -- <command…>`: the remote command's exit status, 124 when dovreld
// cut it off at its time limit, 130 when interrupted, 1 for lab's own failures.
int runRemote(const std::vector<std::string>& args, const env& e);

// Checks the choice of machine of `lab remote`: --machine and --run exclude each other, and --gpu
// goes with neither.
base::Status checkMachineFlags(std::string_view gpu, std::string_view machine, std::string_view run);

// Runs `lab gpu [--json]`.
int runGpu(const std::vector<std::string>& args, const env& e);

// Returns what `lab gpu` prints of the caller's machines, days counted up to now.
std::string printGpuMine(base::Time now, const dovrelapi::GpuMine& mine);

// Returns the terminal columns text takes (wide characters count two).
size_t displayColumns(std::string_view s);

}  // namespace dovrel::lab
