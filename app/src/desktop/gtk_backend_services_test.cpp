// The GTK backend's message dialogs, file picker, notifications and tray on a private X
// server and session bus, with stand-ins for the notification server and the tray host. The
// backend runs in a child process (a disabled case of this program) with a hard time limit.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/command_permissions.hpp"
#include "common/files/atomic_file.hpp"
#include "desktop/gtk_backend.hpp"
#include "testing/on_gtk.hpp"
#include "testing/private_desktop.hpp"
#include "testing/processes.hpp"
#include "testing/session_stand_ins.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Plays a user at the backend's dialogs, file picker, notifications and tray, then compares what
// was seen with what is expected. The parent case passes an output folder to the child case
// through this environment variable. In the child, the main thread runs the GTK loop while a
// checker thread opens each dialog, answers it and records the result. The findings object has no
// lock: the start callback writes to it before the checker starts, the checker while it runs, and
// the main thread after joining it. The child saves it as findings.json, which the parent parses
// and checks.
constexpr const char* kServicesOut = "KESTROVA_GTK_SERVICES_OUT";

using testing_support::on_gtk;

// Every widget under `w`, the dialogs' own inner parts included (a button counts as one).
void widgets_under(GtkWidget* w, std::vector<GtkWidget*>& out) {
  out.push_back(w);
  // A button's caption is a label widget of its own. Going into buttons would add "Stay" and
  // "Quit" to the texts, which are expected to hold the title and the message alone.
  if (GTK_IS_CONTAINER(w) && !GTK_IS_BUTTON(w))
    gtk_container_forall(
        GTK_CONTAINER(w),
        [](GtkWidget* child, gpointer data) { widgets_under(child, *static_cast<std::vector<GtkWidget*>*>(data)); },
        &out);
}

// The visible top-level window of `type` (GTK thread).
GtkWidget* visible_toplevel(GType type) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  // There is no early exit, so with several matches the last one in GTK's list wins.
  for (GList* l = all; l; l = l->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  // Frees the list's nodes alone; the windows in it belong to GTK.
  g_list_free(all);
  return found;
}

// Waits for a visible top-level window of `type`.
bool wait_for_toplevel(desktop::GtkBackend& backend, GType type) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each probe is a separate short call, so the GTK loop is free between probes to build and
    // show the window.
    if (on_gtk(backend, [type] { return visible_toplevel(type) != nullptr; })) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// What the open message dialog shows, and a click on its button labelled `press` (or, with
// an empty `press`, the window closed from its title bar).
json answer_message_dialog(desktop::GtkBackend& backend, const std::string& press) {
  if (!wait_for_toplevel(backend, GTK_TYPE_MESSAGE_DIALOG)) return {{"error", "no dialog"}};
  // Finding, reading and pressing happen in one call on the GTK thread, so the dialog cannot go
  // away between the steps.
  return on_gtk(backend, [press] {
    GtkWidget* dialog = visible_toplevel(GTK_TYPE_MESSAGE_DIALOG);
    std::vector<GtkWidget*> all;
    widgets_under(dialog, all);
    json texts = json::array(), buttons = json::array();
    GtkWidget* target = nullptr;
    for (GtkWidget* w : all) {
      if (GTK_IS_BUTTON(w) && gtk_widget_get_visible(w)) {
        // A button without a text label gives null here; it is recorded as "" and never becomes
        // the target.
        const gchar* label = gtk_button_get_label(GTK_BUTTON(w));
        buttons.push_back(label ? label : "");
        if (label && press == label) target = w;
      } else if (GTK_IS_LABEL(w) && gtk_widget_get_visible(w)) {
        texts.push_back(gtk_label_get_text(GTK_LABEL(w)));
      }
    }
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    // Everything is read before the press, because the answer may destroy the dialog. GTK returns
    // null for a window without a title, hence the fallback to "".
    json seen = {{"title", gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : ""},
                 {"texts", texts},
                 {"buttons", buttons},
                 {"has_parent", parent != nullptr}};
    // Tested before `target`, since an empty `press` would also match a button whose label is
    // empty.
    if (press.empty()) {
      // GTK treats this like the window manager's close button: a dialog responds with a delete
      // event, not with one of its buttons.
      gtk_window_close(GTK_WINDOW(dialog));
    } else if (target) {
      gtk_button_clicked(GTK_BUTTON(target));
    } else {
      // Nothing is pressed in this case, so the dialog stays open and the caller's wait for an
      // answer runs out.
      seen["error"] = "no button " + press;
    }
    return seen;
  });
}

