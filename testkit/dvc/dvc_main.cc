// Stand-in for the `dvc` program in tests: records its call, fails or hangs when its control
// folder says so (see testkit/dvc/dvc.h), and otherwise does for real the few commands the
// service uses: init, config, add and checkout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

// A file that is missing or can't be opened reads as empty text, which repoConfig relies on when
// there is no config.local.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Looks at the entry itself and not at what a link points to, so a dangling link counts as
// present.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Writes the high half of each byte first and keeps leading zeros: byte 0x0f gives "0f", so an MD5
// is 32 characters long.
std::string md5Hex(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += hex[sum[i] >> 4];
    out += hex[sum[i] & 15];
  }
  return out;
}

// Ends the process on the spot, so main's handler and its "then" step don't run. Callers therefore
// make their checks before they change anything that a failure must leave alone.
[[noreturn]] void die(int status, const std::string& msg) {
  std::fprintf(stderr, "ERROR: %s\n", msg.c_str());
  std::exit(status);
}

// An INI file as DVC writes it: sections in order, keys in order.
struct ini {
  // Vectors rather than maps, so that text() writes sections and keys back in the order they were
  // read.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;

  static ini parse(const std::string& text) {
    ini c;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      auto b = line.find_first_not_of(" \t\r");
      // Blank lines and comment lines are dropped here, so a file rewritten from text() no longer
      // has them.
      if (b == std::string::npos || line[b] == '#' || line[b] == ';') continue;
      line = line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
      if (line[0] == '[') {
        std::string name = line.substr(1, line.rfind(']') - 1);
        // Strips the single quotes around a section name that holds a double-quoted part: ['remote
        // "s"'] is kept as remote "s".
        if (name.size() > 1 && name.front() == '\'' && name.back() == '\'') name = name.substr(1, name.size() - 2);
        c.sections.push_back({name, {}});
        continue;
      }
      auto eq = line.find('=');
      // A key before the first section header has no section to go into and is passed over.
      if (eq == std::string::npos || c.sections.empty()) continue;
      auto trim = [](std::string s) {
        auto f = s.find_first_not_of(" \t");
        if (f == std::string::npos) return std::string();
        return s.substr(f, s.find_last_not_of(" \t") - f + 1);
      };
      std::string value = trim(line.substr(eq + 1));
      // An unquoted value ends at a '#': "/x # note" becomes "/x". A value that begins with a
      // quote keeps its '#' and its quotes.
      if (auto h = value.find('#'); h != std::string::npos && value[0] != '"' && value[0] != '\'') value = trim(value.substr(0, h));
      c.sections.back().second.push_back({trim(line.substr(0, eq)), value});
    }
    return c;
  }
  // A missing key and an empty value both give "", which callers take as "use the default".
  std::string get(const std::string& section, const std::string& key) const {
    for (const auto& [name, keys] : sections) {
      if (name != section) continue;
      for (const auto& [k, v] : keys) {
        if (k == key) return v;
      }
    }
    return "";
  }
  // Changes an existing key in place; otherwise appends the key to its section, or a new section
  // at the end. The order of everything else stays.
  void set(const std::string& section, const std::string& key, const std::string& value) {
    for (auto& [name, keys] : sections) {
      if (name != section) continue;
      for (auto& [k, v] : keys) {
        if (k == key) {
          v = value;
          return;
        }
      }
      keys.push_back({key, value});
      return;
    }
    sections.push_back({section, {{key, value}}});
  }
  std::string text() const {
    std::string out;
    for (const auto& [name, keys] : sections) {
      out += "[" + name + "]\n";
      for (const auto& [k, v] : keys) out += "    " + k + " = " + v + "\n";
    }
    return out;
  }
};

// Walks up from the working directory. The file system root is tested too, before the walk gives
// up there.
fs::path repoRoot() {
  fs::path p = fs::current_path();
  for (;;) {
    if (fs::is_directory(p / ".dvc")) return p;
    if (p == p.root_path()) die(1, "you are not inside of a DVC repository");
    p = p.parent_path();
  }
}

