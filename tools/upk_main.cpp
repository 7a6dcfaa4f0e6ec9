// upk: makes, lists, extracts and checks UPK1 update archives, and makes
// signing keys, signs archives and verifies their signatures. Reading goes
// through the same archive code as the updater, so `upk check` fails on
// exactly the archives the updater could not extract, and `upk verify` reads
// signatures and keys with the updater's own parsers.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "tools/manifest_paths.h"
#include "tools/signing.h"
#include "tools/tool_files.h"
#include "tools/upk_writer.h"
#include "updatebase/errors.h"

namespace {

// Dispatches one upk subcommand and turns its outcome into an exit status: 0 for success, 1 for a
// failure reported through fail, 2 for a wrong command line. Reading commands open an IndexHolder
// for the names and order of the items; extract and check also open an ArchiveReader on the same
// path to decompress them. create and extract write into a TempOutput and commit it as their last
// step, so an early return leaves nothing under the final name. The signing commands pass their
// arguments on to the signing functions.
const char kUsage[] =
    "usage: upk create ARCHIVE DIR    every regular file under DIR becomes an item\n"
    "       upk list ARCHIVE          name, mode and stored size of every item\n"
    "       upk extract ARCHIVE DIR   every item into the new directory DIR\n"
    "       upk check ARCHIVE         every item decompresses\n"
    "       upk keygen SECRET_FILE PUBLIC_FILE\n"
    "                                 a new signing key pair (files must not exist)\n"
    "       upk sign ARCHIVE SECRET_FILE\n"
    "                                 writes ARCHIVE.sig, the signature of ARCHIVE\n"
    "       upk verify ARCHIVE PUBLIC_FILE...\n"
    "                                 ARCHIVE.sig is valid under one of the keys\n"
    "                                 (each file a public key or a key list)\n";

// Returns the exit status 1, so that a command can report and leave with a single return
// fail(...).
int fail(const std::string& message) {
  fprintf(stderr, "upk: %s\n", message.c_str());
  return 1;
}

// Owns an open index for listing; items come out in file order.
struct IndexHolder {
  // Closed by the destructor. Hand the holder on by pointer: a copy would pass the same archive to
  // upk_close a second time.
  UpkArchive* archive;
  ~IndexHolder() { upk_close(archive); }

