#include "shell/windows/app_windows.hpp"

#include <gtest/gtest.h>

#include "shell/windows/app_context.hpp"
#include "desktop/headless_backend.hpp"

namespace {

TEST(AppWindows, EditorWindowsMustBeBundled) {
  auto backend = std::make_shared<desktop::HeadlessBackend>(std::make_shared<desktop::Services>());
  struct Case {
    std::string label, url;
    bool opens;
  };
  const Case cases[] = {
      {"editor-", "index.html", true},
      {"editor-clip-1", "index.html?clip=1", true},
      {"editor", "index.html", false},
      {"Editor-1", "index.html", false},
      {"main", "index.html", false},
      {"editor-web", "https://example.com/", false},
      {"editor-web2", "HTTP://example.com/", false},
      {"editor-custom", "kestrova://cb", false},
  };
  for (const auto& c : cases) {
    desktop::WindowConfig config;
    config.label = c.label;
    config.url = desktop::WebviewUrl::parse(c.url);
    auto r = shell::windows::create_app_webview_window(backend, config);
    EXPECT_EQ(r.has_value(), c.opens) << c.label << " " << c.url;
    if (!r) {
      EXPECT_EQ(r.error().message(), "Only bundled editor windows can be opened");
    }
  }
  EXPECT_EQ(backend->window_labels(), (std::vector<std::string>{"editor-", "editor-clip-1"}));
  // A refused label stays refused when a window of that name exists ("main").
  desktop::WindowConfig main_again;
  main_again.label = "main";
  main_again.url = desktop::WebviewUrl::parse("index.html");
  ASSERT_TRUE(backend->create_window(main_again));
  EXPECT_EQ(shell::windows::create_app_webview_window(backend, main_again).error().message(),
            "Only bundled editor windows can be opened");
}

TEST(AppWindows, AnEditorAlreadyOpenComesToTheFrontInsteadOfASecondWindow) {
  auto backend = std::make_shared<desktop::HeadlessBackend>(std::make_shared<desktop::Services>());
  desktop::WindowConfig editor;
  editor.label = "editor-clip-7";
  editor.url = desktop::WebviewUrl::parse("index.html#/editor/p1/clip-7");
  ASSERT_TRUE(shell::windows::create_app_webview_window(backend, editor));
  ASSERT_TRUE(backend->window_action("editor-clip-7", desktop::WindowAction::Minimize));
  ASSERT_TRUE(backend->hide_window("editor-clip-7"));

  auto again = shell::windows::create_app_webview_window(backend, editor);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(backend->window_labels(), (std::vector<std::string>{"editor-clip-7"}));
  auto info = backend->window_info("editor-clip-7");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->visible);
  EXPECT_FALSE(info->minimized);
  EXPECT_TRUE(info->focused);
}

TEST(AppWindows, WindowOptionsReadTheFrameworkForm) {
  auto ok = desktop::WindowConfig::from_json(nlohmann::json::parse(
      R"({"label":"editor-1","url":"index.html","min-width":300,"minHeight":200,"titleBarStyle":"OVERLAY","backgroundColor":"#FAF9F5"})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->min_width, 300);
  EXPECT_EQ(ok->min_height, 200);
  EXPECT_EQ(ok->title_bar_style, desktop::TitleBarStyle::Overlay);
  EXPECT_EQ(ok->background_color, (std::array<uint8_t, 4>{250, 249, 245, 255}));
  auto bad = desktop::WindowConfig::from_json(nlohmann::json::parse(R"({"label":"editor-1","width":"wide"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: string \"wide\", expected f64");
}

TEST(AppWindows, AboutItemCarriesNameAndVersion) {
  auto defaults = shell::windows::default_menu_bar();
  auto bar = shell::windows::build_macos_app_menu(defaults);
  ASSERT_TRUE(bar);
  ASSERT_EQ(bar->size(), defaults.size());
  const auto& about = bar->front().children.front();
  EXPECT_EQ(about.about_name, "Kestrova");
  EXPECT_EQ(about.about_version, "2.2.9");
  EXPECT_TRUE(about.about_icon);
  EXPECT_EQ(bar->front().children.size(), defaults.front().children.size());
  for (size_t i = 1; i < bar->size(); ++i) EXPECT_EQ((*bar)[i].text, defaults[i].text);
  EXPECT_TRUE(shell::windows::build_macos_app_menu({})->empty());
}

TEST(AppContext, ConfigurationAndAssembly) {
  auto ctx = shell::windows::create_on_thread(desktop::FrontendAssetTable::embedded());
  ASSERT_TRUE(ctx) << ctx.error();
  const auto& c = ctx->config;
  EXPECT_EQ(c.product_name, "Kestrova");
  EXPECT_EQ(c.identifier.size(), 16u);
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url.value, "index.html");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 680);
  EXPECT_FALSE(w.max_width);
  EXPECT_TRUE(w.hidden_title);
  EXPECT_TRUE(w.create);
  EXPECT_EQ(c.deep_link_schemes(), std::vector<std::string>{"kestrova"});
  EXPECT_EQ(c.asset_scope.size(), 6u);
  EXPECT_EQ(ctx->package.version.major, 2u);
  EXPECT_EQ(ctx->package.version.patch, 9u);
  EXPECT_EQ(ctx->default_window_icon.width, 32u);
  EXPECT_FALSE(shell::windows::parse_semver("2.2"));
  EXPECT_FALSE(shell::windows::parse_semver("02.2.9"));
  auto pre = shell::windows::parse_semver("1.0.0-rc.1+abc");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->pre, "rc.1");
  EXPECT_EQ(pre->build, "abc");
}

}  // namespace
