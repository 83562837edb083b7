/*
 * Parses DVC's config, .dvc files and directory listings, and checks the cache objects they name.
 * ParseDVCFile yields an Out whose MD5 names an object; ObjectPath turns that name into a cache
 * path, ReadDirObject expands a ".dir" object into entries, and VerifyObjects goes through the
 * object and its entries on disk. Names have to pass ValidObjectName before they reach ObjectPath,
 * which cuts them without checking. Hashing, whether for a check or during a copy, runs through
 * eachChunk into md5Digest.
 */
#include "research/internal/dvcstage/dvcfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/io.h"
#include "base/random.h"
#include "base/strings.h"

namespace dovrel::dvcstage {
namespace {

const RE2& objectName() {
  // Compiled once, on the first call. Uppercase digits do not match, so an object has one accepted
  // spelling.
  static const RE2 re("^[0-9a-f]{32}(\\.dir)?$");
  return re;
}

// Feeds what it is given into an MD5 digest.
class md5Digest {
 public:
  md5Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~md5Digest() { EVP_MD_CTX_free(ctx_); }
  // A copy would share ctx_, and both destructors would free it.
  md5Digest(const md5Digest&) = delete;
  md5Digest& operator=(const md5Digest&) = delete;
  void add(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  // Finishes the digest, so call it once, after the last add.
  std::string hex() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, sum, &n);
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Reads fd (the file at path) to its end, handing each piece to fn; fn's first failure ends it.
base::Status eachChunk(int fd, std::string_view path, const std::function<base::Status(std::string_view)>& fn) {
  // One buffer of 1 MiB serves the whole file; fn must not keep the view, since the next read
  // overwrites it.
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) return base::Ok();
    if (base::Status s = fn(std::string_view(buf.data(), size_t(n))); !s) return s;
  }
}

// Copies the object at path into a temporary file beside it while hashing it, checks a file
// object's content against its name, and renames the copy (mode 0444) over the object.
base::Status replaceWithCopy(const std::string& path, std::string_view name) {
  // Checked as a regular file by the caller; one put in its place meanwhile must not block the copy.
  base::Result<base::UniqueFd> src = base::OpenRegular(path, base::Links::kRefuse);
  if (!src) return base::Fail(src.error());
  // The copy sits in the object's own directory because rename cannot cross filesystems. The
  // leading dot and random end keep it apart from object names: for "ab/cdef" it is
  // "ab/.cdef.tmp-" and the random part.
  const std::string tmp = base::Join(base::Dir(path), "." + base::Base(path) + ".tmp-" + base::RandomHex(6));
  // 0600 keeps other accounts from reading the copy until its content has been checked.
  base::UniqueFd dst(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!dst) return base::Fail(base::PathError("open", tmp, errno));
  // Removes the temporary on every early return. After a successful rename the name no longer
  // exists, and the unlink does nothing.
  struct removeTmp {
    const std::string& p;
    ~removeTmp() { ::unlink(p.c_str()); }
  } cleanup{tmp};
  md5Digest sum;
  // The same bytes go to the digest and to the copy, so the check below speaks for what was
  // written, even if the source changes meanwhile.
  base::Status copied = eachChunk(src->get(), path, [&](std::string_view chunk) {
    sum.add(chunk);
    return base::WriteAll(dst.get(), chunk);
  });
  if (!copied) return copied;
  if (::close(dst.release()) != 0) return base::Fail(base::PathError("close", tmp, errno));
  // Comes before the rename, so a mismatch leaves the object at path as it was. A ".dir" object is
  // not hashed against its name here; VerifyObjects compares its listing with the staged files
  // before calling this.
  if (!name.ends_with(".dir") && sum.hex() != name) return base::Fail("content does not match its name");
  if (::chmod(tmp.c_str(), 0444) != 0) return base::Fail(base::PathError("chmod", tmp, errno));
  // Readers see the old object or the whole new one, and the new one belongs to this process's
  // account.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Fail(base::LinkError("rename", tmp, path, errno));
  return base::Ok();
}

// Returns true iff the listing names exactly the regular files below staged with their MD5s.
bool listingMatches(const std::vector<DirEntry>& entries, std::string_view staged) {
  std::map<std::string, std::string> want;
  // If a relpath is listed twice, the later MD5 counts.
  for (const DirEntry& e : entries) want[e.RelPath] = e.MD5;
  std::map<std::string, std::string> have;
  // Directories still to be read, relative to staged; the empty string is staged itself.
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    std::string rel = todo.back();
    todo.pop_back();
    const std::string dir = rel.empty() ? std::string(staged) : base::Join(staged, rel);
    base::Result<std::vector<std::string>> names = base::ReadDirNames(dir);
    if (!names) return false;
    for (const std::string& n : *names) {
      const std::string r = rel.empty() ? n : rel + "/" + n;
      base::Result<struct stat> st = base::Lstat(base::Join(staged, r));
      if (!st) return false;
      // An entry that is neither directory nor regular file, such as a symlink, does not enter
      // have; it spoils the match only if the listing names it.
      if (S_ISDIR(st->st_mode)) {
        todo.push_back(r);
      } else if (S_ISREG(st->st_mode)) {
        // With as many files found as listed, one more cannot match. With two entries, the third
        // file ends the comparison before it is hashed.
        if (have.size() >= want.size()) return false;
        base::Result<std::string> sum = FileMD5(base::Join(staged, r));
        if (!sum) return false;
        have[r] = *sum;
      }
    }
  }
  return have == want;
}

}  // namespace

