// Test support: a stand-in for the local servers `llama-server` and `whisper-server`. It takes
// their command lines, serves their HTTP routes on the host and port given there, and follows
// a script read from its environment:
//
//   STAND_IN_ROLE             "llama-server" or "whisper-server" (default: the program's name)
//   STAND_IN_RECORD           appends one JSON line per start: {"pid", "args": [...], "env": {...}}
//   STAND_IN_STDOUT/_STDERR   written at start; "\r", "\n", "\\" and "\xHH" are decoded
//   STAND_IN_EXIT_CODE        exits with this code, STAND_IN_EXIT_AFTER_MS after the start
//   STAND_IN_HEALTH_DELAY_MS  the health route answers 503 (loading) for this long; "never": always
//   STAND_IN_PROPS            the body of "/props" (default: n_ctx from --ctx-size)
//   STAND_IN_GARBAGE          "1": every route but health answers bytes that are no JSON
//   STAND_IN_PROPS_MODE       "endless": "/props" streams a body without end; "stall": it
//                             answers only after 30 s
//   STAND_IN_CHAT_FORWARD     "host:port": llama-server's chat route hands each request body to
//                             that address's same path and answers with what it answers (a
//                             test's scripted language model behind the local server)
//   STAND_IN_TRANSCRIPT       the body whisper-server's inference route answers
//   STAND_IN_LISTEN_PORT      listens on this port instead of the one its command line gives
//   STAND_IN_HELP             how `--help` / `--version` are answered (not recorded as starts):
//                             default a usage text and status 0; "hang": never; "silent":
//                             status 0 and no text; "fail": status 2
//
// It exits with 1 when it cannot listen, as the real servers do.
#include <httplib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string variable(const char* name, std::string fallback = {}) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

std::string decode_escapes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char c = text[++i];
    if (c == 'r') {
      out.push_back('\r');
    } else if (c == 'n') {
      out.push_back('\n');
    } else if (c == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string option(const std::vector<std::string>& args, const std::string& name, std::string fallback = {}) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return fallback;
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void record_start(const std::vector<std::string>& args) {
  const std::string path = variable("STAND_IN_RECORD");
  if (path.empty()) return;
  nlohmann::json line;
  line["pid"] = ::getpid();
  line["args"] = args;
  line["env"] = nlohmann::json::object();
  for (const char* name : {"GGML_DISABLE_VULKAN", "CUDA_VISIBLE_DEVICES"})
    if (const char* value = std::getenv(name)) line["env"][name] = value;
  std::ofstream(path, std::ios::app) << line.dump() << "\n";
}

// Hands a chat request on to `address` ("host:port") and answers with its answer; a 502 when
// it cannot be reached.
void forward_chat(const std::string& address, const httplib::Request& req, httplib::Response& res) {
  const auto colon = address.rfind(':');
  httplib::Client client(address.substr(0, colon), std::atoi(address.substr(colon + 1).c_str()));
  client.set_read_timeout(std::chrono::minutes(10));
  auto answer = client.Post(req.path, req.body, req.get_header_value("Content-Type"));
  if (!answer) {
    res.status = 502;
    res.set_content(R"({"error":{"code":502,"message":"the forwarded model did not answer"}})", "application/json");
    return;
  }
  res.status = answer->status;
  res.set_content(answer->body, answer->get_header_value("Content-Type"));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string role = variable("STAND_IN_ROLE");
  if (role.empty()) {
    role = argv[0];
    if (auto slash = role.rfind('/'); slash != std::string::npos) role.erase(0, slash + 1);
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) {
    const std::string help = variable("STAND_IN_HELP");
    if (help == "hang")
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    if (help == "fail") return 2;
    if (help != "silent") write_all(2, "usage: " + role + " [options]\n  --host HOST\n  --port PORT\n");
    return 0;
  }
  record_start(args);
  write_all(1, decode_escapes(variable("STAND_IN_STDOUT")));
  write_all(2, decode_escapes(variable("STAND_IN_STDERR")));

  const std::string exit_code = variable("STAND_IN_EXIT_CODE");
  const int exit_after_ms = std::atoi(variable("STAND_IN_EXIT_AFTER_MS", "0").c_str());
  if (!exit_code.empty() && exit_after_ms <= 0) return std::atoi(exit_code.c_str());
  if (!exit_code.empty()) {
    std::thread([code = std::atoi(exit_code.c_str()), exit_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(exit_after_ms));
      std::_Exit(code);
    }).detach();
  }

  const auto started = std::chrono::steady_clock::now();
  const std::string delay = variable("STAND_IN_HEALTH_DELAY_MS", "0");
  const bool never_healthy = delay == "never";
  const auto health_delay = std::chrono::milliseconds(never_healthy ? 0 : std::atoi(delay.c_str()));
  const bool garbage = variable("STAND_IN_GARBAGE") == "1";
  const std::string garbage_body("\x01{\"not json", 11);

  httplib::Server server;
  // Like the real servers: llama-server answers "/health" at its root, whisper-server mounts
  // every route under its request path.
  const std::string health = role == "llama-server" ? "/health" : option(args, "--request-path") + "/health";
  server.Get(health, [&](const httplib::Request&, httplib::Response& res) {
    if (never_healthy || std::chrono::steady_clock::now() - started < health_delay) {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model"}})", "application/json");
      return;
    }
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  // Captured by reference by the routes: they live as long as the server.
  const std::string alias = option(args, "--alias", "model");
  const std::string props = variable(
      "STAND_IN_PROPS", R"({"default_generation_settings":{"n_ctx":)" + option(args, "--ctx-size", "4096") + "}}");
  const std::string props_mode = variable("STAND_IN_PROPS_MODE");
  const std::string route = option(args, "--request-path") + option(args, "--inference-path", "/inference");
  const std::string forward = variable("STAND_IN_CHAT_FORWARD");
  const std::string transcript = variable("STAND_IN_TRANSCRIPT", R"({"text":" hello from the stand-in"})");
  if (role == "llama-server") {
    server.Get("/props", [&](const httplib::Request&, httplib::Response& res) {
      if (props_mode == "stall") std::this_thread::sleep_for(std::chrono::seconds(30));
      if (props_mode == "endless") {
        res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
          static const std::string chunk = "{\"n_ctx\":" + std::string(65536, ' ');
          return sink.write(chunk.data(), chunk.size());
        });
        return;
      }
      res.set_content(garbage ? garbage_body : props, "application/json");
    });
    server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
      if (!forward.empty()) return forward_chat(forward, req, res);
      nlohmann::json body = {
          {"id", "stand-in"},
          {"object", "chat.completion"},
          {"model", alias},
          {"choices",
           {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "ok"}}}, {"finish_reason", "stop"}}}}};
      res.set_content(garbage ? garbage_body : body.dump(), "application/json");
    });
  } else {
    server.Post(route, [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(garbage ? garbage_body : transcript, "application/json");
    });
  }
  const std::string host = option(args, "--host", "127.0.0.1");
  const int port = std::atoi(variable("STAND_IN_LISTEN_PORT", option(args, "--port", "0")).c_str());
  if (!server.bind_to_port(host, port)) {
    std::fprintf(stderr, "%s: couldn't bind to server socket: hostname=%s port=%d\n", role.c_str(), host.c_str(), port);
    return 1;
  }
  server.listen_after_bind();
  return 0;
}
