#pragma once
// Addresses as they may be shown: in a line of output, the log or a text for
// the page, an address never carries its user name or password.
#include <string>
#include <string_view>

namespace velmira {

// `text` with the user information ("user:password@") taken out of every
// "scheme://" address in it.
std::string without_credentials(std::string_view text);

// A base address with its trailing slashes removed ("https://host/" →
// "https://host"), so that joining it with a path gives one slash.
std::string normalised_base(std::string_view base);

}  // namespace velmira
