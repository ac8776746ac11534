/*
 * Builds the download settings from environment variables with fixed defaults, and gives
 * hub_sources the two base URLs, mirror first.
 */
#include "models/hub_settings.hpp"

#include "models/url_text.hpp"
#include "platform/env.hpp"

namespace velmira {
namespace {

// An unset variable and one set to an empty string both fall back to the default.
std::string setting(const char* variable, const char* fallback) {
  auto value = env_var(variable);
  return value && !value->empty() ? *value : std::string(fallback);
}

}  // namespace

HubSettings hub_settings() {
  return HubSettings{
      setting("VELMIRA_HF_MIRROR", "https://hf-mirror.com"),
      setting("VELMIRA_HF_ORIGIN", "https://huggingface.co"),
      setting("VELMIRA_TRANSLATION_REPO_OWNER", "Xenova"),
      setting("VELMIRA_SPEECH_REPO_OWNER", "ggerganov"),
  };
}

std::array<std::string, 2> hub_sources(const HubSettings& settings) {
  // The order of the array is the order sources are tried.
  return {normalised_base(settings.mirror_base), normalised_base(settings.origin_base)};
}

}  // namespace velmira
