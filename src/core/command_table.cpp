/*
 * Maps a command name to its runner by a linear scan of a fixed table. Each runner reads its
 * arguments, calls the body and answers through respond_to_command. Entries flagged async run on a
 * spawned task instead of the caller's thread. An argument error is answered at once and the body
 * is skipped.
 */
#include "core/command_table.hpp"

#include <string_view>

#include "core/basic_commands.hpp"
#include "core/command_args.hpp"
#include "core/setting_commands.hpp"
#include "platform/runtime.hpp"

namespace velmira {
namespace {

using Run = void (*)(Invocation&);

// name is matched exactly against Invocation::name; run receives the invocation and must answer
// it.
struct Command {
  std::string_view name;
  bool async;
  Run run;
};

// Reads one argument; on failure answers the argument error and yields nullopt.
template <typename T>
std::optional<T> take(Invocation& inv, Result<T> r) {
  // The error is answered here, so callers just return on nullopt; the responder is then empty,
  // and any later answer is dropped.
  if (!r) {
    respond_to_command(inv, Error{r.error()});
    return std::nullopt;
  }
  return std::move(r).value();
}

void answer_null(Invocation& inv) { respond_to_command(inv, Json(nullptr)); }

// Commands whose bodies live in subsystems not built into this program yet.
void not_available(Invocation& inv) {
  respond_to_command(inv, Error{"command `" + inv.name + "` is not available in this build"});
}

void run_greet(Invocation& inv) {
  auto name = take(inv, read_text_arg(inv, "name"));
  if (name) respond_to_command(inv, Json(greet_body(*name)));
}

void run_frontend_log(Invocation& inv) {
  auto msg = take(inv, read_text_arg(inv, "msg"));
  if (!msg) return;
  frontend_log_body(*msg);
  answer_null(inv);
}

void run_set_asr_language(Invocation& inv) {
  auto language = take(inv, read_optional_text_arg(inv, "language"));
  // nullopt means the argument failed and is already answered; an empty inner optional means no
  // language was sent, and the body gets it as unset.
  if (!language) return;
  set_asr_language_body(*language);
  answer_null(inv);
}

void run_set_target_language(Invocation& inv) {
  auto language = take(inv, read_optional_text_arg(inv, "language"));
  if (!language) return;
  set_target_language_body(*language);
  answer_null(inv);
}

void run_stop_audio_capture(Invocation& inv) {
  stop_audio_capture_body();
  answer_null(inv);
}

void run_toggle_pause(Invocation& inv) { respond_to_command(inv, Json(toggle_pause_body())); }

void run_get_transcripts_dir(Invocation& inv) {
  respond_to_command(inv, Json(get_transcripts_dir_body()));
}

void run_open_transcripts_folder(Invocation& inv) {
  respond_to_command(inv, open_transcripts_folder_body(*inv.handle));
}

void run_open_url(Invocation& inv) {
  auto url = take(inv, read_text_arg(inv, "url"));
  if (url) respond_to_command(inv, open_url_body(*inv.handle, *url));
}

// In the order of the protocol's table; arguments are read in the order listed.
const Command COMMANDS[] = {
    {"greet", false, run_greet},
    {"frontend_log", false, run_frontend_log},
    {"set_asr_language", false, run_set_asr_language},
    {"set_target_language", false, run_set_target_language},
    {"set_audio_source_cmd", false, not_available},
    {"start_audio_capture", false, not_available},
    {"stop_audio_capture", false, run_stop_audio_capture},
    {"toggle_pause", false, run_toggle_pause},
    {"set_asr_model", false, not_available},
    {"get_available_models", false, not_available},
    {"check_and_auto_download_model", true, not_available},
    {"download_model", true, not_available},
    {"manual_translate", false, not_available},
    {"get_transcripts_dir", false, run_get_transcripts_dir},
    {"open_transcripts_folder", false, run_open_transcripts_folder},
    {"copy_to_clipboard", true, not_available},
    {"open_url", false, run_open_url},
    {"resize_window", true, not_available},
    {"set_always_on_top", true, not_available},
    {"minimize_window", true, not_available},
    {"start_drag", true, not_available},
    {"close_app", true, not_available},
};

void spawn_command_task(Run run, Invocation inv) {
  // The invocation moves into a mutable lambda so that run can take it by reference inside the
  // task and consume its responder there.
  spawn_task([run, inv = std::move(inv)]() mutable { run(inv); });
}

}  // namespace

// The text for a name that dispatch_command did not find, e.g. "Command foo not found".
std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

bool dispatch_command(Invocation inv) {
  for (const Command& c : COMMANDS) {
    if (c.name != inv.name) continue;
    // For async entries the invocation is moved away, so inv must not be used after this branch.
    if (c.async)
      spawn_command_task(c.run, std::move(inv));
    else
      c.run(inv);
    return true;
  }
  // No entry matched: no runner has touched inv and no answer was sent.
  return false;
}

}  // namespace velmira
