// Stands in for the updater's main around the progress window: the main
// thread shows the window while a worker plays an update. Reports on
// standard output, one line each, for the test that watches it from the X
// server side:
//   sample <percent set> <bar fraction> <label text>   every 50 ms
//   quit <ms>                                           as the worker quits
//   show <result> <ms>                                  ShowProgressWindow done
//   toplevels <count>                                   windows ever built
// Times are CLOCK_MONOTONIC milliseconds, comparable across processes.
//
// Usage: progress_window_driver PROGRAM-PATH SCENARIO
//   walk  - progress 0 to 100 over about five seconds, then quit
//   quick - quit after 200 ms
//   late  - 80 % after 100 ms, quit after 1.5 s
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>

#include "progressui/progress_ui.h"

namespace {

std::atomic<float> g_percent_set{0.0f};

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void set_progress(float percent) {
  // Recorded before the window can see it, so a sample never shows a bar
  // ahead of the percentage it is compared with.
  g_percent_set.store(percent);
  SetProgress(percent);
}

void quit() {
  printf("quit %.1f\n", now_ms());
  QuitProgressUI();
}

void play(const std::string& scenario) {
  if (scenario == "walk") {
    for (int p = 0; p <= 100; ++p) {
      set_progress(static_cast<float>(p));
      sleep_ms(50);
    }
    sleep_ms(300);
    quit();
  } else if (scenario == "quick") {
    sleep_ms(200);
    quit();
  } else if (scenario == "late") {
    sleep_ms(100);
    set_progress(80.0f);
    sleep_ms(1400);
    quit();
  }
}

// The window's bar and label, found the way a user would see them: in the
// one top-level window, inside its box.
gboolean sample(gpointer) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w != nullptr; w = w->next) {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(w->data));
    if (box == nullptr || !GTK_IS_BOX(box)) continue;
    GtkWidget* bar = nullptr;
    GtkWidget* label = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* c = children; c != nullptr; c = c->next) {
      if (GTK_IS_PROGRESS_BAR(c->data)) bar = GTK_WIDGET(c->data);
      if (GTK_IS_LABEL(c->data)) label = GTK_WIDGET(c->data);
    }
    g_list_free(children);
    if (bar != nullptr && label != nullptr) {
      double fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar));
      printf("sample %.3f %.5f %s\n", g_percent_set.load(), fraction,
             gtk_label_get_text(GTK_LABEL(label)));
    }
  }
  g_list_free(toplevels);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PROGRAM-PATH SCENARIO\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string scenario = argv[2];

  // The window finds its strings file and icon from argv[0].
  char* ui_args[] = {argv[1], nullptr};
  int ui_argc = 1;
  char** ui_argv = ui_args;
  SetupProgressUI(&ui_argc, &ui_argv);

  std::thread worker(play, scenario);
  g_timeout_add(50, sample, nullptr);
  int result = ShowProgressWindow();
  printf("show %d %.1f\n", result, now_ms());
  GList* toplevels = gtk_window_list_toplevels();
  printf("toplevels %u\n", g_list_length(toplevels));
  g_list_free(toplevels);

  // Stay connected to the X server a while, so the watcher sees the window
  // hidden by the window code itself, not by the end of the process.
  sleep_ms(700);
  worker.join();
  return 0;
}
