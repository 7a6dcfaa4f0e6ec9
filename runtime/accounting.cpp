#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "runtime/standin.h"

namespace standin {
namespace {

bool sStarted = false;
bool sShutDown = false;
int sProblems = 0;
long sLiveObjects = 0;
long sLiveStrings = 0;
std::set<void*>* sLiveBlocks = new std::set<void*>;  // never destroyed: used until exit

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
  ++sProblems;
}

void ObjectCreated() {
  if (!sStarted) Violation("object created before NotifyStartup");
  if (sShutDown) Violation("object created after NotifyShutdown");
  ++sLiveObjects;
}

void ObjectDestroyed() { --sLiveObjects; }

void StringCreated() { ++sLiveStrings; }
void StringFinished() { --sLiveStrings; }

bool BlockAllocated(void* block) { return sLiveBlocks->insert(block).second; }
bool BlockFreed(void* block) { return sLiveBlocks->erase(block) == 1; }

void NotifyStartup() {
  Trace("NotifyStartup");
  if (sStarted) Violation("NotifyStartup called twice");
  sStarted = true;
}

void NotifyShutdown() {
  Trace("NotifyShutdown");
  if (!sStarted) Violation("NotifyShutdown without NotifyStartup");
  if (sShutDown) Violation("NotifyShutdown called twice");
  sShutDown = true;
  if (sLiveObjects != 0) Violation("%ld object reference(s) not released", sLiveObjects);
  if (sLiveStrings != 0) Violation("%ld string container(s) not finished", sLiveStrings);
  if (!sLiveBlocks->empty()) Violation("%zu block(s) from RuntimeAlloc not freed", sLiveBlocks->size());
  if (sProblems != 0) {
    fflush(stdout);
    _exit(70);
  }
}

}  // namespace standin
