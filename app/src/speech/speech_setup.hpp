#pragma once
// The speech provider of one analysis run, chosen by the task's recognition mode: the
// Orvane Cloud's endpoint in mode "orvanecloud", the local speech server in every other mode
// (also "custom", whose own endpoint serves only the language model).
//
//   auto session = speech::prepare_speech_session(config, speech, services.local_ai);
//   if (!session) return fail(session.error());       // e.g. "Orvane Cloud ASR credentials are missing"
//   (*session)->provider()->transcribe(...);           // the session shuts the provider down
#include <expected>
#include <memory>

#include "common/error.hpp"
#include "speech/asr.hpp"
#include "speech/speech_server_runtime.hpp"
#include "speech/transcription_client.hpp"

namespace state {
struct AppConfig;
}

namespace speech {

// The one speech plugin registered for the configuration's recognition mode, or the cloud
// settings' error.
std::expected<std::shared_ptr<AsrPlugin>, common::Error> speech_plugin_for(
    const state::AppConfig& config, const SpeechContext& speech, std::shared_ptr<SpeechServerRuntime> runtime);

// Registers that plugin, resolves it by the mode's id ("orvanecloud" or "local"), prepares it
// once and holds the provider in a session for the rest of the run.
std::expected<std::unique_ptr<AsrSession>, common::Error> prepare_speech_session(
    const state::AppConfig& config, const SpeechContext& speech, std::shared_ptr<SpeechServerRuntime> runtime);

}  // namespace speech
