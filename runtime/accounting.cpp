#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "runtime/standin.h"

namespace standin {
namespace {

bool g_started = false;
bool g_shut_down = false;
int g_problems = 0;
long g_live_objects = 0;
long g_live_strings = 0;
std::set<void*>* g_live_blocks = new std::set<void*>;  // never destroyed: used until exit

}  // namespace

void Trace(const char* format, ...) {
  if (!getenv("STANDIN_TRACE")) return;
  va_list args;
  va_start(args, format);
  fputs("runtime: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

bool FaultRequested(const char* fault) {
  const char* wanted = getenv("STANDIN_FAULT");
  return wanted && strcmp(wanted, fault) == 0;
}

void Violation(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("stand-in runtime: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  ++g_problems;
}

void ObjectCreated() {
  if (!g_started) Violation("object created before NotifyStartup");
  if (g_shut_down) Violation("object created after NotifyShutdown");
  ++g_live_objects;
}

void ObjectDestroyed() { --g_live_objects; }

void StringCreated() { ++g_live_strings; }
void StringFinished() { --g_live_strings; }

bool BlockAllocated(void* block) { return g_live_blocks->insert(block).second; }
// True only for a block still in the set, so a second free of the same address gives false.
bool BlockFreed(void* block) { return g_live_blocks->erase(block) == 1; }

void NotifyStartup() {
  Trace("NotifyStartup");
  if (g_started) Violation("NotifyStartup called twice");
  g_started = true;
}

void NotifyShutdown() {
  Trace("NotifyShutdown");
  if (!g_started) Violation("NotifyShutdown without NotifyStartup");
  if (g_shut_down) Violation("NotifyShutdown called twice");
  g_shut_down = true;
  if (g_live_objects != 0) Violation("%ld object reference(s) not released", g_live_objects);
  if (g_live_strings != 0) Violation("%ld string container(s) not finished", g_live_strings);
  if (!g_live_blocks->empty()) Violation("%zu block(s) from RuntimeAlloc not freed", g_live_blocks->size());
  if (g_problems != 0) {
    fflush(stdout);
    // _exit skips exit handlers and stdio flushing, hence the fflush just before.
    _exit(70);
  }
}

}  // namespace standin
