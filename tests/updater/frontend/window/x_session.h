// An X server of the tests' own (Xvfb on a display it picks itself; never the
// host's), and what a test asks of it as another client would: find a window by
// its title, its place and size hints, a picture of it, a resize request and a
// close request as a window manager sends them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvane::testing {

class XServer {
 public:
  // Starts Xvfb with one 1280 × 1024 screen, no TCP; aborts the test run when it
  // cannot.
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

struct XRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// One connection to `display`; use it from one thread.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // A mapped top-level window whose title begins with `title`.
  [[nodiscard]] std::optional<unsigned long> FindWindow(const std::string& title);
  // Waits until FindWindow finds one (up to a minute).
  [[nodiscard]] std::optional<unsigned long> WaitForWindow(const std::string& title);
  [[nodiscard]] std::string Title(unsigned long window);
  // The window's place on the screen and size.
  [[nodiscard]] XRect Geometry(unsigned long window);
  // The minimum and maximum sizes the window asks the window manager for.
  struct SizeHints {
    int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
  };
  [[nodiscard]] SizeHints NormalHints(unsigned long window);
  // Whether the window tells the window manager it may be maximized (its
  // functions hint); true when it says nothing.
  [[nodiscard]] bool MayMaximize(unsigned long window);
  [[nodiscard]] XRect Screen();

  // A window manager resizing the window (a drag of its border).
  void RequestSize(unsigned long window, int width, int height);
  // A window manager passing on the user's click on the close box.
  void RequestClose(unsigned long window);
  // Saves what the screen shows in `rect` as a PNG.
  void SavePng(const XRect& rect, const std::filesystem::path& path);

 private:
  void* display_;
};

}  // namespace orvane::testing
