/*
 * Builds a fixed-size install frame: an image on top and, below it, a welcome panel and a progress
 * panel that take turns in the same space. The constructor creates every widget from the constants
 * in declarations.h, and the later calls only change the title, swap the panels, or update the
 * label and the bar. Clicks and close requests go out through two callbacks that the owner sets on
 * the finished object. The image and icon loaders need the handlers StartToolkit registers, so
 * that must have run first.
 */
#include "updater/frontend/window/install_window.h"

#include <wx/button.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include <algorithm>
#include <cmath>

#include "log/log.h"
#include "updater/frontend/window/declarations.h"
#include "updater/frontend/window/toolkit.h"

namespace orvane::frontend::window {
namespace {

wxSize ToWx(Size s) { return {s.width, s.height}; }
// Takes the length from the view, so `s` need not end in a null; text that is not valid UTF-8
// gives an empty string.
wxString Text(std::string_view s) { return wxString::FromUTF8(s.data(), s.size()); }

// `inner` inside the given margins.
wxSizer* WithMargins(wxSizer* inner, Margins m) {
  // The inner box gets proportion 1 and wxEXPAND in both directions, so the stretch spacers inside
  // it have spare height to share.
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->AddSpacer(m.top);
  column->Add(inner, 1, wxEXPAND);
  column->AddSpacer(m.bottom);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->AddSpacer(m.left);
  row->Add(column, 1, wxEXPAND);
  row->AddSpacer(m.right);
  return row;
}

Result<std::string_view> Asset(const updaterconfig::Config& config, std::string_view name) {
  if (config.Assets == nullptr) return Fail(Errorf(ErrorKind::kNotFound, "no assets"));
  return config.Assets->ReadFile(name);
}

// The installer image, decoded from the embedded bytes: nothing on disk to name or race.
void SetInstallerImage(const updaterconfig::Config& config, wxStaticBitmap& view) {
  auto png = Asset(config, config.InstallerImageFilename);
  if (!png) {
    log::WithError(png.error()).Errorf("Installer image not found :()");
    return;
  }
  // The stream reads the asset's bytes in place without copying them, so `png` has to live until
  // the image is decoded.
  wxMemoryInputStream in(png->data(), png->size());
  wxImage image;
  if (!image.LoadFile(in, wxBITMAP_TYPE_PNG)) {
    log::WithError(Errorf("{} is not an image the toolkit can read", config.InstallerImageFilename))
        .Errorf("Could not load installer image to temp file");
    return;
  }
  view.SetBitmap(wxBitmap(image));
}

}  // namespace

InstallWindow::InstallWindow(const updaterconfig::Config& config)
    : wxFrame(nullptr, wxID_ANY, wxString(), wxDefaultPosition, ToWx(kMainWindow.size),
              wxDEFAULT_FRAME_STYLE & ~wxMAXIMIZE_BOX),
      baseTitle_(fmt::format(fmt::runtime(kMainWindow.title), config.AppName)) {
  // The title is set here because `baseTitle_` is initialised only after the wxFrame base.
  SetTitle(Text(baseTitle_));
  auto* root = new wxPanel(this);
  auto* layout = new wxBoxSizer(wxVERTICAL);

  auto* image = new wxStaticBitmap(root, wxID_ANY, wxNullBitmap, wxDefaultPosition,
                                   ToWx(kImageView.size), 0, Text(kImageView.name));
  image->SetMinSize(ToWx(kImageView.size));
  image->SetMaxSize(ToWx(kImageView.size));
  layout->Add(image);

  options_ = new wxPanel(root, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL,
                         Text(kOptions.name));
  options_->SetMinSize(wxSize(-1, kOptions.minHeight));
  {
    auto* box = new wxBoxSizer(wxVERTICAL);
    box->AddStretchSpacer();
    box->Add(new wxStaticText(options_, wxID_ANY,
                              Text(fmt::format(fmt::runtime(kOptions.welcome), config.AppName)),
                              wxDefaultPosition, wxDefaultSize, 0, Text(kOptions.welcomeName)));
    box->AddStretchSpacer();
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* button = new wxButton(options_, wxID_ANY, Text(kOptions.button), wxDefaultPosition,
                                wxDefaultSize, 0, wxDefaultValidator, Text(kOptions.buttonName));
    button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
      // Looked up at click time, so the owner can set the callback after construction; an unset
      // one makes the click do nothing.
      if (onInstallNow) onInstallNow();
    });
    row->Add(button);
    box->Add(row);
    box->AddStretchSpacer();
    options_->SetSizer(WithMargins(box, kOptions.margins));
  }
  layout->Add(options_, 1, wxEXPAND);

  progress_ = new wxPanel(root, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL,
                          Text(kProgress.name));
  progress_->SetMinSize(wxSize(-1, kProgress.minHeight));
  {
    auto* box = new wxBoxSizer(wxVERTICAL);
    box->AddStretchSpacer();
    bar_ = new wxGauge(progress_, wxID_ANY, kProgress.barRange, wxDefaultPosition, wxDefaultSize,
                       wxGA_HORIZONTAL | wxGA_SMOOTH, wxDefaultValidator, Text(kProgress.barName));
    bar_->SetValue(0);
    box->Add(bar_, 0, wxEXPAND);
    box->AddSpacer(kProgress.barLabelSpace);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer();
    label_ = new wxStaticText(progress_, wxID_ANY, Text(kProgress.label), wxDefaultPosition,
                              wxDefaultSize, 0, Text(kProgress.labelName));
    row->Add(label_);
    row->AddStretchSpacer();
    box->Add(row, 0, wxEXPAND);
    box->AddStretchSpacer();
    progress_->SetSizer(WithMargins(box, kProgress.margins));
  }
  layout->Add(progress_, 1, wxEXPAND);
  // A hidden panel takes no room in its sizer, so the visible one gets all the height below the
  // image: at most 459 - 301 = 158 pixels, less the frame's title bar and borders.
  progress_->Hide();
  root->SetSizer(layout);

  auto* frameBox = new wxBoxSizer(wxVERTICAL);
  frameBox->Add(root, 1, wxEXPAND);
  SetSizer(frameBox);
  SetSizeHints(ToWx(kMainWindow.size), ToWx(kMainWindow.size));
  SetSize(ToWx(kMainWindow.size));
  Layout();

  // A drag of the border (or any other resize) snaps back once it is done.
  Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    // Lets the frame's default handler lay out the children as well.
    event.Skip();
    if (event.GetSize() != ToWx(kMainWindow.size)) {
      // Deferred until the current event has been handled. The resize this causes arrives with the
      // wanted size, so it queues no further one.
      CallAfter([this] { SetSize(ToWx(kMainWindow.size)); });
    }
  });
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
    // Without Skip the default handler, which would destroy the frame, does not run.
    event.Veto();
    if (onClose) onClose();
  });

  wxIconBundle icons;