// The text is stored twice, as the error's message and in the Problem payload by which IsProblem
// recognizes it. msg is moved only after e has been built from it.
base::Error problem(std::string msg) {
  base::Error e(msg);
  return e.WithPayload(Problem{std::move(msg)});
}

bool IsProblem(const base::Error& err) { return err.As<Problem>() != nullptr; }

bool ValidObjectName(std::string_view name) { return RE2::FullMatch(name, objectName()); }

// The first two characters become a directory: a name starting "0123" lies under files/md5/01/ in
// a file starting "23". The name needs at least two characters, as substr throws beyond the end.
std::string ObjectPath(std::string_view cacheDir, std::string_view name) {
  return base::Join({cacheDir, "files", "md5", name.substr(0, 2), name.substr(2)});
}

// Lowers both names because ParseConfig stores them that way. A missing key and an empty value
// both give "".
std::string Config::Get(std::string_view section, std::string_view key) const {
  auto s = sections.find(base::ToLower(section));
  if (s == sections.end()) return "";
  auto k = s->second.find(base::ToLower(key));
  return k == s->second.end() ? "" : k->second;
}

// Lenient by design of its loop: a line without "=" or a section without "]" is skipped, not
// reported. Keys before the first section land under the empty section name, and a repeated key
// keeps its last value.
Config ParseConfig(std::string_view text) {
  constexpr size_t kMaxLine = 64 << 10;
  Config c;
  std::string section;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() >= kMaxLine) break;  // a line too long ends the reading
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = base::TrimSpace(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // Searching from the right keeps a "]" inside the name and drops what follows the last one.
      size_t close = line.rfind(']');
      if (close == std::string_view::npos || close == 0) continue;
      std::string_view name = base::TrimSpace(line.substr(1, close - 1));
      // One outer pair of quotes is removed: ['remote "x"'] becomes remote "x", with the inner
      // quotes kept.
      if (name.size() > 1 && (name[0] == '\'' || name[0] == '"') && name.back() == name[0]) {
        name = name.substr(1, name.size() - 2);
      }
      section = base::ToLower(name);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = base::ToLower(base::TrimSpace(line.substr(0, eq)));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    // Unquoted, "/data/dvc # shared" is cut at the "#" to "/data/dvc".
    if (value.empty() || (value[0] != '\'' && value[0] != '"')) {
      if (size_t hash = value.find('#'); hash != std::string_view::npos) value = base::TrimSpace(value.substr(0, hash));
    } else if (size_t end = value.find(value[0], 1); end != std::string_view::npos) {
      value = value.substr(1, end - 1);
    }
    c.sections[section][key] = std::string(value);
  }
  return c;
}

// A non-empty cache.dir in config.local wins over the one in config. Only config has to exist: its
// absence gives kNoConfig, which CheckCacheDir turns into a finding. An unset cache.dir is
// returned as an empty string, not as an error.
base::Result<std::string> RepoCacheDir(std::string_view repo) {
  base::Result<std::string> text = base::ReadFileLimited(base::Join({repo, ".dvc", "config"}), 16 << 20);
  if (!text) {
    if (text.error().Is(base::kNotExist)) return base::Fail("no .dvc/config", std::string(kNoConfig));
    return base::Fail(text.error());
  }
  std::string dir = ParseConfig(*text).Get("cache", "dir");
  base::Result<std::string> local = base::ReadFileLimited(base::Join({repo, ".dvc", "config.local"}), 16 << 20);
  if (!local) {
    if (local.error().Is(base::kNotExist)) return dir;
    return base::Fail(local.error());
  }
  if (std::string own = ParseConfig(*local).Get("cache", "dir"); !own.empty()) return own;
  return dir;
}

