// A library that says when it is unloaded, to see the order of unloading.
#include <unistd.h>

#include <cstring>

namespace {
struct Probe {
  ~Probe() {
    const char text[] = "unloaded " PROBE_NAME "\n";
    ssize_t ignored = write(2, text, strlen(text));
    (void)ignored;
  }
} g_probe;
}  // namespace
