/*
 * Parses the configuration text with nlohmann::json, without exceptions for the syntax, then reads
 * each field by key and type into AppConfig. at() throws for a missing key and get() for a wrong
 * type, and both are turned into an Error.
 */
#include "shell/app_config.hpp"

#include <nlohmann/json.hpp>

namespace velmira {

Result<AppConfig> parse_app_config(const std::string& json_text) {
  using nlohmann::json;
  // Invalid JSON yields a discarded value instead of an exception.
  json j = json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error{"the application configuration is not a JSON object"};
  try {
    AppConfig c;
    // Fields are read in this order, so the first missing or mistyped one is the one reported.
    // Every field is required, and none falls back to the struct's defaults.
    c.product_name = j.at("productName").get<std::string>();
    c.version = j.at("version").get<std::string>();
    c.identifier = j.at("identifier").get<std::string>();
    c.company = j.at("company").get<std::string>();
    const json& w = j.at("window");
    c.window.label = w.at("label").get<std::string>();
    c.window.url = w.at("url").get<std::string>();
    c.window.title = w.at("title").get<std::string>();
    c.window.width = w.at("width").get<int>();
    c.window.height = w.at("height").get<int>();
    c.window.min_width = w.at("minWidth").get<int>();
    c.window.min_height = w.at("minHeight").get<int>();
    c.window.center = w.at("center").get<bool>();
    c.window.resizable = w.at("resizable").get<bool>();
    c.window.decorations = w.at("decorations").get<bool>();
    c.window.transparent = w.at("transparent").get<bool>();
    c.window.always_on_top = w.at("alwaysOnTop").get<bool>();
    c.window.skip_taskbar = w.at("skipTaskbar").get<bool>();
    const json& p = j.at("permissions");
    c.permission_windows = p.at("windows").get<std::vector<std::string>>();
    c.grants = p.at("grants").get<std::vector<std::string>>();
    c.opener_url_scope = j.at("opener").at("urlScope").get<std::vector<std::string>>();
    return c;
  } catch (const json::exception& e) {
    return Error{std::string("application configuration: ") + e.what()};
  }
}

}  // namespace velmira
