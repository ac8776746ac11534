#pragma once
// Which of the shell's own functions ("window|set_size", "event|listen", ...)
// a page may call. The page commands of the command table are not part of it.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace velmira {

class PermissionTable {
 public:
  // `windows`: the labels the grants apply to; `grants`: permission
  // identifiers. An identifier the shell does not know is an error.
  static Result<PermissionTable> build(const std::vector<std::string>& windows,
                                       const std::vector<std::string>& grants);

  // Success when the window `label`, showing one of the shell's own pages
  // (`local_page`), may call `function`; otherwise the refusal text.
  Status check(std::string_view label, bool local_page, std::string_view function) const;

  const std::set<std::string, std::less<>>& allowed() const { return allowed_; }

 private:
  std::set<std::string, std::less<>> windows_;
  std::set<std::string, std::less<>> allowed_;
};

// "shell function `<name>` is not allowed by the permission table".
std::string not_allowed_text(std::string_view function);

// Whether `url` matches one of the opener's patterns ("https://*": the text
// before the star is a prefix, compared without case for the scheme).
bool url_in_scope(std::string_view url, const std::vector<std::string>& scope);

}  // namespace velmira
