// The resources the page holds by number: images, menus (with popups) and the tray.
#include <algorithm>
#include <set>

#include "desktop/framework/framework_support.hpp"

namespace desktop::framework::detail {

// An image argument: an image resource's number, encoded bytes (an array of numbers) or a
// path inside the asset scope.
FrameworkImage image_arg(Context& c, std::string_view name, const json& v) {
  // The lock is taken here, so a caller must not hold it already; make_menu lets go of it first.
  // The image is copied out before the lock is released, so the result does not depend on the
  // resource staying open.
  if (v.is_number_unsigned() || v.is_number_integer()) {
    std::lock_guard lock(c.state.mutex);
    return c.state.get<ImageResource>(v.get<uint32_t>(), "image").image;
  }
  if (v.is_array()) {
    std::string bytes;
    for (const auto& b : v) {
      if (!b.is_number_unsigned() && !b.is_number_integer()) c.args.wrong(name, b, "u8");
      // Reading a signed 64-bit value keeps -1 or 256 visible to the range check; a direct cast to
      // a byte would turn them into 255 and 0.
      int64_t n = b.get<int64_t>();
      if (n < 0 || n > 255) c.args.invalid(name, "invalid value: integer `" + std::to_string(n) + "`, expected u8");
      bytes.push_back(static_cast<char>(n));
    }
    // An empty array is not checked here: decode_image refuses it with its own message.
    auto image = decode_image(bytes);
    if (!image) refuse(image.error().message());
    return *image;
  }
  if (v.is_string()) {
    // Only the program's own folders (the asset scope): the page names no other file to read.
    auto scope = c.backend.services().scope;
    // A missing scope admits nothing, the same as a path the scope turns down. What is read
    // afterwards is the path the scope answered, not the page's text.
    auto admitted = scope ? scope->admit(v.get<std::string>()) : std::nullopt;
    if (!admitted) refuse("path not allowed on the configured scope: " + v.get<std::string>());
    auto image = read_image_file(*admitted);
    if (!image) refuse(image.error().message());
    return *image;
  }
  c.args.wrong(name, v, "an image");
}

// The image commands validate and decode before they take the lock, and hold it just to store or
// read a resource. The commands that make an image answer the number it was stored under, which
// the other commands take as `rid`.
void image_keys(CommandTable& t) {
  t.add("plugin:image|new", [](Context& c) -> std::optional<ojson> {
    const json& rgba = c.args.required("rgba");
    if (!rgba.is_array()) c.args.wrong("rgba", rgba, "a sequence");
    uint64_t w = c.args.id("width"), h = c.args.id("height");
    // The sides are bounded before they are multiplied, so a huge width cannot wrap the product
    // round to a matching count. A 2 x 1 image needs 2 * 1 * 4 = 8 numbers; a zero side is refused
    // even with no pixels.
    if (w == 0 || h == 0 || w > kMaxImageSide || h > kMaxImageSide || rgba.size() != w * h * 4)
      refuse("the image's pixels do not match its size");
    FrameworkImage image{std::vector<uint8_t>(), uint32_t(w), uint32_t(h)};
    image.rgba.reserve(rgba.size());
    for (const auto& b : rgba) {
      // A fraction such as 1.5 is refused as well as a number outside 0 to 255. The checks run
      // left to right, so the value is read once it is known to be an integer.
      if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) c.args.wrong("rgba", b, "u8");
      image.rgba.push_back(uint8_t(b.get<int64_t>()));
    }
    std::lock_guard lock(c.state.mutex);
    return ojson(c.state.add(ImageResource{std::move(image)}));
  });
  t.add("plugin:image|from_bytes", [](Context& c) -> std::optional<ojson> {
    const json& bytes = c.args.required("bytes");
    // image_arg would also take a resource number or a path, so this command narrows the argument
    // to an array first.
    if (!bytes.is_array()) c.args.wrong("bytes", bytes, "a sequence");
    auto image = image_arg(c, "bytes", bytes);
    std::lock_guard lock(c.state.mutex);
    return ojson(c.state.add(ImageResource{std::move(image)}));
  });
  t.add("plugin:image|from_path", [](Context& c) -> std::optional<ojson> {
    // Wrapped as a JSON string, the path goes through image_arg's string case and with it the
    // scope check.
    auto image = image_arg(c, "path", json(c.args.str("path")));
    std::lock_guard lock(c.state.mutex);
    return ojson(c.state.add(ImageResource{std::move(image)}));
  });
  t.add("plugin:image|rgba", [](Context& c) -> std::optional<ojson> {
    std::lock_guard lock(c.state.mutex);
    // The pixels are turned into JSON while the lock is held, because `get` refers to the image
    // inside the table.
    return ojson(c.state.get<ImageResource>(uint32_t(c.args.id("rid")), "image").image.rgba);
  });
  t.add("plugin:image|size", [](Context& c) -> std::optional<ojson> {
    std::lock_guard lock(c.state.mutex);
    const auto& image = c.state.get<ImageResource>(uint32_t(c.args.id("rid")), "image").image;
    return size_json(image.width, image.height);
  });
  t.add("plugin:resources|close", [](Context& c) -> std::optional<ojson> {
    uint32_t rid = uint32_t(c.args.id("rid"));
    std::lock_guard lock(c.state.mutex);
    // Any kind of resource can be closed here, menus and trays included. A menu that lists the
    // number keeps it among its children, which is why the code that walks children skips numbers
    // no longer in the table.
    if (!c.state.resources.erase(rid)) refuse("resource " + std::to_string(rid) + " not found");
    return ojson(nullptr);
  });
}

