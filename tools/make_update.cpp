// make_update: tree comparison, manifest text and archive contents.
#include "tools/make_update.h"

#include <bzlib.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <vector>

#include "tools/manifest_paths.h"
#include "tools/patch_diff.h"
#include "tools/patch_writer.h"
#include "tools/signing.h"
#include "tools/tool_files.h"
#include "tools/upk_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kManifestV3[] = "updatev3.manifest";
const char kManifestV2[] = "updatev2.manifest";
const char kPrecomplete[] = "precomplete";

bool bzip2_compress(const Bytes& data, Bytes* out) {
  // libbz2's documented bound for one-shot compression.
  unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
  out->resize(size);
  const int rv = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out->data()), &size,
                                          const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                          static_cast<unsigned>(data.size()), 9, 0, 0);
  out->resize(size);
  return rv == BZ_OK;
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

using TreeMap = std::map<std::string, TreeEntry>;

TreeMap by_path(const std::vector<TreeEntry>& entries) {
  TreeMap map;
  for (const TreeEntry& e : entries) {
    map.emplace(e.path, e);
  }
  return map;
}

// Directories with at least one file somewhere below them. Only these come
// into being by an update (adding a file makes its parents); an empty one
// cannot be made, and a removal list must not name it, or the next complete
// update would take it away for good.
std::set<std::string> dirs_holding_files(const TreeMap& tree) {
  std::set<std::string> dirs;
  for (const auto& [path, e] : tree) {
    for (size_t slash = path.find('/'); !e.is_dir && slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      dirs.insert(path.substr(0, slash));
    }
  }
  return dirs;
}

// The list that lets the next complete update remove this tree: its files,
// then its directories deepest first. It lists itself, since it is shipped.
bool write_precomplete(const std::string& new_dir, std::string* error) {
  std::vector<TreeEntry> entries;
  if (!walk_tree(new_dir, &entries, error)) {
    return false;
  }
  // Whether or not an older list is already there, the new one lists itself.
  TreeMap tree = by_path(entries);
  tree.emplace(kPrecomplete, TreeEntry{kPrecomplete, false, 0644});
  std::string text;
  for (const auto& [path, e] : tree) {
    if (!e.is_dir) {
      text += "remove " + quoted(path) + "\n";
    }
  }
  const std::set<std::string> holding = dirs_holding_files(tree);
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    if (it->second.is_dir && holding.count(it->first)) {
      text += "rmdir " + quoted(it->first + "/") + "\n";
    }
  }
  const std::string path = new_dir + "/" + kPrecomplete;
  // A private name, so that no file of the tree is overwritten on the way.
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = mkstemp(temp.data());
  FILE* fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (fp == nullptr) {
    *error = path + ": " + strerror(errno);
    if (fd >= 0) {
      close(fd);
      remove(temp.c_str());
    }
    return false;
  }
  fchmod(fd, 0644);
  const bool written = fwrite(text.data(), 1, text.size(), fp) == text.size();
  if (fclose(fp) != 0 || !written || rename(temp.c_str(), path.c_str()) != 0) {
    *error = path + ": " + strerror(errno);
    remove(temp.c_str());
    return false;
  }
  return true;
}

// Refuses trees that an update cannot carry from the old to the new state.
bool check_trees(const MakeUpdateOptions& o, const TreeMap& old_tree, const TreeMap& new_tree,
                 std::string* error) {
  const std::set<std::string> holding = dirs_holding_files(new_tree);
  for (const auto& [path, e] : new_tree) {
    if (e.is_dir && !holding.count(path) && !old_tree.count(path)) {
      *error = o.new_dir + "/" + path + ": an empty directory, which an update cannot create";
      return false;
    }
    if (!manifest_path_ok(path, e.is_dir)) {
      *error = o.new_dir + "/" + path + ": a manifest cannot carry this path";
      return false;
    }
    if (!e.is_dir && (path == kManifestV3 || path == kManifestV2)) {
      *error = o.new_dir + "/" + path + ": the name is reserved for the update manifest";
      return false;
    }
    auto old = old_tree.find(path);
    if (old != old_tree.end() && old->second.is_dir && !e.is_dir) {
      *error = o.new_dir + "/" + path +
               ": a directory of the old tree becomes a file, which an update cannot do";
      return false;
    }
  }
  for (const auto& [path, e] : old_tree) {
    if (!new_tree.count(path) && !manifest_path_ok(path, e.is_dir)) {
      *error = o.old_dir + "/" + path + ": a manifest cannot carry this path";
      return false;
    }
  }
  return true;
}

