/*
 * Builds the error dialog from kErrorDialog and shows it modally, returning once it is closed. The
 * dialog lives on the stack and owns its child controls, while the nested sizers pass to it
 * through SetSizer. Size, position and caret are set before ShowModal, which blocks. The only
 * error returned is a failed creation.
 */
#include "updater/frontend/window/error_dialog.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "updater/frontend/window/declarations.h"
#include "updater/frontend/window/toolkit.h"

namespace orvane::frontend::window {
namespace {

wxString Text(std::string_view s) { return wxString::FromUTF8(s.data(), s.size()); }

}  // namespace

Result<> ShowErrorDialog(wxWindow* owner, const ErrorReport& report) {
  const auto& d = kErrorDialog;
  // Default-constructed first because Create returns a bool to test, which the full constructor
  // cannot.
  wxDialog dialog;
  if (!dialog.Create(owner, wxID_ANY, Text(report.title), wxDefaultPosition, wxDefaultSize,
                     wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, Text(d.name))) {
    return Fail(Errorf("the error dialog could not be created"));
  }
  const int margin = wxSizerFlags::GetDefaultBorder();
  auto* box = new wxBoxSizer(wxVERTICAL);

  auto* text = new wxTextCtrl(&dialog, wxID_ANY, Text(report.text), wxDefaultPosition,
                              wxDefaultSize, wxTE_MULTILINE | wxTE_READONLY | wxVSCROLL,
                              wxDefaultValidator, Text(d.textName));
  text->SetMaxSize(wxSize(-1, d.textMaxHeight));
  // The only non-zero proportion in the vertical box, so spare height goes to the text.
  box->Add(text, d.textStretch, wxEXPAND | wxALL, margin);

  auto* linkRow = new wxBoxSizer(wxHORIZONTAL);
  auto* link = new wxHyperlinkCtrl(&dialog, wxID_ANY, Text(d.link), Text(report.support_url),
                                   wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE,
                                   Text(d.linkName));
  // Opened by the desktop's handler; the dialog stays.
  link->Bind(wxEVT_HYPERLINK,
             [](wxHyperlinkEvent& event) { OpenURL(event.GetURL().utf8_string()); });
  linkRow->Add(link);
  linkRow->AddStretchSpacer();
  box->Add(linkRow, 0, wxEXPAND | wxLEFT | wxRIGHT, margin);

  box->AddSpacer(d.linkButtonSpace);

  auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
  buttonRow->AddStretchSpacer();
  auto* ok = new wxButton(&dialog, wxID_ANY, Text(d.button), wxDefaultPosition, wxDefaultSize, 0,
                          wxDefaultValidator, Text(d.buttonName));
  // Capturing by reference holds because ShowModal returns before dialog goes out of scope.
  ok->Bind(wxEVT_BUTTON, [&dialog](wxCommandEvent&) { dialog.EndModal(0); });
  buttonRow->Add(ok);
  buttonRow->AddStretchSpacer();
  box->Add(buttonRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, margin);

  dialog.SetSizer(box);
  const wxSize minSize(d.minSize.width, d.minSize.height);
  dialog.SetMinSize(minSize);
  dialog.Fit();
  // Fit may choose less than the minimum, so IncTo raises each dimension separately: 450 by 700
  // becomes 600 by 700.
  wxSize size = dialog.GetSize();
  size.IncTo(minSize);
  dialog.SetSize(size);

  CenterWindow(dialog);
  // Opens the report at its beginning with nothing selected.
  text->SelectNone();
  text->SetInsertionPoint(0);
  dialog.ShowModal();
  return {};
}

}  // namespace orvane::frontend::window
