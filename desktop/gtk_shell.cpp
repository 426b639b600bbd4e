// The Linux window: GTK 3 with a WebKitGTK view of the in-process service.
#include "desktop/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>

#include "core/data_folder.h"
#include "core/debug_log.h"
#include "host/file_dialog.h"
#include "host/firewall.h"
#include "platform/sleep_blocker.h"
#include "platform/thread_name.h"
#include "show/current_file.h"
#include "show/show_file.h"

namespace tess::desktop {
namespace {

// State of the one window, shared by the GTK callbacks below through SHELL. They run on the main
// thread, inside the loop that run_window() starts.
struct Shell {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::map<std::string, GtkCheckMenuItem*> sort_items, size_items;
  GtkCheckMenuItem* demo_item = nullptr;
  GtkCheckMenuItem* prompt_item = nullptr;
  std::atomic<bool> closing{false};
  bool syncing = false;  // check marks set by the sync, not by the user
  bool loaded = false;
  bool sync_started = false;
  guint sync_timer = 0;
  // Empty makes the next poll apply the state even when the page did not change. on_item() needs
  // this: clicking the size in use makes GTK clear its mark while menuState() stays equal, and the
  // comparison alone would leave the mark off.
  std::optional<Json> last_applied;
  ShellOptions opts;
};
// Null until run_window() sets it, and left pointing at a static object afterwards, so callbacks
// that come late still find valid memory.
Shell* SHELL = nullptr;

// Page code runs asynchronously on the view's own process, so the window never waits on it.
using JsDone = std::function<void(std::optional<std::string>)>;
// Starts code in the page and returns at once; done later gets the result as text on the GTK
// thread. nullopt means the call gave no value, for example because the script threw; "" means
// undefined or null; the boolean true arrives as "true". Without a view nothing runs and done is
// not called.
void run_js(const std::string& code, JsDone done = nullptr) {
  if (!SHELL || !SHELL->view) return;
  // Ownership passes through the C callback as a raw pointer; the unique_ptr there takes it back
  // and frees it after the call.
  auto* held = done ? new JsDone(std::move(done)) : nullptr;
  webkit_web_view_evaluate_javascript(
      SHELL->view, code.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<JsDone> cb(static_cast<JsDone*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        std::optional<std::string> out;
        if (v) {
          if (!jsc_value_is_undefined(v) && !jsc_value_is_null(v)) {
            char* s = jsc_value_to_string(v);
            out = s ? s : "";
            g_free(s);
          } else {
            out = "";
          }
          g_object_unref(v);
        }
        if (err) g_error_free(err);
        if (cb && *cb) (*cb)(out);
      },
      held);
}

// Runs fn once on the GTK thread after about ms milliseconds. The heap copy is deleted after the
// run, also when fn throws.
void later(unsigned ms, std::function<void()> fn) {
  auto* held = new std::function<void()>(std::move(fn));
  g_timeout_add(
      ms,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        try {
          (*f)();
        } catch (...) {
          crash("timer", current_failure());
        }
        return G_SOURCE_REMOVE;
      },
      held);
}

// ---------------------------------------------------------------- menu sync

void apply_state(const Json& state) {
  // gtk_check_menu_item_set_active() emits "activate" when a mark changes, which lands in
  // on_item(). With the flag up on_item() returns early; without it the sync would send the page
  // commands as if the user had clicked.
  SHELL->syncing = true;
  const std::string sort = text_of(state, "sort"), size = text_of(state, "size");
  for (auto& [mode, item] : SHELL->sort_items) gtk_check_menu_item_set_active(item, mode == sort);
  for (auto& [s, item] : SHELL->size_items) gtk_check_menu_item_set_active(item, s == size);
  gtk_check_menu_item_set_active(SHELL->demo_item, truthy(state, "demo"));
  gtk_check_menu_item_set_active(SHELL->prompt_item, truthy(state, "startupprompt"));
  SHELL->syncing = false;
  const std::string title = shell_title(state);
  if (title != gtk_window_get_title(GTK_WINDOW(SHELL->window)))
    gtk_window_set_title(GTK_WINDOW(SHELL->window), title.c_str());
  if (trace_on()) {
    // What the menu now shows, read back from the items themselves.
    std::string checked;
    for (const MenuItem& mi : menu_tree()) {
      GtkCheckMenuItem* item = mi.kind == ItemKind::sort     ? SHELL->sort_items[mi.value]
                               : mi.kind == ItemKind::size   ? SHELL->size_items[mi.value]
                               : mi.kind == ItemKind::demo   ? SHELL->demo_item
                               : mi.kind == ItemKind::prompt ? SHELL->prompt_item
                                                             : nullptr;
      if (item && gtk_check_menu_item_get_active(item)) checked += std::string(checked.empty() ? "" : ", ") + mi.label;
    }
    trace("menu_sync: checked " + checked);
  }
}

// One poll. It asks the page and returns; the answer arrives in the lambda later, when the window
// may already be closing, hence the second check there. Returning G_SOURCE_REMOVE ends the timer,
// so its id is zeroed first to let start_sync() make a new one.
gboolean sync_tick(gpointer) {
  if (!SHELL || SHELL->closing) {
    if (SHELL) SHELL->sync_timer = 0;
    return G_SOURCE_REMOVE;
  }
  run_js("typeof menuState === 'function' ? menuState() : ''", [](std::optional<std::string> text) {
    if (!SHELL || SHELL->closing || !text) return;
    auto state = parse_menu_state(*text);
    if (!state) {
      crash("menu_sync", "menuState() gave no JSON object");
      return;
    }
    if (state->empty() || state == SHELL->last_applied) return;
    apply_state(*state);
    SHELL->last_applied = *state;
  });
  return G_SOURCE_CONTINUE;
}

void start_sync() {
  // After a cancelled close the old timer may still be running; a second one would double the
  // polling.
  if (SHELL->sync_timer) return;
  SHELL->sync_timer = g_timeout_add(700, sync_tick, nullptr);
  sync_tick(nullptr);
}

// Runs at each stage of a page load, reloads included. The committed stage starts the one-time
// paint probe, the finished stage the menu sync; sync_started keeps later loads from scheduling it
// again, as the timer outlives a reload.
void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  static bool probed = false;
  if (ev == WEBKIT_LOAD_COMMITTED && !probed && trace_on()) {
    probed = true;
    {
      // For the start-up benchmark: the first cards on screen, two frames after they exist.
      webkit_web_view_call_async_javascript_function(
          SHELL->view,
          "return await new Promise(done => { const look = () => document.querySelector('#cards > *') ? "
          "requestAnimationFrame(() => requestAnimationFrame(() => done(true))) : setTimeout(look, 10); look(); });",
          -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer) {
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (v) g_object_unref(v);
            if (err) g_error_free(err);
            trace("dashboard painted");
          },
          nullptr);
    }
  }
  if (ev != WEBKIT_LOAD_FINISHED) return;
  trace("page loaded");
  SHELL->loaded = true;
  SHELL->last_applied.reset();  // a reloaded page is synced afresh
  if (SHELL->sync_started) return;
  SHELL->sync_started = true;
  later(1000, [] {
    trace("menu_sync: polling");
    start_sync();
  });
}

