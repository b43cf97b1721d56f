#pragma once
// Test support: WebKitGTK's WebDriver (WebKitWebDriver) driving the program's own window, over
// plain W3C WebDriver HTTP on loopback. The driver starts the program itself (the binary and
// its arguments go into the session's capabilities) with the environment the driver got.
//
//   testing_support::WebDriver driver(env);            // starts WebKitWebDriver
//   ASSERT_TRUE(driver.start_session(app, {"--allow-automation"})) << driver.error();
//   auto title = driver.script("return document.title;");
//   driver.click(*driver.find("#add-video"));
//
// Every call waits for its answer with a generous bound (minutes) that only catches a hang.
// The driver and the program it started end with the object (their process group is killed).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

class WebDriver {
 public:
  // `env`: NAME=value entries added to this process's environment for the driver (and so for
  // the program). `log` receives the driver's own output.
  WebDriver(const std::vector<std::string>& env, const std::filesystem::path& log);
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  bool running() const { return pid_ > 0 && error_.empty(); }
  const std::string& error() const { return error_; }

  // A new session on `binary` started with `args`; false with error() set when refused.
  bool start_session(const std::filesystem::path& binary, const std::vector<std::string>& args);
  void end_session();

  // Runs `body` as a function in the page (arguments as `arguments`); its value, or none with
  // error() set when the script threw or the driver refused. An async body may await.
  std::optional<nlohmann::json> script(const std::string& body, const nlohmann::json& args = nlohmann::json::array());
  // The element id of the first element matching `css`, none when there is none.
  std::optional<std::string> find(const std::string& css);
  bool click(const std::string& element);
  bool type(const std::string& element, const std::string& text);
  // Presses and releases one key on the focused element (a W3C key value, as "\uE004" for Tab).
  bool press(const std::string& key);
  // The mouse moved to a point of the page's viewport (CSS pixels) and left there; or moved
  // there and its button pressed and released, on whatever is under it then.
  bool move_to(int x, int y);
  bool click_at(int x, int y);

  // Polls `body` (a script returning a value) every 100 ms until it returns true, or `limit`.
  bool wait_for(const std::string& body, std::chrono::milliseconds limit);

 private:
  bool pointer(int x, int y, bool press);
  std::optional<nlohmann::json> request(const std::string& method, const std::string& path,
                                        const nlohmann::json& body = nullptr);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string session_;
  std::string error_;
};

}  // namespace testing_support