namespace {

// ---- menus ----------------------------------------------------------------------------------------

const std::vector<std::string> kMenuKinds = {"Menu", "Submenu", "MenuItem", "Predefined", "Check", "Icon"};

// Makes one menu resource from its options (items inline or by [rid, kind]). State locked.
uint32_t make_menu(Context& c, const std::string& kind, const json& options, std::optional<uint64_t> handler);

// Takes an item in either form and answers its number: an existing item is passed on, an inline
// one is made through make_menu, which calls back here for nested items. The state must be locked.
uint32_t menu_item_ref(Context& c, const json& item, std::optional<uint64_t> handler) {
  if (item.is_array() && item.size() == 2 && item[0].is_number_integer()) {
    uint32_t rid = item[0].get<uint32_t>();
    // Called for its check alone: the number has to belong to a menu resource. The kind the page
    // wrote beside it is not compared.
    c.state.get<MenuResource>(rid, "menu item");
    return rid;
  }
  if (!item.is_object()) c.args.wrong("items", item, "a menu item");
  // An inline item does not name its kind, so the first telling key decides and the order matters:
  // an object with both `items` and `checked` is a Submenu, and `{"text": "Open"}` is a MenuItem.
  std::string kind = item.contains("items")     ? "Submenu"
                     : item.contains("item")    ? "Predefined"
                     : item.contains("checked") ? "Check"
                     : item.contains("icon")    ? "Icon"
                                                : "MenuItem";
  return make_menu(c, kind, item, handler);
}

// Fills a local MenuResource and adds it to the table last, after its children, since it records
// them by number. The lock held on entry is held again on return and on an exception, but an icon
// item releases it in between, so a caller must not rely on references into the table across this
// call.
uint32_t make_menu(Context& c, const std::string& kind, const json& options, std::optional<uint64_t> handler) {
  if (std::find(kMenuKinds.begin(), kMenuKinds.end(), kind) == kMenuKinds.end())
    c.args.invalid("kind", "unknown variant `" + kind + "`");
  MenuResource m;
  m.kind = kind;
  // The page that made the item receives its callback later, whichever window the menu is shown
  // in.
  m.owner = c.args.caller();
  m.handler = handler;
  if (!options.is_null() && !options.is_object()) c.args.wrong("options", options, "menu options");
  // With null options replaced by an empty object, the lookups below need no special case. A field
  // of the wrong type is passed over and leaves the default in place.
  json o = options.is_object() ? options : json::object();
  if (o.contains("id") && o["id"].is_string()) m.id = o["id"];
  // The counter belongs to the shared state, one reason the lock is needed here. An id given as an
  // empty string is replaced as well.
  if (m.id.empty()) m.id = "kestrova-menu-" + std::to_string(c.state.next_menu_id++);
  if (o.contains("text") && o["text"].is_string()) m.text = o["text"];
  if (o.contains("enabled") && o["enabled"].is_boolean()) m.enabled = o["enabled"];
  if (o.contains("checked") && o["checked"].is_boolean()) m.checked = o["checked"];
  if (o.contains("accelerator") && o["accelerator"].is_string()) m.accelerator = o["accelerator"].get<std::string>();
  // A predefined item is named by a string such as `Quit` or by an object's first key; the value
  // under that key is not used.
  if (kind == "Predefined") {
    // The conditional yields a temporary JSON value, and binding it to a const reference keeps it
    // alive to the end of the block. Without an `item` key the entry is a separator.
    const json& item = o.contains("item") ? o["item"] : json("Separator");
    if (item.is_string())
      m.predefined = item.get<std::string>();
    else if (item.is_object() && !item.empty())
      m.predefined = item.begin().key();  // {"About": {...}}
    else
      c.args.invalid("options", "a predefined item needs `item`");
    // The label falls back to the predefined name, so `{"item": "Quit"}` shows as `Quit`. The name
    // is set by now, because the remaining case above ends in an error.
    if (m.text.empty()) m.text = *m.predefined;
  }
  if (kind == "Icon" && o.contains("icon") && !o["icon"].is_null()) {
    // image_arg locks the mutex itself for a resource number and may read and decode a file, so
    // the caller's lock is released by hand around it. `m` and `o` are local and are not touched
    // by other threads meanwhile.
    c.state.mutex.unlock();
    FrameworkImage image;
    try {
      image = image_arg(c, "options", o["icon"]);
    } catch (...) {
      // The caller's lock_guard unlocks as the exception passes through it, so the mutex has to be
      // held again before the rethrow.
      c.state.mutex.lock();
      throw;
    }
    c.state.mutex.lock();
    // The image becomes a resource of its own, and the item keeps its number rather than the
    // pixels.
    m.icon = c.state.add(ImageResource{std::move(image)});
  }
  // Nested items get the same handler, so one callback hears the choices of the whole tree made
  // here. An item given by number keeps the handler it already had.
  if (o.contains("items") && o["items"].is_array())
    for (const auto& item : o["items"]) m.children.push_back(menu_item_ref(c, item, handler));
  return c.state.add(std::move(m));
}

// The reference points into the resource table: use it under the lock, and look it up again after
// the lock has been released.
MenuResource& menu_arg(Context& c) { return c.state.get<MenuResource>(uint32_t(c.args.id("rid")), "menu"); }

// Makes the `[rid, kind]` pair the page uses for an item, such as `[3, "Check"]`. The number must
// belong to a menu resource still in the table, as `at` and `get` throw otherwise.
ojson item_ref(const FrameworkState& s, uint32_t rid) {
  const auto& m = std::get<MenuResource>(s.resources.at(rid));
  return ojson::array({rid, m.kind});
}

// The entries a backend shows for a menu, recursively. State locked.
std::vector<MenuEntry> entries_of(FrameworkState& s, const MenuResource& menu, int depth = 0) {
  std::vector<MenuEntry> out;
  // Menus can come to contain each other, for example A appended to B and B to A, so the walk
  // needs a bound. Depths 0 to 16 are listed; a submenu below that comes out without children.
  if (depth > 16) return out;
  for (uint32_t rid : menu.children) {
    auto it = s.resources.find(rid);
    // A child closed through the resources command leaves its number behind and is skipped here.
    if (it == s.resources.end() || !std::holds_alternative<MenuResource>(it->second)) continue;
    const auto& m = std::get<MenuResource>(it->second);
    MenuEntry e;
    e.id = m.id;
    e.label = m.text;
    e.enabled = m.enabled;
    e.check = m.kind == "Check";
    e.checked = m.checked;
    e.separator = m.predefined == "Separator";
    // make_menu gave the separator an id and the label `Separator`; both are dropped so that
    // neither is shown or reported.
    if (e.separator) e.id.clear(), e.label.clear();
    // Predefined items this desktop does not carry out are shown, greyed.
    static const std::set<std::string> kDone = {"Separator", "Minimize", "Maximize", "CloseWindow", "Quit"};
    // This overrides the item's own enabled flag. The names in kDone, apart from Separator, are
    // the ones menu_chosen acts on, so a newly supported item has to be added in both places.
    if (m.predefined && !kDone.count(*m.predefined)) e.enabled = false;
    // Children are listed for kind Submenu alone; a `Menu` placed inside another menu comes out as
    // a plain entry.
    if (m.kind == "Submenu") e.children = entries_of(s, m, depth + 1);
    out.push_back(std::move(e));
  }
  return out;
}

// Finds the item with `id` below `menu`. State locked.
MenuResource* find_item(FrameworkState& s, MenuResource& menu, const std::string& id, int depth = 0) {
  // The search goes depth first and checks an item before its children, so of two items with the
  // same id the first in that order wins. The bound ends the search when menus contain each other.
  if (depth > 16) return nullptr;
  for (uint32_t rid : menu.children) {
    auto it = s.resources.find(rid);
    if (it == s.resources.end() || !std::holds_alternative<MenuResource>(it->second)) continue;
    auto& m = std::get<MenuResource>(it->second);
    if (m.id == id) return &m;
    if (auto* inner = find_item(s, m, id, depth + 1)) return inner;
  }
  return nullptr;
}

// The choice of a menu entry: a predefined item does its own work, any other goes to its
// handler (the item's id as the payload).
void menu_chosen(Backend& b, const std::shared_ptr<FrameworkState>& state, uint32_t menu_rid, const std::string& window,
                 const std::string& id) {
  // What the choice needs is copied out under the lock and acted on after it is released, so
  // window actions and page callbacks do not run with the state's mutex held.
  std::optional<std::string> predefined;
  std::optional<uint64_t> handler;
  std::string owner;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->resources.find(menu_rid);
    // The menu may have been closed or changed since it was shown; a choice that can no longer be
    // found is dropped.
    if (it == state->resources.end() || !std::holds_alternative<MenuResource>(it->second)) return;
    MenuResource* item = find_item(*state, std::get<MenuResource>(it->second), id);
    if (!item) return;
    // The mark flips before the handler is called, so a page that asks for it in answer to the
    // choice reads the new value.
    if (item->kind == "Check") item->checked = !item->checked;
    predefined = item->predefined;
    handler = item->handler;
    owner = item->owner;
  }
  if (predefined) {
    static const std::map<std::string, WindowAction> kWindow = {{"Minimize", WindowAction::Minimize},
                                                                {"Maximize", WindowAction::ToggleMaximize}};
    // Window actions apply to the window the menu was shown for, not to the page that made the
    // item. `Maximize` toggles, so choosing it twice restores the window.
    if (auto a = kWindow.find(*predefined); a != kWindow.end())
      b.window_action(window, a->second);
    else if (*predefined == "CloseWindow") {
      auto& s = b.services();
      // The close handler, if there is one, is asked first; when it answers true the window is not
      // closed from here.
      if (!(s.on_close_requested && s.on_close_requested(window))) b.close_window(window);
    } else if (*predefined == "Quit")
      b.exit(0);
    // A predefined item ends here even when no branch matched, so its choice does not reach the
    // page's handler.
    return;
  }
  if (handler) b.call_page_callback(owner, *handler, ojson(id));
}

