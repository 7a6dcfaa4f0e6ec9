// The progress window in a real X server with a window manager, watched
// from outside: progress_window_driver plays the updater, this program
// looks at what appears on the screen. Run under xvfb-run.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "tests/progressui/child_process.h"
#include "tests/progressui/temp_file.h"
#include "tests/progressui/x_display.h"

namespace {

const char kTitle[] = "Test Update in Progress";
const char kInfo[] = "Copying the files of the test update.";
const std::string kStrings = std::string("; window test\n[Strings]\nTitle=") +
                             kTitle + "\nInfo=" + kInfo + "\n";

// Time a quit may take beyond the 100 ms timer on a busy machine.
constexpr double kSlackMs = 200.0;

// One window manager for the whole run, so that the window gets its frame
// and title bar and close requests take the usual route.
class WindowManager : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    wm_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"jwm", "-f", ORR_TEST_JWMRC}, false);
    ASSERT_TRUE(wm_->started()) << "jwm is missing: make deps";
    XDisplay x;
    ASSERT_NE(x.get(), nullptr);
    double until = monotonic_ms() + 5000;
    while (x.cardinals(x.root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty() &&
           monotonic_ms() < until) {
      usleep(20000);
    }
    ASSERT_FALSE(x.cardinals(x.root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty());
  }
  void TearDown() override {
    if (wm_) wm_->stop();
  }

 private:
  std::unique_ptr<ChildProcess> wm_;
};

const testing::Environment* const kWindowManager =
    testing::AddGlobalTestEnvironment(new WindowManager);

// What the driver reported.
struct Report {
  int show_result = -2;
  double show_at = 0;
  double quit_at = 0;
  int toplevels = -1;
  struct Sample {
    double percent;
    double fraction;
    std::string label;
  };
  std::vector<Sample> samples;
};

Report parse(const std::vector<std::string>& lines) {
  Report r;
  for (const std::string& line : lines) {
    double a = 0, b = 0;
    int n = 0, consumed = 0;
    if (sscanf(line.c_str(), "sample %lf %lf %n", &a, &b, &consumed) == 2) {
      r.samples.push_back({a, b, line.substr(static_cast<size_t>(consumed))});
    } else if (sscanf(line.c_str(), "show %d %lf", &n, &a) == 2) {
      r.show_result = n;
      r.show_at = a;
    } else if (sscanf(line.c_str(), "quit %lf", &a) == 1) {
      r.quit_at = a;
    } else if (sscanf(line.c_str(), "toplevels %d", &n) == 1) {
      r.toplevels = n;
    }
  }
  return r;
}

// The program path the driver hands the window as argv[0], in a directory
// with or without "updater.ini" and "updater.png".
struct ProgramDir {
  TempFile ini{"updater.ini"};
  std::string program = ini.dir() + "/updater";
  std::string icon = program + ".png";
  ~ProgramDir() { unlink(icon.c_str()); }
};

bool copy_file(const char* from, const std::string& to) {
  const std::string bytes = ScratchDir::ReadFile(from);
  return bytes != "<missing>" && ScratchDir::WriteFile(to, bytes);
}

// Frame and client together, as the user sees the window.
XDisplay::Rect framed(const XDisplay& x, Window w) {
  XDisplay::Rect r = x.geometry(w);
  std::vector<long> e = x.cardinals(w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  if (e.size() == 4) {
    r.x -= static_cast<int>(e[0]);
    r.y -= static_cast<int>(e[2]);
    r.width += static_cast<int>(e[0] + e[1]);
    r.height += static_cast<int>(e[2] + e[3]);
  }
  return r;
}

// Grabs what the screen shows of `r` into `path`; checks that it is an
// image of that size and not one flat colour.
void screenshot(const XDisplay::Rect& r, const char* path) {
  char crop[64];
  snprintf(crop, sizeof crop, "%dx%d+%d+%d", r.width, r.height, r.x, r.y);
  ChildProcess import({"import", "-window", "root", "-crop", crop, "+repage", path},
                      false);
  int status = -1;
  ASSERT_TRUE(import.wait(20000, &status));
  ASSERT_EQ(status, 0);

  GdkPixbuf* image = gdk_pixbuf_new_from_file(path, nullptr);
  ASSERT_NE(image, nullptr);
  int width = gdk_pixbuf_get_width(image);
  int height = gdk_pixbuf_get_height(image);
  int channels = gdk_pixbuf_get_n_channels(image);
  int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  std::set<unsigned> colours;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
    }
  }
  g_object_unref(image);
  EXPECT_EQ(width, r.width);
  EXPECT_EQ(height, r.height);
  // Frame, background, text and bar: far more than a blank grab has.
  EXPECT_GE(colours.size(), 8u);
}