class UpdateBuilder {
 public:
  UpdateBuilder(const MakeUpdateOptions& o, UpkWriter* writer, const TreeMap& old_tree,
                const TreeMap& new_tree)
      : o_(o), writer_(writer), old_tree_(old_tree), new_tree_(new_tree) {}

  bool Build(std::string* error) {
    const TreeMap& old_tree = old_tree_;
    const TreeMap& new_tree = new_tree_;
    std::string removals, changes, rmdirs;
    if (!o_.complete) {
      for (const auto& [path, e] : old_tree) {
        const auto now = new_tree.find(path);
        if (!e.is_dir && (now == new_tree.end() || now->second.is_dir)) {
          removals += "remove " + quoted(path) + "\n";
        }
      }
      for (auto it = old_tree.rbegin(); it != old_tree.rend(); ++it) {
        if (it->second.is_dir && !new_tree.count(it->first)) {
          rmdirs += "rmdir " + quoted(it->first + "/") + "\n";
        }
      }
    }
    for (const auto& [path, e] : new_tree) {
      if (e.is_dir) {
        continue;
      }
      const auto old = old_tree.find(path);
      const bool had_file = !o_.complete && old != old_tree.end() && !old->second.is_dir;
      if (!(had_file ? AddChanged(old->second, e, &changes, error) : AddWhole(e, &changes, error))) {
        return false;
      }
    }
    const std::string manifest =
        std::string("type ") + quoted(o_.complete ? "complete" : "partial") + "\n" + removals +
        changes + rmdirs;
    if (!writer_->AddItem(kManifestV3, manifest.data(), manifest.size(), 0644) ||
        !writer_->AddItem(kManifestV2, manifest.data(), manifest.size(), 0644)) {
      *error = o_.archive + ": " + writer_->error();
      return false;
    }
    return true;
  }

 private:
  bool AddWhole(const TreeEntry& e, std::string* lines, std::string* error) {
    if (!writer_->AddFile(e.path.c_str(), (o_.new_dir + "/" + e.path).c_str(), e.mode)) {
      *error = o_.archive + ": " + writer_->error();
      return false;
    }
    item_names_.insert(e.path);
    *lines += "add " + quoted(e.path) + "\n";
    return true;
  }

  // A file present in both trees: nothing when it is unchanged, a patch when
  // that is smaller, else the whole file. A patched file keeps its old mode,
  // so a changed mode needs the whole file.
  bool AddChanged(const TreeEntry& old_e, const TreeEntry& e, std::string* lines,
                  std::string* error) {
    Bytes old_bytes, new_bytes;
    if (!read_whole_file(o_.old_dir + "/" + e.path, &old_bytes, error) ||
        !read_whole_file(o_.new_dir + "/" + e.path, &new_bytes, error)) {
      return false;
    }
    if (old_bytes == new_bytes && old_e.mode == e.mode) {
      return true;
    }
    Bytes whole;
    if (!bzip2_compress(new_bytes, &whole)) {
      *error = o_.new_dir + "/" + e.path + ": bzip2 compression failed";
      return false;
    }
    Bytes patch;
    if (old_e.mode == e.mode && !Patch(old_bytes, new_bytes, e, &patch, error)) {
      return false;
    }
    if (patch.empty() || patch.size() >= whole.size()) {
      if (!writer_->AddStored(e.path.c_str(), whole.data(), whole.size(), e.mode)) {
        *error = o_.archive + ": " + writer_->error();
        return false;
      }
      item_names_.insert(e.path);
      *lines += "add " + quoted(e.path) + "\n";
      return true;
    }
    const std::string item = PatchItemName(e.path);
    if (!writer_->AddStored(item.c_str(), patch.data(), patch.size(), 0644)) {
      *error = o_.archive + ": " + writer_->error();
      return false;
    }
    item_names_.insert(item);
    *lines += "patch " + quoted(item) + " " + quoted(e.path) + "\n";
    return true;
  }