// WebKit runs the page in a process of its own, so its end leaves the window standing. Once the
// reload finishes, on_load_changed() clears last_applied and the menu is synced to the fresh page.
gboolean on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was ended";
  crash("web_process", std::string("the page's process ") + why + "; reloading");
  if (SHELL->closing) return FALSE;
  webkit_web_view_reload(view);
  return FALSE;
}

// ---------------------------------------------------------------- menu

void on_item(GtkMenuItem* item, gpointer data) {
  // data is the MenuItem that build_menu_bar() connected; a click runs its call in the page, and
  // the marks follow from what menuState() says afterwards.
  const auto* mi = static_cast<const MenuItem*>(data);
  if (SHELL->syncing) return;
  if (mi->kind == ItemKind::exit) {
    // Once the menu has let go of the pointer and keyboard: the question runs a loop of its own.
    g_idle_add(
        [](gpointer) -> gboolean {
          // Same path as the window's close button: it raises "delete-event", so on_delete() can
          // still ask and refuse.
          gtk_window_close(GTK_WINDOW(SHELL->window));
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return;
  }
  // A check the user flipped shows the page's answer at the next poll, not the click.
  SHELL->last_applied.reset();
  if (mi->call) run_js(mi->call);
}

GtkWidget* labelled_item(const MenuItem& mi, bool check) {
  GtkWidget* item;
  if (check) {
    item = gtk_check_menu_item_new_with_label(mi.label);
    // Only the drawing is that of a radio button. The items form no GTK group, so clicking one
    // does not clear its neighbours; apply_state() does that at the next poll.
    if (mi.kind == ItemKind::sort || mi.kind == ItemKind::size)
      gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
  } else {
    item = gtk_menu_item_new_with_label(mi.label);
  }
  return item;
}

// A shortcut shown at the right of an item; the page handles the key itself.
void show_hint(GtkWidget* item, const char* hint) {
  if (!hint) return;
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (!GTK_IS_ACCEL_LABEL(label)) return;
  std::string h = hint;
  GdkModifierType mods = static_cast<GdkModifierType>(0);
  // Strips one leading modifier and records it. The calls below run in a fixed order, so a hint
  // must name Ctrl before Shift: "Ctrl+Shift+S" becomes "Shift+S", then "S" with both masks.
  auto take = [&](const char* prefix, GdkModifierType m) {
    if (h.rfind(prefix, 0) == 0) {
      h = h.substr(std::string(prefix).size());
      mods = static_cast<GdkModifierType>(mods | m);
    }
  };
  take("Ctrl+", GDK_CONTROL_MASK);
  take("Shift+", GDK_SHIFT_MASK);
  // gdk_keyval_from_name() knows key names, not characters, so the question mark needs its own
  // case; letters and names such as F1 go through as they are.
  const guint key = h == "?" ? GDK_KEY_question : gdk_keyval_from_name(h.c_str());
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), gdk_keyval_to_lower(key), mods);
}

