/*
 * Tests the built-in application configuration and the permission table built from it.
 * build_app_context reads the configuration from the embedded tables and derives a PermissionTable
 * that grants shell functions named "plugin|function". check takes the window label, whether the
 * page is the shell's own, and the function. It refuses with one message format whatever the
 * reason.
 */
#include "shell/permission_table.hpp"

#include <gtest/gtest.h>

#include "shell/app_context.hpp"

using namespace velmira;

namespace {
// Built again for each test from the embedded tables, so no test sees another's state.
AppContext context() { return build_app_context(PAGE_ASSETS, SHELL_RESOURCES); }
}  // namespace

TEST(AppConfig, TheBuiltInConfiguration) {
  const AppConfig c = context().config;
  EXPECT_EQ(c.product_name, "Vael-translator");
  EXPECT_EQ(c.version, VELMIRA_PROJECT_VERSION);
  EXPECT_EQ(c.identifier, "com.vornik.velmira");
  const WindowConfig& w = c.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vael-translator");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(560, 460));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(460, 130));
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.resizable);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_FALSE(w.skip_taskbar);
  EXPECT_EQ(c.opener_url_scope, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(AppConfig, AMissingOrMistypedFieldIsNamed) {
  // A configuration missing required fields fails, and the error names a missing field such as
  // version.
  auto r = parse_app_config(R"({"productName":"x"})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("version"), std::string::npos) << r.error();
  EXPECT_FALSE(parse_app_config("not json").ok());
}

TEST(PermissionTable, TheShellFunctionsTheConfigurationGrants) {
  const PermissionTable t = context().permissions;
  // A std::set with a different comparator could not be compared to allowed()'s result, so the
  // transparent std::less<> must match its type.
  const std::set<std::string, std::less<>> expected = {
      "event|listen",      "event|unlisten",           "window|toggle_maximize", "window|close",
      "window|minimize",   "window|set_always_on_top", "window|set_size",        "window|start_dragging",
      "opener|open_url"};
  EXPECT_EQ(t.allowed(), expected);
  // Each granted function passes only for the "main" window on a local page.
  for (const auto& fn : expected) EXPECT_TRUE(t.check("main", true, fn).ok()) << fn;
}

TEST(PermissionTable, RefusalsNameTheFunction) {
  const PermissionTable t = context().permissions;
  struct Case {
    const char* label;
    bool local;
    const char* fn;
  };
  // Unknown functions, an empty name, an unnamed window and a foreign page all produce the same
  // text, so the refusal does not reveal which condition failed.
  const Case cases[] = {
      {"main", true, "window|set_position"},  // known to the shell, not granted
      {"main", true, "window|maximize"},
      {"main", true, "fs|read_file"},
      {"main", true, ""},
      {"other", true, "window|set_size"},  // a window the table does not name
      {"main", false, "event|listen"},     // a page the shell did not serve
  };
  for (const Case& c : cases) {
    Status s = t.check(c.label, c.local, c.fn);
    ASSERT_FALSE(s.ok()) << c.fn;
    EXPECT_EQ(s.error(), std::string("shell function `") + c.fn + "` is not allowed by the permission table");
  }
}

TEST(PermissionTable, AnUnknownPermissionIsAnError) {
  // build takes window labels and permission identifiers. One unknown identifier fails the whole
  // build, while an empty list gives a table that allows nothing.
  auto r = PermissionTable::build({"main"}, {"core:window:allow-everything"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unknown permission core:window:allow-everything");
  auto none = PermissionTable::build({"main"}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->check("main", true, "event|listen").ok());
}
