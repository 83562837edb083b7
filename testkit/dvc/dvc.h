// Package dvc: control of the `dvc` stand-in program for tests.
//
// The stand-in (build/bin/dvc, DOVREL_BIN_DIR "/dvc" in tests) records every call and does what its control folder says. Git and
// DVC children of the service get a minimal environment, so the folder is found through HOME:
// `$HOME/.dvc-standin`, or `$DVC_STANDIN_DIR` when that is set. Without the folder the stand-in
// records nothing and succeeds. Files in the folder:
//   calls   one JSON object per call: {"cwd": "...", "args": [...]} (appended by the stand-in)
//   exit    the exit status to end with (default 0)
//   output  text to print on standard error before ending
//   hang    when present, the stand-in sleeps until it is killed
#pragma once

#include <string>
#include <vector>

namespace testkit::dvc {

// One recorded call of the stand-in.
struct Call {
  std::string cwd;
  std::vector<std::string> args;
};

// Returns the control folder for a home directory, creating it.
std::string ControlDir(const std::string& home);

// Makes the stand-in of this home fail with the given status and output.
void FailWith(const std::string& home, int status, const std::string& output);

// Makes the stand-in of this home hang until killed.
void Hang(const std::string& home);

// Returns the calls the stand-in of this home recorded, oldest first.
std::vector<Call> Calls(const std::string& home);

}  // namespace testkit::dvc