// Reads `{x, y}` either bare or wrapped in `Logical` or `Physical`: `{"Logical": {"x": 10, "y":
// 20}}` gives (10, 20). Both wrappers are read alike, without scaling. No argument gives no
// position.
std::optional<std::pair<double, double>> position_arg(const Args& a, const json* at) {
  if (!at) return std::nullopt;
  const json* p = at;
  for (const char* k : {"Logical", "Physical"})
    if (at->is_object() && at->contains(k)) p = &(*at)[k];
  // The order of the tests matters: each key is known to exist before it is indexed, which a const
  // JSON object requires.
  if (!p->is_object() || !p->contains("x") || !p->contains("y") || !(*p)["x"].is_number() || !(*p)["y"].is_number())
    a.wrong("at", *at, "a position");
  return std::pair{(*p)["x"].get<double>(), (*p)["y"].get<double>()};
}

// The insertion of items into a menu or submenu: at a fixed position, at the end, or at the
// position the page names.
Handler item_insertion(std::optional<size_t> fixed_position, bool at_end) {
  // One handler serves three commands: append passes at_end, prepend the fixed position 0, and
  // insert neither, which makes it read `position` from the page.
  return [fixed_position, at_end](Context& c) -> std::optional<ojson> {
    const json& items = c.args.required("items");
    std::lock_guard lock(c.state.mutex);
    auto& menu = menu_arg(c);
    if (menu.kind != "Menu" && menu.kind != "Submenu") refuse("only menus and submenus hold items");
    size_t position = fixed_position.value_or(0);
    if (!fixed_position && !at_end) {
      uint64_t p = c.args.id("position");
      position = size_t(p);
    }
    uint32_t menu_rid = uint32_t(c.args.id("rid"));
    std::vector<uint32_t> made;
    // One item by reference is itself an array, so `[4, "Check"]` has to be told apart from a
    // list: an integer followed by a string means a single item and is wrapped. `[[4, "Check"],
    // [5, "Icon"]]` is taken as a list of two, and a lone object is wrapped too.
    json list = items.is_array() && !(items.size() == 2 && items[0].is_number_integer() && items[1].is_string())
                    ? items
                    : json::array({items});
    // Items made here get the menu's handler. (Making an icon item lets go of the lock.)
    const auto handler = menu.handler;
    for (const auto& item : list) made.push_back(menu_item_ref(c, item, handler));
    // The menu is looked up again because the lock may have been released above: `menu` could
    // refer to an entry that is gone, and the number of children could have changed. For the same
    // reason the end position is worked out after this.
    auto& target = c.state.get<MenuResource>(menu_rid, "menu");
    // This refuses the direct case; longer loops through other menus are cut off by the depth
    // bounds in entries_of and find_item.
    if (std::find(made.begin(), made.end(), menu_rid) != made.end()) refuse("a menu cannot hold itself");
    if (at_end) position = target.children.size();
    // A position equal to the size is allowed and means the end: a menu with 3 children takes 0 to
    // 3.
    if (position > target.children.size()) refuse("position " + std::to_string(position) + " is out of range");
    // The new items go in as one block, so they keep the order the page gave them.
    target.children.insert(target.children.begin() + long(position), made.begin(), made.end());
    return ojson(nullptr);
  };
}

