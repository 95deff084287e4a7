#include "interrupt.h"

#include <gtest/gtest.h>

namespace korbench {
namespace {

RunFigures figures(std::size_t written, bool again) {
  return RunFigures{"127.0.0.1:2003", 8, 1000, written, again};
}

TEST(InterruptDecision, BeforeAnyKeyTheProgramEndsAtOnce) {
  const auto setup = decide(Stage::Setup, figures(0, false));
  EXPECT_TRUE(setup.exit_now);
  EXPECT_EQ(setup.message, "Interrupted before the benchmark wrote any key");
  const auto sanity = decide(Stage::Sanity, figures(0, false));
  EXPECT_TRUE(sanity.exit_now);
  EXPECT_EQ(sanity.message,
            "Interrupted during the sanity test: its one test key (65536 random letters and "
            "digits) may be left on 127.0.0.1:2003");
}

TEST(InterruptDecision, WhileKeysExistTheRunFinishesItsStage) {
  struct Case {
    Stage stage;
    const char* message;
  };
  for (const auto& c :
       {Case{Stage::Set, "Interrupted: removing the keys written so far..."},
        Case{Stage::Get, "Interrupted: removing the keys written so far..."},
        Case{Stage::Del, "Interrupted: finishing the removal of the benchmark's keys..."},
        Case{Stage::Fill, "Interrupted: no more mock keys are sent..."}}) {
    const auto action = decide(c.stage, figures(10, false));
    EXPECT_FALSE(action.exit_now) << c.message;
    EXPECT_EQ(action.message, c.message);
  }
}

TEST(InterruptDecision, ASecondSignalEndsAtOnceAndBoundsWhatIsLeft) {
  // While keys are still being written, all that were planned may be there.
  for (Stage stage : {Stage::Set, Stage::Fill}) {
    const auto action = decide(stage, figures(10, true));
    EXPECT_TRUE(action.exit_now);
    EXPECT_EQ(action.message,
              "Interrupted again: up to 1000 keys of 8 random letters and digits may be left on "
              "127.0.0.1:2003");
  }
  for (Stage stage : {Stage::Get, Stage::Del}) {
    const auto action = decide(stage, figures(10, true));
    EXPECT_TRUE(action.exit_now);
    EXPECT_EQ(action.message,
              "Interrupted again: up to 10 keys of 8 random letters and digits may be left on "
              "127.0.0.1:2003");
  }
}

}  // namespace
}  // namespace korbench
