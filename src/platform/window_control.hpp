#pragma once
// The calling window, as the window and desktop commands see it. The shell
// implements it over GTK (every call carried to the main thread); tests use fakes.
#include <string>

#include "platform/result.hpp"

namespace velmira {

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual Status resize(double width, double height) = 0;  // logical pixels
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status minimize() = 0;
  virtual Status start_drag() = 0;
  virtual Status close() = 0;
  virtual Status set_clipboard_text(const std::string& text) = 0;
};

}  // namespace velmira