// Also fills the item maps and pointers in SHELL, so SHELL must be set before, and apply_state()
// may run only after.
GtkWidget* build_menu_bar() {
  GtkWidget* bar = gtk_menu_bar_new();
  std::map<std::string, GtkWidget*> menus;
  for (const char* name : menu_names()) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic((std::string("_") + name).c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    menus[name] = menu;
  }
  std::map<std::string, GtkWidget*> subs;
  for (const MenuItem& mi : menu_tree()) {
    if (mi.windows_only && THIS_OS != Os::windows) continue;
    GtkWidget* parent = menus[mi.menu];
    if (mi.sub) {
      // The key joins menu and submenu title, so equal titles under two menus stay apart. The
      // first entry that names a submenu creates it; the reference then stores the new widget in
      // the map, and later entries are appended to it.
      auto& sub = subs[std::string(mi.menu) + "/" + mi.sub];
      if (!sub) {
        GtkWidget* holder = gtk_menu_item_new_with_label(mi.sub);
        sub = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(holder), sub);
        gtk_menu_shell_append(GTK_MENU_SHELL(parent), holder);
        show_hint(holder, mi.hint);
      }
      parent = sub;
    }
    if (mi.kind == ItemKind::separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(parent), gtk_separator_menu_item_new());
      continue;
    }
    const bool check = mi.kind == ItemKind::sort || mi.kind == ItemKind::size || mi.kind == ItemKind::demo ||
                       mi.kind == ItemKind::prompt;
    GtkWidget* item = labelled_item(mi, check);
    if (!mi.sub) show_hint(item, mi.hint);
    // The signal keeps the address of mi, not a copy, so the list behind menu_tree() has to stay
    // in place as long as the menu exists.
    g_signal_connect(item, "activate", G_CALLBACK(on_item), const_cast<MenuItem*>(&mi));
    gtk_menu_shell_append(GTK_MENU_SHELL(parent), item);
    if (mi.kind == ItemKind::sort) SHELL->sort_items[mi.value] = GTK_CHECK_MENU_ITEM(item);
    if (mi.kind == ItemKind::size) SHELL->size_items[mi.value] = GTK_CHECK_MENU_ITEM(item);
    if (mi.kind == ItemKind::demo) SHELL->demo_item = GTK_CHECK_MENU_ITEM(item);
    if (mi.kind == ItemKind::prompt) SHELL->prompt_item = GTK_CHECK_MENU_ITEM(item);
  }
  return bar;
}

// ---------------------------------------------------------------- frame and closing

std::vector<Rect> monitors() {
  std::vector<Rect> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
    GdkRectangle g;
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &g);
    out.push_back({g.x, g.y, g.width, g.height});
  }
  return out;
}

Frame current_frame() {
  Frame f;
  gtk_window_get_position(GTK_WINDOW(SHELL->window), &f.x, &f.y);
  gtk_window_get_size(GTK_WINDOW(SHELL->window), &f.width, &f.height);
  f.maximized = gtk_window_is_maximized(GTK_WINDOW(SHELL->window));
  return f;
}