// A new menu from the page's options, and the desktop's default menu bar.
void menu_making_keys(CommandTable& t) {
  t.add("plugin:menu|new", [](Context& c) -> std::optional<ojson> {
    std::string kind = c.args.str("kind");
    const json* options = c.args.optional("options");
    auto handler = handler_of(c.args);
    std::lock_guard lock(c.state.mutex);
    // Missing options are passed as null, which make_menu reads as no options at all.
    uint32_t rid = make_menu(c, kind, options ? *options : json(nullptr), handler);
    // The id is answered beside the number because make_menu may have generated it.
    return ojson::array({rid, std::get<MenuResource>(c.state.resources.at(rid)).id});
  });
  t.add("plugin:menu|create_default", [](Context& c) -> std::optional<ojson> {
    // The default menu bar of this desktop: File, Edit, View, Window.
    json items = json::array();
    // The `item` key is what makes menu_item_ref take the entry as Predefined.
    auto predefined = [](const char* item) { return json{{"item", item}}; };
    // The JSON library reads a braced list of pairs that start with a string as an object and
    // other lists as arrays, so each entry here is an object whose `items` is an array.
    items.push_back({{"text", "File"}, {"items", {predefined("CloseWindow"), predefined("Quit")}}});
    items.push_back({{"text", "Edit"},
                     {"items",
                      {predefined("Undo"), predefined("Redo"), predefined("Separator"), predefined("Cut"),
                       predefined("Copy"), predefined("Paste"), predefined("SelectAll")}}});
    items.push_back({{"text", "View"}, {"items", {predefined("Fullscreen")}}});
    items.push_back({{"text", "Window"}, {"items", {predefined("Minimize"), predefined("Maximize")}}});
    std::lock_guard lock(c.state.mutex);
    // Built by the same path as a page's menu, so its entries follow the same rules: `Undo` or
    // `Copy`, for instance, are not in kDone and come out disabled.
    uint32_t rid = make_menu(c, "Menu", json{{"items", items}}, handler_of(c.args));
    return ojson::array({rid, std::get<MenuResource>(c.state.resources.at(rid)).id});
  });
}