  // Flattens the hash buckets, whose chains have no useful order, and sorts by offset. Items with
  // equal offsets are ordered by name to keep the output stable: b at 120, c at 64 and a at 120
  // come out as c, a, b. The result points at the index's own items, not at copies.
  std::vector<const UpkItem*> Items() const {
    std::vector<const UpkItem*> items;
    for (const UpkItem* head : archive->buckets) {
      for (const UpkItem* item = head; item != nullptr; item = item->next) {
        items.push_back(item);
      }
    }
    std::sort(items.begin(), items.end(), [](const UpkItem* a, const UpkItem* b) {
      return a->offset != b->offset ? a->offset < b->offset : strcmp(a->name, b->name) < 0;
    });
    return items;
  }
};

bool open_index(const char* path, IndexHolder* holder) {
  // upk_open answers a failure with null alone. Opening the file once beforehand lets a missing or
  // unreadable file be reported with the system's reason, apart from one that is not an archive.
  FILE* probe = fopen(path, "rb");
  if (probe == nullptr) {
    fail(std::string(path) + ": " + strerror(errno));
    return false;
  }
  fclose(probe);
  holder->archive = upk_open(path);
  if (holder->archive == nullptr) {
    fail(std::string(path) + ": not a valid UPK1 archive");
    return false;
  }
  return true;
}

int create(const char* archive_path, const char* dir) {
  std::string error;
  std::vector<TreeEntry> entries;
  // The tree is walked before the temporary archive exists; otherwise an ARCHIVE inside DIR would
  // pick up its own temporary as an item.
  if (!walk_tree(dir, &entries, &error)) {
    return fail(error);
  }
  // Declared before the writer, so on an early return the writer is destroyed first and the
  // temporary file removed after it.
  TempOutput out(archive_path, TempOutput::kFile);
  if (!out.Create(&error)) {
    return fail(error);
  }
  UpkWriter writer;
  if (!writer.Open(out.path().c_str())) {
    return fail(std::string(archive_path) + ": " + writer.error());
  }
  for (const TreeEntry& e : entries) {
    // Directories get no item of their own, so an empty one leaves no trace in the archive. The
    // item name is the path relative to DIR, while the file is read from DIR plus that path.
    if (!e.is_dir &&
        !writer.AddFile(e.path.c_str(), (std::string(dir) + "/" + e.path).c_str(), e.mode)) {
      return fail(std::string(archive_path) + ": " + writer.error());
    }
  }
  // Finish has to succeed before Commit, which makes the archive visible under its final name.
  if (!writer.Finish()) {
    return fail(std::string(archive_path) + ": " + writer.error());
  }
  return out.Commit(&error) ? 0 : fail(error);
}

int list(const char* archive_path) {
  IndexHolder index{nullptr};
  if (!open_index(archive_path, &index)) {
    return 1;
  }
  for (const UpkItem* item : index.Items()) {
    // The mask drops the file type bits: a stored mode of 0100644 prints as 0644.
    printf("%s\t%04o\t%u\n", item->name, item->mode & 07777, item->length);
  }
  return 0;
}

// Creates the missing directories above `rel` inside `root`.
bool make_parents(const std::string& root, const std::string& rel) {
  // Stops at each slash and leaves out the last component: for a/b/c.txt it makes a, then a/b. A
  // name without a slash needs no directory. EEXIST is expected, as several items may share a
  // parent. On failure errno is left for the caller's message.
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const std::string dir = root + "/" + rel.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return true;
}

int extract(const char* archive_path, const char* dir) {
  IndexHolder index{nullptr};
  if (!open_index(archive_path, &index)) {
    return 1;
  }
  std::string error;
  // Items are extracted into a temporary sibling of dir, which must not exist yet. Any return
  // before Commit removes that sibling with the items already extracted.
  TempOutput out(dir, TempOutput::kDirectory);
  if (!out.Create(&error)) {
    return fail(error);
  }
  ArchiveReader reader;
  if (reader.Open(archive_path) != UERR_OK) {
    return fail(std::string(archive_path) + ": cannot be opened");
  }
  for (const UpkItem* item : index.Items()) {
    const std::string name = item->name;
    // Names are outside input: none may lead out of the new directory.
    if (!manifest_path_ok(name, false)) {
      return fail(std::string(archive_path) + ": item \"" + name + "\" is not a safe relative path");
    }
    const std::string dest = out.path() + "/" + name;
    if (!make_parents(out.path(), name)) {
      return fail(std::string(dir) + "/" + name + ": " + strerror(errno));
    }
    // Items are taken in offset order but looked up by name. The first failure ends the command
    // and discards the items before it.
    const int rv = reader.ExtractItem(name.c_str(), dest.c_str());
    if (rv != UERR_OK) {
      return fail(std::string(archive_path) + ": item \"" + name + "\" cannot be extracted, error " +
                  std::to_string(rv));
    }
  }
  // One rename makes the whole directory appear, so dir is either complete or absent.
  return out.Commit(&error) ? 0 : fail(error);
}

int check(const char* archive_path) {
  IndexHolder index{nullptr};
  if (!open_index(archive_path, &index)) {
    return 1;
  }
  ArchiveReader reader;
  if (reader.Open(archive_path) != UERR_OK) {
    return fail(std::string(archive_path) + ": cannot be opened");
  }
  // Decompressed bytes are discarded; only the result code of each item matters.
  FILE* sink = fopen("/dev/null", "wb");
  if (sink == nullptr) {
    return fail(std::string("/dev/null: ") + strerror(errno));
  }
  int status = 0;
  for (const UpkItem* item : index.Items()) {
    const int rv = reader.ExtractItemToStream(item->name, sink);
    if (rv != UERR_OK) {
      // Breaks instead of returning so that the sink is still closed. Only the first bad item is
      // reported, and an archive without items passes.
      status = fail(std::string(archive_path) + ": item \"" + item->name +
                    "\" does not decompress, error " + std::to_string(rv));
      break;
    }
  }
  fclose(sink);
  return status;
}

int keygen(const char* secret_path, const char* public_path) {
  std::string error;
  return generate_key_files(secret_path, public_path, &error) ? 0 : fail(error);
}

int sign(const char* archive_path, const char* secret_path) {
  std::string error, text;
  SecretKey key;
  // The steps depend on each other and stop at the first failure: the key is needed for the text,
  // the text for the file. Passing true replaces an earlier ARCHIVE.sig, so an archive can be
  // signed again, and a failure before the last step leaves the old signature in place.
  if (!load_secret_key(secret_path, &key, &error) ||
      !make_signature_text(archive_path, key, &text, &error) ||
      !write_signature_file(archive_path, text, true, &error)) {
    return fail(error);
  }
  return 0;
}

int verify(const char* archive_path, const std::vector<std::string>& key_paths) {
  std::string message;
  if (!verify_archive(archive_path, key_paths, &message)) {
    return fail(message);
  }
  // The good-signature message goes to standard output, whereas failures go to standard error
  // through fail.
  printf("%s\n", message.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  // Without arguments the command is empty, matches nothing below and ends in the usage error.
  const std::string command = argc > 1 ? argv[1] : "";
  // argc includes the program name and the command, so a command with two operands needs 4. A
  // known command with the wrong number of operands falls through to the same error as an unknown
  // one.
  if (command == "create" && argc == 4) {
    return create(argv[2], argv[3]);
  }
  if (command == "list" && argc == 3) {
    return list(argv[2]);
  }
  if (command == "extract" && argc == 4) {
    return extract(argv[2], argv[3]);
  }
  if (command == "check" && argc == 3) {
    return check(argv[2]);
  }
  if (command == "keygen" && argc == 4) {
    return keygen(argv[2], argv[3]);
  }
  if (command == "sign" && argc == 4) {
    return sign(argv[2], argv[3]);
  }
  // At least one key file is required. For "upk verify A K1 K2" argc is 5 and the key paths are K1
  // and K2.
  if (command == "verify" && argc >= 4) {
    return verify(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  fprintf(stderr, "upk: wrong command or arguments (see upk --help)\n");
  return 2;
}