// The value of `f`, or nothing once `limit` has passed. A future can be read once, so a successful
// call uses it up, while after a timeout it can still be waited on.
template <class T>
std::optional<T> wait_for(std::future<T>& f, std::chrono::milliseconds limit = 30s) {
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

void run_services_child(const fs::path& dir) {
  testing_support::SessionStandIns stand_ins(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  if (!stand_ins.running()) throw std::runtime_error(stand_ins.error());
  auto services = std::make_shared<desktop::Services>();
  services->authority = std::make_shared<desktop::PermissionAuthority>();
  services->identifier = "com.kestrova.app";
  auto backend = std::make_shared<desktop::GtkBackend>(services);
  json f = json::object();
  std::thread checker;

  fs::path videos = dir / "videos";
  fs::create_directories(videos);
  std::ofstream(videos / "clip.mp4") << "not really a video";
  std::ofstream(videos / "notes.txt") << "notes";

  // run() blocks until the checker calls exit(). The checks need a thread of their own: made
  // inside this callback, they would hold up the very loop that has to show the dialogs.
  int code = backend->run([&] {
    desktop::WindowConfig main_window;
    main_window.label = "main";
    main_window.width = 640;
    main_window.height = 400;
    if (auto made = backend->create_window(main_window); !made) f["window_error"] = made.error().message();
    checker = std::thread([&] {
      // Message dialogs: each button, and the window closed without a button.
      for (const auto& [press, kind] : std::vector<std::pair<std::string, std::string>>{
               {"Stay", "cancel"}, {"Quit", "ok"}, {"", "closed"}, {"Quit", "ok_first"}}) {
        // A promise cannot be copied, so it is shared, which lets the callback be copied. Sharing
        // also keeps it alive for an answer that comes after this round has stopped waiting.
        auto answer = std::make_shared<std::promise<bool>>();
        auto answered = answer->get_future();
        desktop::MessageDialog d;
        d.title = "Quit Kestrova?";
        d.message = "Clips are still rendering.";
        d.kind = desktop::MessageDialog::Kind::Warning;
        d.ok_label = "Quit";
        d.cancel_label = "Stay";
        d.parent_label = "main";
        // The last round presses the same button as the second; what differs is the button order,
        // "Quit" before "Stay".
        d.ok_first = kind == "ok_first";
        // The call has to return while the dialog is open, because this same thread presses the
        // button next.
        backend->message_dialog(d, [answer](bool accepted) { answer->set_value(accepted); });
        json seen = answer_message_dialog(*backend, press);
        auto accepted = wait_for(answered);
        // The test is whether an answer came, not whether it was true. A timeout is stored as
        // text, so it matches neither true nor false in the parent.
        seen["accepted"] = accepted ? json(*accepted) : json("no answer");
        f["dialog_" + kind] = seen;
      }

      // The file picker: a video chosen in the start folder, then a cancelled one.
      for (bool choose : {true, false}) {
        auto picked = std::make_shared<std::promise<std::vector<fs::path>>>();
        auto got = picked->get_future();
        desktop::FileDialog d;
        d.title = "Choose a video";
        d.start_in = videos;
        d.filters = {{"Videos", {"mp4", "mov"}}};
        backend->file_dialog(d, [picked](std::vector<fs::path> files) { picked->set_value(std::move(files)); });
        json seen;
        if (!wait_for_toplevel(*backend, GTK_TYPE_FILE_CHOOSER_DIALOG)) {
          seen["error"] = "no file dialog";
        } else {
          fs::path want = videos / "clip.mp4";
          auto deadline = std::chrono::steady_clock::now() + 10s;
          // Cancelling needs no selection, so that round starts as selected and skips the loop.
          bool selected = !choose;
          while (choose && !selected && std::chrono::steady_clock::now() < deadline) {
            // The chooser loads its folder in the background, and a selection made too early may
            // not hold. Each try therefore selects the file and reads the choice back, until both
            // paths agree or ten seconds have passed.
            selected = on_gtk(*backend, [want] {
              auto* chooser = GTK_FILE_CHOOSER(visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG));
              gtk_file_chooser_select_filename(chooser, want.c_str());
              gchar* now = gtk_file_chooser_get_filename(chooser);
              bool ok = now && want == now;
              // The name is a copy owned by the caller; g_free accepts null, which is what comes
              // back while nothing is selected.
              g_free(now);
              return ok;
            });
            if (!selected) std::this_thread::sleep_for(50ms);
          }
          seen["selected"] = selected;
          seen["title"] = on_gtk(*backend, [] {
            // Copied into a string on the GTK thread, because the returned text belongs to the
            // window.
            return std::string(gtk_window_get_title(GTK_WINDOW(visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG))));
          });
          // Sends the response directly, as if the matching button had been pressed, so the button
          // labels do not matter.
          on_gtk(*backend, [choose] {
            gtk_dialog_response(GTK_DIALOG(visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)),
                                choose ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
            return 0;
          });
          auto files = wait_for(got);
          if (files) {
            // Set to an array first, so that a cancelled picker is recorded as [] and not as null.
            seen["files"] = json::array();
            for (auto& p : *files) seen["files"].push_back(p.string());
          } else {
            seen["files"] = "no answer";
          }
        }
        f[choose ? "picker_chosen" : "picker_cancelled"] = seen;
      }

      // A notification reaches the session's notification server.
      backend->notify("Clips ready", "ride-to-victory: 3 clips");
      if (stand_ins.wait_for_notifications(1, 30s)) {
        auto n = stand_ins.notifications().front();
        f["notification"] = {n.app_name, n.summary, n.body};
      }

      // A tray whose image cannot be shown is not made: its creation fails with the reason.
      desktop::TrayConfig broken;
      broken.id = "broken";
      // A 4 x 4 RGBA image needs 4 * 4 * 4 = 64 bytes and this one has 3.
      broken.icon = desktop::TrayImage{{1, 2, 3}, 4, 4};
      auto made = backend->create_tray(broken);
      f["broken_tray"] = made ? "created" : made.error().message();

      // The tray icon registers with the tray host; its menu answers a click.
      auto clicked = std::make_shared<std::promise<std::string>>();
      auto click = clicked->get_future();
      desktop::TrayConfig tray;
      tray.tooltip = "Kestrova";
      // The entry with neither id nor label is the separator, which the tray host lists as "-".
      tray.items = {{"show", "Show Kestrova", true}, {"", "", true}, {"quit", "Quit Kestrova", true}};
      // Setting a promise twice throws, so the first chosen item is kept and later ones are
      // ignored. A once_flag can be neither copied nor moved, so it is shared to keep the callback
      // copyable.
      tray.on_item = [clicked, once = std::make_shared<std::once_flag>()](const std::string& id) {
        std::call_once(*once, [&] { clicked->set_value(id); });
      };
      backend->set_tray(tray);
      if (auto item = stand_ins.wait_for_item(30s)) {
        f["tray_title"] = stand_ins.item_property(*item, "Title");
        f["tray_status"] = stand_ins.item_property(*item, "Status");
        f["tray_menu"] = stand_ins.menu_labels(*item);
        f["tray_click_sent"] = stand_ins.click_menu_entry(*item, "Quit Kestrova");
        auto id = wait_for(click);
        f["tray_clicked"] = id ? *id : "no click";
        backend->set_badge(3);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // The badge reaches the tray host over the bus some time after the call, so the property
        // is polled. It is read once more afterwards, so a timeout records the value that was
        // there instead.
        while (stand_ins.item_property(*item, "XAyatanaLabel") != "3" && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(20ms);
        f["tray_badge"] = stand_ins.item_property(*item, "XAyatanaLabel");
        // Removing the tray is expected to leave its item on the bus with the status "Passive", so
        // the item can still be asked.
        backend->set_tray(std::nullopt);
        deadline = std::chrono::steady_clock::now() + 20s;
        while (stand_ins.item_property(*item, "Status") != "Passive" && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(20ms);
        f["tray_status_after"] = stand_ins.item_property(*item, "Status");
      }
      // Has to come last: the steps above need a running loop, and this ends it and lets run()
      // return 0.
      backend->exit(0);
    });
  });
  // The thread is joinable only if the start callback ran, and joining an empty one would throw.
  // Until the join, `f` still belongs to the checker.
  if (checker.joinable()) checker.join();
  f["exit_code"] = code;

  // Once the loop has ended, window operations from other threads answer at once.
  auto after = std::make_shared<std::promise<json>>();
  auto answered = after->get_future();
  // Detached and holding shared pointers by value: if an operation hung, this function would go on
  // after five seconds and the thread could outlive its locals.
  std::thread([backend, after] {
    desktop::WindowConfig late;
    late.label = "late";
    auto made = backend->create_window(late);
    // The expected results match loop_ended(): an operation that can fail reports the error, the
    // others give an empty value, here false and no labels.
    after->set_value({{"create", made ? "created" : made.error().message()},
                      {"shown", backend->show_window("main")},
                      {"labels", backend->window_labels()}});
  }).detach();
  auto late = wait_for(answered, 5s);
  f["after_exit"] = late ? *late : json("no answer");
  if (!common::files::write_atomically(dir / "findings.json", f.dump(2)))
    throw std::runtime_error("cannot write findings");
}

// The prefix keeps this case out of ordinary runs; the parent starts it by name and sets the
// variable it needs.
TEST(GtkBackendServices, DISABLED_Child) {
  const char* out = std::getenv(kServicesOut);
  ASSERT_NE(out, nullptr);
  run_services_child(out);
}

TEST(GtkBackendServices, DialogsPickerNotificationsAndTrayWork) {
  testing_support::PrivateDesktop session;
  ASSERT_TRUE(session.running()) << session.error();
  // The child looks for the picker among its own top-level windows, so GTK_USE_PORTAL=0 keeps GTK
  // from handing it to a desktop portal in another process.
  auto r = testing_support::run_own_case(
      session, "GtkBackendServices.DISABLED_Child",
      {std::string(kServicesOut) + "=" + session.root().string(), "GTK_USE_PORTAL=0"}, testing_support::kHangBound);
  // Checked first, because a child stopped at the time limit has no meaningful exit code and may
  // have written no findings.
  ASSERT_FALSE(r.timed_out) << r.output;
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto text = common::files::read_file(session.root() / "findings.json");
  ASSERT_TRUE(text) << r.output;
  // Not const, so a top-level key the child never wrote reads as null and fails its comparison.
  json f = json::parse(*text);
  EXPECT_FALSE(f.contains("window_error")) << f["window_error"];
  EXPECT_EQ(f["exit_code"], 0);

  // The dialog shows its title and message over the main window, with the cancel button
  // first; only the OK button accepts.
  for (const char* kind : {"dialog_cancel", "dialog_ok", "dialog_closed"}) {
    const json& d = f[kind];
    EXPECT_FALSE(d.contains("error")) << kind << ": " << d;
    EXPECT_EQ(d["title"], "Quit Kestrova?") << kind;
    EXPECT_EQ(d["texts"], (json{"Quit Kestrova?", "Clips are still rendering."})) << kind;
    EXPECT_EQ(d["buttons"], (json{"Stay", "Quit"})) << kind;
    EXPECT_EQ(d["has_parent"], true) << kind;
  }
  // A question whose first button is OK shows it first.
  EXPECT_EQ(f["dialog_ok_first"]["buttons"], (json{"Quit", "Stay"})) << f["dialog_ok_first"];
  EXPECT_EQ(f["dialog_ok_first"]["accepted"], true);
  EXPECT_EQ(f["dialog_cancel"]["accepted"], false);
  EXPECT_EQ(f["dialog_ok"]["accepted"], true);
  // Closing the window without a choice counts as a refusal.
  EXPECT_EQ(f["dialog_closed"]["accepted"], false);

  EXPECT_EQ(f["picker_chosen"]["title"], "Choose a video");
  EXPECT_EQ(f["picker_chosen"]["selected"], true);
  EXPECT_EQ(f["picker_chosen"]["files"], (json{(session.root() / "videos" / "clip.mp4").string()}));
  // A cancelled picker still answers, with an empty list; "no answer" here would mean its callback
  // never ran.
  EXPECT_EQ(f["picker_cancelled"]["files"], json::array());

  EXPECT_EQ(f["notification"], (json{"Kestrova", "Clips ready", "ride-to-victory: 3 clips"}));

  EXPECT_EQ(f["broken_tray"], "invalid tray image");
  EXPECT_EQ(f["tray_title"], "Kestrova");
  EXPECT_EQ(f["tray_status"], "Active");
  EXPECT_EQ(f["tray_menu"], (json{"Show Kestrova", "-", "Quit Kestrova"}));
  EXPECT_EQ(f["tray_click_sent"], true);
  EXPECT_EQ(f["tray_clicked"], "quit");
  EXPECT_EQ(f["tray_badge"], "3");
  EXPECT_EQ(f["tray_status_after"], "Passive");

  EXPECT_EQ(f["after_exit"],
            (json{{"create", "the event loop is not running"}, {"shown", false}, {"labels", json::array()}}));
}

}  // namespace