// Has three outcomes: an empty string when the setting fits, a text for people when it does not,
// and an error when a config could not be read.
base::Result<std::string> CheckCacheDir(std::string_view repo, std::string_view wantDir) {
  base::Result<std::string> dir = RepoCacheDir(repo);
  if (!dir) {
    if (dir.error().code() == kNoConfig) return std::string("没有 .dvc/config");
    return base::Fail(dir.error());
  }
  if (dir->empty()) return std::string("没有设置 cache.dir");
  // The empty case has returned above, so the first character exists.
  if ((*dir)[0] != '/') return fmt::format("cache.dir = {} 不是绝对路径", *dir);
  // Compares cleaned text, so "/data/dvc/" equals "/data/dvc"; symlinks are not resolved, and
  // another path to the same directory counts as different.
  if (base::Clean(*dir) != base::Clean(wantDir)) return fmt::format("cache.dir = {}，应为 {}", *dir, wantDir);
  return std::string();
}

bool Out::IsDir() const { return MD5.ends_with(".dir"); }

// Accepts a file with exactly one output and a valid MD5 name. Empty text parses as a null
// document and ends as "has 0 outputs".
base::Result<Out> ParseDVCFile(std::string_view text) {
  std::vector<Out> outs;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    YAML::Node list = doc.IsMap() ? doc["outs"] : YAML::Node();
    // Shape errors are thrown as YAML exceptions so that they share the one catch, and its
    // wrapping, with the parser's own.
    if (doc.IsDefined() && !doc.IsNull() && !doc.IsMap()) throw YAML::Exception(YAML::Mark(), "document is not a mapping");
    if (list.IsDefined() && !list.IsNull()) {
      if (!list.IsSequence()) throw YAML::Exception(list.Mark(), "outs is not a list");
      for (const YAML::Node& n : list) {
        if (!n.IsMap()) throw YAML::Exception(n.Mark(), "output is not a mapping");
        Out o;
        // An absent key leaves the field at its default; one that does not convert, such as a word
        // for size, throws into the catch below.
        if (n["md5"]) o.MD5 = n["md5"].as<std::string>();
        if (n["size"]) o.Size = n["size"].as<int64_t>();
        if (n["nfiles"]) o.NFiles = n["nfiles"].as<int>();
        if (n["hash"]) o.Hash = n["hash"].as<std::string>();
        if (n["path"]) o.Path = n["path"].as<std::string>();
        outs.push_back(std::move(o));
      }
    }
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Error::Wrap(base::Error(e.what()), "parse .dvc file"));
  }
  if (outs.size() != 1) return base::Fail(fmt::format(".dvc file has {} outputs, want 1", outs.size()));
  if (!ValidObjectName(outs[0].MD5)) return base::Fail(fmt::format(".dvc file: bad md5 {}", base::Quote(outs[0].MD5)));
  // hash is optional, but a value other than md5 would mean that the name above is not an MD5.
  if (!outs[0].Hash.empty() && outs[0].Hash != "md5") {
    return base::Fail(fmt::format(".dvc file: hash {}, want md5", base::Quote(outs[0].Hash)));
  }
  return outs[0];
}

// The inverse of ObjectPath, giving "" for a path that is no object of this cache.
std::string ObjectFromPath(std::string_view cacheDir, std::string_view path) {
  base::Result<std::string> rel = base::Rel(base::Join({cacheDir, "files", "md5"}), base::Clean(path));
  if (!rel) return "";
  std::vector<std::string_view> parts = base::Split(*rel, "/");
  // A path beside md5, "../x", also has two parts with a first one of length two; ValidObjectName
  // below refuses it.
  if (parts.size() != 2 || parts[0].size() != 2) return "";
  std::string name = std::string(parts[0]) + std::string(parts[1]);
  return ValidObjectName(name) ? name : "";
}

// Returns the entries in listing order, duplicates included. RelPath is passed on unchecked and
// may be empty or hold "..", so a caller that builds paths from it has to check it first, as the
// stage code does.
base::Result<std::vector<DirEntry>> ReadDirObject(std::string_view cacheDir, std::string_view name) {
  base::Result<std::string> text = base::ReadFileLimited(ObjectPath(cacheDir, name), 1 << 30);
  if (!text) return base::Fail(text.error());
  std::vector<DirEntry> entries;
  // The false makes bad JSON come back as a discarded value instead of an exception.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    return base::Fail(base::Error::Wrap(base::Error("not a JSON array of entries"), fmt::format("parse {}", name)));
  }
  for (const nlohmann::json& e : doc) {
    if (!e.is_object()) {
      return base::Fail(base::Error::Wrap(base::Error("entry is not an object"), fmt::format("parse {}", name)));
    }
    DirEntry d;
    if (auto m = e.find("md5"); m != e.end() && m->is_string()) d.MD5 = *m;
    if (auto r = e.find("relpath"); r != e.end() && r->is_string()) d.RelPath = *r;
    // A missing or non-string md5 is still empty here and fails too. A ".dir" name is refused, so
    // listings do not nest.
    if (!ValidObjectName(d.MD5) || d.MD5.ends_with(".dir")) {
      return base::Fail(fmt::format("{}: bad entry md5 {}", name, base::Quote(d.MD5)));
    }
    entries.push_back(std::move(d));
  }
  return entries;
}

