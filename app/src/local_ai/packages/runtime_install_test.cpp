/*
 * Runs the runtime package installer from download to clean-up against a local HTTP host and a
 * temporary data folder. A test publishes an archive with a signed manifest, calls prepare(), then
 * compares the reported status, the files on disk and the number of requests the host received.
 * The fixture's services_ ties the runtime, resource store, settings, install gate and host
 * together, so a change to one of them, such as the pause phase or the backend setting, reaches
 * the next call. Refusal tests also check that an earlier install survives or that nothing is left
 * behind.
 */
#include "local_ai/packages/runtime_install.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <thread>

#include "common/crypto/sha256.hpp"
#include "common/crypto/uuid.hpp"
#include "runtime/runtime.hpp"
#include "state/task_store.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/runtime_host.hpp"

namespace fs = std::filesystem;
using namespace local_ai::packages;
using testing_support::ZipEntry;

namespace {

// The part after "/linux-x86_64/" must equal the "archive" value in package_json, because the
// installer builds this path from the platform address and that value. Request counts on it show
// whether an archive was downloaded.
constexpr const char* kZipPath = "/linux-x86_64/llm/cpu.zip";

// One package line of a manifest for the llm archive at kZipPath.
std::string package_json(const std::string& zip, const std::string& version,
                         const std::string& executable = "bin/llama-server") {
  // Digest and size are computed from the bytes passed in, so the line is right for that archive
  // unless a test serves other bytes or edits the text. Version and executable go in without JSON
  // escaping, so they must be plain text.
  return R"({"component":"llm","platform":"linux","arch":"x86_64","backend":"cpu","version":")" + version +
         R"(","archive":"llm/cpu.zip","sha256":")" + common::crypto::sha256_hex(zip) + R"(","sizeBytes":)" +
         std::to_string(zip.size()) + R"(,"executable":")" + executable + R"("})";
}

// Schema version 1 is the one read_manifest accepts. The manifest text is signed as a whole when
// the host publishes it, so edits to a package line have to come before that.
std::string manifest_of(const std::string& package) { return R"({"schemaVersion":1,"packages":[)" + package + "]}"; }

// The version only changes the text of the server script, which is enough to give each version its
// own archive digest.
std::string good_zip(const std::string& version) {
  return testing_support::zip_bytes({
      {"bin/", "", 0, 0, true},
      {"bin/llama-server", testing_support::stand_in_server("llama-server " + version), 0100755},
      {"lib/libggml.so", "not really a library"},
  });
}

}  // namespace

namespace local_ai::packages {
// Failures show the status as the UI would see it.
void PrintTo(const LocalAiRuntimeStatus& status, std::ostream* out) { *out << status_text(status); }
}  // namespace local_ai::packages

