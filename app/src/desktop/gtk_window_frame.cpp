/*
 * Lays out what surrounds the page in a window and returns it as one root widget for the caller to
 * add. The bar is either a header bar floating over the page, a header bar set as the window's
 * title bar, or absent; the menu then follows suit, as a popup behind a button in the bar or as a
 * menu bar above the page. Menu widgets are built recursively from the MenuItem tree and report to
 * one shared callback. The lookup functions walk the finished widgets instead of that tree, so
 * they see the texts and states GTK really holds.
 */
#include "desktop/gtk_window_frame.hpp"

#include <memory>

namespace desktop {

namespace {

// The same name is written out in the selector of the style sheet below; change both together.
constexpr const char* kOverlayClass = "kestrova-overlay-titlebar";

// The provider applies to the whole screen, so one covers all overlay bars. The flag keeps later
// windows from adding it again.
void install_overlay_style() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "headerbar.kestrova-overlay-titlebar {"
                                  " background: none; background-color: transparent; box-shadow: none;"
                                  " border: none; min-height: 0; padding: 4px 6px; }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference, so the style outlives this one.
  g_object_unref(css);
}

// The free part of the overlay bar moves the window; a double click maximises or restores it.
gboolean on_bar_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(widget));
  // GDK sends the ordinary presses of a double click as well, so a move may already have begun
  // when this event comes.
  if (event->type == GDK_2BUTTON_PRESS) {
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
    return TRUE;
  }
  // Lets the triple-click event through, which would otherwise start another move.
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  gtk_window_begin_move_drag(window, static_cast<int>(event->button), static_cast<int>(event->x_root),
                             static_cast<int>(event->y_root), event->time);
  return TRUE;
}

// What one menu item needs when activated. It holds its own copy of the item, so the vector the
// menu was built from may go away, and it is deleted with the signal's closure.
struct ItemTarget {
  std::shared_ptr<OnMenuItem> on_item;
  MenuItem item;
};

void fill(GtkMenuShell* shell, const std::vector<MenuItem>& items, const std::shared_ptr<OnMenuItem>& on_item) {
  for (const auto& item : items) {
    GtkWidget* w = nullptr;
    if (item.kind == MenuItem::Kind::Separator) {
      w = gtk_separator_menu_item_new();
    } else if (item.kind == MenuItem::Kind::Submenu) {
      w = gtk_menu_item_new_with_label(item.text.c_str());
      GtkWidget* sub = gtk_menu_new();
      fill(GTK_MENU_SHELL(sub), item.children, on_item);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      // A submenu without entries is shown greyed out, as there is nothing to open.
      gtk_widget_set_sensitive(w, !item.children.empty());
    } else {
      std::string text = item.text;
      // Only the label shown changes: with about_name "Foo" it reads "About Foo", while the item
      // handed to the callback still says "About", the text that the callback's receiver compares.
      if (item.text == "About" && item.about_name) text = "About " + *item.about_name;
      w = gtk_menu_item_new_with_label(text.c_str());
      gtk_widget_set_sensitive(w, menu_item_available(item));
      g_signal_connect_data(
          w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* target = static_cast<ItemTarget*>(data);
            // An empty std::function would throw when called, so it is tested first.
            if (*target->on_item) (*target->on_item)(target->item);
          }),
          new ItemTarget{on_item, item}, [](gpointer data, GClosure*) { delete static_cast<ItemTarget*>(data); },
          GConnectFlags(0));
    }
    gtk_menu_shell_append(shell, w);
  }
}

std::string item_text(GtkWidget* w) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(w)) return "-";
  const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
  return label ? label : "";
}

// Lists items depth first, each with its parents' texts in front: a submenu "Edit" with "Copy"
// gives "Edit" and then "Edit/Copy". The "(disabled)" mark is added to the output only and so
// never ends up in a child's prefix.
void collect(GtkWidget* shell, const std::string& prefix, std::vector<std::string>& out) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    std::string entry = prefix + item_text(w);
    out.push_back(entry + (gtk_widget_get_sensitive(w) || GTK_IS_SEPARATOR_MENU_ITEM(w) ? "" : " (disabled)"));
    if (GtkWidget* sub = GTK_IS_MENU_ITEM(w) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)) : nullptr)
      collect(sub, entry + "/", out);
  }
  // Frees the list alone; the widgets in it still belong to the menu.
  g_list_free(children);
}

}  // namespace