  // The compressed patch of old into new.
  bool Patch(const Bytes& old_bytes, const Bytes& new_bytes, const TreeEntry& e, Bytes* out,
             std::string* error) {
    PatchContents contents;
    Bytes raw;
    if (!patch_diff(old_bytes.data(), old_bytes.size(), new_bytes.data(), new_bytes.size(),
                    &contents, error) ||
        !patch_build(old_bytes.data(), old_bytes.size(), contents, &raw, error)) {
      *error = o_.new_dir + "/" + e.path + ": " + *error;
      return false;
    }
    if (!patch_compress(raw, out)) {
      *error = o_.new_dir + "/" + e.path + ": bzip2 compression failed";
      return false;
    }
    return true;
  }

  // "<path>.patch", made unique against every other item of the archive,
  // including files of the new tree added later under such a name.
  std::string PatchItemName(const std::string& path) {
    std::string name = path + ".patch";
    for (int n = 1; item_names_.count(name) || new_tree_.count(name); ++n) {
      name = path + ".patch." + std::to_string(n);
    }
    return name;
  }

 private:
  const MakeUpdateOptions& o_;
  UpkWriter* writer_;
  const TreeMap& old_tree_;
  const TreeMap& new_tree_;
  std::set<std::string> item_names_;
};

}  // namespace

bool make_update(const MakeUpdateOptions& o, std::string* error) {
  std::vector<TreeEntry> old_entries, new_entries;
  if (!walk_tree(o.old_dir, &old_entries, error) || !walk_tree(o.new_dir, &new_entries, error)) {
    return false;
  }
  const TreeMap old_tree = by_path(old_entries);
  if (!check_trees(o, old_tree, by_path(new_entries), error)) {
    return false;
  }
  // A signed update needs a usable key and a free name for its signature
  // before anything is written.
  SecretKey key;
  if (!o.secret_key.empty()) {
    struct stat st;
    if (!load_secret_key(o.secret_key, &key, error)) {
      return false;
    }
    if (lstat(signature_path(o.archive).c_str(), &st) == 0) {
      *error = signature_path(o.archive) + ": already exists";
      return false;
    }
  }
  TempOutput out(o.archive, TempOutput::kFile);
  if (!out.Create(error)) {
    return false;
  }
  // The new tree changes only once everything else is known to be usable.
  if (o.complete &&
      (!write_precomplete(o.new_dir, error) || !walk_tree(o.new_dir, &new_entries, error))) {
    return false;
  }
  const TreeMap new_tree = by_path(new_entries);
  UpkWriter writer;
  if (!writer.Open(out.path().c_str())) {
    *error = o.archive + ": " + writer.error();
    return false;
  }
  UpdateBuilder builder(o, &writer, old_tree, new_tree);
  if (!builder.Build(error)) {
    return false;
  }
  if (!writer.Finish()) {
    *error = o.archive + ": " + writer.error();
    return false;
  }
  if (o.secret_key.empty()) {
    return out.Commit(error);
  }
  // The signature is made over the finished file before it takes its name.
  std::string signature;
  if (!make_signature_text(out.path(), key, &signature, error)) {
    return false;
  }
  if (!out.Commit(error)) {
    return false;
  }
  if (!write_signature_file(o.archive, signature, false, error)) {
    unlink(o.archive.c_str());
    return false;
  }
  return true;
}
