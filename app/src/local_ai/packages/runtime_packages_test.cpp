#include "local_ai/packages/runtime_packages.hpp"

#include <gtest/gtest.h>

#include "common/crypto/ed25519.hpp"
#include "runtime/runtime.hpp"
#include "testing/runtime_host.hpp"

using namespace local_ai::packages;

namespace {

RuntimePackage llm_package() {
  RuntimePackage p;
  p.component = RuntimeComponent::Llm;
  p.platform = "linux";
  p.arch = "x86_64";
  p.backend = "cpu";
  p.version = "b4500";
  p.archive = "llm/cpu.zip";
  p.sha256 = std::string(64, 'a');
  p.sizeBytes = 100;
  p.executable = "bin/llama-server";
  return p;
}

const char* const kPackageJson = R"({"component":"llm","platform":"linux","arch":"x86_64","backend":"cpu",)"
                                 R"("version":"1","archive":"a.zip","sha256":")"
                                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                                 R"(","sizeBytes":5,"executable":"llama-server"})";

TEST(RuntimePackageAddresses, BaseAddressFromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> value;
    std::string base;
  };
  const std::string builtin(kBuiltInRuntimeBaseUrl);
  const Case cases[] = {
      {std::nullopt, builtin},
      {"  https://mirror.example/rt///  ", "https://mirror.example/rt"},
      {" \u00a0 ", builtin},
      {"///", builtin},
      {std::string_view("\xff\xfe"), builtin},
  };
  for (const Case& c : cases) EXPECT_EQ(runtime_base_url_from(c.value), c.base);
  EXPECT_EQ(manifest_url(platform_base_url("https://mirror.example/rt")),
            "https://mirror.example/rt/linux-x86_64/manifest.json");
  EXPECT_EQ(signature_url("https://h/linux-x86_64/manifest.json"), "https://h/linux-x86_64/manifest.json.sig");
}

TEST(RuntimePackageAddresses, ArchiveAddressesAndSafePaths) {
  struct Case {
    const char* archive;
    const char* url;  // nullptr: refused as unsafe
  };
  const Case cases[] = {
      {"https://cdn.example/x.zip", "https://cdn.example/x.zip"},
      {"llm\\cpu.zip", "https://b/llm/cpu.zip"},
      {"llm//./cpu.zip", "https://b/llm//./cpu.zip"},
      {"/abs.zip", nullptr},
      {"../up.zip", nullptr},
      {"a/../b.zip", nullptr},
      {"./x.zip", nullptr},
      {"   ", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto url = archive_url("https://b", c.archive);
    if (c.url == nullptr) {
      ASSERT_FALSE(url) << c.archive;
      EXPECT_EQ(url.error().message(), std::string("Unsafe Local AI runtime path: ") + c.archive);
    } else {
      ASSERT_TRUE(url) << c.archive;
      EXPECT_EQ(*url, c.url);
    }
  }
}

TEST(RuntimePackageAddresses, OnlyHttpsUnlessALoopbackTestHostIsAllowed) {
  struct Case {
    const char* url;
    bool allow_loopback;
    bool ok;
  };
  const Case cases[] = {
      {"https://media.example/x", false, true},        {"http://media.example/x", false, false},
      {"http://media.example/x", true, false},         {"http://127.0.0.1:8080/x", false, false},
      {"http://127.0.0.1:8080/x", true, true},         {"http://localhost/x", true, true},
      {"http://127.0.0.1.evil.example/", true, false}, {"ftp://127.0.0.1/x", true, false},
      // User information before a remote host: the host is host.example, not the loopback.
      {"http://127.0.0.1:80@host.example/", true, false}, {"https://user@media.example/x", false, false},
      {"HTTPS://media.example/x", false, true},
  };
  for (const Case& c : cases) {
    auto checked = check_transport(c.url, c.allow_loopback);
    EXPECT_EQ(checked.has_value(), c.ok) << c.url;
    if (!checked)
      EXPECT_EQ(checked.error().message(),
                std::string("Local AI runtime downloads need an https:// address: ") + c.url);
  }
}

TEST(RuntimePackageNames, InstallNamesKeepTheirLength) {
  RuntimePackage p = llm_package();
  p.version = "1.2+b 3";
  p.backend = "CPU";
  p.sha256 = "ABCDEF0123456789" + std::string(48, '0');
  EXPECT_EQ(install_name(p), "1_2_b_3-CPU-ABCDEF012345");
  EXPECT_EQ(name_part("v\u00e9"), "v_");
  EXPECT_EQ(resource_id(RuntimeComponent::Asr), "local-ai-runtime-asr");
  EXPECT_EQ(runtime_component_root("/data", RuntimeComponent::Llm), "/data/local-ai-runtimes/llm");
}

TEST(RuntimePackageSelection, OneBackendPerSettingAndTheFirstMatchWins) {
  struct Case {
    const char* setting;
    const char* candidate;
  };
  const Case cases[] = {{"auto", "cpu"},  {"metal", "cpu"},     {"", "cpu"},     {"cpu", "cpu"},
                        {"cuda", "cuda"}, {"vulkan", "vulkan"}, {"other", "cpu"}};
  for (const Case& c : cases) EXPECT_EQ(backend_candidates(c.setting), std::vector<std::string>{c.candidate});
  EXPECT_EQ(configured_backend(nullptr), "auto");

  RuntimePackage arm = llm_package();
  arm.arch = "aarch64";
  RuntimePackage first = llm_package();
  first.platform = "Linux";
  first.arch = "X86_64";
  first.backend = "CPU";
  first.version = "first";
  RuntimePackage second = llm_package();
  second.version = "second";
  RuntimePackage asr = llm_package();
  asr.component = RuntimeComponent::Asr;
  auto chosen = select_package({arm, asr, first, second}, RuntimeComponent::Llm, "auto");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->version, "first");

  auto none = select_package({arm, asr}, RuntimeComponent::Llm, "vulkan");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "No llm runtime package is available for linux/x86_64 with backend preference vulkan");
}

