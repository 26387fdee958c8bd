#pragma once

// What the session loop needs of the viewer window. The Qt window implements it on the main thread;
// tests drive the loop with a scripted one.

#include "controller/menu_model.h"
#include "controller/pointer_input.h"
#include "controller/viewer_geometry.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace loomview::controller {

struct WindowPoint {
  float x = 0;
  float y = 0;
};

class ViewerWindow {
 public:
  virtual ~ViewerWindow() = default;

  virtual bool is_open() const = 0;
  // The viewer window is the active window of the application.
  virtual bool is_active() const = 0;
  // The menu command chosen since the last call, if any.
  virtual std::optional<int> take_command() = 0;
  virtual PixelSize client_size() const = 0;
  // The pointer in client pixels; none outside the client area.
  virtual std::optional<WindowPoint> pointer_position() const = 0;
  virtual MouseButtons mouse_buttons() const = 0;

  virtual bool fullscreen() const = 0;
  virtual void toggle_fullscreen() = 0;

  // The window scales the picture into the aspect-fit rectangle, black around it.
  virtual void present_fitted(const RemotePicture& picture) = 0;
  // A client-sized buffer shown 1:1.
  virtual void present_client_buffer(const std::vector<std::uint32_t>& pixels, PixelSize size) = 0;
  // Nothing new to show.
  virtual void refresh() = 0;

  virtual void set_files_menu(const Menu& menu) = 0;

  // Modal boxes without an owner window; the loop pauses while one is open.
  virtual void show_information(std::string_view title, std::string_view text) = 0;
  virtual bool ask_yes_no(std::string_view title, std::string_view text) = 0;
  // The file-open and folder pickers, without filters or starting place; none when cancelled.
  virtual std::optional<std::filesystem::path> choose_file(std::string_view title) = 0;
  virtual std::optional<std::filesystem::path> choose_folder(std::string_view title) = 0;
};

}  // namespace loomview::controller
