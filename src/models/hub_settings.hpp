#pragma once
// Where models are downloaded from. Each setting has a working default and
// can be overridden through the environment (tests point them at a local
// server): VELMIRA_HF_MIRROR and VELMIRA_HF_ORIGIN are full base URLs
// ("https://host[:port]"), VELMIRA_TRANSLATION_REPO_OWNER and
// VELMIRA_SPEECH_REPO_OWNER the hub's repository owners.
#include <array>
#include <string>

namespace velmira {

struct HubSettings {
  std::string mirror_base;
  std::string origin_base;
  std::string translation_owner;
  std::string speech_owner;
};

// Read from the environment on every call; an unset or empty variable gives
// the default.
HubSettings hub_settings();

// The download sources in the order tried: the mirror, then the origin hub,
// each without trailing slashes (a path is joined to it with one "/").
std::array<std::string, 2> hub_sources(const HubSettings& settings);

}  // namespace velmira