Frame RESTORED;  // the last frame while not maximized: a maximized window is saved with it

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer) {
  // Fires on moves and resizes. While maximized, RESTORED keeps the earlier frame, which
  // save_window_frame() needs.
  if (!gtk_window_is_maximized(GTK_WINDOW(SHELL->window))) RESTORED = current_frame();
  return FALSE;
}

// A maximized window is saved with the bounds it returns to.
void save_window_frame() {
  // For example, a window of 1200 by 800 that is then maximized reports its enlarged size here;
  // the saved frame has 1200 by 800 with maximized set.
  Frame f = current_frame();
  if (f.maximized) {
    Frame r = RESTORED;
    r.maximized = true;
    f = r;
  }
  save_frame(shell_dir() / WINDOW_FILE, f);
}

Answer ask_save(const std::string& name) {
  GtkWidget* dlg = gtk_message_dialog_new(GTK_WINDOW(SHELL->window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_NONE, "%s", save_question(THIS_OS, name).c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), "Tessarine");
  gtk_dialog_add_buttons(GTK_DIALOG(dlg), "_Don't Save", GTK_RESPONSE_NO, "_Cancel", GTK_RESPONSE_CANCEL, "_Save",
                         GTK_RESPONSE_YES, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_YES);
  const int r = gtk_dialog_run(GTK_DIALOG(dlg));
  gtk_widget_destroy(dlg);
  // Escape or closing the dialog gives a response other than these two and counts as cancel, so
  // only an explicit button can discard the changes.
  return r == GTK_RESPONSE_YES ? Answer::save : r == GTK_RESPONSE_NO ? Answer::discard : Answer::cancel;
}

// Decides whether the window may close. closing_guard() gets the steps as callbacks, along with
// the closing flag. FALSE lets GTK destroy the window, whose "destroy" signal ends the main loop;
// TRUE keeps the window open.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  GuardOps ops;
  ops.attached = SHELL->opts.attached;
  ops.save_frame = save_window_frame;
  ops.autosave = [] { show::autosave(true); };
  ops.dirty = [] { return show::DIRTY.load(); };
  ops.current_file = [] { return show::current_file(); };
  ops.ask = ask_save;
  ops.save_dialog = [] { return host::native_file_dialog("save"); };
  ops.save_to = [](const std::string& path) { show::save_show_to(path); };
  ops.crash = [](const std::string& place, const std::string& what) { crash(place, what); };
  const bool close = closing_guard(ops, SHELL->closing);
  // The sync loop ends with the closing flag; a cancelled close starts it again.
  if (!close && SHELL->sync_started) start_sync();
  return close ? FALSE : TRUE;
}

// The session ends or somebody stops the process: no question can be asked, but the frame
// and the safety copy are written before the window goes.
gboolean on_stop_signal(gpointer) {
  // g_unix_signal_add() delivers the signal through the main loop, not in signal context, so
  // writing files is allowed here. The exchange lets only the first stop do the work; a signal
  // that finds the flag already set changes nothing.
  if (SHELL->closing.exchange(true)) return G_SOURCE_CONTINUE;
  try {
    save_window_frame();
  } catch (...) {
    // A frame that cannot be saved must not keep the safety copy below from being written.
    crash("save_window_geometry", current_failure());
  }
  // An attached window has no service of its own: another process holds the port.
  if (!SHELL->opts.attached) show::autosave(true);
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

// ---------------------------------------------------------------- firewall prompt and menu test

void firewall_prompt() {
  // The wait and the firewall query would freeze the window, so they run off the GTK thread. GTK
  // itself may be used only on the main thread; g_idle_add() may be called from any thread and
  // queues the dialog there.
  std::thread([] {
    platform::name_thread("fw-prompt");
    try {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      auto text = firewall_prompt_text(host::firewall_state());
      if (!text) return;
      auto* held = new std::string(*text);
      g_idle_add(
          [](gpointer data) -> gboolean {
            std::unique_ptr<std::string> t(static_cast<std::string*>(data));
            if (!SHELL || SHELL->closing) return G_SOURCE_REMOVE;
            GtkWidget* dlg = gtk_message_dialog_new(GTK_WINDOW(SHELL->window), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                                    GTK_BUTTONS_YES_NO, "%s", t->c_str());
            gtk_window_set_title(GTK_WINDOW(dlg), "Tessarine");
            gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_YES);
            const int r = gtk_dialog_run(GTK_DIALOG(dlg));
            gtk_widget_destroy(dlg);
            if (r == GTK_RESPONSE_YES) std::thread([] { host::firewall_fix(); }).detach();
            return G_SOURCE_REMOVE;
          },
          held);
    } catch (...) {
      crash("firewall_prompt", current_failure());
    }
  }).detach();
}

