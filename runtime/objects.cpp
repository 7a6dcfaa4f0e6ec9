// File objects and string containers.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/standin.h"

namespace standin {
namespace {

// Handed out as a RuntimeObject by a plain cast, so ops must stay where RuntimeObject has its own
// ops.
struct FileObject {
  void* const* ops;
  uint32_t refs;
  std::string path;
};

FileObject* AsFile(RuntimeObject* object) { return reinterpret_cast<FileObject*>(object); }

ResultCode QueryInterface(RuntimeObject*, const void*, void**) { return RESULT_FAILURE; }

uint32_t AddRef(RuntimeObject* self) {
  FileObject* file = AsFile(self);
  if (file->refs == 0) Violation("reference added to released object %s", file->path.c_str());
  return ++file->refs;
}

// Released objects are kept, so that a release too many is caught rather
// than touching freed memory.
uint32_t Release(RuntimeObject* self) {
  FileObject* file = AsFile(self);
  if (file->refs == 0) {
    Violation("object %s released once too often", file->path.c_str());
    return 0;
  }
  // Only the step from 1 to 0 counts as destruction, so an object is live once however many
  // references it has: NewFile gives 1, AddRef makes it 2, and the second Release reports it gone.
  if (--file->refs == 0) ObjectDestroyed();
  return file->refs;
}

ResultCode Append(RuntimeObject* self, const StringContainer* component) {
  std::string text = ContainerText(component);
  // Takes exactly one path component: "browser" is accepted, "a/b" and an empty text are refused
  // with the path unchanged.
  if (text.empty() || text.find('/') != std::string::npos) return RESULT_FAILURE;
  FileObject* file = AsFile(self);
  // The root already ends in a slash: "/" plus "opt" gives "/opt", and "/opt" plus "app" gives
  // "/opt/app".
  if (file->path != "/") file->path += '/';
  file->path += text;
  return RESULT_OK;
}

// The copy has its own path and a count of 1, so appending to it leaves the original alone.
ResultCode Clone(RuntimeObject* self, RuntimeObject** out) {
  *out = NewFile(AsFile(self)->path);
  return RESULT_OK;
}

ResultCode Parent(RuntimeObject* self, RuntimeObject** out) {
  const std::string& path = AsFile(self)->path;
  // "/opt/app" gives "/opt". For "/opt" the slash is at 0 and the cut would be empty, so the root
  // is named outright; the parent of "/" is "/" again.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return RESULT_FAILURE;
  *out = NewFile(slash == 0 ? std::string("/") : path.substr(0, slash));
  return RESULT_OK;
}

ResultCode Unsupported(RuntimeObject*) {
  Violation("a file operation the stand-in does not offer was called");
  return RESULT_FAILURE;
}

struct FileOps {
  void* slots[49];
  FileOps() {
    // Fill first, then overwrite the offered operations, so that calling another slot is reported
    // instead of jumping through an unset pointer.
    for (void*& slot : slots) slot = reinterpret_cast<void*>(&Unsupported);
    slots[OP_QUERY_INTERFACE] = reinterpret_cast<void*>(&QueryInterface);
    slots[OP_ADD_REF] = reinterpret_cast<void*>(&AddRef);
    slots[OP_RELEASE] = reinterpret_cast<void*>(&Release);
    slots[OP_FILE_APPEND] = reinterpret_cast<void*>(&Append);
    slots[OP_FILE_CLONE] = reinterpret_cast<void*>(&Clone);
    slots[OP_FILE_PARENT] = reinterpret_cast<void*>(&Parent);
  }
};
const FileOps g_file_ops;

// Two distinct tags, stored in words[1], by which a narrow container finished as a wide one is
// noticed.
enum ContainerKind : uintptr_t { kNarrow = 0x4e, kWide = 0x57 };

std::string Utf16ToUtf8(const char16_t* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = text[i];
    // One, two or three bytes by the size of the unit: 0xE9 becomes C3 A9, and 0x20AC becomes E2
    // 82 AC.
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

ResultCode InitContainer(StringContainer* container, std::string text, ContainerKind kind,
                         uint32_t flags) {
  // Recorded only; the container is still built, so the launcher's run continues.
  if (flags != kStringFlagsExpected) Violation("string flags %u, expected 2", flags);
  // words[0] owns this heap string until FinishContainer deletes it.
  container->words[0] = reinterpret_cast<uintptr_t>(new std::string(std::move(text)));
  container->words[1] = kind;
  StringCreated();
  return RESULT_OK;
}

void FinishContainer(StringContainer* container, ContainerKind kind) {
  if (container->words[1] != kind || container->words[0] == 0) {
    Violation("string container finished twice or with the wrong kind");
    return;
  }
  delete reinterpret_cast<std::string*>(container->words[0]);
  // Clearing the pointer is what lets a second finish be caught above, and makes ContainerText
  // return an empty text from then on.
  container->words[0] = 0;
  StringFinished();
}

}  // namespace

// The caller receives the one initial reference and must release it before NotifyShutdown.
RuntimeObject* NewFile(const std::string& path) {
  ObjectCreated();
  auto* file = new FileObject{g_file_ops.slots, 1, path};
  return reinterpret_cast<RuntimeObject*>(file);
}

// Refers to the string inside the object, so a later Append shows through it; copy it to keep the
// old path.
const std::string& FilePath(const RuntimeObject* file) {
  return reinterpret_cast<const FileObject*>(file)->path;
}

std::string ContainerText(const StringContainer* container) {
  if (container->words[0] == 0) return std::string();
  return *reinterpret_cast<const std::string*>(container->words[0]);
}

ResultCode StringInit(StringContainer* container, const char* text, uint32_t length,
                      uint32_t flags) {
  // A length of all ones means NUL-terminated text. Otherwise exactly that many bytes are taken:
  // length 3 of "abcdef" gives "abc".
  std::string value = length == uint32_t(-1) ? std::string(text) : std::string(text, length);
  return InitContainer(container, std::move(value), kNarrow, flags);
}

ResultCode WideStringInit(StringContainer* container, const char16_t* text, uint32_t length,
                          uint32_t flags) {
  // Counted in 16-bit units, not in bytes.
  if (length == uint32_t(-1)) length = uint32_t(std::char_traits<char16_t>::length(text));
  return InitContainer(container, Utf16ToUtf8(text, length), kWide, flags);
}

void StringFinish(StringContainer* container) { FinishContainer(container, kNarrow); }
void WideStringFinish(StringContainer* container) { FinishContainer(container, kWide); }

ResultCode NewFileFromPath(const StringContainer* path, uint32_t followLinks, RuntimeObject** out) {
  Trace("NewFileFromPath %s follow=%u", ContainerText(path).c_str(), followLinks);
  // A value above 1 is recorded, then treated like 1.
  if (followLinks > 1) Violation("follow-links passed as %u", followLinks);
  if (FaultRequested(followLinks ? "new-file-follow" : "new-file")) return RESULT_FAILURE;
  std::string text = ContainerText(path);
  // Only absolute paths are accepted.
  if (text.empty() || text[0] != '/') return RESULT_FAILURE;
  // Following links also requires the file to exist, because realpath fails otherwise; without it
  // the path is taken as written and not looked up.
  if (followLinks) {
    char resolved[PATH_MAX];
    if (!realpath(text.c_str(), resolved)) return RESULT_FAILURE;
    text = resolved;
  }
  *out = NewFile(text);
  return RESULT_OK;
}

}  // namespace standin
