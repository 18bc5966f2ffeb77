// What the install window and the error dialog are made of, element by element,
// as the user sees them (sizes in pixels). The window code builds exactly this;
// the tests check what appears on screen against it. Widget names let a test find
// each element.
#pragma once

#include <string_view>

namespace orvane::frontend::window {

struct Size {
  int width, height;
};
struct Margins {
  int left, right, top, bottom;
};

// ---- The install window ----

// Main window: vertical box, zero margins and spacing; children top to bottom:
// the image view, optionsComposite, progressComposite. No maximize box; a size
// change snaps back to `size`; centred on the primary monitor's work area.
struct MainWindowDecl {
  std::string_view title;         // with the application's name: the base title
  std::string_view titleVersion;  // once the warm-up found a build: base title, version
  Size size;                      // also its minimum and maximum
  int iconResource;               // Windows: the executable's icon group
  std::string_view iconAsset;     // elsewhere: the same icon from the embedded assets
};
inline constexpr MainWindowDecl kMainWindow{
    .title = "{} Setup",
    .titleVersion = "{} - {}",
    .size = {622, 459},
    .iconResource = 101,
    .iconAsset = "orvane-updater.ico",
};

// Image view: the installer image, unscaled, spanning the full width at the top.
struct ImageViewDecl {
  std::string_view name;
  Size size;  // minimum and maximum
};
inline constexpr ImageViewDecl kImageView{.name = "imageView", .size = {622, 301}};

// optionsComposite: vertical box; children: a spacer, the welcome label, a spacer,
// the row panel (horizontal box, zero margins, the button alone), a spacer.
// Visible at start.
struct OptionsDecl {
  std::string_view name;
  Margins margins;
  int minHeight;
  std::string_view welcomeName;
  std::string_view welcome;  // with the application's name; ends in two full stops
  std::string_view buttonName;
  std::string_view button;
};
inline constexpr OptionsDecl kOptions{
    .name = "optionsComposite",
    .margins = {.left = 30, .right = 30, .top = 0, .bottom = 0},
    .minHeight = 120,
    .welcomeName = "welcomeLabel",
    .welcome = "Welcome to the {} installer! Click Install now to start the installation..",
    .buttonName = "installNow",
    .button = "Install now",
};

// progressComposite: vertical box; children: a spacer, the progress bar, a fixed
// spacer, the label row (horizontal box: a spacer, the status label, a spacer, so
// the label is centred), a spacer. Hidden at start.
struct ProgressDecl {
  std::string_view name;
  Margins margins;
  int minHeight;
  std::string_view barName;
  int barRange;       // the bar shows range × fraction, truncated
  int barLabelSpace;  // the fixed spacer between bar and label row
  std::string_view labelName;
  std::string_view label;  // the status label's first text
};
inline constexpr ProgressDecl kProgress{
    .name = "progressComposite",
    .margins = {.left = 30, .right = 30, .top = 0, .bottom = 0},
    .minHeight = 120,
    .barName = "pb",
    .barRange = 1000,
    .barLabelSpace = 10,
    .labelName = "progressLabel",
    .label = "Warming up...",
};

// Message boxes over the window: this title, an OK button, no icon.
inline constexpr std::string_view kMessageBoxName = "messageBox";

// ---- The error dialog ----

// Dialog: vertical box with the toolkit's default margins; no icon, no default or
// cancel button; owned by the install window when there is one; centred on the
// primary monitor's work area. Children top to bottom: the text box, the link row
// (horizontal box, zero margins: the link, a spacer), a fixed spacer, the button
// row (horizontal box, zero margins: a spacer, the button, a spacer).
struct ErrorDialogDecl {
  std::string_view name;
  std::string_view title;
  Size minSize;
  std::string_view textName;  // read-only, multi-line, vertical scroll bar
  int textMaxHeight;          // no maximum width
  int textStretch;
  std::string_view linkName;
  std::string_view link;  // opens the support page with the desktop's URL handler
  int linkButtonSpace;    // the fixed spacer between link row and button row
  std::string_view buttonName;
  std::string_view button;  // closes the dialog with result 0
};
inline constexpr ErrorDialogDecl kErrorDialog{
    .name = "errorDialog",
    .title = "Something went wrong",
    .minSize = {600, 400},
    .textName = "reportText",
    .textMaxHeight = 600,
    .textStretch = 2,
    .linkName = "supportLink",
    .link = "Open support",
    .linkButtonSpace = 10,
    .buttonName = "ok",
    .button = "OK",
};

}  // namespace orvane::frontend::window