// The repository's configuration with config.local applied over it.
ini repoConfig(const fs::path& root) {
  // Each local key replaces the shared one through set(), so keys that config.local doesn't name
  // keep their shared value.
  ini c = ini::parse(readText(root / ".dvc" / "config"));
  ini local = ini::parse(readText(root / ".dvc" / "config.local"));
  for (const auto& [name, keys] : local.sections) {
    for (const auto& [k, v] : keys) c.set(name, k, v);
  }
  return c;
}

fs::path cacheDir(const fs::path& root, const ini& c) {
  std::string dir = c.get("cache", "dir");
  if (dir.empty()) return root / ".dvc" / "cache";
  fs::path p(dir);
  // A relative cache.dir counts from the .dvc folder, not from the working directory: "../shared"
  // in repository /r gives /r/shared.
  return p.is_absolute() ? p : (root / ".dvc" / p).lexically_normal();
}

// The first two characters name a folder: "abcdef" lies at files/md5/ab/cdef. A ".dir" suffix
// stays on the file name. A name shorter than two characters makes substr throw, which main turns
// into status 1.
fs::path objectPath(const fs::path& cache, const std::string& name) {
  return cache / "files" / "md5" / name.substr(0, 2) / name.substr(2);
}

int cmdInit(const std::vector<std::string>& args) {
  bool force = std::find(args.begin(), args.end(), "-f") != args.end() ||
               std::find(args.begin(), args.end(), "--force") != args.end();
  if (present(".dvc") && !force) die(1, "failed to initiate DVC - '.dvc' exists. Use `-f` to force.");
  fs::create_directories(".dvc");
  // Append mode creates the file when it is missing but keeps the settings of an existing one,
  // even with -f.
  std::ofstream(".dvc/config", std::ios::app);
  std::ofstream(".dvc/.gitignore") << "/config.local\n/tmp\n/cache\n";
  if (!present(".dvcignore")) std::ofstream(".dvcignore") << "# Add patterns of files dvc should ignore\n";
  return 0;
}

int cmdConfig(std::vector<std::string> args) {
  bool local = false;
  std::vector<std::string> rest;
  for (const auto& a : args) {
    if (a == "--local") local = true;
    else if (a != "-q" && a != "--quiet") rest.push_back(a);
  }
  if (rest.empty()) die(254, "config: name is required");
  // Splits at the first dot: "cache.type" is key type in section cache.
  auto dot = rest[0].find('.');
  if (dot == std::string::npos) die(251, "config: name must be section.key");
  fs::path file = repoRoot() / ".dvc" / (local ? "config.local" : "config");
  // Reads just the file being addressed, not the merged configuration, so writing back can't copy
  // local values into the shared file.
  ini c = ini::parse(readText(file));
  // With a name alone the value is printed; a key that isn't set prints an empty line and still
  // ends with status 0.
  if (rest.size() == 1) {
    std::printf("%s\n", c.get(rest[0].substr(0, dot), rest[0].substr(dot + 1)).c_str());
    return 0;
  }
  c.set(rest[0].substr(0, dot), rest[0].substr(dot + 1), rest[1]);
  std::ofstream(file, std::ios::trunc) << c.text();
  return 0;
}

// Puts a workspace file's content into the cache as object name (once), the way type says, and
// links the workspace file to it when type asks for links.
void store(const fs::path& cache, const std::string& type, const fs::path& file, const std::string& name) {
  fs::path obj = objectPath(cache, name);
  fs::create_directories(obj.parent_path());
  // Objects are named by their content's hash, so one that exists already holds these bytes and is
  // left as it is.
  if (!present(obj)) {
    std::error_code ec;
    // A hard link can fail, for instance across file systems; the copy below then takes over and
    // resets ec. When the link succeeds, the file and the object are one inode, so the chmod makes
    // the workspace file read-only too.
    if (type == "hardlink") fs::create_hard_link(file, obj, ec);
    if (type != "hardlink" || ec) fs::copy_file(file, obj, ec);
    if (ec) die(1, "cannot store " + file.string() + ": " + ec.message());
    ::chmod(obj.c_str(), 0444);
  }
  // Comes after the object is in place, so the content exists in the cache before the workspace
  // file is removed.
  if (type == "symlink") {
    fs::remove(file);
    fs::create_symlink(obj, file);
  }
}