TEST(RuntimePackageValidation, ChecksInOrder) {
  struct Case {
    const char* what;
    void (*change)(RuntimePackage&);
    const char* message;  // nullptr: valid
  };
  const Case cases[] = {
      {"valid", [](RuntimePackage&) {}, nullptr},
      {"blank version", [](RuntimePackage& p) { p.version = " \t"; }, "Local AI runtime package version is invalid"},
      {"short digest", [](RuntimePackage& p) { p.sha256 = std::string(63, 'a'); },
       "Local AI runtime package SHA-256 is invalid"},
      {"long digest", [](RuntimePackage& p) { p.sha256 = std::string(65, 'a'); },
       "Local AI runtime package SHA-256 is invalid"},
      {"non-hex digest", [](RuntimePackage& p) { p.sha256 = std::string(63, 'a') + "g"; },
       "Local AI runtime package SHA-256 is invalid"},
      {"size 0", [](RuntimePackage& p) { p.sizeBytes = 0; },
       "Local AI runtime package size is outside the allowed range"},
      {"size 3 GiB", [](RuntimePackage& p) { p.sizeBytes = 3221225472ULL; }, nullptr},
      {"size 3 GiB + 1", [](RuntimePackage& p) { p.sizeBytes = 3221225473ULL; },
       "Local AI runtime package size is outside the allowed range"},
      {"escaping executable", [](RuntimePackage& p) { p.executable = "../llama-server"; },
       "Unsafe Local AI runtime path: ../llama-server"},
      {"wrong executable", [](RuntimePackage& p) { p.executable = "bin/whisper-server"; },
       "Local AI runtime package executable does not match its component"},
      {"unsafe archive", [](RuntimePackage& p) { p.archive = "/x.zip"; }, "Unsafe Local AI runtime path: /x.zip"},
  };
  for (const Case& c : cases) {
    RuntimePackage p = llm_package();
    c.change(p);
    auto valid = validate_package(p, "https://b");
    if (c.message == nullptr) {
      EXPECT_TRUE(valid) << c.what << ": " << valid.error();
    } else {
      ASSERT_FALSE(valid) << c.what;
      EXPECT_EQ(valid.error().message(), c.message) << c.what;
    }
  }
}