// The items a menu holds: added, removed, listed and found by id.
void menu_item_list_keys(CommandTable& t) {
  t.add("plugin:menu|append", item_insertion(std::nullopt, true));
  t.add("plugin:menu|prepend", item_insertion(size_t(0), false));
  t.add("plugin:menu|insert", item_insertion(std::nullopt, false));
  t.add("plugin:menu|remove", [](Context& c) -> std::optional<ojson> {
    const json& item = c.args.required("item");
    if (!item.is_array() || item.empty() || !item[0].is_number_integer()) c.args.wrong("item", item, "[rid, kind]");
    std::lock_guard lock(c.state.mutex);
    auto& menu = menu_arg(c);
    // Takes out every occurrence of the number, and does nothing if there is none. The item stays
    // in the resource table, so the page can insert it again.
    std::erase(menu.children, item[0].get<uint32_t>());
    return ojson(nullptr);
  });
  t.add("plugin:menu|remove_at", [](Context& c) -> std::optional<ojson> {
    std::lock_guard lock(c.state.mutex);
    auto& menu = menu_arg(c);
    uint64_t position = c.args.id("position");
    // A position past the end answers null instead of an error, unlike an insertion out of range.
    if (position >= menu.children.size()) return ojson(nullptr);
    // The number is saved before the erase, because the answer refers to the removed item, which
    // remains a resource.
    uint32_t rid = menu.children[position];
    menu.children.erase(menu.children.begin() + long(position));
    return item_ref(c.state, rid);
  });
  t.add("plugin:menu|items", [](Context& c) -> std::optional<ojson> {
    std::lock_guard lock(c.state.mutex);
    ojson out = ojson::array();
    // Closed children are left out, since item_ref would throw on a number that is no longer in
    // the table.
    for (uint32_t rid : menu_arg(c).children)
      if (c.state.resources.count(rid)) out.push_back(item_ref(c.state, rid));
    return out;
  });
  t.add("plugin:menu|get", [](Context& c) -> std::optional<ojson> {
    std::string id = c.args.str("id");
    std::lock_guard lock(c.state.mutex);
    auto& menu = menu_arg(c);
    // Looks at the menu's direct children and does not descend into submenus, unlike find_item.
    for (uint32_t rid : menu.children) {
      auto it = c.state.resources.find(rid);
      if (it != c.state.resources.end() && std::get<MenuResource>(it->second).id == id) return item_ref(c.state, rid);
    }
    return ojson(nullptr);
  });
}

// A menu shown as a popup; the choice made in it goes where a menu choice goes.
void menu_popup_keys(CommandTable& t) {
  t.add("plugin:menu|popup", [](Context& c) -> std::optional<ojson> {
    // Without a named window the popup belongs to the page that asked for it.
    std::string window = c.args.opt_str("window").value_or(c.args.caller());
    auto at = position_arg(c.args, c.args.optional("at"));
    uint32_t rid = uint32_t(c.args.id("rid"));
    std::vector<MenuEntry> entries;
    {
      // The entries are a copy made under the lock, and the popup is shown after it is released.
      // Changes to the menu while the popup is open do not alter what it shows.
      std::lock_guard lock(c.state.mutex);
      entries = entries_of(c.state, menu_arg(c));
    }
    Backend* b = &c.backend;
    // The weak pointer keeps an open popup from holding the state alive; a choice made after the
    // state is gone does nothing. The backend is held as a bare pointer and must outlive the
    // callback.
    std::weak_ptr<FrameworkState> weak = c.state_ptr;
    auto shown = c.backend.popup_menu(window, entries, at, [b, weak, rid, window](const std::string& id) {
      if (auto s = weak.lock()) menu_chosen(*b, s, rid, window, id);
    });
    if (!shown) refuse(shown.error().message());
    return ojson(nullptr);
  });
}