// For each target, hashes the content, stores it under that hash and writes a .dvc file beside the
// data, which cmdCheckout later reads to find the objects again.
int cmdAdd(const std::vector<std::string>& args) {
  fs::path root = repoRoot();
  ini c = repoConfig(root);
  fs::path cache = cacheDir(root, c);
  std::string type = c.get("cache", "type");
  for (const auto& target : args) {
    if (target.starts_with("-")) continue;
    fs::path data = fs::absolute(target).lexically_normal();
    std::string md5;
    int64_t size = 0;
    int nfiles = 0;
    // The link itself is examined here, so a target that is a symbolic link matches neither branch
    // and ends with the error below.
    if (fs::is_directory(fs::symlink_status(data))) {
      // The files are collected before any is stored, because store may replace entries of the
      // tree being walked.
      std::vector<std::pair<std::string, fs::path>> files;
      for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it) {
        // This test follows links, so files that an earlier add turned into links are hashed again
        // by their content. Dangling links are left out of the listing.
        if (it->is_regular_file()) files.push_back({it->path().lexically_relative(data).string(), it->path()});
      }
      // Directory order is unspecified, and the listing's hash depends on it; sorting gives the
      // same tree the same hash each time.
      std::sort(files.begin(), files.end());
      nlohmann::json listing = nlohmann::json::array();
      // The text is built by hand because its exact bytes are hashed: it has a space after each
      // ':' and ',', which dump() would leave out. An empty directory gives "[]".
      std::string text = "[";
      for (const auto& [rel, path] : files) {
        std::string content = readText(path);
        std::string sum = md5Hex(content);
        size += int64_t(content.size());
        nfiles++;
        if (text.size() > 1) text += ", ";
        text += "{\"md5\": \"" + sum + "\", \"relpath\": " + nlohmann::json(rel).dump() + "}";
        store(cache, type, path, sum);
      }
      text += "]";
      // The directory is identified by the hash of its listing, so a changed, added or renamed
      // file gives a new name. The suffix tells planOutput to read the object as a listing.
      md5 = md5Hex(text) + ".dir";
      fs::path obj = objectPath(cache, md5);
      fs::create_directories(obj.parent_path());
      if (!present(obj)) {
        std::ofstream(obj) << text;
        ::chmod(obj.c_str(), 0444);
      }
    } else if (fs::is_regular_file(fs::symlink_status(data))) {
      std::string content = readText(data);
      md5 = md5Hex(content);
      size = int64_t(content.size());
      store(cache, type, data, md5);
    } else {
      die(1, "output '" + target + "' does not exist or is not a file or directory");
    }
    // For /r/data this is /r/data.dvc, and the path written inside is just "data", relative to the
    // .dvc file's own folder.
    std::ofstream out(data.string() + ".dvc");
    out << "outs:\n- md5: " << md5 << "\n  size: " << size << "\n";
    if (md5.ends_with(".dir")) out << "  nfiles: " << nfiles << "\n";
    out << "  hash: md5\n  path: " << data.filename().string() << "\n";
  }
  return 0;
}

struct output {
  std::string md5;
  std::string path;
};

