#include "service/update_check.hpp"

#include "common/files/installation.hpp"
#include "common/json/json_record.hpp"
#include "common/json/optional_text.hpp"
#include "common/text/redaction.hpp"
#include "common/text/utf8.hpp"
#include "service/http_client.hpp"

namespace service {

using Json = nlohmann::ordered_json;

namespace {

using common::json::text_or_null;

bool present(const std::optional<std::string>& value) {
  return value && !common::text::trim_white_space(*value).empty();
}

const char* flag(bool b) { return b ? "true" : "false"; }

std::string proxy_mode_for(const std::optional<std::string>& stored) {
  return stored ? normalize_proxy_mode(*stored).text() : std::string("none");
}

bool is_loopback_host(const std::string& host) { return host == "127.0.0.1" || host == "localhost"; }

}  // namespace

std::string update_check_body(const UpdateCheckRequest& r) {
  Json body = Json::object();
  body["channel"] = "stable";
  body["currentVersion"] = r.currentVersion;
  body["installId"] = r.installId;
  body["locale"] = text_or_null(r.locale);
  body["platform"] = r.platform;
  body["region"] = text_or_null(r.region);
  body["userId"] = text_or_null(r.userId);
  return common::json::dump_compact(body);
}

std::string update_report_body(const UpdateReportRequest& r) {
  Json body = Json::object();
  body["channel"] = "stable";
  body["currentVersion"] = text_or_null(r.currentVersion);
  body["eventType"] = r.eventType;
  body["installId"] = r.installId;
  // The helper's messages may name the installation's folders.
  body["message"] = text_or_null(r.message ? std::optional(common::text::redact_paths(*r.message)) : std::nullopt);
  body["platform"] = r.platform;
  body["status"] = text_or_null(r.status);
  body["targetVersion"] = text_or_null(r.targetVersion);
  body["userId"] = text_or_null(r.userId);
  return common::json::dump_compact(body);
}

std::expected<std::string, common::Error> update_service_address(const std::string& server_url, const char* path,
                                                                 const UpdateServiceOptions& options) {
  const std::string address = normalize_server_url(server_url) + path;
  auto parts = parse_url(address);
  if (!parts)
    return std::unexpected(common::Error::invalid_input("Invalid update service URL: " + parts.error().message()));
  if (parts->scheme == "https") return address;
  if (parts->scheme == "http" && options.allow_loopback_http && is_loopback_host(parts->host)) return address;
  return std::unexpected(common::Error::invalid_input("Update checks require an HTTPS service address"));
}

std::string describe_update_answer(uint16_t status, const Json& answer) {
  auto text_member = [&](const char* key) -> const Json* {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? &*it : nullptr;
  };
  auto filled = [&](const char* key) {
    const Json* value = text_member(key);
    return value && !common::text::trim_white_space(value->get_ref<const std::string&>()).empty();
  };
  const Json* decision = text_member("status");
  const Json* version = text_member("version");
  bool force = false;
  if (answer.is_object()) {
    auto it = answer.find("force");
    force = it != answer.end() && it->is_boolean() && it->get<bool>();
  }
  return "check_client_update ok http=" + std::to_string(status) +
         " decision=" + (decision ? decision->get<std::string>() : std::string("<missing>")) +
         " target_version=" + (version ? version->get<std::string>() : std::string()) + " force=" + flag(force) +
         " has_download_url=" + flag(filled("downloadUrl")) + " has_sha256=" + flag(filled("sha256"));
}

void leave_to_package_manager(Json& answer) {
  if (!answer.is_object()) return;
  for (const char* offer : {"downloadUrl", "sha256", "sizeBytes"}) answer.erase(offer);
  answer["packageManaged"] = true;
  answer["packageManagedMessage"] = std::string(common::files::kUpdatedByPackageManager);
}

std::expected<Json, common::Error> read_update_answer(std::string_view body) {
  auto node = common::json::parse_node(body);
  if (!node) return std::unexpected(common::Error::invalid_input(node.error().message));
  return common::json::to_json(*node);
}

std::expected<Json, common::Error> check_client_update(common::threads::JobContext& ctx, HttpClients& clients,
                                                       const std::optional<std::string>& proxy_mode,
                                                       const UpdateCheckRequest& r,
                                                       const UpdateServiceOptions& options) {
  const std::string mode = proxy_mode_for(proxy_mode);
  options.log.write_line("info", "update",
                         "check_client_update start platform=" + r.platform + " current_version=" + r.currentVersion +
                             " install_configured=" + flag(!common::text::trim_white_space(r.installId).empty()) +
                             " signed_in=" + flag(present(r.userId)) + " locale=" + r.locale.value_or("") +
                             " region=" + r.region.value_or("") + " proxy_mode=" + mode);
  auto fail = [&options](const char* message, const common::Error& detail) -> std::unexpected<common::Error> {
    options.log.write_line("error", "update", message, detail.message());
    return std::unexpected(detail);
  };
  auto address = update_service_address(r.serverUrl, "/updates/check", options);
  if (!address) return fail("check_client_update request failed", address.error());
  auto answer =
      kestrova_async_post_json(ctx, clients, r.serverUrl, *address, mode, kUpdateTimeoutSeconds, update_check_body(r));
  if (!answer) return fail("check_client_update request failed", answer.error());
  const auto& [status, body] = *answer;
  if (status < 200 || status > 299)
    return fail("check_client_update http error",
                common::Error::failed("Update check failed: " + std::to_string(status) + " " + body));
  auto document = read_update_answer(body);
  if (!document) {
    options.log.write_line("error", "update", "check_client_update invalid json",
                           "error=" + document.error().message() + " body=" + body);
    return std::unexpected(document.error());
  }
  options.log.write_line("info", "update", describe_update_answer(status, *document));
  if (options.installation && !common::files::replaceable_by_user(*options.installation)) {
    options.log.write_line("info", "update",
                           "check_client_update no download offered: the system's package manager keeps "
                           "this installation");
    leave_to_package_manager(*document);
  }
  return std::move(*document);
}

std::expected<void, common::Error> report_client_update(common::threads::JobContext& ctx, HttpClients& clients,
                                                        const std::optional<std::string>& proxy_mode,
                                                        const UpdateReportRequest& r,
                                                        const UpdateServiceOptions& options) {
  const std::string mode = proxy_mode_for(proxy_mode);
  options.log.write_line("info", "update",
                         "report_client_update start event_type=" + r.eventType + " platform=" + r.platform +
                             " install_configured=" + flag(!common::text::trim_white_space(r.installId).empty()) +
                             " signed_in=" + flag(present(r.userId)) + " current_version=" +
                             r.currentVersion.value_or("") + " target_version=" + r.targetVersion.value_or("") +
                             " status=" + r.status.value_or("") + " message_present=" + flag(present(r.message)));
  auto fail = [&options](const char* message, const common::Error& detail) -> std::unexpected<common::Error> {
    options.log.write_line("error", "update", message, detail.message());
    return std::unexpected(detail);
  };
  auto address = update_service_address(r.serverUrl, "/updates/report", options);
  if (!address) return fail("report_client_update request failed", address.error());
  auto answer =
      kestrova_async_post_json(ctx, clients, r.serverUrl, *address, mode, kUpdateTimeoutSeconds, update_report_body(r));
  if (!answer) return fail("report_client_update request failed", answer.error());
  const auto& [status, body] = *answer;
  if (status < 200 || status > 299)
    return fail("report_client_update http error",
                common::Error::failed("Failed to report update event: " + std::to_string(status) + " " + body));
  options.log.write_line("info", "update",
                         "report_client_update ok http=" + std::to_string(status) + " event_type=" + r.eventType);
  return {};
}

}  // namespace service