TEST(RuntimeManifestReader, RefusesBrokenManifestsWithTheReadersText) {
  struct Case {
    std::string body;
    std::string message;  // empty: accepted
  };
  const std::string pkg = kPackageJson;
  const std::vector<Case> cases = {
      {R"({"schemaVersion":1,"packages":[)" + pkg + R"(],"extra":true})", ""},
      {R"({"schemaVersion":2,"packages":[)" + pkg + "]}", "Unsupported Local AI runtime manifest schema 2"},
      {R"({"packages":[]})", "Invalid Local AI runtime manifest: missing field `schemaVersion` at line 1 column 15"},
      {R"({"schemaVersion":"1","packages":[]})",
       "Invalid Local AI runtime manifest: invalid type: string \"1\", expected u32 at line 1 column 20"},
      {R"({"schemaVersion":1,"packages":[{"component":"ASR"}]})",
       "Invalid Local AI runtime manifest: unknown variant `ASR`, expected `asr` or `llm` at line 1 column 49"},
      {R"({"schemaVersion":1,"packages":[{"component":"llm"}]})",
       "Invalid Local AI runtime manifest: missing field `platform` at line 1 column 50"},
      {R"({"schemaVersion":1,"packages":[)" + pkg.substr(0, pkg.size() - 1) + R"(,"sizeBytes":-1}]})",
       "Invalid Local AI runtime manifest: duplicate field `sizeBytes` at line 1 column 262"},
      {"{\"schemaVersion\":1", "Invalid Local AI runtime manifest: EOF while parsing an object at line 1 column 18"},
  };
  for (const Case& c : cases) {
    auto manifest = read_manifest(c.body);
    if (c.message.empty()) {
      ASSERT_TRUE(manifest) << manifest.error();
      ASSERT_EQ(manifest->packages.size(), 1u);
      EXPECT_EQ(manifest->packages[0].executable, "llama-server");
    } else {
      ASSERT_FALSE(manifest) << c.body;
      EXPECT_EQ(manifest.error().message(), c.message);
      EXPECT_TRUE(manifest.error().is_invalid_input());
    }
  }
}

TEST(RuntimeManifestReader, InstalledRecordsAreStoredWithSortedKeys) {
  InstalledRuntime record{llm_package(), "b4500-cpu-aaaaaaaaaaaa", std::string(64, 'b')};
  std::string text = installed_runtime_sorted_text(record);
  EXPECT_EQ(text.find("{\"executableSha256\""), 0u) << text;
  EXPECT_LT(text.find("\"arch\""), text.find("\"archive\""));
  auto back = read_installed_runtime_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, record);

  LocalAiRuntimeStatus status = not_installed_status(RuntimeComponent::Asr);
  EXPECT_EQ(status_text(status),
            R"({"component":"asr","installed":false,"backend":"","version":"","executablePath":""})");
  status.installing = true;
  EXPECT_EQ(status_text(status),
            R"({"component":"asr","installed":false,"backend":"","version":"","executablePath":"","installing":true})");
}

TEST(RuntimeManifestSignature, OnlyTheBuiltInKeysSignatureOfTheExactBytesPasses) {
  auto keys = common::crypto::generate_key_pair();
  auto other = common::crypto::generate_key_pair();
  ASSERT_TRUE(keys && other);
  const std::string body = R"({"schemaVersion":1,"packages":[]})";
  auto b64 = [](const auto& bytes) { return common::crypto::base64_encode(std::string(bytes.begin(), bytes.end())); };
  const std::string key = b64(keys->public_key);
  const std::string good = b64(*common::crypto::sign(keys->private_key, body)) + "\n";
  const std::string foreign = b64(*common::crypto::sign(other->private_key, body));

  EXPECT_TRUE(verify_manifest_signature(body, good, key));
  struct Case {
    std::string body, signature, key, message;
  };
  const std::vector<Case> cases = {
      {body + " ", good, key, "Local AI runtime manifest signature does not verify; the manifest was refused"},
      {body, foreign, key, "Local AI runtime manifest signature does not verify; the manifest was refused"},
      {body, "", key, "Local AI runtime manifest signature does not verify; the manifest was refused"},
      {body, good, "", "This build has no Local AI runtime signing key; runtime packages are refused"},
      {body, good, "bm90IGEga2V5", "The Local AI runtime signing key of this build is not a Base64 Ed25519 public key"},
  };
  for (const Case& c : cases) {
    auto checked = verify_manifest_signature(c.body, c.signature, c.key);
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().message(), c.message);
  }
  EXPECT_EQ(built_in_manifest_public_key(), "");  // the test build trusts no runtime host
}

