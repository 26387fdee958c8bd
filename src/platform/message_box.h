#pragma once

// A modal information box without an owner window: one OK button, the information icon. The call
// blocks until the user closes it; the answer is not used. Where no desktop can show one, the
// implementation writes the title and text to standard error instead.

#include <string>

namespace loomview::platform {

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  virtual void show_information(const std::string& title, const std::string& text) = 0;
};

}  // namespace loomview::platform
