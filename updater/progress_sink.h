// Where the update worker reports how far it got. The updater's main points
// it at the progress window; without a sink the reports go nowhere, so the
// worker and everything built on it need no windowing toolkit.
#pragma once

struct ProgressSink {
  // The percentage (0 to 100) reached so far.
  void (*set_progress)(float percentage);
  // The update is over, whatever its outcome.
  void (*quit)();
};

// Replaces the sink; the worker reads it, so set it before the worker starts.
void set_progress_sink(const ProgressSink& sink);

void report_progress(float percentage);
void report_done();