// Takes objects owned by self without reading their content, and replaces the others with a
// checked copy that this account then owns. The first failure ends it, with found holding the
// counts up to there and earlier replacements left in place.
base::Status VerifyObjects(std::string_view cacheDir, uid_t self, const Out& out, std::string_view staged,
                           Verified* found) {
  *found = {};
  std::vector<std::string> names{out.MD5};
  std::vector<DirEntry> listing;
  if (out.IsDir()) {
    base::Result<std::vector<DirEntry>> entries = ReadDirObject(cacheDir, out.MD5);
    if (!entries) return base::Fail(entries.error());
    listing = std::move(*entries);
    std::set<std::string> seen;
    for (const DirEntry& e : listing) {
      // Equal files share one object, checked once; listing keeps all entries, because
      // listingMatches compares by path.
      if (seen.insert(e.MD5).second) names.push_back(e.MD5);
    }
  }
  for (const std::string& name : names) {
    const std::string path = ObjectPath(cacheDir, name);
    base::Result<struct stat> st = base::Lstat(path);
    if (!st) return base::Fail(base::Error::Wrap(st.error(), fmt::format("cache object {}", name)));
    // Lstat shows a symlink as itself, so a link in the cache is refused even if it leads to a
    // regular file.
    if (!S_ISREG(st->st_mode)) {
      return base::Fail(fmt::format("cache object {} is not a regular file ({})", path, ModeText(st->st_mode, true)));
    }
    found->checked++;
    if (st->st_uid == self) continue;
    // A foreign ".dir" object is copied only if its listing agrees with the files below staged.
    // With staged empty there is nothing to compare, and it fails.
    base::Status replaced = name.ends_with(".dir") && !(staged.size() && listingMatches(listing, staged))
                                ? base::Status(base::Fail("content does not match its name"))
                                : replaceWithCopy(path, name);
    if (!replaced) {
      return base::Fail(base::Error::Wrap(
          replaced.error(), fmt::format("cache object {} is owned by uid {} and could not be replaced", name, st->st_uid)));
    }
    found->replaced++;
  }
  return base::Ok();
}

// Reads piece by piece, so memory use does not grow with the file.
base::Result<std::string> FileMD5(std::string_view path) {
  base::Result<base::UniqueFd> fd = base::OpenRegular(path);
  if (!fd) return base::Fail(fd.error());
  md5Digest sum;
  base::Status done = eachChunk(fd->get(), path, [&](std::string_view chunk) {
    sum.add(chunk);
    return base::Ok();
  });
  if (!done) return base::Fail(done.error());
  return sum.hex();
}

// "a\nb\n\n" gives "b"; text of nothing but white space gives "".
std::string LastLine(std::string_view text) {
  std::vector<std::string_view> lines = base::Split(base::TrimSpace(text), "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (std::string_view l = base::TrimSpace(*it); !l.empty()) return std::string(l);
  }
  return "";
}

// Writes type and special bits as letters, then nine permission places: a regular file of mode
// 0640 is "-rw-r-----", a directory of mode 01777 "dtrwxrwxrwx". With typeOnly the special bits
// are left out and the nine places are dashes. The order of the tests sets the order of the
// letters, so a character device begins "Dc".
std::string ModeText(mode_t mode, bool typeOnly) {
  std::string out;
  // The type is a code, not a set of flags: a socket's code contains the bit of a regular file, so
  // it is compared as a whole.
  const int type = mode & S_IFMT;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFLNK) out += 'L';
  if (type == S_IFBLK || type == S_IFCHR) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if (!typeOnly && (mode & S_ISUID)) out += 'u';
  if (!typeOnly && (mode & S_ISGID)) out += 'g';
  if (type == S_IFCHR) out += 'c';
  if (!typeOnly && (mode & S_ISVTX)) out += 't';
  if (out.empty()) out = "-";
  const char* rwx = "rwxrwxrwx";
  // The mask moves from 0400, the owner's read bit, at i = 0 down to 0001, the others' execute
  // bit, at i = 8.
  for (int i = 0; i < 9; i++) out += !typeOnly && (mode & (0400 >> i)) ? rwx[i] : '-';
  return out;
}

}  // namespace dovrel::dvcstage