// These two predefined entries have no action behind them, so fill greys them out. An item of
// another kind with the same text stays usable.
bool menu_item_available(const MenuItem& item) {
  return item.kind != MenuItem::Kind::Predefined || (item.text != "Services" && item.text != "Hide Others");
}

// The window's title must be set beforehand, since the bar copies it. Overlay style without
// decorations does not get the floating bar: it falls to the second branch and has a header bar as
// its title bar.
WindowFrame build_window_frame(GtkWindow* window, GtkWidget* view, const WindowConfig& c,
                               const std::vector<MenuItem>& menu, OnMenuItem on_item) {
  WindowFrame frame;
  frame.root = view;
  GtkWidget* bar = nullptr;
  if (c.title_bar_style == TitleBarStyle::Overlay && c.decorations) {
    // No title bar of the window's own: an empty, never shown one keeps the client-side frame
    // (edges to resize by) without a strip above the page.
    GtkWidget* none = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    // The caller shows the window with gtk_widget_show_all, which would otherwise reveal this
    // placeholder too.
    gtk_widget_set_no_show_all(none, TRUE);
    gtk_window_set_titlebar(window, none);
    install_overlay_style();
    bar = gtk_header_bar_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(bar), kOverlayClass);
    GtkWidget* grip = gtk_event_box_new();
    // With no visible window the event box catches presses without painting a background over the
    // page.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(grip), FALSE);
    gtk_widget_add_events(grip, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(grip, "button-press-event", G_CALLBACK(&on_bar_press), nullptr);
    gtk_container_add(GTK_CONTAINER(grip), bar);
    // Aligned to the end and the top, the bar takes only its natural size in the corner, and the
    // rest of the page still receives clicks.
    gtk_widget_set_halign(grip, GTK_ALIGN_END);
    gtk_widget_set_valign(grip, GTK_ALIGN_START);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), view);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), grip);
    frame.root = overlay;
  } else if (c.hidden_title || c.title_bar_style != TitleBarStyle::Visible) {
    // A bare header bar keeps the window buttons above the page.
    bar = gtk_header_bar_new();
    gtk_window_set_titlebar(window, bar);
  }
  if (bar) {
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), c.hidden_title ? "" : gtk_window_get_title(window));
    frame.title_bar = bar;
  }
  // Without a menu frame.menu is left as it was, and the page gets no extra box around it.
  if (menu.empty()) return frame;

  // Shared, because every item at every depth keeps the callback for as long as it lives.
  auto shared = std::make_shared<OnMenuItem>(std::move(on_item));
  if (bar) {
    // In the header bar: one menu button with the whole menu.
    GtkWidget* popup = gtk_menu_new();
    fill(GTK_MENU_SHELL(popup), menu, shared);
    // The popup is not a child of the window, so showing the window would not show its items.
    gtk_widget_show_all(popup);
    GtkWidget* button = gtk_menu_button_new();
    gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), popup);
    gtk_widget_set_tooltip_text(button, "Menu");
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
    frame.menu = popup;
    return frame;
  }
  // Without a header bar: a menu bar above the page.
  GtkWidget* menu_bar = gtk_menu_bar_new();
  fill(GTK_MENU_SHELL(menu_bar), menu, shared);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
  // The page expands into all the space left over, while the menu bar keeps its natural height.
  gtk_box_pack_start(GTK_BOX(box), frame.root, TRUE, TRUE, 0);
  frame.root = box;
  frame.menu = menu_bar;
  return frame;
}

std::vector<std::string> menu_entries(GtkWidget* menu) {
  std::vector<std::string> out;
  if (menu) collect(menu, "", out);
  return out;
}

// Follows the path one level per step, comparing the texts as shown: {"Edit", "Copy"} finds "Edit"
// and then looks in its submenu. The first of several equal texts wins, and an empty path finds
// nothing.
GtkWidget* find_menu_item(GtkWidget* menu, const std::vector<std::string>& path) {
  GtkWidget* shell = menu;
  GtkWidget* found = nullptr;
  for (const auto& step : path) {
    // The path goes on, but the last item found has no submenu, or there was no menu to begin
    // with.
    if (!shell) return nullptr;
    found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = children; l && !found; l = l->next)
      if (GTK_IS_MENU_ITEM(l->data) && item_text(GTK_WIDGET(l->data)) == step) found = GTK_WIDGET(l->data);
    g_list_free(children);
    if (!found) return nullptr;
    shell = gtk_menu_item_get_submenu(GTK_MENU_ITEM(found));
  }
  return found;
}

}  // namespace desktop
