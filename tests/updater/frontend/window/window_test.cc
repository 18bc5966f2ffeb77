// The install window and the error dialog as a person sees them: real windows on
// an X server of the tests' own, driven by real input events (XTest) against a
// loopback update channel. The install runs on the test's main thread as it does
// in the program; a person acts from another thread and looks at the widgets on
// the windows' thread. Each state is saved as a PNG under the build folder.
#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "build/build_info.h"
#include "build_settings.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "tests/updater/frontend/window/x_session.h"
#include "updater/frontend/console.h"
#include "updater/frontend/user_error.h"
#include "updater/frontend/window/declarations.h"
#include "updater/frontend/window/toolkit.h"
#include "updater/frontend/window/window.h"
#include "updater/native/core.h"
#include "updater/setup/test_channel.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
namespace win = frontend::window;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The child run as an unprivileged user gets the display and a folder for its
// pictures from its parent.
constexpr const char* kDisplayVar = "ORVANE_WINDOW_TEST_DISPLAY";
constexpr const char* kShotsVar = "ORVANE_WINDOW_TEST_SHOTS";
// Leaks of the toolkit's own, for the programs these tests start.
const std::string kToolkitLeaks = "suppressions=" WINDOW_TOOLKIT_LEAKS;

std::string g_display;

class XEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* given = std::getenv(kDisplayVar); given != nullptr) {
      g_display = given;
    } else {
      server_ = std::make_unique<XServer>();
      g_display = server_->display();
    }
    ::setenv("DISPLAY", g_display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(win::StartToolkit()) << "no toolkit on " << g_display;
  }
  void TearDown() override { server_.reset(); }

 private:
  std::unique_ptr<XServer> server_;
};
[[maybe_unused]] const auto* const kXEnvironment =
    ::testing::AddGlobalTestEnvironment(new XEnvironment);

fs::path ShotsDir() {
  if (const char* given = std::getenv(kShotsVar); given != nullptr) return given;
  return BuildPath("tests/updater/frontend/window/screenshots");
}

wxString Wx(std::string_view s) { return wxString::FromUTF8(s.data(), s.size()); }
std::string Utf8(const wxString& s) { return s.utf8_string(); }

template <class T = wxWindow>
T* Named(std::string_view name) {
  return dynamic_cast<T*>(wxWindow::FindWindowByName(Wx(name)));
}

wxFrame* InstallWindow() {
  for (wxWindow* w : wxTopLevelWindows) {
    if (auto* frame = dynamic_cast<wxFrame*>(w); frame != nullptr && frame->IsShown()) return frame;
  }
  return nullptr;
}

// The native message box on screen, if any.
GtkWidget* MessageBox() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = static_cast<GtkWidget*>(l->data);
    if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w)) found = w;
  }
  g_list_free(all);
  return found;
}

