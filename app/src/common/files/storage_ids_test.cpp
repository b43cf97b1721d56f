// The identifier rules of folder and file names: the sanitizer, the strict rule built on it
// and the wide rule of task folders.
#include "common/files/storage_ids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StorageIds, SafeStorageIdTable) {
  struct Case {
    std::string id, safe;
  } cases[] = {
      {"a b: c/d", "a-b-c-d"},
      {" .x. ", "x"},
      {"a -b", "a--b"},
      {"__", "__"},
      {"/", "clip"},
      {"", "clip"},
      {"\xc3\xa9", "clip"},
      {"..", "clip"},
      {"Task.v2_A", "Task.v2_A"},
      {"caf\xc3\xa9s", "caf-s"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::files::safe_storage_id(c.id), c.safe) << c.id;
}

// The strict rule accepts only sanitized ids; the wide one every single folder name, so ids
// of stored tasks with any characters keep their folders.
TEST(StorageIds, StrictAndFolderRulesTable) {
  struct Case {
    std::string id;
    bool safe_storage_id, task_folder_id;
  } cases[] = {
      {"task-7", true, true},
      {"Task.v2_A", true, true},
      {"0b7c3e2a-1f4d-4c8e-9a6b-2d5e8f1a3c7b", true, true},
      {"t 1", false, true},
      {"caf\xc3\xa9", false, true},
      {".hidden", false, true},
      {"x-", false, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/b", false, false},
      {std::string("a\0b", 3), false, false},
      {"\xff", false, false},
      {std::string(256, 'a'), true, false},
      {std::string(255, 'a'), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::files::is_safe_storage_id(c.id), c.safe_storage_id) << c.id;
    EXPECT_EQ(common::files::check_task_folder_id(c.id).has_value(), c.task_folder_id) << c.id;
  }
  EXPECT_EQ(common::files::check_task_folder_id("../../x").error(),
            common::Error::invalid_input("Invalid task id \"../../x\": a task id must be a single folder name (not "
                                         "empty, \".\" or \"..\", without \"/\")"));
}

}  // namespace
