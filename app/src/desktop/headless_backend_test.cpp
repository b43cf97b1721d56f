// The headless backend as the headless modes use it, without a test script: every message
// dialog is accepted on the event loop, every file dialog chooses nothing, and the desktop
// operations of the tray and windows do what they are asked.
#include "desktop/headless_backend.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HeadlessBackend, AnswersDialogsOnItsLoopAndDoesWhatItIsAsked) {
  auto backend = std::make_shared<desktop::HeadlessBackend>(std::make_shared<desktop::Services>());
  desktop::WindowConfig main;
  main.label = "main";
  ASSERT_TRUE(backend->create_window(main));

  std::vector<std::string> answers;
  int code = backend->run([&] {
    for (int i = 0; i < 2; ++i)
      backend->message_dialog({.title = "Quit?"},
                              [&](bool accepted) { answers.push_back(accepted ? "accepted" : "refused"); });
    backend->file_dialog({.title = "Open"}, [&](std::vector<std::filesystem::path> files) {
      answers.push_back(std::to_string(files.size()) + " files");
      backend->exit(7);
    });
    answers.push_back("asked");  // the answers come later, from the loop
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(answers, (std::vector<std::string>{"asked", "accepted", "accepted", "0 files"}));
  EXPECT_EQ(backend->dialogs().size(), 2u);

  desktop::TrayConfig tray;
  tray.id = "tray";
  tray.items = {{"background", "Keep running", true, true, false}};
  ASSERT_TRUE(backend->create_tray(tray));
  EXPECT_TRUE(backend->set_tray_item_checked("background", true));
  EXPECT_TRUE(backend->tray()->items[0].checked);
  EXPECT_TRUE(backend->set_tray_tooltip("tray", "Running"));
  EXPECT_EQ(backend->set_tray_tooltip("other", "x").error().message(), "tray icon `other` not found");

  ASSERT_TRUE(backend->hide_window("main"));
  using Step = desktop::Backend::WindowStep;
  for (Step step : {Step::Unminimize, Step::Show, Step::Focus}) EXPECT_TRUE(backend->window_step("main", step));
  EXPECT_EQ(backend->is_window_visible("main"), true);
  EXPECT_EQ(backend->window_step("gone", Step::Show).error().message(), "window `gone` not found");
}

}  // namespace