#ifdef __WXMSW__
  // The executable's own icon group, every size of it (no module: the executable's).
  icons = wxIconBundle(wxString::Format("#%d", kMainWindow.iconResource), nullptr);
#else
  if (auto icon = Asset(config, kMainWindow.iconAsset)) {
    wxMemoryInputStream in(icon->data(), icon->size());
    icons = wxIconBundle(in, wxBITMAP_TYPE_ICO);
  }
#endif
  if (icons.IsEmpty()) {
    log::Infof("Could not load icon, oh well");
  } else {
    SetIcons(icons);
  }
  SetInstallerImage(config, *image);
  // Comes after SetSize, since centring works from the frame's current size.
  CenterWindow(*this);
}

void InstallWindow::ShowVersion(std::string_view version) {
  // Starts from `baseTitle_` rather than the current title, so a second call replaces the version
  // instead of appending another.
  SetTitle(Text(fmt::format(fmt::runtime(kMainWindow.titleVersion), baseTitle_, version)));
}

void InstallWindow::ShowProgressPanel() {
  progress_->Show();
  options_->Hide();
  // Both panels sit in the parent's sizer, so the parent has to be laid out again for the shown
  // one to take the freed space.
  progress_->GetParent()->Layout();
}

void InstallWindow::SetProgressLabel(std::string_view text) {
  // SetLabelText shows an "&" as it is instead of reading it as a mnemonic mark.
  label_->SetLabelText(Text(text));
  progress_->Layout();  // keeps the label centred
}

void InstallWindow::SetProgress(double fraction) {
  // With a range of 1000, 0.5 gives 500 and 0.9999 gives 999, so the bar is full only from 1 up.
  // Clamping before the cast turns 1.2 into 1000 and -0.1 into 0.
  const double position = std::trunc(kProgress.barRange * fraction);
  bar_->SetValue(static_cast<int>(std::clamp(position, 0.0, double(kProgress.barRange))));
}

}  // namespace orvane::frontend::window