// Scripted check for --menu-test. Each step starts from the answer callback of the one before,
// since run_js() does not wait: set the size, read it back after 1.5 s, open the settings, then
// the about box, print one line and close.
void menu_test() {
  later(8000, [] {
    run_js("setSize('s')");
    later(1500, [] {
      run_js(
          "JSON.stringify([cardSize, document.body.classList.contains('native')])", [](std::optional<std::string> a) {
            run_js(
                "openPrefs(); JSON.stringify(_drawerOpen === true && _drawerTab === 'settings')",
                [a](std::optional<std::string> b) {
                  run_js(
                      "toggleDrawer(false); openAbout(); JSON.stringify(aboutdlg.open && aboutbody.children.length)",
                      [a, b](std::optional<std::string> c) {
                        // Parsed without exceptions: bad text becomes a discarded value, which is
                        // not an array and so leads to the FAIL line.
                        const Json first = a ? Json::parse(*a, nullptr, false) : Json();
                        if (!a || !b || !c || !first.is_array() || first.size() != 2) {
                          std::cout << "menu-test: FAIL " << (a ? *a : "no answer") << std::endl;
                        } else {
                          std::cout << "menu-test: size=" << (first[0].is_string() ? first[0].get<std::string>() : "")
                                    << " native=" << (first[1] == true ? "True" : "False")
                                    << " prefs=" << (*b == "true" ? "True" : "False") << " about=" << *c << std::endl;
                        }
                        later(6000, [] { gtk_window_close(GTK_WINDOW(SHELL->window)); });
                      });
                });
          });
    });
  });
}

}  // namespace

// Needs no main window, so main() can use it for failures before run_window(); gtk_start() must
// have succeeded. Blocks until the user answers.
void show_error_dialog(const std::string& text) {
  GtkWidget* dlg =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), "Tessarine");
  gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dlg));
  gtk_widget_destroy(dlg);
}

// gtk_init_check() returns false without a display, where gtk_init() would end the program.
bool gtk_start(int* argc, char*** argv) {
  return gtk_init_check(argc, argv);
}

// Blocks in the GTK loop until the window is gone or a stop signal arrives; main() then stops the
// service.
void run_window(const ShellOptions& opts) {
  static Shell shell;
  SHELL = &shell;
  shell.opts = opts;

  platform::SleepBlocker blocker;

  // The saved frame is judged against the monitors present now, so one from a screen since
  // unplugged can be turned down; then the defaults apply and the window is centred.
  const auto saved =
      load_frame(shell_dir() / WINDOW_FILE, [](const Frame& f) { return on_screen_monitors(f, monitors()); });
  const Frame frame = saved.value_or(Frame{});

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shell.window = win;
  gtk_window_set_title(GTK_WINDOW(win), (std::string("Tessarine v") + VERSION).c_str());
  gtk_window_set_icon_name(GTK_WINDOW(win), "tessarine");
  gtk_window_set_default_size(GTK_WINDOW(win), frame.width, frame.height);
  if (saved)
    gtk_window_move(GTK_WINDOW(win), frame.x, frame.y);
  else
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  // Set before maximizing, so there are bounds to save even if the window is closed without ever
  // being restored.
  RESTORED = frame;
  if (frame.maximized) gtk_window_maximize(GTK_WINDOW(win));

  // The view keeps its storage in "webview" of the data folder, not in a private session.
  const std::string store = (core::data_dir() / "webview").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", store.c_str(), "base-cache-directory", (store + "/cache").c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  shell.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
  GdkRGBA bg;
  gdk_rgba_parse(&bg, BACKGROUND);
  webkit_web_view_set_background_color(shell.view, &bg);
  WebKitSettings* s = webkit_web_view_get_settings(shell.view);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_gone), nullptr);
  // No context menu: the window is an instrument, not a browser.
  g_signal_connect(shell.view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), build_menu_bar(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(shell.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);

  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_stop_signal, nullptr);

  webkit_web_view_load_uri(shell.view, page_address(PORT).c_str());
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
  blocker.start();
  trace("on_start");
  firewall_prompt();
  if (opts.menu_test) menu_test();

  gtk_main();
  shell.closing = true;
  blocker.stop();
}

}  // namespace tess::desktop