// Reads just the md5 and path lines instead of parsing YAML. It holds one output: with several,
// the last values win. Without both values the result is nullopt.
std::optional<output> readDVCFile(const fs::path& p) {
  std::istringstream in(readText(p));
  std::string line;
  output o;
  while (std::getline(in, line)) {
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    // Drops the list dash and the indent, so "- md5" and "  path" become "md5" and "path". The
    // line "hash: md5" has key "hash" and isn't mistaken for the sum.
    key.erase(0, key.find_first_not_of("- "));
    if (key == "md5") o.md5 = line.substr(colon + 2);
    if (key == "path") o.path = line.substr(colon + 2);
  }
  if (o.md5.empty() || o.path.empty()) return std::nullopt;
  return o;
}

// One workspace file that checkout makes a link into the cache.
struct relink {
  fs::path file;
  fs::path object;
};

// Plans the links of one output; a file whose content differs from the cache ends with status 255.
void planOutput(const fs::path& cache, const fs::path& data, const std::string& md5, std::vector<relink>& plan) {
  auto planFile = [&](const fs::path& file, const std::string& name) {
    fs::path obj = objectPath(cache, name);
    if (!present(obj)) die(1, "missing cache object " + name + " for '" + file.string() + "'");
    auto st = fs::symlink_status(file);
    if (st.type() == fs::file_type::symlink) {
      std::error_code ec;
      // A link that already leads to the object is planned all the same, so that checkout can
      // remake it in the form cache.type now asks for. A link to anything else falls through to
      // status 255.
      if (fs::equivalent(file, obj, ec)) {
        plan.push_back({file, obj});
        return;
      }
    }
    if (st.type() == fs::file_type::regular && md5Hex(readText(file)) != name) {
      die(255, "'" + data.string() + "' has unsaved files; checkout would lose them. Use `-f` to force.");
    }
    // A missing file is fine, since there is nothing to lose and checkout restores it. Links to
    // elsewhere and other kinds of entry are refused.
    if (st.type() != fs::file_type::regular && st.type() != fs::file_type::not_found) {
      die(255, "'" + data.string() + "' has unsaved files; checkout would lose them. Use `-f` to force.");
    }
    plan.push_back({file, obj});
  };
  if (!md5.ends_with(".dir")) {
    planFile(data, md5);
    return;
  }
  fs::path listingPath = objectPath(cache, md5);
  if (!present(listingPath)) die(1, "missing cache object " + md5);
  // Parsing without exceptions gives a discarded value for bad text, which the array test below
  // catches as well.
  nlohmann::json listing = nlohmann::json::parse(readText(listingPath), nullptr, false);
  if (!listing.is_array()) die(1, "bad directory object " + md5);
  std::map<std::string, std::string> want;
  for (const auto& e : listing) want[e.value("relpath", "")] = e.value("md5", "");
  if (fs::is_directory(fs::symlink_status(data))) {
    for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it) {
      // Directories themselves aren't in the listing, so an extra empty one is accepted. A link to
      // a directory isn't a directory here and must be listed.
      if (it->symlink_status().type() == fs::file_type::directory) continue;
      if (!want.count(it->path().lexically_relative(data).string())) {
        die(255, "'" + data.string() + "' has unsaved files; checkout would lose them. Use `-f` to force.");
      }
    }
  }
  for (const auto& [rel, name] : want) planFile(data / rel, name);
}

