#include <nlohmann/json.hpp>

#include "project/project_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "testing/graph_fixture.hpp"

namespace fs = std::filesystem;

TEST(ProjectFiles, AtomicWritesCreateFoldersAndLeaveNoTemporaryFiles) {
  testing_support::graph_fixture::TempDir tmp;
  const fs::path target = tmp.path / "clips" / "c1" / "video-spec.json";
  ASSERT_TRUE(project::write_text_atomically(target, "{\"a\":1}"));
  EXPECT_EQ(testing_support::graph_fixture::read_file(target), "{\"a\":1}");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

  const auto before = fs::last_write_time(target);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(project::write_text_atomically_if_changed(target, "{\"a\":1}"));
  EXPECT_EQ(fs::last_write_time(target), before);
  ASSERT_TRUE(project::write_text_atomically_if_changed(tmp.path / "new.txt", "x"));
  EXPECT_EQ(testing_support::graph_fixture::read_file(tmp.path / "new.txt"), "x");

  // Two writers of one path: each through its own temporary file; one of the texts wins whole.
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(project::write_text_atomically(target, std::string(1000, 'a' + w)));
    });
  for (auto& t : writers) t.join();
  const auto text = testing_support::graph_fixture::read_file(target);
  EXPECT_EQ(text.size(), 1000u);
  EXPECT_EQ(text, std::string(1000, text[0]));
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(ProjectFiles, DigestsReadinessAndReads) {
  testing_support::graph_fixture::TempDir tmp;
  testing_support::graph_fixture::write_file(tmp.path / "a.json", R"({"b":2,"a":[1,2.5]})");
  testing_support::graph_fixture::write_file(tmp.path / "b.json", "{\n  \"a\": [1, 2.5],\n  \"b\": 2\n}\n");
  testing_support::graph_fixture::write_file(tmp.path / "c.json", R"({"b":3,"a":[1,2.5]})");
  testing_support::graph_fixture::write_file(tmp.path / "empty.json", "");
  testing_support::graph_fixture::write_file(tmp.path / "cut.json", R"({"b":)");
  testing_support::graph_fixture::write_file(tmp.path / "one", "x");
  auto a = project::json_content_sha256(tmp.path / "a.json");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a, project::json_content_sha256(tmp.path / "b.json"));
  EXPECT_NE(a, project::json_content_sha256(tmp.path / "c.json"));
  EXPECT_FALSE(project::json_content_sha256(tmp.path / "empty.json"));
  EXPECT_FALSE(project::json_content_sha256(tmp.path / "cut.json"));
  EXPECT_FALSE(project::json_file_ready(tmp.path / "empty.json"));
  EXPECT_TRUE(project::json_file_ready(tmp.path / "one"));
  EXPECT_FALSE(project::json_file_ready(tmp.path));
  EXPECT_FALSE(project::json_file_ready(tmp.path / "missing"));
  EXPECT_TRUE(project::read_json(tmp.path / "b.json"));
  EXPECT_FALSE(project::read_json(tmp.path / "cut.json"));
  EXPECT_FALSE(project::read_json(tmp.path / "missing"));
  testing_support::graph_fixture::write_file(tmp.path / "bad.json", "\"\xff\"");
  EXPECT_FALSE(project::read_json(tmp.path / "bad.json"));
  // A document nested 20,000 deep (40 kB) is refused before anything copies it.
  testing_support::graph_fixture::write_file(tmp.path / "deep.json",
                            "{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}");
  EXPECT_EQ(project::read_json(tmp.path / "deep.json").error().message(), "recursion limit exceeded");
  EXPECT_FALSE(project::json_content_sha256(tmp.path / "deep.json"));
}

TEST(ProjectFiles, SafeStorageIds) {
  struct Case {
    const char* id;
    const char* safe;
  };
  const Case cases[] = {{"round one: final/cut", "round-one-final-cut"},
                        {" .a. ", "a"},
                        {"a -b", "a--b"},
                        {"__", "__"},
                        {"///", "clip"},
                        {"", "clip"},
                        {"\xc3\xa9", "clip"},
                        {"../x", "x"}};
  for (const auto& c : cases) EXPECT_EQ(project::safe_storage_id(c.id), c.safe) << c.id;
}
