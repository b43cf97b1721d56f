#include "service/profanity_sync.hpp"

#include "common/files/atomic_file.hpp"
#include "common/json/json_record.hpp"
#include "common/files/paths.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "service/http_client.hpp"
#include "state/task_store.hpp"

namespace service {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBundled = R"LIST({
  "version": "2026-11-20.3",
  "language": "en",
  "words": [
    "arse",
    "arsehole",
    "arseholes",
    "arses",
    "ass",
    "asses",
    "asshole",
    "assholes",
    "bastard",
    "bastards",
    "bitch",
    "bitches",
    "bitching",
    "bollocks",
    "bullshit",
    "bullshitters",
    "bullshitting",
    "cock",
    "cocks",
    "cocksucker",
    "crap",
    "crapping",
    "cunt",
    "cunts",
    "damn",
    "damning",
    "dick",
    "dickhead",
    "dickheads",
    "dicks",
    "douche",
    "douchebag",
    "douchebags",
    "douches",
    "fag",
    "faggot",
    "faggots",
    "fags",
    "fuck",
    "fucked",
    "fucker",
    "fuckers",
    "fucking",
    "fucks",
    "goddamn",
    "motherfucker",
    "motherfuckers",
    "motherfucking",
    "piss",
    "pissed",
    "pissing",
    "prick",
    "pricks",
    "pussies",
    "pussy",
    "shit",
    "shits",
    "shitting",
    "shitty",
    "slut",
    "sluts",
    "twat",
    "twats",
    "wank",
    "wanker",
    "wankers",
    "wanking",
    "whore",
    "whores"
  ]
}
)LIST";

constexpr const char* kCategory = "profanity-filter";

bool is_english(const std::string& language) {
  const std::string lower = common::text::to_lower_ascii(language);
  return lower == "en" || lower.starts_with("en-");
}

bool success(uint16_t status) { return status >= 200 && status <= 299; }

// Steps 4a to 4k: the current list from the service, or why there is none.
std::expected<std::string, std::string> download_list(HttpClients& clients, const std::string& proxy_mode,
                                                      const std::string& service_url) {
  auto client = kestrova_http_client(clients, proxy_mode, kProfanityTimeoutSeconds);
  if (!client) return std::unexpected(client.error().message());
  const std::string address = service_url + "/v1/kestrova/content-control/profanity-list?language=en";
  if (auto parsed = parse_url(address); !parsed)
    return std::unexpected("Invalid Kestrova server URL: " + parsed.error().message());
  auto answer = client->send({.url = address});
  if (!answer)
    return std::unexpected(format_http_request_error(answer.error(), service_url, kProfanityTimeoutSeconds,
                                                     "get profanity list configuration"));
  const std::string body = answer->text();
  if (!success(answer->status))
    return std::unexpected("Profanity list configuration failed (HTTP " + std::to_string(answer->status) +
                           "): " + body);
  auto document = common::json::parse_node(body);
  if (!document) return std::unexpected("Invalid profanity list configuration: " + document.error().message);
  const common::json::Json config = common::json::to_json(*document);
  auto member = [&](const char* key) -> const common::json::Json* {
    if (!config.is_object()) return nullptr;
    auto it = config.find(key);
    return it == config.end() ? nullptr : &*it;
  };
  const common::json::Json* language = member("language");
  if (!language || !language->is_string() || language->get<std::string>() != "en")
    return std::unexpected(std::string("Profanity list configuration did not return English"));
  const common::json::Json* download = member("downloadUrl");
  if (!download || !download->is_string())
    return std::unexpected(std::string("Profanity list configuration is missing downloadUrl"));
  const std::string download_url = download->get<std::string>();
  auto parts = parse_url(download_url);
  if (!parts) return std::unexpected("Invalid profanity list download URL: " + parts.error().message());
  if (parts->scheme != "https") return std::unexpected(std::string("Profanity list download URL must use HTTPS"));
  auto file = client->send({.url = download_url});
  if (!file)
    return std::unexpected(
        format_http_request_error(file.error(), service_url, kProfanityTimeoutSeconds, "download profanity list file"));
  if (!success(file->status))
    return std::unexpected("Profanity list file download failed (HTTP " + std::to_string(file->status) + ")");
  if (auto list = parse_profanity_list(file->body); !list) return std::unexpected(list.error().message());
  return file->body;
}

// The file's text when it can be read and parses as a word list.
std::optional<std::string> readable_list(const fs::path& path) {
  auto text = common::files::read_file(path);
  if (!text || !parse_profanity_list(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::expected<ProfanityList, common::Error> parse_profanity_list(std::string_view text) {
  auto list = media::read_list_record(text);
  if (!list) return std::unexpected(list.error());
  if (!is_english(list->language))
    return std::unexpected(common::Error::invalid_input("profanity list language must be English"));
  return std::move(*list);
}

std::string_view bundled_profanity_list() { return kBundled; }

std::expected<std::string, common::Error> sync_profanity_list(HttpClients& clients, const state::AppConfig& config,
                                                              const fs::path& work_dir,
                                                              const ProfanitySyncOptions& options) {
  const std::string service_url = normalize_server_url(options.service_url.value_or(state::builtin_service_url()));
  const auto data_dir = common::files::AppPaths{.data = options.data_dir}.data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  const fs::path cache =
      *data_dir / "content-control" / "profanity" / common::crypto::sha256_hex(service_url) / "en.json";
  const fs::path project = work_dir / "profanity-list.json";

  std::string source = "downloaded";
  std::string chosen;
  if (auto downloaded = download_list(clients, config.proxyMode.text(), service_url)) {
    chosen = std::move(*downloaded);
  } else {
    options.log.write_line("warn", kCategory,
                           "list download failed; selecting a local list language=en error=" + downloaded.error());
    if (auto cached = readable_list(cache)) {
      source = "cached";
      chosen = std::move(*cached);
    } else if (auto own = readable_list(project)) {
      source = "project";
      chosen = std::move(*own);
    } else {
      source = "bundled";
      chosen = std::string(kBundled);
    }
  }
  if (auto parsed = parse_profanity_list(chosen); !parsed) return std::unexpected(parsed.error());
  if (auto written = common::files::write_atomically(project, chosen); !written)
    return std::unexpected(common::Error::failed("Failed to save the profanity filter list for this project: " +
                                                 written.error().message()));
  if (source == "downloaded") {
    if (auto cached = common::files::write_atomically(cache, chosen); !cached)
      options.log.write_line("warn", kCategory, "could not update list cache: " + cached.error().message());
  }
  options.log.write_line("info", kCategory, "prepared list language=en source=" + source);
  return source;
}

}  // namespace service