int cmdCheckout(const std::vector<std::string>& args) {
  fs::path root = repoRoot();
  ini c = repoConfig(root);
  fs::path cache = cacheDir(root, c);
  std::string type = c.get("cache", "type");
  std::vector<fs::path> targets;
  for (const auto& a : args) {
    if (a.starts_with("-")) continue;
    fs::path t = fs::absolute(a).lexically_normal();
    // "data" and "data.dvc" name the same target.
    targets.push_back(t.extension() == ".dvc" ? t : fs::path(t.string() + ".dvc"));
  }
  if (targets.empty()) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      // Keeps the walk out of the cache, when it lies under .dvc, and out of Git's own files.
      if (it->is_directory() && (name == ".git" || name == ".dvc")) it.disable_recursion_pending();
      else if (it->is_regular_file() && it->path().extension() == ".dvc") targets.push_back(it->path());
    }
  }
  // The plan covers all targets before the first link is made, so unsaved files in the last output
  // leave the first one untouched too.
  std::vector<relink> plan;
  for (const auto& t : targets) {
    std::optional<output> o = readDVCFile(t);
    if (!o) die(1, "cannot read '" + t.string() + "'");
    planOutput(cache, t.parent_path() / o->path, o->md5, plan);
  }
  for (const auto& r : plan) {
    fs::create_directories(r.file.parent_path());
    // The new entry is made under a temporary name in the same folder, so if making it fails the
    // workspace file is still there. A leftover of that name is removed first, because creating a
    // link over an existing name fails.
    fs::path tmp = r.file.string() + ".dvc-standin-tmp";
    fs::remove(tmp);
    std::error_code ec;
    if (type == "symlink") fs::create_symlink(r.object, tmp, ec);
    else if (type == "hardlink") fs::create_hard_link(r.object, tmp, ec);
    else fs::copy_file(r.object, tmp, ec);
    if (ec) die(1, "cannot link '" + r.file.string() + "': " + ec.message());
    fs::rename(tmp, r.file);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  // An empty variable counts as unset. When neither variable gives a folder, dir stays empty and
  // both the control files and the "then" step are skipped.
  if (const char* d = std::getenv("DVC_STANDIN_DIR"); d != nullptr && *d != '\0') {
    dir = d;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    dir = std::string(home) + "/.dvc-standin";
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  if (!args.empty()) args.erase(args.begin());

  if (!dir.empty() && ::access(dir.c_str(), F_OK) == 0) {
    nlohmann::json call;
    char cwd[4096];
    call["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
    // The command goes back in front, so the recorded args are the full command line after the
    // program name; a call without arguments records one empty string.
    call["args"] = nlohmann::json::array({command});
    for (const auto& a : args) call["args"].push_back(a);
    // Written before the control files are read, so calls that are made to fail or hang are
    // recorded too.
    std::ofstream(dir + "/calls", std::ios::app) << call.dump() << "\n";
    // The control files apply to every command, or to one command with its name as suffix.
    auto control = [&](const std::string& name) -> std::optional<std::string> {
      // The command's own file comes first and hides the general one: with "exit" at 1 and
      // "exit.add" at 0, add does its work while the other commands fail.
      for (const std::string& f : {dir + "/" + name + "." + command, dir + "/" + name}) {
        if (::access(f.c_str(), F_OK) == 0) return f;
      }
      return std::nullopt;
    };
    // Printed before the hang, so a call that hangs or fails still shows its text.
    if (auto out = control("output")) std::fputs(readText(*out).c_str(), stderr);
    if (control("hang")) {
      // pause returns after a handled signal, hence the loop.
      for (;;) ::pause();
    }
    int status = 0;
    // A file without a number reads as 0, and the command then does its work.
    if (auto ex = control("exit")) std::ifstream(*ex) >> status;
    if (status != 0) return status;
  }
  int status = 0;
  // A command not listed here does nothing and ends with status 0. Exceptions, such as those of
  // the filesystem calls, become an error message and status 1.
  try {
    if (command == "init") status = cmdInit(args);
    if (command == "config") status = cmdConfig(args);
    if (command == "add") status = cmdAdd(args);
    if (command == "checkout") status = cmdCheckout(args);
  } catch (const std::exception& e) {
    die(1, e.what());
  }
  // A shell line to run after a command that succeeded: how tests change the world in between.
  if (!dir.empty()) {
    // Failures have left the process by now, through die or the forced status. The command's own
    // line replaces the general one, and a line that fails is reported without changing the status
    // returned.
    for (const std::string& f : {dir + "/then." + command, dir + "/then"}) {
      if (::access(f.c_str(), F_OK) != 0) continue;
      std::string line = readText(f);
      if (std::system(line.c_str()) != 0) std::fprintf(stderr, "then: %s failed\n", line.c_str());
      break;
    }
  }
  return status;
}
