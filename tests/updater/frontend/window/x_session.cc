/*
 * Forks an Xvfb child, learns from a pipe which display it chose, and drives that display through
 * plain Xlib calls. The server object must outlive the clients on its display, since its
 * destructor ends the process they talk to. Window ids come from the title search and feed the
 * other calls. The search, geometry and picture calls XSync before reading, and the two requests
 * XSync after sending, so the server has handled them on return.
 */
#include "tests/updater/frontend/window/x_session.h"

// gtest before Xlib, whose macros (None, Bool) would break its templates.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/image.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace orvane::testing {
namespace {

Display* D(void* d) { return static_cast<Display*>(d); }

}  // namespace

XServer::XServer() {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    // The descriptor stays open across exec, so Xvfb can write to this same number.
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // Xvfb writes its number and a newline: "99\n" becomes ":99". The parent has closed its own
  // write end by now; otherwise a failed exec would leave this read waiting forever instead of
  // reaching end of file.
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) {
    fprintf(stderr, "Xvfb did not start\n");
    std::abort();
  }
  display_ = ":" + number;
}

XServer::~XServer() {
  // kill with -1 or 0 would signal a whole set of processes, not one child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

XClient::XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) {
    fprintf(stderr, "cannot open display %s\n", display.c_str());
    std::abort();
  }
}

XClient::~XClient() { XCloseDisplay(D(display_)); }

std::string XClient::Title(unsigned long window) {
  Display* d = D(display_);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string title;
  // The 1024 counts 32-bit units, so at most 4096 bytes are read. A property of another type
  // leaves n at 0.
  if (XGetWindowProperty(d, window, netName, 0, 1024, False, utf8, &type, &format, &n, &after,
                         &data) == Success &&
      data != nullptr && n > 0) {
    title.assign(reinterpret_cast<char*>(data), n);
  }
  if (data != nullptr) XFree(data);
  // Without a usable _NET_WM_NAME, the older WM_NAME property is tried.
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, window, &name) && name != nullptr) title = name;
    if (name != nullptr) XFree(name);
  }
  return title;
}

std::optional<unsigned long> XClient::FindWindow(const std::string& title) {
  Display* d = D(display_);
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  XSync(d, False);
  // Only direct children of the root are searched. XQueryTree lists them bottom to top, hence the
  // backward loop.
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return std::nullopt;
  std::optional<unsigned long> found;
  for (unsigned i = n; i-- > 0 && !found;) {  // the topmost first
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    if (Title(children[i]).starts_with(title)) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::optional<unsigned long> XClient::WaitForWindow(const std::string& title) {
  for (int i = 0; i < 1200; ++i) {
    if (auto w = FindWindow(title)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

XRect XClient::Geometry(unsigned long window) {
  Display* d = D(display_);
  XSync(d, False);
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, window, &attrs);
  // The attributes give a position relative to the parent window, so the window's own origin is
  // translated to root coordinates instead.
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y, attrs.width, attrs.height};
}

XClient::SizeHints XClient::NormalHints(unsigned long window) {
  XSizeHints hints{};
  long supplied = 0;
  XGetWMNormalHints(D(display_), window, &hints, &supplied);
  SizeHints out;
  // A size counts only when its flag is set; otherwise the fields stay 0, meaning no limit was
  // given.
  if (hints.flags & PMinSize) out.minWidth = hints.min_width, out.minHeight = hints.min_height;
  if (hints.flags & PMaxSize) out.maxWidth = hints.max_width, out.maxHeight = hints.max_height;
  return out;
}

bool XClient::MayMaximize(unsigned long window) {
  // The functions field of the toolkit's _MOTIF_WM_HINTS: flags, functions, ...
  Display* d = D(display_);
  Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  bool may = true;
  if (XGetWindowProperty(d, window, motif, 0, 5, False, AnyPropertyType, &type, &format, &n,
                         &after, &data) == Success &&
      data != nullptr && n >= 2) {
    // Xlib hands out format 32 items as C longs, even where a long has 64 bits.
    const long* fields = reinterpret_cast<const long*>(data);
    constexpr long kFunctions = 1, kAll = 1, kMaximize = 16;
    if (fields[0] & kFunctions) {
      // With the all bit set the other bits are exclusions: 17 (1 + 16) forbids maximizing and 1
      // allows it. Without it they are permissions: 16 allows, 4 forbids.
      const bool all = fields[1] & kAll;  // "all but the ones listed"
      const bool listed = fields[1] & kMaximize;
      may = all ? !listed : listed;
    }
  }
  if (data != nullptr) XFree(data);
  return may;
}

XRect XClient::Screen() {
  Display* d = D(display_);
  return {0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

void XClient::RequestSize(unsigned long window, int width, int height) {
  XResizeWindow(D(display_), window, width, height);
  // The server has the new size now, but the application may not have handled the resulting events
  // yet.
  XSync(D(display_), False);
}

void XClient::RequestClose(unsigned long window) {
  Display* d = D(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // An empty event mask delivers the message to the client that created the window, whatever
  // events it selected.
  XSendEvent(d, window, False, NoEventMask, &event);
  XSync(d, False);
}

void XClient::SavePng(const XRect& rect, const std::filesystem::path& path) {
  Display* d = D(display_);
  XSync(d, False);
  // Reading the root includes the windows drawn over it. The rectangle must lie within the screen,
  // or the server answers with an error.
  XImage* image = XGetImage(d, DefaultRootWindow(d), rect.x, rect.y, rect.width, rect.height,
                            AllPlanes, ZPixmap);
  // A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_NE(image, nullptr) << "no picture of the screen";
  wxImage png(rect.width, rect.height);
  for (int y = 0; y < rect.height; ++y) {
    for (int x = 0; x < rect.width; ++x) {
      // This relies on the 24-bit screen keeping red in the high byte: 0xff8000 gives 255, 128, 0.
      const unsigned long pixel = XGetPixel(image, x, y);
      png.SetRGB(x, y, (pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff);
    }
  }
  XDestroyImage(image);
  std::filesystem::create_directories(path.parent_path());
  // SaveFile needs wxWidgets' PNG handler registered beforehand, or it returns false.
  EXPECT_TRUE(png.SaveFile(path.string(), wxBITMAP_TYPE_PNG)) << path;
}

}  // namespace orvane::testing
