/*
 * Maps page command names to bodies through the fixed COMMANDS table. dispatch_command finds an
 * entry by exact name. Synchronous entries run on the caller's thread, while async ones move the
 * invocation into a task first. run_command checks the window requirement, reads each declared
 * argument into a vector in table order, then either sends the body's answer or hands over to a
 * deferred body that answers by itself. Bodies index that vector by position, so each entry's
 * argument list and its lambda must agree in order and kind.
 */
#include "commands/command_table.hpp"

#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "commands/basic_commands.hpp"
#include "commands/command_args.hpp"
#include "commands/model_commands.hpp"
#include "commands/pipeline_commands.hpp"
#include "commands/setting_commands.hpp"
#include "platform/runtime.hpp"
#include "translate/manual_translate.hpp"

namespace velmira {
namespace {

enum class Kind { Text, OptionalText, Bool, Number };

struct Arg {
  const char* key;
  Kind kind;
};

// The arguments, read in the table's order: a string, null for an unset
// optional text, a boolean or a number.
using Args = std::vector<Json>;
using Body = Answer (*)(Invocation&, const Args&);

// A body that answers by itself later (through the invocation's responder).
using DeferredBody = void (*)(Invocation&, const Args&);

// async picks a task over the caller's thread. body stays null when deferred is set, as for
// copy_to_clipboard.
struct Command {
  std::string_view name;
  bool async;
  std::initializer_list<Arg> args;
  Body body;
  // Window commands act on the calling window and fail before reading any
  // argument when the caller is not a window.
  bool needs_window = false;
  // When set, this replaces body, and run_command sends no answer itself. The deferred function
  // must answer the invocation exactly once.
  DeferredBody deferred = nullptr;
};

// Each kind's typed result is wrapped as JSON so all arguments share one vector. An unset optional
// text becomes JSON null, which opt_text turns back into an empty optional.
Result<Json> read_arg(const Invocation& inv, const Arg& arg) {
  switch (arg.kind) {
    case Kind::Text: {
      auto r = read_text_arg(inv, arg.key);
      if (!r) return Error{r.error()};
      return Json(*r);
    }
    case Kind::OptionalText: {
      auto r = read_optional_text_arg(inv, arg.key);
      if (!r) return Error{r.error()};
      return *r ? Json(**r) : Json(nullptr);
    }
    case Kind::Bool: {
      auto r = read_bool_arg(inv, arg.key);
      if (!r) return Error{r.error()};
      return Json(*r);
    }
    case Kind::Number: {
      auto r = read_number_arg(inv, arg.key);
      if (!r) return Error{r.error()};
      return Json(*r);
    }
  }
  // Reached only for a value outside the four enumerators.
  return Error{"unknown argument kind"};
}

std::optional<std::string> opt_text(const Json& v) {
  return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}

const Json NULL_ANSWER = Json(nullptr);
const char* const NOT_A_WINDOW = "current webview is not a WebviewWindow";

// Success answers JSON null; failure answers the status's error text.
Answer window_answer(const Status& s) { return s ? Answer(NULL_ANSWER) : Answer(Error{s.error()}); }

// The clipboard is the desktop's, reached on the main thread through the
// calling window; the blocking job waits for it and answers, so the task
// that started the job holds no worker meanwhile.
void copy_to_clipboard_body(Invocation& inv, const Args& a) {
  // copy_to_clipboard does not set needs_window, so it checks for a window itself, with its own
  // message.
  if (!inv.window) {
    respond_to_command(inv, Error{"the clipboard is not reachable from this caller"});
    return;
  }
  // The job can outlive this call, so the shared invocation keeps it alive for the answer. inv is
  // moved-from afterwards, and run_command must not touch it after a deferred body.
  auto call = std::make_shared<Invocation>(std::move(inv));
  std::string text = a[0].get<std::string>();
  spawn_blocking_job([call, text = std::move(text)] {
    respond_to_command(*call, window_answer(call->window->set_clipboard_text(text)));
  });
}

constexpr Kind TEXT = Kind::Text;
constexpr Kind OPTIONAL_TEXT = Kind::OptionalText;
constexpr Kind BOOL = Kind::Bool;
constexpr Kind NUMBER = Kind::Number;

// The protocol's table of commands.
const Command COMMANDS[] = {
    {"greet", false, {{"name", TEXT}},
     [](Invocation&, const Args& a) -> Answer { return Json(greet_body(a[0].get<std::string>())); }},
    {"frontend_log", false, {{"msg", TEXT}},
     [](Invocation&, const Args& a) -> Answer {
       frontend_log_body(a[0].get<std::string>());
       return NULL_ANSWER;
     }},
    {"set_asr_language", false, {{"language", OPTIONAL_TEXT}},
     [](Invocation&, const Args& a) -> Answer {
       // A null argument gives an empty optional, which clears the stored recognition language.
       set_asr_language_body(opt_text(a[0]));
       return NULL_ANSWER;
     }},
    {"set_target_language", false, {{"language", OPTIONAL_TEXT}},
     [](Invocation&, const Args& a) -> Answer {
       set_target_language_body(opt_text(a[0]));
       return NULL_ANSWER;
     }},
    {"set_audio_source_cmd", false, {{"source", TEXT}},
     [](Invocation& inv, const Args& a) -> Answer {
       // This body takes the handle pointer itself, where open_url and open_transcripts_folder
       // dereference it.
       set_audio_source_body(a[0].get<std::string>(), inv.handle);
       return NULL_ANSWER;
     }},
    {"start_audio_capture", false, {},
     [](Invocation& inv, const Args&) -> Answer { return start_audio_capture_body(inv.handle); }},
    {"stop_audio_capture", false, {},
     [](Invocation&, const Args&) -> Answer {
       stop_audio_capture_body();
       return NULL_ANSWER;
     }},
    {"toggle_pause", false, {}, [](Invocation&, const Args&) -> Answer { return Json(toggle_pause_body()); }},
    {"set_asr_model", false, {{"modelName", TEXT}},
     [](Invocation& inv, const Args& a) -> Answer { return set_asr_model_body(a[0].get<std::string>(), inv.handle); }},
    {"get_available_models", false, {},
     [](Invocation& inv, const Args&) -> Answer { return get_available_models_body(inv.handle); }},
    {"check_and_auto_download_model", true, {},
     [](Invocation& inv, const Args&) -> Answer { return check_and_auto_download_model_body(inv.handle); }},
    {"download_model", true, {{"modelId", TEXT}},
     [](Invocation& inv, const Args& a) -> Answer { return download_model_body(inv.handle, a[0].get<std::string>()); }},
    {"manual_translate", false, {{"text", TEXT}, {"srcLang", TEXT}, {"tgtLang", TEXT}},
     [](Invocation&, const Args& a) -> Answer {
       return manual_translate(a[0].get<std::string>(), a[1].get<std::string>(), a[2].get<std::string>());
     }},
    {"get_transcripts_dir", false, {},
     [](Invocation&, const Args&) -> Answer { return Json(get_transcripts_dir_body()); }},
    {"open_transcripts_folder", false, {},
     [](Invocation& inv, const Args&) -> Answer { return open_transcripts_folder_body(*inv.handle); }},
    {"copy_to_clipboard", true, {{"text", TEXT}}, nullptr, false, copy_to_clipboard_body},
    {"open_url", false, {{"url", TEXT}},
     [](Invocation& inv, const Args& a) -> Answer { return open_url_body(*inv.handle, a[0].get<std::string>()); }},
    {"resize_window", true, {{"width", NUMBER}, {"height", NUMBER}},
     [](Invocation& inv, const Args& a) -> Answer {
       // needs_window is true for this entry, so run_command has already rejected callers without
       // a window.
       return window_answer(inv.window->resize(a[0].get<double>(), a[1].get<double>()));
     },
     true},
    {"set_always_on_top", true, {{"alwaysOnTop", BOOL}},
     [](Invocation& inv, const Args& a) -> Answer { return window_answer(inv.window->set_always_on_top(a[0].get<bool>())); },
     true},
    {"minimize_window", true, {},
     [](Invocation& inv, const Args&) -> Answer { return window_answer(inv.window->minimize()); }, true},
    {"start_drag", true, {},
     [](Invocation& inv, const Args&) -> Answer { return window_answer(inv.window->start_drag()); }, true},
    {"close_app", true, {},
     [](Invocation& inv, const Args&) -> Answer { return window_answer(inv.window->close()); }, true},
};

// Reads the arguments in order; the first failure answers and the body never runs.
void run_command(const Command& c, Invocation& inv) {
  // This check comes before any argument is read, so a non-window caller gets NOT_A_WINDOW even
  // when arguments are also wrong.
  if (c.needs_window && !inv.window) {
    respond_to_command(inv, Error{NOT_A_WINDOW});
    return;
  }
  Args args;
  args.reserve(c.args.size());
  // For example, manual_translate with srcLang missing reads text, fails on srcLang with its
  // missing-key text, and never reads tgtLang.
  for (const Arg& arg : c.args) {
    Result<Json> v = read_arg(inv, arg);
    if (!v) {
      respond_to_command(inv, Error{v.error()});
      return;
    }
    args.push_back(std::move(v).value());
  }
  if (c.deferred)
    c.deferred(inv, args);
  else
    respond_to_command(inv, c.body(inv, args));
}

void spawn_command_task(const Command& c, Invocation inv) {
  // c refers to an entry of the static COMMANDS array, which lives for the whole program. mutable
  // lets run_command take the captured invocation by non-const reference.
  spawn_task([&c, inv = std::move(inv)]() mutable { run_command(c, inv); });
}

}  // namespace

std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

bool dispatch_command(Invocation inv) {
  // Linear scan; the first entry whose name equals the invocation's name is run.
  for (const Command& c : COMMANDS) {
    if (c.name != inv.name) continue;
    if (c.async)
      spawn_command_task(c, std::move(inv));
    else
      run_command(c, inv);
    // True means only that the command was started; an async answer may still be pending.
    return true;
  }
  return false;
}

}  // namespace velmira