std::string MessageText(GtkWidget* box) {
  gchar* text = nullptr;
  g_object_get(box, "text", &text, nullptr);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// Someone at the screen: acts from a thread of its own, looks at the widgets on
// the windows' thread, clicks with real pointer events.
class Person {
 public:
  explicit Person(std::function<void(Person&)> script)
      : thread_([this, script = std::move(script)] {
          script(*this);
          leave();
          gone_ = true;
        }) {}
  // The install may have returned before the person is done looking: the windows'
  // thread goes on answering until they are.
  ~Person() {
    wxGUIEventLoop loop;
    wxEventLoopActivator active(&loop);
    while (!gone_) {
      while (loop.Pending()) loop.Dispatch();
      wxTheApp->ProcessPendingEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread_.join();
  }

  // Runs `look` on the windows' thread and returns what it returned.
  template <class F>
  auto OnUi(F look) -> decltype(look()) {
    using R = decltype(look());
    std::promise<R> promise;
    wxTheApp->CallAfter([&] {
      if constexpr (std::is_void_v<R>) {
        look();
        promise.set_value();
      } else {
        promise.set_value(look());
      }
    });
    return promise.get_future().get();
  }

  // Waits until `seen` (on the windows' thread) answers true; false after a minute.
  bool WaitFor(const std::function<bool()>& seen) {
    for (int i = 0; i < 1200; ++i) {
      if (OnUi(seen)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A click of the pointer at a point of the screen.
  void ClickAt(wxPoint at) {
    OnUi([&] {
      wxUIActionSimulator sim;
      sim.MouseMove(at);
      sim.MouseClick();
    });
  }
  // A click in the middle of the widget named `name`.
  void Click(std::string_view name) {
    auto at = OnUi([&] {
      wxWindow* w = Named(name);
      EXPECT_NE(w, nullptr) << name;
      return w == nullptr ? wxPoint() : w->GetScreenRect().GetPosition() + w->GetSize() / 2;
    });
    ClickAt(at);
  }
  // A click on the "OK" of the message box.
  void ClickMessageBoxOk() {
    auto at = OnUi([] {
      GtkWidget* box = MessageBox();
      if (box == nullptr) return wxPoint(-1, -1);
      GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
      int dx = 0, dy = 0, ox = 0, oy = 0;
      gtk_widget_translate_coordinates(ok, box, 0, 0, &dx, &dy);
      gdk_window_get_origin(gtk_widget_get_window(box), &ox, &oy);
      return wxPoint(ox + dx + gtk_widget_get_allocated_width(ok) / 2,
                     oy + dy + gtk_widget_get_allocated_height(ok) / 2);
    });
    ASSERT_NE(at, wxPoint(-1, -1)) << "no message box";
    ClickAt(at);
  }

  void Shot(unsigned long window, const std::string& name) {
    x.SavePng(x.Geometry(window), ShotsDir() / (name + ".png"));
  }

  XClient x{g_display};

 private:
  // Whatever the script left open goes, so that the install returns even when a
  // check failed half-way.
  void leave() {
    OnUi([] {
      if (GtkWidget* box = MessageBox()) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
      for (wxWindow* w : wxTopLevelWindows) {
        if (auto* d = dynamic_cast<wxDialog*>(w); d != nullptr && d->IsModal()) d->EndModal(0);
      }
      if (wxFrame* frame = InstallWindow()) frame->Close();
    });
  }

  std::atomic<bool> gone_ = false;
  std::thread thread_;
};

// Holds the update server's answer for the latest build until released, so that
// what the window shows during the warm-up can be seen; everything else passes.
class HeldApi {
 public:
  explicit HeldApi(std::string upstream) : upstream_(std::move(upstream)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path.ends_with("/latest")) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_; });
      }
      httplib::Client client(upstream_);
      auto answer = client.Get(req.path);
      if (!answer) {
        res.status = 502;
        return;
      }
      res.status = answer->status;
      res.set_content(answer->body, answer->get_header_value("Content-Type"));
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound already: connections wait in the queue until it listens.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HeldApi() {
    Release();
    server_.stop();
    thread_.join();
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string upstream_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

BuildSpec Build(const std::string& version) {
  static const std::string app = ReadFile(BuildPath("tests/orvane_fake_app"));
  BuildSpec b;
  b.files = {{"Orvane", app},
             {"resources/data.bin", RandomBytes(200 * 1024, 1)},
             {"resources/version.txt", version}};
  b.modes = {{"Orvane", 0755}};
  return b;
}

// Where a centred window of `size` goes on the primary monitor's work area.
wxPoint Centred(wxSize size, wxWindow* window) {
  const wxRect area = wxDisplay().GetClientArea();
  int caption = wxSystemSettings::GetMetric(wxSYS_CAPTION_Y, window);
  if (caption < 0) caption = 0;
  return {area.x + (area.width - size.x) / 2, area.y + (area.height - caption - size.y) / 2};
}

// An install in this process, as the program runs it: a core over a home of its
// own, the window front-end, and the report the runner shows for a failure.
class WindowInstallTest : public ::testing::Test {
 protected:
  void SetUp() override { channel.AddBuild("1.0", Build("1.0")); }

  // Runs the install with `person` at the screen; returns its result, and whether
  // the error dialog was due.
  Result<> Install(const std::string& server, std::function<void(Person&)> person,
                   bool* reported = nullptr, const updaterconfig::AssetSet* assets = nullptr) {
    auto vars = UpdaterEnv(home, server, record);
    vars["LSAN_OPTIONS"] = kToolkitLeaks;
    vars["DISPLAY"] = g_display;  // the pointer events go there too
    for (const auto& [k, v] : extra_env) vars[k] = v;
    env = std::make_unique<ScopedEnv>(vars);
    auto config = updaterconfig::NewConfig("", server);
    if (assets != nullptr) config.Assets = assets;
    auto core = native::NewCore(config);
    if (!core) return Fail(core.error());
    auto ui = win::NewWindowFrontEnd(
        config, std::make_unique<frontend::ConsoleFrontEnd>(config.AppName, false));
    Result<> r;
    {
      Person someone(std::move(person));
      r = (*core)->Install(*ui);
      bool shown = !r && frontend::ReportToUser(*ui, config.AppName, r.error());
      if (reported != nullptr) *reported = shown;
    }
    return r;
  }

  fs::path BaseDir() const { return home / "data" / "Tarnwick" / "Orvane"; }

  LogCapture logs{log::Level::kInfo};
  ScopedEnv no_proxies = WithoutProxies();
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path record = tmp / "app-runs.txt";
  TestChannel channel{"org.tarnwick.orvane", "linux-amd64"};
  Environment extra_env;  // over UpdaterEnv's
  std::unique_ptr<ScopedEnv> env;
};

TEST_F(WindowInstallTest, TheWindowWelcomesInstallsOnTheClickAndStaysOpen) {
  channel.SetLatest("1.0");
  HeldApi api(channel.url());
  auto r = Install(api.url(), [&](Person& p) {
    auto window = p.x.WaitForWindow("Orvane Setup");
    ASSERT_TRUE(window);
    // Welcome: the warm-up is held, so the title has no version yet.
    EXPECT_EQ(p.x.Title(*window), "Orvane Setup");
    p.OnUi([] {
      wxFrame* frame = InstallWindow();
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(frame->GetSize(), wxSize(622, 459));
      EXPECT_FALSE(frame->HasFlag(wxMAXIMIZE_BOX));
      EXPECT_FALSE(frame->GetIcons().IsEmpty());
      auto* image = Named<wxStaticBitmap>(win::kImageView.name);
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(image->GetScreenRect(), wxRect(frame->GetScreenPosition(), wxSize(622, 301)));
      EXPECT_TRUE(image->GetBitmap().IsOk());
      EXPECT_EQ(image->GetBitmap().GetSize(), wxSize(622, 301));  // unscaled
      auto* welcome = Named<wxStaticText>(win::kOptions.welcomeName);
      ASSERT_NE(welcome, nullptr);
      EXPECT_EQ(Utf8(welcome->GetLabel()),
                "Welcome to the Orvane installer! Click Install now to start the installation..");
      EXPECT_TRUE(welcome->IsShownOnScreen());
      auto* button = Named<wxButton>(win::kOptions.buttonName);
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(Utf8(button->GetLabel()), "Install now");
      EXPECT_TRUE(button->IsShownOnScreen());
      EXPECT_FALSE(Named(win::kProgress.name)->IsShown());
    });
    // As the window manager sees it: centred, fixed size, no maximize.
    const auto at = p.OnUi([] { return Centred(wxSize(622, 459), InstallWindow()); });
    const XRect placed = p.x.Geometry(*window);
    EXPECT_EQ(placed.x, at.x);
    EXPECT_EQ(placed.y, at.y);
    EXPECT_EQ(placed.width, 622);
    EXPECT_EQ(placed.height, 459);
    const auto hints = p.x.NormalHints(*window);
    EXPECT_EQ(hints.minWidth, 622);
    EXPECT_EQ(hints.minHeight, 459);
    EXPECT_EQ(hints.maxWidth, 622);
    EXPECT_EQ(hints.maxHeight, 459);
    EXPECT_FALSE(p.x.MayMaximize(*window));
    // Asked for another size, the window keeps its own; the hints above keep a
    // window manager's border drags from trying.
    p.OnUi([] { InstallWindow()->SetSize(wxSize(900, 700)); });
    EXPECT_TRUE(p.WaitFor([] { return InstallWindow()->GetSize() == wxSize(622, 459); }));
    EXPECT_EQ(p.x.Geometry(*window).width, 622);
    EXPECT_EQ(p.x.Geometry(*window).height, 459);
    p.Shot(*window, "install-welcome");

    // A click before the warm-up ends: the progress panel, "Warming up...".
    p.Click(win::kOptions.buttonName);
    ASSERT_TRUE(p.WaitFor([] { return Named(win::kProgress.name)->IsShownOnScreen(); }));
    p.OnUi([] {
      EXPECT_FALSE(Named(win::kOptions.name)->IsShown());
      EXPECT_EQ(Utf8(Named<wxStaticText>(win::kProgress.labelName)->GetLabel()), "Warming up...");
      EXPECT_EQ(Named<wxGauge>(win::kProgress.barName)->GetRange(), 1000);
      EXPECT_EQ(Named<wxGauge>(win::kProgress.barName)->GetValue(), 0);
      EXPECT_EQ(InstallWindow()->GetSize(), wxSize(622, 459));
    });
    EXPECT_EQ(p.x.Title(*window), "Orvane Setup");
    p.Shot(*window, "install-warming-up");

    api.Release();
    EXPECT_TRUE(p.WaitFor([] { return Utf8(InstallWindow()->GetTitle()) == "Orvane Setup - 1.0"; }));
    EXPECT_TRUE(p.WaitFor([&] {
      return Named<wxGauge>(win::kProgress.barName)->GetValue() == 1000 && fs::exists(record) &&
             logs.Contains("Launching (1.0)");
    }));
    // Finished: the window stays, with the last status.
    EXPECT_EQ(p.x.Title(*window), "Orvane Setup - 1.0");
    p.OnUi([] {
      EXPECT_TRUE(InstallWindow()->IsShown());
      EXPECT_NE(Utf8(Named<wxStaticText>(win::kProgress.labelName)->GetLabel()), "Warming up...");
    });
    EXPECT_TRUE(p.x.FindWindow("Orvane Setup - 1.0"));
    p.Shot(*window, "install-finished");
    p.x.RequestClose(*window);
  });
  EXPECT_OK(r);
  EXPECT_EQ(DescribeTree(BaseDir() / "app-1.0"), DescribeTree(channel.BuildDir("1.0")));
  EXPECT_THAT(ReadFile(record), HasSubstr("exe=" + (BaseDir() / "app-1.0" / "Orvane").string()));
}

TEST_F(WindowInstallTest, AWarmUpFailureEndsInTheErrorDialogOverTheWindow) {
  channel.Answer("/latest", 404, "{}");
  // The desktop's URL handler, as the dialog's link finds it.
  const fs::path bin = tmp / "bin";
  const fs::path opened = tmp / "opened.txt";
  fs::create_directories(bin);
  WriteFile(bin / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ScopedEnv path({{"PATH", bin.string() + ":" + std::getenv("PATH")}});

  bool reported = false;
  const std::string support = "https://" + std::string(build_settings::kSupportHost) + "/support/";
  auto r = Install(
      channel.url(),
      [&](Person& p) {
        auto dialog = p.x.WaitForWindow("Something went wrong");
        ASSERT_TRUE(dialog);
        p.OnUi([&] {
          auto* d = Named<wxDialog>(win::kErrorDialog.name);
          ASSERT_NE(d, nullptr);
          EXPECT_TRUE(d->IsModal());
          EXPECT_EQ(d->GetParent(), InstallWindow());  // owned by the install window
          EXPECT_EQ(Utf8(d->GetTitle()), "Something went wrong");
          EXPECT_EQ(d->GetMinSize(), wxSize(600, 400));
          EXPECT_GE(d->GetSize().x, 600);
          EXPECT_GE(d->GetSize().y, 400);
          auto* text = Named<wxTextCtrl>(win::kErrorDialog.textName);
          ASSERT_NE(text, nullptr);
          EXPECT_FALSE(text->IsEditable());
          EXPECT_TRUE(text->IsMultiLine());
          EXPECT_TRUE(text->HasFlag(wxVSCROLL));
          EXPECT_EQ(text->GetMaxSize().y, 600);
          EXPECT_LE(text->GetSize().y, 600);
          long from = -1, to = -1;
          text->GetSelection(&from, &to);
          EXPECT_EQ(from, to) << "text selected";
          // Line by line as shown.
          EXPECT_EQ(Utf8(text->GetLineText(0)), "Something went wrong");
          EXPECT_EQ(Utf8(text->GetLineText(1)), "");
          EXPECT_EQ(Utf8(text->GetLineText(2)), "Orvane-setup, " + std::string(build::Revision()));
          EXPECT_EQ(Utf8(text->GetLineText(3)), "");
          EXPECT_THAT(Utf8(text->GetLineText(4)),
                      StartsWith("Error during warm-up: error while getting latest version: "
                                 "invalid status code for GET "));
          auto* link = Named<wxHyperlinkCtrl>(win::kErrorDialog.linkName);
          ASSERT_NE(link, nullptr);
          EXPECT_EQ(Utf8(link->GetLabel()), "Open support");
          EXPECT_EQ(Utf8(link->GetURL()), support);
          auto* ok = Named<wxButton>(win::kErrorDialog.buttonName);
          ASSERT_NE(ok, nullptr);
          EXPECT_EQ(Utf8(ok->GetLabel()), "OK");
          EXPECT_EQ(d->GetDefaultItem(), nullptr);
          const wxRect client = d->GetClientRect();
          EXPECT_NEAR(ok->GetPosition().x + ok->GetSize().x / 2, client.width / 2, 1);
          // Below the link, with the text box on top.
          EXPECT_LT(text->GetPosition().y, link->GetPosition().y);
          EXPECT_LE(link->GetPosition().y + link->GetSize().y + 10, ok->GetPosition().y);
        });
        const auto at = p.OnUi([] {
          auto* d = Named<wxDialog>(win::kErrorDialog.name);
          return Centred(d->GetSize(), d);
        });
        EXPECT_EQ(p.x.Geometry(*dialog).x, at.x);
        EXPECT_EQ(p.x.Geometry(*dialog).y, at.y);
        p.Shot(*dialog, "error-dialog");

        // The link opens the support page; the dialog stays.
        p.Click(win::kErrorDialog.linkName);
        for (int i = 0; i < 400 && !fs::exists(opened); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(fs::exists(opened) ? ReadFile(opened) : "", support + "\n");
        EXPECT_TRUE(p.x.FindWindow("Something went wrong"));

        p.Click(win::kErrorDialog.buttonName);
        EXPECT_TRUE(p.WaitFor([] { return Named(win::kErrorDialog.name) == nullptr; }));
      },
      &reported);
  ASSERT_FALSE(r);
  EXPECT_TRUE(reported);
  EXPECT_TRUE(logs.Contains("Fatal error: "));
  EXPECT_FALSE(fs::exists(BaseDir() / "app-1.0"));
}

TEST_F(WindowInstallTest, AMissingInstallerImageLeavesTheImageAreaEmpty) {
  channel.SetLatest("1.0");
  std::vector<updaterconfig::AssetSet::File> files;
  for (auto name : updaterconfig::EmbeddedAssets().Names()) {
    if (name != "installer.png") {
      files.push_back({name, *updaterconfig::EmbeddedAssets().ReadFile(name)});
    }
  }
  const updaterconfig::AssetSet without(files);
  auto r = Install(
      channel.url(),
      [&](Person& p) {
        auto window = p.x.WaitForWindow("Orvane Setup - 1.0");
        ASSERT_TRUE(window);
        p.OnUi([] {
          auto* image = Named<wxStaticBitmap>(win::kImageView.name);
          ASSERT_NE(image, nullptr);
          EXPECT_FALSE(image->GetBitmap().IsOk());
          EXPECT_EQ(image->GetSize(), wxSize(622, 301));  // the area is kept
          EXPECT_TRUE(Named(win::kOptions.buttonName)->IsShownOnScreen());
        });
        EXPECT_TRUE(logs.Contains("error Installer image not found :()"));
        p.Shot(*window, "install-no-image");
        p.x.RequestClose(*window);
      },
      nullptr, &without);
  EXPECT_OK(r);
  EXPECT_FALSE(fs::exists(BaseDir() / "app-1.0"));  // closed before any click
}

// A base folder the user cannot write: the check runs as an unprivileged user, in
// a child of this test binary on the same display.
TEST(WindowPermissionTest, AFolderTheUserCannotWriteKeepsTheWelcome) {
  TempDir tmp;
  const fs::path data = tmp / "data";  // the user's, holding a folder of root's
  const fs::path shots = tmp / "shots";
  fs::create_directories(data);
  fs::create_directories(shots);
  ProcessOptions options;
  options.uid = UnprivilegedUid();
  if (options.uid) {
    GiveTo(data, *options.uid);
    GiveTo(shots, *options.uid);
  }
  // The publisher's folder: nobody may write it (root's when the tests run as root).
  fs::create_directories(data / "Tarnwick");
  fs::permissions(data / "Tarnwick", fs::perms::owner_read | fs::perms::owner_exec |
                                         fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  auto self = platform::SelfExecutablePath();
  ASSERT_OK(self);
  options.env = {{kDisplayVar, g_display},
                 {"LSAN_OPTIONS", kToolkitLeaks},
                 {kShotsVar, shots.string()},
                 {"ORVANE_WINDOW_TEST_DATA", data.string()}};
  auto r = RunProcess({self->string(), "--gtest_also_run_disabled_tests",
                       "--gtest_filter=WindowPermissionChild.*"},
                      options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test"));
  EXPECT_TRUE(fs::is_empty(data / "Tarnwick"));
  for (const auto& entry : fs::directory_iterator(shots)) {
    fs::create_directories(ShotsDir());
    fs::copy_file(entry.path(), ShotsDir() / entry.path().filename(),
                  fs::copy_options::overwrite_existing);
  }
}

class WindowPermissionChild : public WindowInstallTest {};

TEST_F(WindowPermissionChild, DISABLED_RunByWindowPermissionTest) {
  const char* data = std::getenv("ORVANE_WINDOW_TEST_DATA");
  ASSERT_NE(data, nullptr);
  channel.SetLatest("1.0");
  const fs::path base = fs::path(data) / "Tarnwick" / "Orvane";
  const std::string message = "You do not have permission to install to folder \"" +
                              base.string() +
                              "\".\nThe install location has been reset to the default.";
  extra_env["XDG_DATA_HOME"] = data;
  auto r = Install(channel.url(), [&](Person& p) {
    auto window = p.x.WaitForWindow("Orvane Setup");
    ASSERT_TRUE(window);
    for (int click = 0; click < 2; ++click) {  // a later click tests again
      p.Click(win::kOptions.buttonName);
      ASSERT_TRUE(p.WaitFor([] { return MessageBox() != nullptr; }));
      p.OnUi([&] {
        GtkWidget* box = MessageBox();
        EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(box))), "Error");
        EXPECT_EQ(MessageText(box), message);
        GtkMessageType type{};
        g_object_get(box, "message-type", &type, nullptr);
        EXPECT_EQ(type, GTK_MESSAGE_OTHER);  // no icon
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(box)),
                  GTK_WINDOW(InstallWindow()->GetHandle()));
      });
      if (click == 0) {
        auto box = p.x.WaitForWindow("Error");
        ASSERT_TRUE(box);
        p.Shot(*box, "install-permission-message");
      }
      p.ClickMessageBoxOk();
      ASSERT_TRUE(p.WaitFor([] { return MessageBox() == nullptr; }));
      p.OnUi([] {
        EXPECT_TRUE(Named(win::kOptions.name)->IsShownOnScreen());
        EXPECT_FALSE(Named(win::kProgress.name)->IsShown());
      });
      EXPECT_FALSE(fs::exists(base / ".write-test"));
      EXPECT_FALSE(fs::exists(base));
    }
    p.x.RequestClose(*window);
  });
  EXPECT_OK(r);
}

// The built program: on a display it opens the windows, and ends with status 0
// when the install window is closed and 1 when the error dialog is; where no
// display opens it installs from the console as it always has.
class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    env = UpdaterEnv(home, channel.url(), record);
    env["LSAN_OPTIONS"] = kToolkitLeaks;
  }

  // Runs orvane-updater install while `person` looks at the screen.
  ProcessResult Run(const std::function<void(XClient&)>& person) {
    ProcessOptions options;
    options.env = env;
    std::future<ProcessResult> run = std::async(std::launch::async, [&] {
      return RunProcess({BuildPath("src/cmd/orvane-updater/orvane-updater").string(), "install"},
                        options);
    });
    if (person) {
      XClient x(g_display);
      person(x);
    }
    return run.get();
  }

  fs::path BaseDir() const { return home / "data" / "Tarnwick" / "Orvane"; }
  std::string Log() const {
    return ReadFile(home / "state" / "Tarnwick" / "Orvane" / "logs" / "updater.txt");
  }

  ScopedEnv no_proxies = WithoutProxies();
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path record = tmp / "app-runs.txt";
  TestChannel channel{"org.tarnwick.orvane", "linux-amd64"};
  Environment env;
};

TEST_F(ProgramTest, OnADisplayTheWindowsOpenAndClosingEndsTheProgram) {
  env["DISPLAY"] = g_display;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  channel.AddBuild("1.0", Build("1.0"));
  channel.SetLatest("1.0");
  auto r = Run([&](XClient& x) {
    auto window = x.WaitForWindow("Orvane Setup - 1.0");
    ASSERT_TRUE(window);
    x.SavePng(x.Geometry(*window), ShotsDir() / "program-install-window.png");
    x.RequestClose(*window);
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(BaseDir() / "app-1.0"));
  EXPECT_THAT(r.err, Not(HasSubstr("Orvane Setup - 1.0\n")));  // not the console

  channel.Answer("/latest", 404, "{}");
  r = Run([&](XClient& x) {
    auto dialog = x.WaitForWindow("Something went wrong");
    ASSERT_TRUE(dialog);
    x.SavePng(x.Geometry(*dialog), ShotsDir() / "program-error-dialog.png");
    x.RequestClose(*dialog);
  });
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(Log(), HasSubstr("Fatal error: "));
  EXPECT_THAT(r.err, Not(HasSubstr("Something went wrong\r\n")));  // shown in the dialog
}

TEST_F(ProgramTest, WhereNoDisplayOpensTheConsoleInstallsAsAlways) {
  channel.AddBuild("1.0", Build("1.0"));
  channel.SetLatest("1.0");
  // A display number no server listens on.
  int unused = 50;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(unused))) ++unused;
  const std::map<std::string, std::optional<std::string>> sessions[] = {
      {{"DISPLAY", ":" + std::to_string(unused)}, {"WAYLAND_DISPLAY", std::nullopt}},
      {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-nobody-listens"}},
  };
  for (const auto& session : sessions) {
    SCOPED_TRACE(session.begin()->second.value_or(session.rbegin()->second.value_or("")));
    fs::remove_all(home);
    for (const auto& [k, v] : session) env[k] = v;
    auto r = Run(nullptr);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string console;  // what is not a log line
    for (std::size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = r.err.substr(at, nl - at);
      if (!line.starts_with("{")) console += line + "\n";
    }
    EXPECT_THAT(console, StartsWith("Orvane Setup - 1.0\n[                              ] "
                                    "Warming up...\n"));
    EXPECT_THAT(console, HasSubstr("Installed Orvane 1.0\n"));
    EXPECT_THAT(Log(), HasSubstr("No window can be shown, installing from the console"));
    EXPECT_EQ(DescribeTree(BaseDir() / "app-1.0"), DescribeTree(channel.BuildDir("1.0")));
  }
}

}  // namespace
}  // namespace orvane::testing