// What a menu item shows and how it answers: its text, whether it is enabled, its
// accelerator, a check item's mark and an icon item's image.
void menu_item_property_keys(CommandTable& t) {
  auto text_get = [](Context& c) -> std::optional<ojson> {
    std::lock_guard lock(c.state.mutex);
    return ojson(menu_arg(c).text);
  };
  t.add("plugin:menu|text", text_get);
  // The setters in this group change the resource alone. Entries already built from it, in an open
  // popup or a shown tray, keep their old values until they are built again.
  t.add("plugin:menu|set_text", [](Context& c) -> std::optional<ojson> {
    std::string text = c.args.str("text");
    std::lock_guard lock(c.state.mutex);
    menu_arg(c).text = text;
    return ojson(nullptr);
  });
  t.add("plugin:menu|is_enabled", [](Context& c) -> std::optional<ojson> {
    std::lock_guard lock(c.state.mutex);
    return ojson(menu_arg(c).enabled);
  });
  t.add("plugin:menu|set_enabled", [](Context& c) -> std::optional<ojson> {
    bool enabled = c.args.boolean("enabled");
    std::lock_guard lock(c.state.mutex);
    menu_arg(c).enabled = enabled;
    return ojson(nullptr);
  });
  t.add("plugin:menu|set_accelerator", [](Context& c) -> std::optional<ojson> {
    // A missing accelerator clears the one the item had.
    auto accelerator = c.args.opt_str("accelerator");
    std::lock_guard lock(c.state.mutex);
    menu_arg(c).accelerator = accelerator;
    return ojson(nullptr);
  });
  t.add("plugin:menu|is_checked", [](Context& c) -> std::optional<ojson> {
    std::lock_guard lock(c.state.mutex);
    auto& m = menu_arg(c);
    // The field exists in every menu resource, so the kind has to be tested before the mark means
    // anything.
    if (m.kind != "Check") refuse("menu item " + m.id + " is not a check item");
    return ojson(m.checked);
  });
  t.add("plugin:menu|set_checked", [](Context& c) -> std::optional<ojson> {
    bool checked = c.args.boolean("checked");
    std::lock_guard lock(c.state.mutex);
    auto& m = menu_arg(c);
    if (m.kind != "Check") refuse("menu item " + m.id + " is not a check item");
    m.checked = checked;
    return ojson(nullptr);
  });
  t.add("plugin:menu|set_icon", [](Context& c) -> std::optional<ojson> {
    uint32_t rid = uint32_t(c.args.id("rid"));
    std::optional<FrameworkImage> image;
    // The image is read before the lock is taken, because image_arg may lock the mutex itself.
    // Without an `icon` argument `image` stays empty, and the item's icon is cleared below.
    if (const json* icon = c.args.optional("icon")) image = image_arg(c, "icon", *icon);
    std::lock_guard lock(c.state.mutex);
    auto& m = c.state.get<MenuResource>(rid, "menu");
    if (m.kind != "Icon") refuse("menu item " + m.id + " is not an icon item");
    m.icon = image ? std::optional<uint32_t>(c.state.add(ImageResource{std::move(*image)})) : std::nullopt;
    return ojson(nullptr);
  });
}

// The places a page cannot put a menu: the program's own menus, and the macOS menus.
void menu_placement_keys(CommandTable& t) {
  // These commands are registered together with a reason: `withheld` is used where the program
  // keeps the choice to itself, `unavailable` where the feature belongs to another platform.
  const std::string own = "the program's windows keep the program's own application menu";
  t.withheld("plugin:menu|set_as_app_menu", own);
  t.withheld("plugin:menu|set_as_window_menu", own);
  const std::string mac = "the application's Window and Help menus are macOS menus";
  t.unavailable("plugin:menu|set_as_windows_menu_for_nsapp", mac);
  t.unavailable("plugin:menu|set_as_help_menu_for_nsapp", mac);
}

}  // namespace

void menu_keys(CommandTable& t) {
  menu_making_keys(t);
  menu_item_list_keys(t);
  menu_popup_keys(t);
  menu_item_property_keys(t);
  menu_placement_keys(t);
}