namespace {

// Each test gets its own folder, host and services, so request counts start at zero and no install
// carries over from another test.
class RuntimeInstallTest : public ::testing::Test {
 protected:
  // The random folder name keeps parallel test runs apart. If the ASSERT below fails, googletest
  // skips the test body but still runs TearDown.
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("kestrova-runtime-" + common::crypto::uuid_v4());
    fs::create_directories(data_);
    settings_ =
        state::TaskStore::open(data_ / "state.json", {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
    ASSERT_TRUE(settings_->save_config(state::AppConfig::defaults(settings_->data_dir())));
    services_.store = &store_;
    services_.data_dir = data_;
    services_.settings = settings_.get();
    // The fetch borrows the gate inside rt_, so storing a phase in rt_.pause is enough for a test
    // to interrupt a running preparation.
    services_.fetch.pause = &rt_.pause;
    // Manifests are checked against this host's key, so one signed with any other key pair fails
    // verification.
    services_.fetch.public_key_base64 = host_.public_key_base64();
    // The test host speaks plain HTTP on the loopback address, which check_transport would
    // otherwise refuse before the first request.
    services_.fetch.allow_loopback_http = true;
    services_.installs = &gate_;
    services_.runtime_base = host_.base_url();
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(data_, ec);
  }

  // Serves `zip` as the only llm package of the manifest.
  void publish(const std::string& zip, const std::string& version, const std::string& executable = "bin/llama-server") {
    // The manifest describes exactly the bytes just stored. A second call replaces both, while the
    // host's request counts keep adding up.
    host_.put(kZipPath, zip);
    host_.publish_manifest(manifest_of(package_json(zip, version, executable)));
  }
  // Blocks until the preparation has ended; tests that need to act in the middle of one go through
  // HeldInstall.
  std::expected<LocalAiRuntimeStatus, common::Error> prepare() {
    return prepare_runtime(services_, RuntimeComponent::Llm, "direct", nullptr);
  }
  // A failed query is recorded as a test failure and yields a default status, so callers can
  // compare the result directly. ASSERT cannot be used here because the function returns a value.
  LocalAiRuntimeStatus status() {
    auto s = get_local_ai_runtime_status(services_, RuntimeComponent::Llm);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : LocalAiRuntimeStatus{};
  }
  fs::path root() const { return runtime_component_root(data_, RuntimeComponent::Llm); }
  // The names in the component folder, sorted.
  std::vector<std::string> entries() const {
    // A component folder that was never created counts as empty. Directory iteration has no fixed
    // order, hence the sort before names are compared.
    std::vector<std::string> names;
    if (!fs::exists(root())) return names;
    for (const auto& e : fs::directory_iterator(root())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Staging folders are recognised by the ".install-" prefix alone. One that remains after a
  // success or a refusal means the installer did not tidy up.
  bool staging_left() const {
    for (const std::string& name : entries())
      if (name.starts_with(".install-")) return true;
    return false;
  }
  // A preparation whose archive request the host holds until the end of the test (or
  // release()), returned once that request arrived or the preparation ended before it.
  struct HeldInstall {
    // The hold is set before the thread starts, so the archive request cannot slip through. The
    // loop also ends when the preparation finishes early; otherwise a preparation that failed
    // before its download would keep the test waiting for ever.
    explicit HeldInstall(RuntimeInstallTest& test) : host(&test.host_) {
      host->hold(kZipPath);
      done = std::async(std::launch::async, [&test] { return test.prepare(); });
      while (host->count(kZipPath) == 0 && done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      }
    }
    // A future from std::async blocks in its destructor until the task ends, and members are
    // destroyed after this body. Releasing here lets a test that leaves early through a failed
    // ASSERT finish; in tests that release the host themselves it is a second call.
    ~HeldInstall() { host->release(); }  // before `done` waits for the preparation

    testing_support::RuntimeHost* host;
    std::future<std::expected<LocalAiRuntimeStatus, common::Error>> done;
  };
  // A failed ASSERT leaves only this helper, not the calling test, which carries on with the old
  // backend.
  void set_backend(const std::string& backend) {
    auto saved = settings_->update_config([&](state::AppConfig& c) { c.localAiBackend = backend; });
    ASSERT_TRUE(saved) << saved.error();
  }

  // Declaration order matters: store_ is built from rt_, and services_ comes last because it
  // points at the members above it. Destruction runs the other way, so the borrowers go first.
  fs::path data_;
  runtime::Runtime rt_;
  local_ai::resources::ResourceStore store_{rt_};
  RuntimeInstallGate gate_;
  testing_support::RuntimeHost host_;
  std::shared_ptr<state::TaskStore> settings_;
  RuntimeServices services_;
};

// A fresh install is checked through the returned status, a separate status query, the executable
// lookup and the file itself, and all must agree.
TEST_F(RuntimeInstallTest, InstallsOnceAndReusesTheVerifiedInstall) {
  const std::string zip = good_zip("1");
  publish(zip, "b4500");
  auto installed = prepare();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->installed);
  EXPECT_EQ(installed->backend, "cpu");
  EXPECT_EQ(installed->version, "b4500");
  // This repeats the rule of install_name: version "b4500", backend "cpu" and the first 12 digest
  // digits, joined by "-". The archive's own "bin/llama-server" follows below that folder.
  const fs::path exe = root() / ("b4500-cpu-" + common::crypto::sha256_hex(zip).substr(0, 12)) / "bin/llama-server";
  EXPECT_EQ(installed->executablePath, exe.string());
  EXPECT_EQ(testing_support::read_file(exe), testing_support::stand_in_server("llama-server 1"));
  EXPECT_FALSE(staging_left());
  EXPECT_EQ(status(), *installed);
  auto lookup = installed_runtime_executable(services_, RuntimeComponent::Llm);
  ASSERT_TRUE(lookup) << lookup.error();
  EXPECT_EQ(*lookup, std::optional<fs::path>(exe));

  // The manifest is fetched again, since only it tells which package is current, and so its count
  // reaches 2. The archive count stays at 1 because the verified install is reused.
  auto again = prepare();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *installed);
  EXPECT_EQ(host_.count(kZipPath), 1) << "the second preparation downloads nothing";
  EXPECT_EQ(host_.count("/linux-x86_64/manifest.json"), 2);
}

TEST_F(RuntimeInstallTest, OneChangedByteMakesTheRuntimeNotInstalledUntilReinstalled) {
  publish(good_zip("1"), "b4500");
  auto installed = prepare();
  ASSERT_TRUE(installed) << installed.error();
  {
    // Opening with in and out together keeps the existing content. One byte at offset 3 is
    // overwritten, so the file size stays the same and only a digest check can notice it. The
    // block closes the stream, which flushes the byte before the status is read.
    std::fstream f(installed->executablePath, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3);
    f.put('X');
  }
  EXPECT_EQ(status(), not_installed_status(RuntimeComponent::Llm));
  auto lookup = installed_runtime_executable(services_, RuntimeComponent::Llm);
  ASSERT_TRUE(lookup) << lookup.error();
  // The outer result succeeds and the inner optional is empty: a runtime that is not installed is
  // an answer here, not an error.
  EXPECT_FALSE(*lookup);
  auto record = read_installed_runtime(services_, RuntimeComponent::Llm);
  ASSERT_TRUE(record && *record) << "the record stays";

  // The manifest still names the same package, yet the archive is downloaded a second time,
  // because the damaged executable rules out reuse.
  auto repaired = prepare();
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_TRUE(repaired->installed);
  EXPECT_EQ(host_.count(kZipPath), 2);
  EXPECT_EQ(testing_support::read_file(repaired->executablePath), testing_support::stand_in_server("llama-server 1"));
}

// Every bad archive is published with a matching digest and size, so the refusal must come from
// examining its content and not from the download check.
TEST_F(RuntimeInstallTest, RefusedPackagesLeaveThePreviousInstallWorking) {
  publish(good_zip("1"), "v1");
  auto first = prepare();
  ASSERT_TRUE(first) << first.error();

  std::vector<ZipEntry> crowded;
  for (int i = 0; i < 4096; ++i) crowded.push_back({"f" + std::to_string(i), "x"});
  // The executable is present as entry 4,097, so the number of entries is the only thing wrong
  // with this archive.
  crowded.push_back({"bin/llama-server", "#!/bin/sh\n", 0100755});
  const std::string server = testing_support::stand_in_server("llama-server 2");
  struct Case {
    const char* what;
    std::string zip;
    std::string message;
  };
  // The leading octal digits of a mode give the file type: 0100755 is a regular file, 0120777 a
  // symbolic link and 0020666 a character device. In the last case the server lies at the top
  // level instead of under "bin/", so the path named by the manifest does not exist.
  const std::vector<Case> cases = {
      {"4,097 entries", testing_support::zip_bytes(crowded), "Local AI runtime archive contains too many entries"},
      {"a climbing entry", testing_support::zip_bytes({{"bin/llama-server", server, 0100755}, {"../x", "x"}}),
       "Unsafe runtime ZIP entry: ../x"},
      {"an absolute entry", testing_support::zip_bytes({{"bin/llama-server", server, 0100755}, {"/x", "x"}}),
       "Unsafe runtime ZIP entry: /x"},
      {"a link", testing_support::zip_bytes({{"bin/llama-server", "/bin/sh", 0120777}}),
       "Unsafe runtime ZIP entry: bin/llama-server"},
      {"a device", testing_support::zip_bytes({{"bin/llama-server", server, 0100755}, {"tty", "", 0020666}}),
       "Unsafe runtime ZIP entry: tty"},
      {"no executable", testing_support::zip_bytes({{"llama-server", server, 0100755}}),
       "Downloaded llm runtime is missing bin/llama-server"},
  };
  for (const Case& c : cases) {
    publish(c.zip, "v2");
    auto refused = prepare();
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().message(), c.message) << c.what;
    EXPECT_FALSE(staging_left()) << c.what;
    // The status must still describe "v1" after each attempt at "v2", and the check below shows
    // that the old executable was not overwritten on the way.
    EXPECT_EQ(status(), *first) << c.what;
    EXPECT_EQ(testing_support::read_file(first->executablePath), testing_support::stand_in_server("llama-server 1"));
  }
}

TEST_F(RuntimeInstallTest, UntrustedOrBrokenManifestsInstallNothing) {
  const std::string zip = good_zip("1");
  // The archive really is available, so the zero count at the end shows that each refusal came
  // before the archive was requested.
  host_.put(kZipPath, zip);
  const std::string good = package_json(zip, "v1");
  std::string no_size = good;
  // Cuts from the comma before "sizeBytes" to the comma before "executable", which leaves valid
  // JSON with exactly one field gone.
  no_size.replace(no_size.find(R"(,"sizeBytes")"), no_size.find(R"(,"executable")") - no_size.find(R"(,"sizeBytes")"),
                  "");
  std::string text_size = good;
  // The 12 is the length of the searched text "sizeBytes": with its quotes and colon, so the
  // replacement covers just the digits and puts the same number back as a string.
  text_size.replace(text_size.find(R"("sizeBytes":)") + 12, std::to_string(zip.size()).size(),
                    "\"" + std::to_string(zip.size()) + "\"");
  std::string short_digest = good;
  // Dropping the first digit leaves 63, which still parses as a string but fails the 64-digit
  // check in validate_package.
  short_digest.erase(short_digest.find(common::crypto::sha256_hex(zip)), 1);
  auto stranger = common::crypto::generate_key_pair();
  ASSERT_TRUE(stranger);

  struct Case {
    const char* what;
    // Publishing is deferred to the loop because the host holds one manifest at a time and each
    // case replaces the one before.
    std::function<void()> publish;
    std::string message;  // a prefix of the message
  };
  const std::vector<Case> cases = {
      {"missing field", [&] { host_.publish_manifest(manifest_of(no_size)); },
       "Invalid Local AI runtime manifest: missing field `sizeBytes`"},
      {"wrong type", [&] { host_.publish_manifest(manifest_of(text_size)); },
       "Invalid Local AI runtime manifest: invalid type: string"},
      {"short digest", [&] { host_.publish_manifest(manifest_of(short_digest)); },
       "Local AI runtime package SHA-256 is invalid"},
      {"unsigned", [&] { host_.publish_manifest(manifest_of(good), false); },
       "Local AI runtime manifest is not signed; the manifest was refused"},
      {"signed by a stranger", [&] { host_.publish_manifest_signed_by(manifest_of(good), stranger->private_key); },
       "Local AI runtime manifest signature does not verify; the manifest was refused"},
  };
  for (const Case& c : cases) {
    c.publish();
    auto refused = prepare();
    ASSERT_FALSE(refused) << c.what;
    EXPECT_TRUE(refused.error().message().starts_with(c.message)) << c.what << ": " << refused.error();
  }
  EXPECT_EQ(host_.count(kZipPath), 0);
  EXPECT_EQ(status(), not_installed_status(RuntimeComponent::Llm));

  // A build without the signing key refuses before anything travels, and says where to turn
  // instead; its status says the same, so the settings offer no download.
  services_.fetch.public_key_base64.clear();
  host_.publish_manifest(manifest_of(good));
  // The cases above have already requested the manifest, so the test compares against this count
  // and not against zero.
  const int asked = host_.count("/linux-x86_64/manifest.json");
  const std::string keyless_text =
      "This build has no Local AI runtime signing key; runtime packages are refused; choose your language-model "
      "server in Settings";
  auto keyless = prepare();
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().message(), keyless_text);
  EXPECT_EQ(host_.count("/linux-x86_64/manifest.json"), asked);
  // Apart from the added text this is the ordinary "not installed" status; a missing key must not
  // look like a failed query.
  LocalAiRuntimeStatus unavailable = not_installed_status(RuntimeComponent::Llm);
  unavailable.packagesUnavailable = keyless_text;
  EXPECT_EQ(status(), unavailable);
  EXPECT_EQ(nlohmann::json::parse(status_text(status()))["packagesUnavailable"], keyless_text);
  // The speech component gets the same refusal with its own advice at the end, so the text has to
  // be built per component.
  auto speech = get_local_ai_runtime_status(services_, RuntimeComponent::Asr);
  ASSERT_TRUE(speech) << speech.error();
  EXPECT_EQ(speech->packagesUnavailable,
            "This build has no Local AI runtime signing key; runtime packages are refused; choose your speech server "
            "in Settings");
}

