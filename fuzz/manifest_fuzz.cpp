// Manifest reading: the tokenizer, path validation, every action's Parse and
// the precomplete list. The input is "<precomplete>\0<manifest>" (no NUL:
// all manifest, no precomplete list). Whatever is accepted must name only
// relative paths without "..": those paths are later opened, replaced and
// removed below the installation.
#include <errno.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "updatebase/next_token.h"
#include "updater/file_actions.h"
#include "updater/manifest.h"
#include "updater/patch_actions.h"
#include "updater/precomplete.h"

namespace {

void check_path(const char* path) {
  FUZZ_CHECK(path != nullptr && path[0] != '\0');
  FUZZ_CHECK(path[0] != '/');
  FUZZ_CHECK(strstr(path, "..") == nullptr);
  FUZZ_CHECK(strchr(path, '"') == nullptr);
}

void check_actions(const ActionList& list) {
  int count = 0;
  for (const Action* a = list.head; a != nullptr; a = a->next, ++count) {
    if (auto* patch_if = dynamic_cast<const PatchIfAction*>(a)) {
      check_path(patch_if->test_file);
    }
    if (auto* patch = dynamic_cast<const PatchAction*>(a)) {
      FUZZ_CHECK(patch->patch_item != nullptr && patch->patch_item[0] != '\0');
      check_path(patch->file);
    } else if (auto* add_if = dynamic_cast<const AddIfAction*>(a)) {
      check_path(add_if->test_file);
      check_path(add_if->file);
    } else if (auto* add_if_not = dynamic_cast<const AddIfNotAction*>(a)) {
      check_path(add_if_not->test_file);
      check_path(add_if_not->file);
    } else if (auto* add = dynamic_cast<const AddAction*>(a)) {
      check_path(add->file);
    } else if (auto* remove = dynamic_cast<const RemoveFileAction*>(a)) {
      check_path(remove->file);
    } else if (auto* rmdir = dynamic_cast<const RemoveDirAction*>(a)) {
      // The trailing "/" is cut; "a//" leaves "a/", which is still "a".
      FUZZ_CHECK(rmdir->dir != nullptr);
      FUZZ_CHECK(rmdir->dir[0] != '/');
      FUZZ_CHECK(strstr(rmdir->dir, "..") == nullptr);
    } else {
      FUZZ_CHECK(!"an action of an unknown class");
    }
  }
  FUZZ_CHECK(count == list.count);
}

// The tokenizer on its own: tokens are non-empty, free of delimiters, and
// appear in order, each one the longest run at its place.
void check_tokens(const std::string& text, const char* delimiters) {
  std::string copy = text;  // stops at the first NUL, as the readers do
  char* cursor = copy.data();
  const char* previous_end = copy.data();
  while (char* token = next_token(delimiters, &cursor)) {
    const size_t length = strlen(token);
    FUZZ_CHECK(length > 0);
    FUZZ_CHECK(strcspn(token, delimiters) == length);
    FUZZ_CHECK(token >= previous_end);
    for (const char* p = previous_end; p < token; ++p) {
      FUZZ_CHECK(*p == '\0' || strchr(delimiters, *p) != nullptr);
    }
    previous_end = token + length;
    FUZZ_CHECK(cursor == nullptr || cursor == previous_end + 1 || *cursor == '\0');
  }
}

char sandbox[] = "/tmp/manifest_fuzz.XXXXXX";

void remove_sandbox() {
  nftw(
      sandbox, [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// An empty directory of our own to run in: "precomplete" and rmrfdir paths
// are read relative to the working directory, and there is a small tree
// for rmrfdir to expand.
void enter_sandbox() {
  FUZZ_CHECK(mkdtemp(sandbox) != nullptr);
  FUZZ_CHECK(chdir(sandbox) == 0);
  atexit(remove_sandbox);
  FUZZ_CHECK(mkdir("tree", 0755) == 0 && mkdir("tree/sub", 0755) == 0);
  FILE* f = fopen("tree/sub/file", "w");
  FUZZ_CHECK(f != nullptr);
  fclose(f);
}

void write_precomplete(const uint8_t* data, size_t size) {
  if (size == 0) {
    FUZZ_CHECK(unlink("precomplete") == 0 || errno == ENOENT);
    return;
  }
  FILE* f = fopen("precomplete", "wb");
  FUZZ_CHECK(f != nullptr && fwrite(data, 1, size, f) == size && fclose(f) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool entered = (enter_sandbox(), true);
  (void)entered;

  const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
  const size_t list_size = nul ? size_t(nul - data) : 0;
  const uint8_t* manifest = nul ? nul + 1 : data;
  const size_t manifest_size = size - size_t(manifest - data);
  write_precomplete(data, list_size);

  std::string text(reinterpret_cast<const char*>(manifest), manifest_size);
  check_tokens(text, "\r\n");
  check_tokens(text, " \t\"");

  {
    char* owned = strdup(text.c_str());
    FUZZ_CHECK(owned != nullptr);
    ActionList list;
    FUZZ_CHECK(list.Keep(owned));
    ParseManifest(owned, &list);
    // Also what a failed parse left behind goes through the later passes.
    check_actions(list);
  }
  if (list_size > 0) {
    ActionList list;
    AddPreCompleteActions(&list);
    check_actions(list);
  }
  return 0;
}
