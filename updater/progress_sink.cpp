/*
 * Forwards progress and completion to one shared pair of callbacks, dropping a report whose
 * callback is null.
 */
#include "updater/progress_sink.h"

namespace {

ProgressSink g_sink = {nullptr, nullptr};

}  // namespace

void set_progress_sink(const ProgressSink& sink) { g_sink = sink; }

void report_progress(float percentage) {
  if (g_sink.set_progress) g_sink.set_progress(percentage);
}

void report_done() {
  if (g_sink.quit) g_sink.quit();
}
