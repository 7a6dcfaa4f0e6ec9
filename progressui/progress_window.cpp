#include "progressui/progress_ui.h"

#include <errno.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <time.h>

#include <atomic>

#include "progressui/read_strings.h"

// Exported: SetupProgressUI, ShowProgressWindow, SetProgress, QuitProgressUI.
// RefreshProgress is the window's 100 ms timer.

namespace {

// Paths formed from the program path use buffers of this size.
constexpr size_t kUiPath = 4096;

// Past this percentage at the first look the update is nearly done and the
// window would only flash.
constexpr float kLatestStart = 70.0f;

// Written by the worker, polled by the timer on the main thread: single
// 32-bit values, so relaxed atomics suffice.
std::atomic<float> g_progress{0.0f};
std::atomic<int> g_quit{0};
static_assert(sizeof g_progress == 4 && sizeof g_quit == 4);
static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// Main thread only.
const char* g_program_path = nullptr;
bool g_toolkit_ready = false;
GtkWidget* g_window = nullptr;
GtkWidget* g_bar = nullptr;

gboolean refuse_close(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

void sleep_half_second() {
  timespec wait = {0, 500 * 1000 * 1000};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

gboolean RefreshProgress(gpointer) {
  if (g_quit.load(std::memory_order_relaxed)) {
    gtk_widget_hide(g_window);
    gtk_main_quit();
  }
  gtk_progress_bar_set_fraction(
      GTK_PROGRESS_BAR(g_bar),
      g_progress.load(std::memory_order_relaxed) / 100.0);
  return TRUE;
}

}  // namespace

void SetupProgressUI(int* argc, char*** argv) {
  g_program_path = *argc > 0 ? (*argv)[0] : nullptr;
  g_toolkit_ready = gtk_init_check(argc, argv);
}

void SetProgress(float percentage) {
  g_progress.store(percentage, std::memory_order_relaxed);
}

void QuitProgressUI() { g_quit.store(1, std::memory_order_relaxed); }

int ShowProgressWindow() {
  if (!g_toolkit_ready || g_program_path == nullptr) return -1;

  sleep_half_second();
  if (g_quit.load(std::memory_order_relaxed) ||
      g_progress.load(std::memory_order_relaxed) > kLatestStart) {
    return 0;
  }

  // A cut path would name some other file.
  char ini_path[kUiPath];
  int n = snprintf(ini_path, sizeof ini_path, "%s.ini", g_program_path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof ini_path) return -1;
  StringTable strings;
  if (read_window_strings(ini_path, &strings) != 0) return -1;

  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (g_window == nullptr) return -1;
  GtkWindow* window = GTK_WINDOW(g_window);

  char icon_path[kUiPath];
  n = snprintf(icon_path, sizeof icon_path, "%s.png", g_program_path);
  bool icon_path_whole = n >= 0 && static_cast<size_t>(n) < sizeof icon_path;

  g_signal_connect(g_window, "delete_event", G_CALLBACK(refuse_close),
                   nullptr);

  gtk_window_set_title(window, strings.title);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER_ALWAYS);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_decorated(window, TRUE);
  gtk_window_set_deletable(window, FALSE);

  // Without the icon file the window simply has no icon.
  if (icon_path_whole) {
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(icon_path, nullptr)) {
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
  }

  GtkWidget* vbox = gtk_vbox_new(TRUE, 6);
  GtkWidget* label = gtk_label_new(strings.info);
  gtk_misc_set_alignment(GTK_MISC(label), 0, 0);
  g_bar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(vbox), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vbox), g_bar, TRUE, TRUE, 0);

  g_timeout_add(100, RefreshProgress, nullptr);

  gtk_container_set_border_width(GTK_CONTAINER(g_window), 10);
  gtk_container_add(GTK_CONTAINER(g_window), vbox);
  gtk_widget_show_all(g_window);
  gtk_main();
  return 0;
}