TEST_F(RuntimeInstallTest, AnArchiveThatDoesNotMatchTheManifestIsNeverExtracted) {
  const std::string zip = good_zip("1");
  host_.put(kZipPath, good_zip("other"));  // same size, other bytes
  // The manifest is valid and correctly signed but carries the digest of the other archive, so
  // only the check of the downloaded bytes can refuse it.
  host_.publish_manifest(manifest_of(package_json(zip, "v1")));
  auto refused = prepare();
  ASSERT_FALSE(refused);
  EXPECT_FALSE(staging_left());
  EXPECT_EQ(entries(), std::vector<std::string>{}) << "nothing was extracted";
  EXPECT_EQ(status(), not_installed_status(RuntimeComponent::Llm));
}

TEST_F(RuntimeInstallTest, AnotherBackendShowsAsNotInstalledWithoutReinstalling) {
  publish(good_zip("1"), "v1");
  auto installed = prepare();
  ASSERT_TRUE(installed) << installed.error();
  // With "vulkan" set, backend_candidates offers nothing but "vulkan", so the installed "cpu"
  // build no longer fits although its files are untouched.
  set_backend("vulkan");
  EXPECT_EQ(status(), not_installed_status(RuntimeComponent::Llm));
  EXPECT_FALSE(*installed_runtime_executable(services_, RuntimeComponent::Llm));
  // configured_backend lowers this to "auto", which leads back to "cpu". The existing install
  // counts again, and the archive count stays at 1.
  set_backend("AUTO");
  EXPECT_EQ(status(), *installed);
  EXPECT_EQ(host_.count(kZipPath), 1);
}

