#include "service/install_key.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/crypto/ed25519.hpp"
#include "service/telemetry_http.hpp"
#include "state/task_store.hpp"
#include "testing/analysis_service_stand_in.hpp"
#include "testing/runtime_env.hpp"

namespace {
namespace fs = std::filesystem;
using testing_support::AnalysisServiceStandIn;

constexpr const char* kRegistration = "/v1/telemetry/install-key";

state::AppConfig settings_for(const AnalysisServiceStandIn& service, std::string install_id = "install-1") {
  state::AppConfig settings;
  settings.serverUrl = service.url() + "///";
  settings.installId = std::move(install_id);
  return settings;
}

std::unique_ptr<service::HttpClient> client() {
  auto made = service::blocking_client("none", 8);
  EXPECT_TRUE(made) << made.error();
  return std::make_unique<service::HttpClient>(std::move(*made));
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

service::StoredInstallKey stored(const fs::path& path) {
  std::ifstream in(path);
  auto key = service::read_install_key(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_TRUE(key) << key.error();
  return key.value_or(service::StoredInstallKey{});
}

TEST(InstallKey, MadeOnceWithMode0600RegisteredOnceAndSignaturesVerify) {
  testing_support::ScratchDataHome home;
  AnalysisServiceStandIn service;
  auto http = client();
  const auto settings = settings_for(service);
  const std::string body = R"({"installId":"install-1","events":[]})";

  auto signature = service::sign_install_request(*http, settings, body, home.data_dir() / service::kInstallKeyFileName);
  ASSERT_TRUE(signature) << signature.error();
  const fs::path file = home.data_dir() / "telemetry-install-key.json";
  EXPECT_EQ(mode_of(file), 0600u);
  const auto key = stored(file);
  EXPECT_EQ(key.installId, "install-1");
  EXPECT_EQ(key.algorithm, "ed25519");
  EXPECT_EQ(key.publicKey.size(), 44u);
  EXPECT_EQ(key.secretKey.size(), 44u);
  EXPECT_TRUE(key.registered);
  EXPECT_EQ(signature->size(), 88u);

  // The registration carried the public key only, to the address without its extra "/".
  auto registrations = service.requests_to(kRegistration);
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].body,
            R"({"installId":"install-1","publicKey":")" + key.publicKey + R"(","algorithm":"ed25519"})");
  EXPECT_EQ(registrations[0].body.find(key.secretKey), std::string::npos);
  EXPECT_FALSE(registrations[0].has_header("x-kestrova-signature"));
  EXPECT_EQ(service.registered_key("install-1"), key.publicKey);
  EXPECT_TRUE(common::crypto::verify_base64(key.publicKey, body, *signature));
  EXPECT_FALSE(common::crypto::verify_base64(key.publicKey, body + " ", *signature)) << "over the exact bytes";

  // Later signings use the same key and register nothing.
  auto again =
      service::sign_install_request(*http, settings, "other body", home.data_dir() / service::kInstallKeyFileName);
  ASSERT_TRUE(again);
  EXPECT_TRUE(common::crypto::verify_base64(key.publicKey, "other body", *again));
  EXPECT_EQ(service.requests_to(kRegistration).size(), 1u);
  EXPECT_EQ(stored(file).secretKey, key.secretKey);
}

TEST(InstallKey, RefusedRegistrationSignsNothingAndIsTriedAgainWithTheSameKey) {
  testing_support::ScratchDataHome home;
  const fs::path file = home.data_dir() / "telemetry-install-key.json";
  auto http = client();
  std::string public_key;
  {
    AnalysisServiceStandIn refusing;
    refusing.answer(kRegistration, 500);
    auto signature = service::sign_install_request(*http, settings_for(refusing), "body",
                                                   home.data_dir() / service::kInstallKeyFileName);
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().message(), "install key registration failed HTTP 500 Internal Server Error");
    public_key = stored(file).publicKey;
    EXPECT_FALSE(stored(file).registered);
  }
  {
    // Nothing answering at all: the transfer's text.
    AnalysisServiceStandIn gone;
    auto settings = settings_for(gone);
    settings.serverUrl = "http://127.0.0.1:1";
    auto signature =
        service::sign_install_request(*http, settings, "body", home.data_dir() / service::kInstallKeyFileName);
    ASSERT_FALSE(signature);
    EXPECT_FALSE(signature.error().message().empty());
  }
  AnalysisServiceStandIn service;
  // An answer that is not what a service would say still counts: its body is not read.
  service.answer(kRegistration, 200, "\x01garbage{", "application/json");
  auto signature = service::sign_install_request(*http, settings_for(service), "body",
                                                 home.data_dir() / service::kInstallKeyFileName);
  ASSERT_TRUE(signature) << signature.error();
  auto registrations = service.requests_to(kRegistration);
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_NE(registrations[0].body.find(public_key), std::string::npos) << "the key made before";
  EXPECT_TRUE(stored(file).registered);
  EXPECT_TRUE(common::crypto::verify_base64(public_key, "body", *signature));
}

