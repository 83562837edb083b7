// Package dvc: control of the `dvc` stand-in program for tests.
//
// The stand-in (build/bin/dvc, DOVREL_BIN_DIR "/dvc" in tests) records every call, does what its
// control folder says, and otherwise does for real what the service uses:
//   init [--no-scm] [-q] [-f]   .dvc/config, .dvc/.gitignore, .dvcignore
//   config [--local] <s.k> [v]  reads or sets a value of .dvc/config (or config.local)
//   add [--quiet] <path>...     MD5s, a .dir listing for a directory, objects put into the
//                               configured cache (linked with cache.type hardlink, else copied;
//                               the data replaced by links with symlink), a one-output .dvc file
//   checkout [--relink] [<x>.dvc...]  links the outputs' files into the cache (every .dvc file
//                               without targets); a file whose content differs from its object, or
//                               one the listing lacks, ends with status 255 and "unsaved files"
//                               before anything changes
// Git and DVC children of the service get a minimal environment, so the folder is found through
// HOME: `$HOME/.dvc-standin`, or `$DVC_STANDIN_DIR` when that is set. Without the folder the
// stand-in records nothing. Files in the folder (each also as <name>.<command>, which applies to
// that command alone and wins):
//   calls   one JSON object per call: {"cwd": "...", "args": [...]} (appended by the stand-in)
//   exit    a status other than 0 ends the call with it, without doing the work
//   output  text to print on standard error first
//   hang    when present, the stand-in sleeps until it is killed
//   then    a shell line run after the command did its work (say, to change data meanwhile)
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

// As FailWith and Hang, for one command (say "checkout") only.
void FailCommandWith(const std::string& home, const std::string& command, int status, const std::string& output);
void HangCommand(const std::string& home, const std::string& command);

// Makes the stand-in of this home run a shell line after each successful call of command.
void Then(const std::string& home, const std::string& command, const std::string& shell);

// Removes every failure, hang and shell line set for this home.
void Reset(const std::string& home);

// Returns the calls the stand-in of this home recorded, oldest first.
std::vector<Call> Calls(const std::string& home);

}  // namespace testkit::dvc
