/*
 * Tests the page-to-shell bridge. check_bridge_message accepts a call only when its key equals the
 * invocation key exactly, the window shows the application's own page, and the message comes from
 * the top frame; otherwise it returns one fixed refusal text per reason. answer_text turns a
 * result into the JSON the script reads. make_invocation_key makes fresh hex keys, and
 * bridge_script embeds one of them. The message helper builds a valid call, and each case changes
 * one field of it.
 */
#include <gtest/gtest.h>

#include <set>

#include "shell/bridge_message.hpp"
#include "shell/bridge_script.hpp"
#include "shell/invocation_key.hpp"

using namespace velmira;
using Json = nlohmann::ordered_json;

namespace {

// Shaped like make_invocation_key's output, 32 lowercase hex characters, so the refused keys below
// can differ from it by one character or one length.
const std::string KEY = "0123456789abcdef0123456789abcdef";
const std::string PAGE = "app://localhost/index.html";

// Each entry of `fields` replaces the default field of the same name, and the string "<absent>"
// deletes that field instead. This lets a case test a missing field apart from a mistyped one. For
// example, message({{"top", false}}) keeps key, id, cmd and args and changes only top.
std::string message(Json fields) {
  Json m = {{"key", KEY}, {"id", 7}, {"top", true}, {"cmd", "greet"}, {"args", {{"name", "Ada"}}}};
  for (auto& [k, v] : fields.items()) {
    if (v.is_string() && v == "<absent>")
      m.erase(k);
    else
      m[k] = v;
  }
  return m.dump();
}

}  // namespace

TEST(BridgeMessage, AWellFormedCallFromTheOwnPagePasses) {
  auto call = check_bridge_message(message({}), KEY, PAGE);
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->cmd, "greet");
  EXPECT_EQ(call->args, (Json{{"name", "Ada"}}));
  EXPECT_FALSE(call->is_shell_function());

  // A cmd starting with "shell:" names a shell function, and shell_function() returns what follows
  // the prefix. Missing args become an empty object rather than a refusal.
  auto shell = check_bridge_message(message({{"cmd", "shell:window|set_size"}, {"args", "<absent>"}}), KEY, PAGE);
  ASSERT_TRUE(shell.ok());
  EXPECT_TRUE(shell->is_shell_function());
  EXPECT_EQ(shell->shell_function(), "window|set_size");
  EXPECT_EQ(shell->args, Json::object());
}

TEST(BridgeMessage, RefusedMessages) {
  struct Case {
    std::string message;
    std::string page;
    std::string error;
  };
  // Errors are compared as whole strings, so their exact wording is part of what the bridge
  // promises.
  const std::string bad_key = "refused: the invocation key is missing or wrong";
  const std::string bad_page = "refused: the page is not one of the application's own";
  // A missing key, a key one character off, 31 or 33 characters, an empty key and a number all get
  // the same text. The answer never says how the key was wrong.
  const Case cases[] = {
      {message({{"key", "<absent>"}}), PAGE, bad_key},
      {message({{"key", "0123456789abcdef0123456789abcdee"}}), PAGE, bad_key},
      {message({{"key", KEY.substr(0, 31)}}), PAGE, bad_key},
      {message({{"key", KEY + "0"}}), PAGE, bad_key},
      {message({{"key", ""}}), PAGE, bad_key},
      {message({{"key", 12}}), PAGE, bad_key},
      // The right key while the window shows a page of another origin.
      {message({}), "https://example.org/", bad_page},
      {message({}), "app://localhost.example.org/index.html", bad_page},
      {message({}), "app://evil/index.html", bad_page},
      {message({}), "data:text/html,hi", bad_page},
      {message({}), "", bad_page},
      // Not from the window's main frame.
      {message({{"top", false}}), PAGE, "refused: the message does not come from the window's page"},
      {message({{"top", "<absent>"}}), PAGE, "refused: the message does not come from the window's page"},
      {message({{"cmd", "<absent>"}}), PAGE, "refused: the message names no command"},
      {message({{"args", Json::array({1})}}), PAGE, "refused: the arguments of greet are not an object"},
      {"not json", PAGE, "refused: the message is not a JSON object"},
      {"[1,2]", PAGE, "refused: the message is not a JSON object"},
  };
  for (const Case& c : cases) {
    auto r = check_bridge_message(c.message, KEY, c.page);
    ASSERT_FALSE(r.ok()) << c.message << " on " << c.page;
    EXPECT_EQ(r.error(), c.error) << c.message << " on " << c.page;
  }
  // With no key at all (the generator failed), nothing gets through.
  EXPECT_FALSE(check_bridge_message(message({{"key", ""}}), "", PAGE).ok());
}

TEST(BridgeMessage, AnswersAsTheScriptReadsThem) {
  // Success is wrapped as {"ok":true,"value":...} and failure as {"ok":false,"error":...}.
  // Non-ASCII text stays literal rather than escaped. Invalid UTF-8 bytes become U+FFFD instead of
  // breaking the JSON.
  EXPECT_EQ(answer_text(Result<Json>(Json("hi"))), R"({"ok":true,"value":"hi"})");
  EXPECT_EQ(answer_text(Result<Json>(Json(nullptr))), R"({"ok":true,"value":null})");
  EXPECT_EQ(answer_text(Result<Json>(Error{"记录目录未初始化"})), R"({"ok":false,"error":"记录目录未初始化"})");
  // Bytes that are not UTF-8 cannot break the answer.
  EXPECT_EQ(answer_text(Result<Json>(Json(std::string("a\xff")))), "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}");
}

// Fifty random 128-bit keys should never collide, so a duplicate would mean keys are not drawn
// fresh.
TEST(InvocationKey, FreshSixteenRandomBytesEveryStart) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    std::string k = make_invocation_key();
    ASSERT_EQ(k.size(), 32u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), 50u);
}

TEST(BridgeScript, TheKeyStaysInsideTheClosure) {
  const std::string script = bridge_script(KEY);
  // Exactly one place holds the key: the closure's constant.
  ASSERT_NE(script.find("const KEY = \"" + KEY + "\""), std::string::npos);
  // The first and last occurrence being the same position means the key appears exactly once.
  EXPECT_EQ(script.find(KEY), script.rfind(KEY));
  EXPECT_EQ(script.find("@KEY@"), std::string::npos);
  EXPECT_NE(script.find(DRAG_REGION_ATTRIBUTE), std::string::npos);
  // rfind from position 0 tests a prefix: the script must begin as an immediately invoked arrow
  // function, which keeps KEY out of global scope.
  EXPECT_EQ(script.rfind("(() => {", 0), 0u);
}