class ManifestFetchTest : public ::testing::Test {
 protected:
  ManifestFetch fetch() {
    ManifestFetch f;
    f.pause = &rt_.pause;
    f.public_key_base64 = host_.public_key_base64();
    f.allow_loopback_http = true;
    return f;
  }
  std::string platform() const { return platform_base_url(host_.base_url()); }

  runtime::Runtime rt_;
  testing_support::RuntimeHost host_;
};

TEST_F(ManifestFetchTest, ReadsASignedManifest) {
  const std::string body = std::string(R"({"schemaVersion":1,"packages":[)") + kPackageJson + "]}";
  host_.publish_manifest(body);
  auto manifest = fetch_manifest(fetch(), platform(), "direct");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->packages.size(), 1u);
  EXPECT_EQ(host_.count("/linux-x86_64/manifest.json.sig"), 1);
}

TEST_F(ManifestFetchTest, RefusesWhatCannotBeTrusted) {
  const std::string body = R"({"schemaVersion":1,"packages":[]})";
  auto stranger = common::crypto::generate_key_pair();
  ASSERT_TRUE(stranger);
  struct Case {
    const char* what;
    std::function<void()> publish;
    std::function<void(ManifestFetch&)> configure;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unsigned", [&] { host_.publish_manifest(body, false); }, [](ManifestFetch&) {},
       "Local AI runtime manifest is not signed; the manifest was refused"},
      {"signed by another key", [&] { host_.publish_manifest_signed_by(body, stranger->private_key); },
       [](ManifestFetch&) {}, "Local AI runtime manifest signature does not verify; the manifest was refused"},
      {"no key built in", [&] { host_.publish_manifest(body); }, [](ManifestFetch& f) { f.public_key_base64 = ""; },
       "This build has no Local AI runtime signing key; runtime packages are refused"},
      {"plain http", [&] { host_.publish_manifest(body); }, [](ManifestFetch& f) { f.allow_loopback_http = false; },
       "Local AI runtime downloads need an https:// address: " + manifest_url(platform())},
      {"too large", [&] { host_.publish_manifest(std::string(kManifestLimitBytes + 1, ' ')); }, [](ManifestFetch&) {},
       "Local AI runtime manifest is too large"},
      {"missing", [&] { host_.remove("/linux-x86_64/manifest.json"); }, [](ManifestFetch&) {},
       "Failed to download Local AI runtime manifest via direct: The requested URL returned error: 404"},
  };
  for (const Case& c : cases) {
    c.publish();
    ManifestFetch f = fetch();
    c.configure(f);
    auto manifest = fetch_manifest(f, platform(), "direct");
    ASSERT_FALSE(manifest) << c.what;
    EXPECT_EQ(manifest.error().message(), c.message) << c.what;
  }
}

TEST_F(ManifestFetchTest, ALimitSizedManifestIsRead) {
  std::string body = R"({"schemaVersion":1,"packages":[]})";
  body += std::string(kManifestLimitBytes - body.size(), ' ');
  host_.publish_manifest(body);
  auto manifest = fetch_manifest(fetch(), platform(), "direct");
  EXPECT_TRUE(manifest) << manifest.error();
}

TEST_F(ManifestFetchTest, APausedGateRefusesTheFetch) {
  host_.publish_manifest(R"({"schemaVersion":1,"packages":[]})");
  rt_.pause.phase.store(runtime::kPaused);
  auto manifest = fetch_manifest(fetch(), platform(), "direct");
  rt_.pause.phase.store(runtime::kRunning);
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().is_paused());
  EXPECT_TRUE(host_.requests().empty());
}

}  // namespace