namespace {

// ---- the tray -------------------------------------------------------------------------------------

TrayResource& tray_arg(Context& c) { return c.state.get<TrayResource>(uint32_t(c.args.id("rid")), "tray"); }

// The tray's items from a menu resource (submenus flattened away: the tray shows one level).
std::vector<TrayItem> tray_items_of(FrameworkState& s, uint32_t menu_rid) {
  std::vector<TrayItem> out;
  auto it = s.resources.find(menu_rid);
  // A closed menu gives an empty list rather than an error.
  if (it == s.resources.end() || !std::holds_alternative<MenuResource>(it->second)) return out;
  for (const auto& e : entries_of(s, std::get<MenuResource>(it->second))) {
    // A submenu with entries is left out together with them; one without any stays as a plain
    // item.
    if (!e.children.empty()) continue;
    out.push_back(TrayItem{e.separator ? "" : e.id, e.label, e.enabled, e.check, e.checked});
  }
  return out;
}

// Shows the page's tray as it stands. State locked.
void show_page_tray(Context& c, TrayResource& t, std::optional<TrayImage> icon) {
  // Builds the complete configuration from the resource each time. The icon is passed separately
  // because the resource does not keep it; a caller with no new image passes nullopt.
  TrayConfig config;
  config.id = t.id;
  config.tooltip = t.tooltip;
  config.icon = std::move(icon);
  if (t.menu) config.items = tray_items_of(c.state, *t.menu);
  Backend* b = &c.backend;
  std::weak_ptr<FrameworkState> weak = c.state_ptr;
  // The callbacks run later, when `t` may have been changed or erased, so they capture copies.
  // They keep the menu number and handler of this moment, which is why a new menu needs another
  // call.
  std::optional<uint32_t> menu = t.menu;
  std::string owner = t.owner, id = t.id;
  std::optional<uint64_t> handler = t.handler;
  config.on_item = [b, weak, menu, owner](const std::string& item) {
    // A tray has no window of its own, so the page that made it stands in as the target of window
    // actions such as `Minimize`.
    if (auto s = weak.lock(); s && menu) menu_chosen(*b, s, *menu, owner, item);
  };
  config.on_activate = [b, owner, id, handler] {
    // Without a handler, activating the tray is ignored here. With one, the page receives a click
    // whose button and state are fixed values.
    if (handler)
      b->call_page_callback(owner, *handler,
                            ojson{{"type", "Click"}, {"id", id}, {"button", "Left"}, {"buttonState", "Up"}});
  };
  c.backend.set_tray(std::move(config));
}

// An in-place change of a tray, by its number: the backend changes the icon it shows.
template <class Change>
Handler in_place(Change change) {
  // Wraps a change so that it gets the tray's id and runs without the lock, which lets it call
  // image_arg or lock the state itself. A failed result becomes the command's refusal.
  return [change](Context& c) -> std::optional<ojson> {
    std::string id;
    {
      std::lock_guard lock(c.state.mutex);
      id = tray_arg(c).id;
    }
    if (auto done = change(c, id); !done) refuse(done.error().message());
    return ojson(nullptr);
  };
}

// A tray icon made by the page (one per program on this desktop).
void tray_making_keys(CommandTable& t) {
  t.add("plugin:tray|new", [](Context& c) -> std::optional<ojson> {
    const json* o = c.args.optional("options");
    json options = o ? *o : json::object();
    if (!options.is_object()) c.args.wrong("options", options, "struct TrayIconOptions");
    // Tested before anything is stored, so a refusal leaves no tray resource behind.
    if (auto current = c.backend.current_tray_id())
      refuse("the program already shows its tray icon `" + *current + "`; this desktop shows one per program");
    TrayResource t;
    // Marks the tray as the page's own; replacing its menu and removing it both depend on this
    // flag.
    t.page_made = true;
    t.owner = c.args.caller();
    t.handler = handler_of(c.args);
    std::optional<TrayImage> icon;
    if (options.contains("icon") && !options["icon"].is_null()) {
      // Done before the lock is taken, since image_arg may take it. The pixels are moved on to the
      // tray, as this image is not stored as a resource.
      auto image = image_arg(c, "options", options["icon"]);
      icon = TrayImage{std::move(image.rgba), image.width, image.height};
    }
    std::lock_guard lock(c.state.mutex);
    // Generated tray ids share their counter with menu ids. The argument of value_or is evaluated
    // in any case, so the counter moves on even when the page gives an id.
    t.id = option_text(options, "id").value_or("kestrova-tray-" + std::to_string(c.state.next_menu_id++));
    t.tooltip = option_text(options, "tooltip").value_or("");
    // The menu comes as `[rid, kind]`, of which the number is used. An option in another shape is
    // passed over, and the tray then has no menu.
    if (options.contains("menu") && options["menu"].is_array() && !options["menu"].empty() &&
        options["menu"][0].is_number_integer()) {
      uint32_t menu = options["menu"][0].get<uint32_t>();
      // Called for its check, so that a number that is not a menu is refused before the tray is
      // stored.
      c.state.get<MenuResource>(menu, "menu");
      t.menu = menu;
    }
    uint32_t rid = c.state.add(t);
    // Shown from the stored resource rather than the local `t`, which was passed without a move
    // because its id is still read below.
    show_page_tray(c, std::get<TrayResource>(c.state.resources.at(rid)), std::move(icon));
    std::string id = t.id;
    if (auto title = option_text(options, "title")) {
      // The title is set without the lock. It is taken again before a possible refusal, because
      // the lock_guard will unlock the mutex on the way out.
      c.state.mutex.unlock();
      auto set = c.backend.set_tray_title(id, *title);
      c.state.mutex.lock();
      if (!set) refuse(set.error().message());
    }
    return ojson::array({rid, id});
  });
}

// A tray icon found by its id, and a page's own tray removed by it.
void tray_by_id_keys(CommandTable& t) {
  t.add("plugin:tray|get_by_id", [](Context& c) -> std::optional<ojson> {
    std::string id = c.args.str("id");
    // The backend decides whether the tray exists: an id it does not show answers null, even if a
    // resource with that id remains.
    if (!c.backend.has_tray(id)) return ojson(nullptr);
    std::lock_guard lock(c.state.mutex);
    // Asking again for the same id answers the number already in use instead of adding another
    // resource.
    for (const auto& [rid, r] : c.state.resources)
      if (auto* t = std::get_if<TrayResource>(&r); t && t->id == id) return ojson(rid);
    // No resource has this id, so one is made to give the page a number for the tray. page_made is
    // left at its default, as the page did not make this tray.
    TrayResource t;
    t.id = id;
    t.owner = c.args.caller();
    return ojson(c.state.add(std::move(t)));
  });
  t.add("plugin:tray|remove_by_id", [](Context& c) -> std::optional<ojson> {
    std::string id = c.args.str("id");
    bool page_made = false;
    {
      std::lock_guard lock(c.state.mutex);
      for (auto it = c.state.resources.begin(); it != c.state.resources.end(); ++it) {
        auto* t = std::get_if<TrayResource>(&it->second);
        if (!t || t->id != id || !t->page_made) continue;
        // The erase makes the iterator invalid, so the loop has to end right after it.
        c.state.resources.erase(it);
        page_made = true;
        break;
      }
    }
    // The program's own tray carries the way back to a hidden window: it stays.
    if (!page_made) {
      if (c.backend.has_tray(id)) refuse("the program's own tray icon `" + id + "` cannot be removed");
      return ojson(nullptr);
    }
    // The shown tray is taken down if it is the one with this id; otherwise removing the resource
    // is enough.
    if (c.backend.current_tray_id() == id) c.backend.set_tray(std::nullopt);
    return ojson(nullptr);
  });
}

// The menu of a page's own tray, replaced or taken away.
void tray_menu_keys(CommandTable& t) {
  t.add("plugin:tray|set_menu", [](Context& c) -> std::optional<ojson> {
    const json* menu = c.args.optional("menu");
    std::lock_guard lock(c.state.mutex);
    auto& t = tray_arg(c);
    // Told by page_made, so a tray reached through get_by_id is refused here unless the page
    // itself created it.
    if (!t.page_made) refuse("the program's own tray menu `" + t.id + "` is not replaced by the page");
    if (menu) {
      if (!menu->is_array() || menu->empty() || !(*menu)[0].is_number_integer())
        c.args.wrong("menu", *menu, "[rid, kind]");
      uint32_t rid = (*menu)[0].get<uint32_t>();
      // Checked before the assignment, so a wrong number leaves the tray with the menu it had.
      c.state.get<MenuResource>(rid, "menu");
      t.menu = rid;
    } else {
      t.menu.reset();
    }
    // The backend receives the whole configuration again, with the tooltip and the new items but
    // no icon.
    show_page_tray(c, t, std::nullopt);
    return ojson(nullptr);
  });
}

// The tray's tooltip, title, visibility and icon, changed in place.
void tray_in_place_keys(CommandTable& t) {
  t.add("plugin:tray|set_tooltip", in_place([](Context& c, const std::string& id) {
          std::string tooltip = c.args.opt_str("tooltip").value_or("");
          auto set = c.backend.set_tray_tooltip(id, tooltip);
          std::lock_guard lock(c.state.mutex);
          // The stored tooltip follows a successful change alone, so a later show_page_tray sends
          // the text that was last accepted. The tray is looked up again because the lock was not
          // held during the backend call.
          if (set) tray_arg(c).tooltip = tooltip;
          return set;
        }));
  t.add("plugin:tray|set_title", in_place([](Context& c, const std::string& id) {
          // A missing title is sent as an empty one.
          return c.backend.set_tray_title(id, c.args.opt_str("title").value_or(""));
        }));
  t.add("plugin:tray|set_visible", in_place([](Context& c, const std::string& id) {
          return c.backend.set_tray_visible(id, c.args.boolean("visible"));
        }));
  t.add("plugin:tray|set_icon", in_place([](Context& c, const std::string& id) {
          const json* icon = c.args.optional("icon");
          // Unlike a menu item's icon, a tray's icon cannot be cleared by leaving the argument
          // out.
          if (!icon) refuse("a tray icon on this desktop always has an image");
          auto image = image_arg(c, "icon", *icon);
          return c.backend.set_tray_icon(id, TrayImage{std::move(image.rgba), image.width, image.height});
        }));
}

// What a page cannot change of a tray here: where its icon files go, and the macOS features.
void tray_unavailable_keys(CommandTable& t) {
  // The same split as for menu placement: withheld for what the program keeps to itself,
  // unavailable for what this desktop does not offer.
  t.withheld("plugin:tray|set_temp_dir_path",
             "tray icon files stay in the program's private temporary folder (the page does not choose where the "
             "program writes)");
  const std::string mac = "template icons are a macOS menu-bar feature";
  t.unavailable("plugin:tray|set_icon_as_template", mac);
  t.unavailable("plugin:tray|set_icon_with_as_template", mac);
  t.unavailable("plugin:tray|set_show_menu_on_left_click",
                "the desktop's indicator opens the tray menu on every click");
}

}  // namespace

void tray_keys(CommandTable& t) {
  tray_making_keys(t);
  tray_by_id_keys(t);
  tray_menu_keys(t);
  tray_in_place_keys(t);
  tray_unavailable_keys(t);
}

}  // namespace desktop::framework::detail
