/*
 * Connects the WebKit pages to the backend. Page requests for the app and asset schemes are
 * answered by the two serve handlers, which both end in finish. A script message is checked, tied
 * to its window by label and generation, and passed to services().invoke with a Reply that later
 * runs a script in that same window. Events travel outwards through emit, which also carries files
 * dropped on a window: on_drag_data stores their paths and on_drag_drop sends them. The windows
 * map is touched in GTK callbacks or posted blocks.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "desktop/framework/framework_commands.hpp"
#include "desktop/gtk_backend_impl.hpp"

namespace desktop {

namespace {

// Serialised JSON can stand as an expression in a script, so quotes in a string cannot end the
// call it is placed in. Invalid UTF-8 becomes a replacement character; the default handler would
// throw.
std::string js_literal(const nlohmann::ordered_json& value) {
  // ensure_ascii keeps U+2028/U+2029 out of the script text.
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void GtkBackend::Impl::register_schemes() {
  // The default context is shared and takes one handler per scheme, so a second call must not
  // register again.
  if (schemes_registered) return;
  schemes_registered = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  if (owner->services().allow_automation) allow_automation(context);
  // The context keeps the bare this pointer with no destroy callback, so the Impl has to outlive
  // any request for these schemes.
  webkit_web_context_register_uri_scheme(context, "app", &Impl::serve_app, this, nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", &Impl::serve_asset_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure status keeps the app and asset schemes from being blocked as insecure content. Only app
  // is also opened to CORS requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
}

// Answers a scheme request and takes over the caller's reference to stream, which must not be used
// afterwards. A length of -1 means the size is not known.
void GtkBackend::Impl::finish(WebKitURISchemeRequest* request, int status, const std::string& type,
                              GInputStream* stream, gint64 length,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  // The response takes ownership of the headers, which is why they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

GInputStream* GtkBackend::Impl::memory_stream(std::string body) {
  // g_bytes_new copies the body, so the stream stays valid after the string is gone. Passing the
  // size keeps zero bytes inside binary content.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

void GtkBackend::Impl::serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  SchemeResponse r = serve_app_scheme(impl->owner->services(), path ? path : "");
  // The size is read before the body is moved into the stream; in the other order it could be
  // lost.
  gint64 length = static_cast<gint64>(r.body.size());
  finish(request, r.status, r.media_type, memory_stream(std::move(r.body)), length, r.headers);
}

void GtkBackend::Impl::serve_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> range;
  // The Range header goes to serve_asset, which returns the status, headers and length that match
  // it.
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
    if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
  const auto& scope = impl->owner->services().scope;
  if (!scope) {
    finish(request, 403, "text/plain", memory_stream("asset protocol has no scope"), -1, {});
    return;
  }
  AssetResponse r = serve_asset(*scope, path ? path : "", range);
  std::string type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  // The content type is taken out of the list because finish sets it separately; leaving it in
  // would send it twice. Without one, the generic binary type stands.
  for (const auto& [k, v] : r.headers) {
    if (k == "Content-Type")
      type = v;
    else
      headers.emplace_back(k, v);
  }
  // A response that names a file is streamed from disk instead of being loaded into memory. If the
  // file cannot be opened by now, the page gets a 404 whatever the reason.
  if (r.file) {
    GFile* file = g_file_new_for_path(r.file->c_str());
    GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
    g_object_unref(file);
    if (stream) {
      finish(request, r.status, type, G_INPUT_STREAM(stream), static_cast<gint64>(r.length), headers);
      return;
    }
    finish(request, 404, "text/plain", memory_stream("file not found"), -1, {});
    return;
  }
  gint64 length = static_cast<gint64>(r.body.size());
  finish(request, r.status, type, memory_stream(std::move(r.body)), length, headers);
}

// Handles one message from a page, such as {"id":7,"cmd":"x","args":{}}. A message with another
// shape is dropped without a reply, and missing args become an empty object.
void GtkBackend::Impl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  Impl* impl = target->impl;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_json(value, 0);
  // A value with no JSON form gives a null text, which is parsed as "null" and then fails the
  // object check.
  auto message = common::json::parse_or_discarded<nlohmann::json>(text ? text : "null");
  g_free(text);
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer() ||
      !message.contains("cmd") || !message["cmd"].is_string())
    return;
  auto it = impl->windows.find(target->label);
  // A label can come to belong to a different window, so the generation must match too; otherwise
  // a message from the old page would act for the new one.
  if (it == impl->windows.end() || it->second.generation != target->generation) return;
  const char* uri = webkit_web_view_get_uri(it->second.view);
  // The origin is taken from the address the view holds, not from anything in the message, so a
  // page cannot claim to be an app page. A view without an address counts as another page.
  const CallOrigin origin =
      uri && std::string_view(uri).starts_with(kAppOrigin) ? CallOrigin::AppPage : CallOrigin::OtherPage;
  int64_t id = message["id"].get<int64_t>();
  std::string label = target->label;
  uint64_t generation = target->generation;
  GtkBackend* owner = impl->owner;
  // A command may finish late. The weak pointer and the copied label and generation let its reply
  // outlive both this call and the target without keeping the backend alive.
  std::weak_ptr<GtkBackend> weak = owner->weak_from_this();
  // Moved, never copied: a copy recurses once per level of the page's value, which the
  // dispatcher checks for depth before anything reads it.
  auto args = std::make_shared<const nlohmann::json>(message.contains("args") ? std::move(message["args"])
                                                                              : nlohmann::json::object());
  CommandMessage m{message["cmd"].get<std::string>(), args, CommandMessage::Body::Json, label,
                   Reply([weak, label, generation, id](bool ok, const nlohmann::ordered_json& v) {
                     auto backend = weak.lock();
                     if (!backend) return;
                     // For id 7 and a successful result {"n":1} the call ends in
                     // _reply(7,true,{"n":1}). The leading test makes the script do nothing on a
                     // page without the bridge object.
                     std::string script = "window.__KESTROVA__ && window.__KESTROVA__._reply(" + std::to_string(id) +
                                          "," + (ok ? "true" : "false") + "," + js_literal(v) + ");";
                     // Posted because the view may only be used on the GTK thread. The window is
                     // looked up again since it may have closed, or its label been reused, while
                     // the command ran.
                     backend->post([backend, label, generation, script] {
                       auto& ws = backend->impl_->windows;
                       auto w = ws.find(label);
                       if (w == ws.end() || w->second.generation != generation) return;
                       webkit_web_view_evaluate_javascript(w->second.view, script.c_str(), -1, nullptr, nullptr,
                                                           nullptr, nullptr, nullptr);
                     });
                   })};
  owner->services().invoke(std::move(m), origin);
}

// Keeps the local paths of a drag under the window's label until on_drag_drop collects them. URIs
// that are not local files give no path and are skipped, and data without any path leaves the
// stored entry untouched.
void GtkBackend::Impl::on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                    gpointer user) {
  auto* target = static_cast<BridgeTarget*>(user);
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u)
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    g_strfreev(uris);
  }
  if (!paths.empty()) target->impl->dragged_paths[target->label] = std::move(paths);
}

gboolean GtkBackend::Impl::on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer user) {
  auto* target = static_cast<BridgeTarget*>(user);
  auto& dragged = target->impl->dragged_paths;
  auto it = dragged.find(target->label);
  if (it != dragged.end()) {
    nlohmann::ordered_json payload = {{"paths", it->second}};
    // The payload already has its own copy of the paths. Erasing the entry keeps a later drop from
    // reporting them again.
    dragged.erase(it);
    target->impl->owner->emit(std::string(kFileDropEvent), payload, target->label);
  }
  return FALSE;  // the page sees the drop too
}

void GtkBackend::Impl::on_page_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  const char* title = webkit_web_view_get_title(view);
  // A page with no title yet, or an empty one, leaves the window's last title in place.
  if (!title || !*title) return;
  auto* window = GTK_WINDOW(data);
  gtk_window_set_title(window, title);
  GtkWidget* bar = gtk_window_get_titlebar(window);
  if (bar && GTK_IS_HEADER_BAR(bar)) {
    const char* shown = gtk_header_bar_get_title(GTK_HEADER_BAR(bar));
    // A header bar has a title of its own that the window title does not change. It is updated
    // only if it already shows one, so a bar left without a title stays that way.
    if (shown && *shown) gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title);
  }
}

// Returning FALSE leaves the decision to WebKit, while TRUE says it was made here. Only
// navigations are judged; new windows and responses keep the default handling.
gboolean GtkBackend::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // Pages of the program stay in the window; anything else opens in the user's browser.
  if (uri && (std::string_view(uri).starts_with(kAppOrigin) || std::string_view(uri).starts_with("about:")))
    return FALSE;
  // The browser opens only for web addresses and only after a user gesture, so a script that
  // redirects by itself opens nothing. Other schemes, such as mailto:, are just cancelled.
  if (uri && (std::string_view(uri).starts_with("https://") || std::string_view(uri).starts_with("http://")) &&
      webkit_navigation_action_is_user_gesture(action))
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Sends an event to the window with the given label, or to all windows without one, and to the
// listeners inside the program. An event "saved" with {"n":2} becomes _event("saved",{"n":2}).
void GtkBackend::emit(const std::string& event, const nlohmann::ordered_json& payload,
                      const std::optional<std::string>& label) {
  // The script is built before posting, so the block does not depend on the caller's event and
  // payload references.
  std::string script =
      "window.__KESTROVA__ && window.__KESTROVA__._event(" + js_literal(event) + "," + js_literal(payload) + ");";
  post([this, script, label] {
    for (auto& [l, w] : impl_->windows) {
      if (label && *label != l) continue;
      webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
  // Called directly rather than from the posted block, so listeners do not depend on any window
  // being open.
  framework::deliver_to_listeners(*this, event, payload, label);
}

// Runs body as the body of an async function, so it must use return to give a value, which arrives
// as JSON text. Do not wait for the future on the GTK thread: that would block the loop that
// fulfils it.
std::future<std::expected<std::string, common::Error>> GtkBackend::TEST_evaluate(const std::string& label,
                                                                                 const std::string& body) {
  using Result = std::expected<std::string, common::Error>;
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  post([this, label, body, promise] {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) {
      promise->set_value(std::unexpected(common::Error::not_found("no window " + label)));
      return;
    }
    // The C callback takes one raw pointer, so the shared promise travels in a heap holder. The
    // callback puts it in a unique_ptr at once, which frees it on both the error and the success
    // path.
    auto* holder = new std::shared_ptr<std::promise<Result>>(promise);
    webkit_web_view_call_async_javascript_function(
        it->second.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<Result>>> p(
              static_cast<std::shared_ptr<std::promise<Result>>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (!value) {
            (*p)->set_value(std::unexpected(common::Error::failed(error ? error->message : "evaluation failed")));
            if (error) g_error_free(error);
            return;
          }
          // undefined has no JSON form, so a body that returns nothing yields "null".
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          (*p)->set_value(std::string(json ? json : "null"));
          g_free(json);
          g_object_unref(value);
        },
        holder);
  });
  return future;
}

}  // namespace desktop