TEST(ProgressWindowOnScreen, ShowsFollowsRefusesCloseAndLeavesOnQuit) {
  ProgramDir dir;
  ASSERT_TRUE(dir.ini.write(kStrings));
  ASSERT_TRUE(copy_file(ORR_TEST_ICON, dir.icon));
  XDisplay x;
  ASSERT_NE(x.get(), nullptr);

  ChildProcess driver({ORR_TEST_DRIVER, dir.program, "walk"}, true);
  ASSERT_TRUE(driver.started());
  Window w = 0;
  double until = monotonic_ms() + 5000;
  while (w == 0 && driver.running() && monotonic_ms() < until) {
    usleep(10000);
    w = x.find_client(driver.pid());
  }
  ASSERT_NE(w, 0u) << "no window appeared";

  EXPECT_EQ(x.title(w), kTitle);
  std::vector<long> type = x.cardinals(w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  EXPECT_NE(std::find(type.begin(), type.end(),
                      static_cast<long>(x.atom("_NET_WM_WINDOW_TYPE_DIALOG"))),
            type.end());
  EXPECT_FALSE(x.cardinals(w, "_NET_WM_ICON", XA_CARDINAL).empty());

  // Not resizable: the size hints pin the size.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x.get(), w, &hints, &supplied));
  ASSERT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(hints.min_width, hints.max_width);
  EXPECT_EQ(hints.min_height, hints.max_height);

  // Not deletable: the Motif hints leave out the close function (with
  // "all functions" set, the other bits name exclusions).
  std::vector<long> motif =
      x.cardinals(w, "_MOTIF_WM_HINTS", x.atom("_MOTIF_WM_HINTS"));
  ASSERT_GE(motif.size(), 2u);
  ASSERT_TRUE(motif[0] & 1);
  bool all = motif[1] & 1, close_bit = motif[1] & 0x20;
  EXPECT_TRUE(all ? close_bit : !close_bit);

  XDisplay::Rect client = x.geometry(w), screen = x.screen();
  EXPECT_NEAR(client.x + client.width / 2, screen.width / 2, 40);
  EXPECT_NEAR(client.y + client.height / 2, screen.height / 2, 40);

  // A close request, straight and through the window manager, is refused.
  x.send_delete_window(w);
  x.request_close(w);
  double settle = monotonic_ms() + 500;
  while (driver.running() && monotonic_ms() < settle) usleep(10000);
  EXPECT_TRUE(x.viewable(w)) << "the window was closed";
  ASSERT_EQ(parse(driver.lines()).show_result, -2) << "the window loop ended";

  screenshot(framed(x, w), "progress-window.png");

  // Watch the window until the driver has gone: it must be hidden by the
  // window code soon after the quit, while the driver still runs.
  double hidden_at = 0;
  until = monotonic_ms() + 15000;
  while (driver.running() && monotonic_ms() < until) {
    if (hidden_at == 0 && !x.viewable(w)) hidden_at = monotonic_ms();
    usleep(2000);
  }
  int status = -1;
  ASSERT_TRUE(driver.wait(5000, &status));
  EXPECT_EQ(status, 0);

  Report r = parse(driver.lines());
  EXPECT_EQ(r.show_result, 0);
  ASSERT_GT(r.quit_at, 0);
  ASSERT_GT(hidden_at, 0) << "the window stayed until the process ended";
  EXPECT_GE(hidden_at, r.quit_at);
  EXPECT_LE(hidden_at - r.quit_at, 100.0 + kSlackMs);

  // The bar follows the percentage: never ahead of it, never more than a
  // few timer ticks behind (the walk moves one percent every 50 ms), and
  // full at the end.
  ASSERT_GE(r.samples.size(), 20u);
  double last = 0, highest = 0;
  for (const Report::Sample& s : r.samples) {
    EXPECT_EQ(s.label, kInfo);
    EXPECT_LE(s.fraction * 100.0, s.percent + 0.01);
    EXPECT_LE(s.percent - s.fraction * 100.0, 15.0);
    EXPECT_GE(s.fraction, last);
    last = s.fraction;
    highest = std::max(highest, s.fraction);
  }
  EXPECT_GE(highest, 0.99);
}

struct NoWindowCase {
  const char* name;
  const char* scenario;
  const char* strings;  // null: no strings file
  int result;
  bool returns_before_quit;
};

void PrintTo(const NoWindowCase& c, std::ostream* os) { *os << c.name; }

const NoWindowCase kNoWindowCases[] = {
    {"quit_within_half_second", "quick", kStrings.c_str(), 0, false},
    {"past_seventy_percent", "late", kStrings.c_str(), 0, true},
    {"no_strings_file", "walk", nullptr, -1, true},
    {"strings_file_without_info", "walk", "[Strings]\nTitle=T\n", -1, true},
};

class NoWindow : public testing::TestWithParam<NoWindowCase> {};

TEST_P(NoWindow, NothingAppearsAndTheUpdateGoesOn) {
  const NoWindowCase& c = GetParam();
  ProgramDir dir;
  if (c.strings != nullptr) {
    ASSERT_TRUE(dir.ini.write(c.strings));
  }
  XDisplay x;
  ASSERT_NE(x.get(), nullptr);

  ChildProcess driver({ORR_TEST_DRIVER, dir.program, c.scenario}, true);
  ASSERT_TRUE(driver.started());
  bool seen = false;
  double until = monotonic_ms() + 15000;
  while (driver.running() && monotonic_ms() < until) {
    seen = seen || x.find_client(driver.pid()) != 0;
    usleep(10000);
  }
  int status = -1;
  ASSERT_TRUE(driver.wait(5000, &status));
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(seen);

  Report r = parse(driver.lines());
  EXPECT_EQ(r.show_result, c.result);
  EXPECT_EQ(r.toplevels, 0);
  EXPECT_TRUE(r.samples.empty());
  ASSERT_GT(r.quit_at, 0);
  if (c.returns_before_quit) {
    EXPECT_LT(r.show_at, r.quit_at);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NoWindow, testing::ValuesIn(kNoWindowCases),
                         [](const testing::TestParamInfo<NoWindowCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