// The service keeps the first key registered for an installation (a later one gets 409), so
// first signings at the same moment must agree on one key.
TEST(InstallKey, ConcurrentFirstSigningsMakeAndRegisterOneKey) {
  testing_support::ScratchDataHome home;
  AnalysisServiceStandIn service;
  const auto settings = settings_for(service);
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> signatures(6);
  for (size_t i = 0; i < signatures.size(); ++i)
    threads.emplace_back([&, i] {
      auto http = client();
      auto signature =
          service::sign_install_request(*http, settings, "body", home.data_dir() / service::kInstallKeyFileName);
      if (signature) signatures[i] = *signature;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(service.requests_to(kRegistration).size(), 1u);
  const auto key = stored(home.data_dir() / "telemetry-install-key.json");
  EXPECT_EQ(service.registered_key("install-1"), key.publicKey);
  for (const auto& signature : signatures) {
    ASSERT_TRUE(signature);
    EXPECT_TRUE(common::crypto::verify_base64(key.publicKey, "body", *signature));
  }
}

TEST(InstallKey, KeyOfAnotherInstallationOrAlgorithmIsReplaced) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"another installation", R"({"installId":"install-0","publicKey":"a","secretKey":"b","algorithm":"ed25519",
          "registered":true})"},
      {"another algorithm", R"({"installId":"install-1","publicKey":"a","secretKey":"b","algorithm":"Ed25519",
          "registered":true})"},
      {"not a key file", "{\"installId\":\"install-1\""},
      {"a required key missing", R"({"installId":"install-1","publicKey":"a","algorithm":"ed25519"})"},
  };
  for (const auto& c : cases) {
    testing_support::ScratchDataHome home;
    const fs::path file = home.data_dir() / "telemetry-install-key.json";
    fs::create_directories(file.parent_path());
    { std::ofstream(file) << c.text; }
    ::chmod(file.c_str(), 0644);
    AnalysisServiceStandIn service;
    auto http = client();
    auto signature = service::sign_install_request(*http, settings_for(service), "body",
                                                   home.data_dir() / service::kInstallKeyFileName);
    ASSERT_TRUE(signature) << c.name << ": " << signature.error();
    const auto key = stored(file);
    EXPECT_EQ(key.installId, "install-1") << c.name;
    EXPECT_EQ(service.registered_key("install-1"), key.publicKey) << c.name << ": registered before signing";
    EXPECT_EQ(mode_of(file), 0600u) << c.name;
    EXPECT_TRUE(common::crypto::verify_base64(key.publicKey, "body", *signature)) << c.name;
  }
}

TEST(InstallKey, MatchingKeyWithABadSecretIsKeptAndFailsEverySigning) {
  struct Case {
    std::string secret;
    std::string error;
  } cases[] = {
      {"not base64!", "invalid telemetry private key: not standard padded Base64 text"},
      {"AAAA", "invalid telemetry private key length"},
  };
  for (const auto& c : cases) {
    testing_support::ScratchDataHome home;
    const fs::path file = home.data_dir() / "telemetry-install-key.json";
    const std::string text = R"({"installId":"install-1","publicKey":"pk","secretKey":")" + c.secret +
                             R"(","algorithm":"ed25519","registered":true})";
    fs::create_directories(file.parent_path());
    { std::ofstream(file) << text; }
    AnalysisServiceStandIn service;
    auto http = client();
    for (int i = 0; i < 2; ++i) {
      auto signature = service::sign_install_request(*http, settings_for(service), "body",
                                                     home.data_dir() / service::kInstallKeyFileName);
      ASSERT_FALSE(signature);
      EXPECT_EQ(signature.error().message(), c.error);
    }
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text) << "not replaced";
  }
}

TEST(InstallKey, FileFormReadsEarlierFilesAndKeepsKeyOrder) {
  auto key =
      service::read_install_key(R"({"installId":"i","publicKey":"p","secretKey":"s","algorithm":"ed25519","extra":1})");
  ASSERT_TRUE(key) << key.error();
  EXPECT_FALSE(key->registered) << "a file of an earlier version was registered at every signing";
  key->registered = true;
  EXPECT_EQ(service::write_install_key(*key),
            "{\n  \"installId\": \"i\",\n  \"publicKey\": \"p\",\n  \"secretKey\": \"s\",\n  \"algorithm\": "
            "\"ed25519\",\n  \"registered\": true\n}");
  EXPECT_FALSE(service::read_install_key(R"({"installId":"i","publicKey":"p","secretKey":1,"algorithm":"x"})"));
}

TEST(AuthenticationHeaders, BearerTokenAloneOrInstallSignature) {
  testing_support::ScratchDataHome home;
  AnalysisServiceStandIn service;
  auto http = client();
  const auto settings = settings_for(service, " install-1 ");
  auto bearer = service::authentication_headers(home.data_dir(), *http, settings, std::string("  token-1 "), "body");
  ASSERT_TRUE(bearer);
  ASSERT_EQ(bearer->size(), 1u);
  EXPECT_EQ((*bearer)[0].first, "Authorization");
  EXPECT_EQ((*bearer)[0].second, "Bearer token-1");
  EXPECT_TRUE(service.requests().empty()) << "a bearer request registers nothing";

  for (const std::optional<std::string>& blank : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    auto signed_headers = service::authentication_headers(home.data_dir(), *http, settings, blank, "body");
    ASSERT_TRUE(signed_headers) << signed_headers.error();
    ASSERT_EQ(signed_headers->size(), 2u);
    EXPECT_EQ((*signed_headers)[0].first, "X-Kestrova-Install-Id");
    EXPECT_EQ((*signed_headers)[0].second, " install-1 ") << "as stored";
    EXPECT_EQ((*signed_headers)[1].first, "X-Kestrova-Signature");
  }
}

}  // namespace
