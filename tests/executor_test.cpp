// The executor applies commands to the allocator, keeps the entries, and
// tells observers which command each decision belongs to.
#include "script/executor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heap/alloc.h"
#include "heap/heap_check.h"
#include "heap/program_break.h"
#include "script/command.h"

namespace {

struct kinds_observer : alloc_observer {
  std::vector<std::string> seen;  // "kind@command:line"
  void on_alloc_event(const alloc_event& e) override {
    static const char* const names[] = {"begin", "end",  "grow", "reuse", "split", "release",
                                        "merge", "trim", "fail", "stay",  "move"};
    seen.push_back(std::string(names[static_cast<int>(e.kind)]) + "@" +
                   std::to_string(command_number(e)) + ":" + std::to_string(command_line(e)));
  }
};

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(break_reserve(1 << 20));
    run.reset();
    select_mode('F');
  }
  void TearDown() override {
    clear_alloc_observers();
    run.reset();
  }
  std::string errors;
  output_buffer errors_out{&errors};
  diagnostics diag{"-", errors_out};
  executor run{diag};
};

// A release frees the entry's block, leaves a null entry behind, and a
// second release of it does nothing.
TEST_F(ExecutorTest, ReleaseFreesTheEntryAndLeavesItNull) {
  run.reserve(2, 10);
  run.reserve(3, 20);
  run.reserve(4, 30);
  run.release(5, 1);
  EXPECT_EQ(heap_shape(), "U10 F20 U30");
  EXPECT_EQ(arr1[1], nullptr);
  run.release(6, 1);
  run.release(7, 2);  // the last block: trimmed, and the free 20 with it
  EXPECT_EQ(heap_shape(), "U10");
  EXPECT_EQ(check_heap(), "");
  EXPECT_EQ(temp, 3) << "a release makes no entry";
  errors_out.flush();
  EXPECT_EQ(errors, "");
}

TEST_F(ExecutorTest, ReleaseOfAnEntryThatWasNeverHandedOutIsSkipped) {
  run.reserve(2, 10);
  run.release(3, 1);
  run.release(4, -1);
  EXPECT_EQ(heap_shape(), "U10");
  errors_out.flush();
  EXPECT_EQ(errors,
            "heapfit: -:3: release: there is no entry 1 (entries 0 to 0); the command is "
            "skipped\n"
            "heapfit: -:4: release: there is no entry -1 (entries 0 to 0); the command is "
            "skipped\n");
  EXPECT_EQ(diag.errors(), 2);
}

// Each command is bracketed and numbered in order, whatever its kind, and
// its decisions carry its number and line.
TEST_F(ExecutorTest, ObserversHearEachCommandWithItsNumberAndLine) {
  kinds_observer o;
  add_alloc_observer(&o);
  command c;
  c.kind = command_kind::text;
  c.line = 2;
  c.text = " hi";
  run.apply(c);
  c = command{};
  c.kind = command_kind::blank;  // not a command: nothing happens
  c.line = 2;
  run.apply(c);
  c.kind = command_kind::resize;
  c.line = 3;
  c.index = 0;
  c.size = 50;
  run.apply(c);
  c.kind = command_kind::release;
  c.line = 9;
  c.index = 0;
  run.apply(c);
  EXPECT_EQ(o.seen, (std::vector<std::string>{
                        "begin@1:2", "grow@1:2", "end@1:2",                  //
                        "begin@2:3", "grow@2:3", "move@2:3", "release@2:3",  //
                        "end@2:3",                                           //
                        "begin@3:9", "release@3:9", "merge@3:9", "trim@3:9", "end@3:9"}));
  EXPECT_EQ(run.commands_applied(), 3u);
  EXPECT_EQ(heap_shape(), "");
}

}  // namespace
