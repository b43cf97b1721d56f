#include "local_ai/runtime/local_ai_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/crypto/uuid.hpp"

namespace fs = std::filesystem;

namespace {

class LocalAiLogTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder_); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  // The lines of today's file without their time stamps.
  std::vector<std::string> lines() const {
    std::ifstream in(folder_ / local_ai::runtime::local_ai_log_file_name(std::chrono::system_clock::now()));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.size() > 24 ? line.substr(24) : line);
    return out;
  }
  // Runs the copy over a pipe that first receives `bytes` and is then closed.
  void copy(const std::string& bytes) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] {
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fds[1]);
    });
    local_ai::runtime::copy_output_lines(runtime::Fd(fds[0]), folder_, "local-gemma-runtime.log", "stdout");
    writer.join();
  }

  fs::path folder_ = fs::temp_directory_path() / ("kestrova-local-ai-log-" + common::crypto::uuid_v4());
};

TEST_F(LocalAiLogTest, LinesNameTheServerAndStreamAndEscapeLineBreaks) {
  const auto at = std::chrono::system_clock::now();
  const std::string line = local_ai::runtime::local_ai_log_line(at, "local-whisper-runtime.log", "stderr", "a\r\nb");
  const std::string stamp = line.substr(0, 23);
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[10], ' ');
  EXPECT_EQ(stamp[19], '.');
  EXPECT_EQ(line.substr(23), " [local-whisper-runtime.log] [stderr] a\\r\\nb\n");
  EXPECT_EQ(local_ai::runtime::local_ai_log_file_name(at), "local-ai-" + stamp.substr(0, 10) + ".log");

  local_ai::runtime::append_local_ai_log(folder_, "local-gemma-runtime.log", "stdout", "one\ntwo");
  EXPECT_EQ(lines(), std::vector<std::string>{"[local-gemma-runtime.log] [stdout] one\\ntwo"});
  // A folder that does not exist drops the line, and nothing fails.
  local_ai::runtime::append_local_ai_log(folder_ / "missing", "x", "stdout", "dropped");
  EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

TEST_F(LocalAiLogTest, OutputIsCopiedLineByLine) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> texts;
  };
  const std::string long_line(20000, 'x');  // longer than one read
  const Case cases[] = {
      {"carriage return and line feed", "a\r\n", {"a"}},
      {"every trailing break", "b\r\r\n", {"b"}},
      {"invalid UTF-8 goes on", "bad \xff\xfe bytes\nnext\n", {"bad \xEF\xBF\xBD\xEF\xBF\xBD bytes", "next"}},
      {"last line without a line feed", "first\nlast", {"first", "last"}},
      {"empty lines stay", "\n\nz\n", {"", "", "z"}},
      {"a line longer than the buffer", long_line + "\n", {long_line}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    copy(c.bytes);
    std::vector<std::string> expected;
    for (const auto& text : c.texts) expected.push_back("[local-gemma-runtime.log] [stdout] " + text);
    EXPECT_EQ(lines(), expected);
  }
}

TEST_F(LocalAiLogTest, AReadErrorIsWrittenOnceAndEndsTheCopy) {
  const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  local_ai::runtime::copy_output_lines(runtime::Fd(fd), folder_, "local-gemma-runtime.log", "stderr");
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "[local-gemma-runtime.log] [stderr] failed to read runtime log stream: Is a directory"});
}

}  // namespace
