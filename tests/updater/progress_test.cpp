// The progress the three passes report, through a sink that records it:
// Prepare to 20 %, Execute to 95 % weighted by each action's cost, Finish to
// 100 %; and nothing past a failed Prepare.
#include <gtest/gtest.h>

#include <vector>

#include "tests/updater/update_fixture.h"
#include "updatebase/path_buffer.h"
#include "updatebase/status.h"
#include "updater/action_passes.h"
#include "updater/progress_sink.h"
#include "updater/run_state.h"

namespace {

std::vector<float>* g_seen;
int g_quits;

void record(float percentage) { g_seen->push_back(percentage); }
void quit() { g_quits++; }

// An action that changes nothing and costs what it is told.
class Step : public Action {
 public:
  Step(int cost, int prepare_result) : prepare_result_(prepare_result) { progress_cost = cost; }
  int Parse(char*) override { return 0; }
  int Prepare() override { return prepare_result_; }
  int Execute() override { return 0; }
  int Finish(int) override { return 0; }
  void PlanChanges(UpdateJournal&) const override {}

 private:
  int prepare_result_;
};

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_.ok());
    g_seen = &seen_;
    g_quits = 0;
    set_progress_sink({record, quit});
    set_patch_directory(in_.dir().root().c_str());
    snprintf(run_state().apply_to_dir, kMaxPath, "%s", in_.dir().root().c_str());
  }
  void TearDown() override {
    set_progress_sink({nullptr, nullptr});
    set_patch_directory("");
    run_state().apply_to_dir[0] = '\0';
  }

  InScratchDir in_;
  std::vector<float> seen_;
};

TEST_F(ProgressTest, ThreePassesReportTheirShare) {
  ActionList list;
  for (int cost : {1, 0, 3}) list.Append(new Step(cost, 0));
  ASSERT_EQ(RunActions(&list), 0);
  const std::vector<float> expected = {
      20.0f / 3, 40.0f / 3, 20.0f,             // Prepare: one third each
      0.25f * 75 + 20, 0.25f * 75 + 20, 95.0f,  // Execute: by cost, 1 + 0 + 3
      95.0f + 5.0f / 3, 95.0f + 10.0f / 3, 100.0f};
  ASSERT_EQ(seen_.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) EXPECT_FLOAT_EQ(seen_[i], expected[i]) << i;
}

TEST_F(ProgressTest, NothingCostingAnythingStillMovesAndAFailedPrepareStops) {
  ActionList free_list;
  for (int i = 0; i < 2; i++) free_list.Append(new Step(0, 0));
  ASSERT_EQ(RunActions(&free_list), 0);
  EXPECT_FLOAT_EQ(seen_[2], 0.5f * 75 + 20);
  EXPECT_FLOAT_EQ(seen_[3], 95.0f);

  seen_.clear();
  ActionList failing;
  failing.Append(new Step(1, 0));
  failing.Append(new Step(1, UERR_READ));
  failing.Append(new Step(1, 0));
  EXPECT_EQ(RunActions(&failing), UERR_READ);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_FLOAT_EQ(seen_[0], 20.0f / 3);
  EXPECT_EQ(g_quits, 0);
}

}  // namespace
