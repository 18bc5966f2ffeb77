#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/msgdlg.h>

#include <atomic>
#include <cstdlib>

#include "updater/frontend/window/declarations.h"
#include "updater/frontend/window/error_dialog.h"
#include "updater/frontend/window/install_window.h"
#include "updater/frontend/window/toolkit.h"
#include "updater/frontend/window/window.h"
#include "updater/frontend/work_queue.h"

namespace orvane::frontend::window {
namespace {

wxString Text(std::string_view s) { return wxString::FromUTF8(s.data(), s.size()); }

// Work posted from any thread, run on the windows' thread. Shared with the wake-ups
// queued in the toolkit, which may outlive the front-end.
struct Loop {
  WorkQueue work;
  // Set while Run runs the toolkit's loop; windows' thread only.
  wxGUIEventLoop* running = nullptr;
  const std::function<bool()>* done = nullptr;
};

class WindowFrontEnd final : public FrontEnd {
 public:
  WindowFrontEnd(updaterconfig::Config config, std::unique_ptr<FrontEnd> console)
      : config_(std::move(config)), console_(std::move(console)) {}

  ~WindowFrontEnd() override { delete window_; }

  void ShowWelcome() override {
    if (!windows()) return console_->ShowWelcome();
    if (window_ == nullptr) {
      window_ = new InstallWindow(config_);
      window_->onInstallNow = [this] { installNow(); };
      window_->onClose = [this] { closed(); };
    }
    window_->Show();
  }

  void ShowSource(const setup::InstallSource& source) override {
    if (!windows()) return console_->ShowSource(source);
    if (window_ != nullptr) window_->ShowVersion(source.BuildInfo.version());
  }

  void ShowProgressLabel(std::string_view label) override {
    if (!windows()) return console_->ShowProgressLabel(label);
    if (window_ != nullptr) window_->SetProgressLabel(label);
  }

  void ShowProgress(double fraction) override {
    if (!windows()) return console_->ShowProgress(fraction);
    if (window_ != nullptr) window_->SetProgress(fraction);
  }

  // The window stays as it is: the status line keeps its last text.
  void ShowInstalled(const setup::InstallSource& source) override {
    if (!windows()) return console_->ShowInstalled(source);
  }

  // The error dialog follows.
  void ShowFailed(const Error& err) override {
    if (!windows()) return console_->ShowFailed(err);
  }

  void ShowMessage(std::string_view title, std::string_view text) override {
    if (!windows()) return console_->ShowMessage(title, text);
    wxMessageDialog box(window_, Text(text), Text(title), wxOK | wxICON_NONE | wxCENTRE);
    box.SetName(Text(kMessageBoxName));
    box.ShowModal();
    wake();  // work posted meanwhile waited for the box
  }

  Result<> ShowErrorReport(const ErrorReport& report) override {
    if (!windows()) return console_->ShowErrorReport(report);
    auto shown = ShowErrorDialog(window_, report);
    wake();
    return shown;
  }

  bool OfferInstall(std::function<bool()> installNow) override {
    if (!windows()) return console_->OfferInstall(std::move(installNow));
    installNow_ = std::move(installNow);
    return true;
  }

  void Post(std::function<void()> work) override {
    loop_->work.Post(std::move(work));
    if (windowing_.load()) wake();
  }

  void Run(const std::function<bool()>& done) override {
    if (!windows()) {
      while (!done()) loop_->work.Take(/*wait=*/true)();
      return;
    }
    if (closed_ || done()) return;
    wxGUIEventLoop loop;
    loop_->running = &loop;
    loop_->done = &done;
    wake();  // work posted before the loop ran
    loop.Run();
    loop_->running = nullptr;
    loop_->done = nullptr;
  }

 private:
  // Whether windows are shown; decided once, by the first call that shows something.
  bool windows() {
    if (!decided_) {
      decided_ = true;
      windowing_ = StartToolkit();
    }
    return windowing_.load();
  }

  // Asks the windows' thread to run the posted work; callable from any thread.
  void wake() {
    wxTheApp->CallAfter([loop = std::weak_ptr<Loop>(loop_)] {
      if (auto l = loop.lock()) pump(*l);
    });
  }

  // Runs posted work while Run's loop is the one running (work posted while a
  // message box or dialog is up waits for it to close), then ends the loop once
  // `done` answers true.
  static void pump(Loop& loop) {
    wxGUIEventLoop* running = loop.running;
    if (running == nullptr || wxEventLoopBase::GetActive() != running) return;
    while (!(*loop.done)()) {
      auto work = loop.work.Take(/*wait=*/false);
      if (!work) return;
      work();
      // The work may have shown a box, ended the loop or closed the window.
      if (loop.running != running || wxEventLoopBase::GetActive() != running) return;
    }
    running->Exit();
  }

  void installNow() {
    if (!installNow_) return;
    if (installNow_()) window_->ShowProgressPanel();
    wake();  // the click may have ended the install at once
  }

  // The user closed the window: the command ends with it.
  void closed() {
    closed_ = true;
    window_->Hide();
    if (loop_->running != nullptr && wxEventLoopBase::GetActive() == loop_->running) {
      loop_->running->Exit();
    }
  }

  updaterconfig::Config config_;
  std::unique_ptr<FrontEnd> console_;
  bool decided_ = false;
  std::atomic<bool> windowing_ = false;
  InstallWindow* window_ = nullptr;  // ours; the toolkit's only while it is shown
  std::function<bool()> installNow_;
  bool closed_ = false;
  std::shared_ptr<Loop> loop_ = std::make_shared<Loop>();
};

}  // namespace

std::unique_ptr<FrontEnd> NewWindowFrontEnd(updaterconfig::Config config,
                                            std::unique_ptr<FrontEnd> console) {
  return std::make_unique<WindowFrontEnd>(std::move(config), std::move(console));
}

}  // namespace orvane::frontend::window