TEST_F(RuntimeInstallTest, StatusAnswersInstallingWhileAnInstallHoldsTheLock) {
  publish(good_zip("1"), "v1");
  HeldInstall held(*this);
  auto& install = held.done;
  // A zero wait that times out means the task is still running, so HeldInstall stopped waiting
  // because the request arrived and not because the preparation failed.
  ASSERT_EQ(install.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "ended before its download";

  // The query runs on its own thread so that the test can put a time limit on it while the install
  // is held.
  auto answer = std::async(std::launch::async, [&] { return status(); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the status waited";
  LocalAiRuntimeStatus expected = not_installed_status(RuntimeComponent::Llm);
  expected.installing = true;
  EXPECT_EQ(answer.get(), expected);
  // Shows that the answer above was given during the install and not after it had quietly ended.
  EXPECT_EQ(install.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the install still runs";

  // The release has to come before get(), which would otherwise wait for a download the host is
  // still holding.
  host_.release();
  auto done = install.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(status().installed);
}

TEST_F(RuntimeInstallTest, PausingDuringTheDownloadEndsThePreparationAndALaterOneInstalls) {
  publish(good_zip("1"), "v1");
  HeldInstall held(*this);
  auto& install = held.done;
  // The host is still holding the archive at this point, so get() can return only because the
  // pause broke off a stalled transfer.
  rt_.pause.phase.store(runtime::kPaused);
  auto paused = install.get();
  // The phase goes back to running before anything else is asked, since the later preparation uses
  // the same gate.
  rt_.pause.phase.store(runtime::kRunning);
  ASSERT_FALSE(paused);
  EXPECT_TRUE(paused.error().is_paused() || paused.error().is_cancelled()) << paused.error();
  EXPECT_FALSE(staging_left());
  EXPECT_EQ(status(), not_installed_status(RuntimeComponent::Llm));

  // Without this the second preparation would ask for the same held path and never finish.
  host_.release();
  auto installed = prepare();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->installed);
}

TEST_F(RuntimeInstallTest, NothingStartsWhileExiting) {
  publish(good_zip("1"), "v1");
  // The flag is raised before any work, and the empty request list shows that not even the
  // manifest was asked for.
  rt_.resources.exiting.store(true);
  auto refused = prepare();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Kestrova is exiting; partial resources were retained");
  EXPECT_TRUE(host_.requests().empty());
}

TEST_F(RuntimeInstallTest, ADigestInOtherLetterCaseIsTheSameBuild) {
  const std::string zip = good_zip("1");
  std::string upper = common::crypto::sha256_hex(zip);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  host_.put(kZipPath, zip);
  std::string package = package_json(zip, "v1");
  package.replace(package.find(common::crypto::sha256_hex(zip)), 64, upper);
  host_.publish_manifest(manifest_of(package));
  auto first = prepare();
  ASSERT_TRUE(first) << first.error();

  // install_name copies the digest's letters as written, so a folder name built from this manifest
  // can differ from the first one. Reuse therefore depends on comparing digests without regard to
  // case.
  publish(zip, "v1");  // the same build, its digest in lower case
  auto again = prepare();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(host_.count(kZipPath), 1);
  EXPECT_EQ(status(), *first) << "the record still names its own folder";
}

TEST_F(RuntimeInstallTest, ARecordWhoseFolderDiffersFromItsPathIsDiscarded) {
  publish(good_zip("1"), "v1");
  ASSERT_TRUE(prepare());
  // The record lives under resource_id's name, "local-ai-runtime-llm", apart from the component
  // folder that holds the installed files.
  const fs::path record = data_ / "resource-manager" / "local-ai-runtime-llm" / "installed.json";
  auto value = nlohmann::json::parse(testing_support::read_file(record));
  // Only the folder name in the record changes while the installed files stay intact, so the
  // mismatch alone has to cause the rejection.
  value["metadata"]["installDir"] = "elsewhere";
  testing_support::write_file(record, value.dump(2));

  EXPECT_EQ(status(), not_installed_status(RuntimeComponent::Llm));
  // Asking for the status removes such a record, unlike the changed executable in the earlier
  // test, where the record is kept.
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(RuntimeInstallTest, CleanupKeepsOnlyTheActiveInstall) {
  publish(good_zip("1"), "v1");
  auto installed = prepare();
  ASSERT_TRUE(installed) << installed.error();
  // The executable is <folder>/bin/llama-server, so two steps up from it lead to the install
  // folder.
  const std::string active = fs::path(installed->executablePath).parent_path().parent_path().filename().string();
  // One leftover of each kind follows: another install, a staging folder, a partial download and
  // the older layout's record. "notes.txt" belongs to none of them and must survive.
  fs::create_directories(root() / "v0-cpu-000000000000" / "bin");
  fs::create_directories(root() / ".install-local-ai-runtime-llm-left");
  testing_support::write_file(root() / "v0.zip.download", "partial");
  testing_support::write_file(root() / "current.json", "{}");
  testing_support::write_file(root() / "notes.txt", "mine");

  // As at exit: the exit flag is raised before the last clean-up.
  rt_.resources.exiting.store(true);
  cleanup_inactive_runtimes(services_);
  rt_.resources.exiting.store(false);
  // The expected order is the sorted one: "notes.txt" comes before the active folder, whose name
  // starts with "v1".
  EXPECT_EQ(entries(), (std::vector<std::string>{"notes.txt", active}));
  EXPECT_TRUE(status().installed);
}

TEST_F(RuntimeInstallTest, AnOlderLayoutsRecordIsNeverTrusted) {
  // An install folder and "current.json" of the older layout, digest included: it was never
  // checked against a signed manifest, so it does not count as installed.
  const std::string exe = testing_support::stand_in_server("llama-server");
  // The executable exists and its digest in the record is correct, so a broken file cannot be the
  // reason for the refusal.
  testing_support::write_file(root() / "old" / "llama-server", exe);
  InstalledRuntime legacy;
  legacy.package.component = RuntimeComponent::Llm;
  legacy.package.platform = "linux";
  legacy.package.arch = "x86_64";
  legacy.package.backend = "cpu";
  legacy.package.version = "old";
  legacy.package.archive = "a.zip";
  // Sixty-four hex digits have the form of a SHA-256, so the record does not fail on its format.
  legacy.package.sha256 = std::string(64, 'a');
  legacy.package.sizeBytes = 1;
  legacy.package.executable = "llama-server";
  legacy.installDir = "old";
  legacy.executableSha256 = common::crypto::sha256_hex(exe);
  testing_support::write_file(root() / "current.json", installed_runtime_sorted_text(legacy));
  EXPECT_EQ(status(), not_installed_status(RuntimeComponent::Llm));
  EXPECT_FALSE(*installed_runtime_executable(services_, RuntimeComponent::Llm));
}

}  // namespace
