#include "shell/windows/app_context.hpp"

#include <nlohmann/json.hpp>
#include <pthread.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/json/json_reader.hpp"
#include "common/files/paths.hpp"

namespace shell::windows {

std::vector<std::string> Configuration::deep_link_schemes() const {
  for (const auto& [name, value] : plugins) {
    if (name != "deep-link") continue;
    auto j = common::json::parse_or_discarded<nlohmann::json>(value);
    std::vector<std::string> out;
    if (j.is_object() && j.contains("desktop") && j["desktop"].contains("schemes"))
      for (const auto& s : j["desktop"]["schemes"])
        if (s.is_string()) out.push_back(s.get<std::string>());
    return out;
  }
  return {};
}

Configuration configuration() {
  Configuration c;
  desktop::WindowConfig main;
  main.label = "main";
  main.url = desktop::WebviewUrl{desktop::WebviewUrl::Kind::App, "index.html"};
  main.title = "Kestrova";
  main.width = 1280;
  main.height = 800;
  main.min_width = 1024;
  main.min_height = 680;
  main.hidden_title = true;
  main.title_bar_style = desktop::TitleBarStyle::Overlay;
  main.background_color = std::array<uint8_t, 4>{250, 249, 245, 255};
  c.windows.push_back(main);
  c.asset_scope = {"$DATA/Kestrova/**",        "$DATA/Kestrova Dev/**", "$APPDATA/Kestrova/**",
                   "$APPDATA/Kestrova Dev/**", "$TEMP/Kestrova/**",     "$TEMP/Kestrova Dev/**"};
  c.frontend_dist = "frontend-dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.plugins = {{"deep-link", R"({"desktop":{"schemes":["kestrova"]}})"}};
  return c;
}

std::expected<SemVer, common::Error> parse_semver(const std::string& text) {
  SemVer v;
  std::string core = text;
  if (auto plus = core.find('+'); plus != std::string::npos) {
    v.build = core.substr(plus + 1);
    core.resize(plus);
  }
  if (auto dash = core.find('-'); dash != std::string::npos) {
    v.pre = core.substr(dash + 1);
    core.resize(dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = core.data();
  const char* end = core.data() + core.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p || (next - p > 1 && *p == '0'))
      return std::unexpected(common::Error::invalid_input("invalid version: " + text));
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::unexpected(common::Error::invalid_input("invalid version: " + text));
      ++p;
    }
  }
  if (p != end) return std::unexpected(common::Error::invalid_input("invalid version: " + text));
  return v;
}

namespace {
// The mark: a light "K" on a transparent ground, drawn once into static storage.
const std::array<uint8_t, 32 * 32 * 4>& icon_pixels() {
  static const std::array<uint8_t, 32 * 32 * 4> pixels = [] {
    std::array<uint8_t, 32 * 32 * 4> px{};
    auto set = [&](int x, int y) {
      if (x < 0 || y < 0 || x >= 32 || y >= 32) return;
      uint8_t* p = &px[static_cast<size_t>((y * 32 + x) * 4)];
      p[0] = 250, p[1] = 249, p[2] = 245, p[3] = 255;
    };
    for (int y = 6; y < 26; ++y)
      for (int x = 9; x < 13; ++x) set(x, y);
    for (int i = 0; i < 11; ++i)
      for (int w = 0; w < 4; ++w) {
        set(13 + i + w, 15 - i);  // upper arm
        set(13 + i + w, 16 + i);  // lower arm
      }
    return px;
  }();
  return pixels;
}
}  // namespace

Icon default_window_icon() { return Icon{32, 32, icon_pixels().data()}; }

AppContext create(desktop::FrontendAssetTable assets) {
  AppContext ctx;
  ctx.config = configuration();
  // Fixed texts: a failure here is a build fault and stops creation.
  if (!ctx.config.dev_url.starts_with("http://") || ctx.config.dev_url.back() != '/')
    throw std::runtime_error("invalid development address: " + ctx.config.dev_url);
  ctx.assets = std::make_shared<const desktop::FrontendAssetTable>(std::move(assets));
  auto version = parse_semver(ctx.config.version);
  if (!version) throw std::runtime_error(version.error().message());
  ctx.package.version = *version;
  ctx.authority = std::make_shared<const desktop::PermissionAuthority>();
  ctx.default_window_icon = default_window_icon();
  return ctx;
}

namespace {
struct CreationJob {
  desktop::FrontendAssetTable assets;
  std::optional<AppContext> result;
  std::string panic;
};

void* run_creation(void* arg) {
  auto* job = static_cast<CreationJob*>(arg);
  try {
    job->result = create(job->assets);
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown error";
  }
  return nullptr;
}
}  // namespace

std::expected<AppContext, common::Error> create_on_thread(desktop::FrontendAssetTable assets) {
  CreationJob job{std::move(assets), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_creation, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(
        common::Error::unavailable(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected(common::Error::failed("panicked: " + job.panic));
  return std::move(*job.result);
}

std::optional<std::string> resolve_scope_pattern(const std::string& pattern, const std::string& identifier,
                                                 const common::files::AppPaths& folders, const ScopeBases& bases) {
  auto replace = [&](std::string_view var,
                     const std::optional<std::filesystem::path>& base) -> std::optional<std::string> {
    if (!base) return std::nullopt;
    return base->string() + pattern.substr(var.size());
  };
  if (pattern.starts_with("$DATA/")) return replace("$DATA", bases.data);
  if (pattern.starts_with("$APPDATA/")) {
    std::optional<std::filesystem::path> config = bases.config;
    if (config) config = *config / identifier;
    return replace("$APPDATA", config);
  }
  if (pattern.starts_with("$TEMP/")) {
    auto t = folders.temp_dir();
    return replace("$TEMP", t ? std::optional<std::filesystem::path>(*t) : std::nullopt);
  }
  return pattern;
}

}  // namespace shell::windows
